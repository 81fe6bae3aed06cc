/*
 * Implements the foundation helpers: a millisecond tick read from CLOCK_MONOTONIC unless a test
 * has installed another source, pointer-and-count byte routines, decimal writers that fill buffers
 * from the right, host-and-port joining, searching, trimming, one template decimal parser behind
 * all five integer parsers, a local UTF-8 decoder and byte escaping. The only shared state is the
 * atomic tick source pointer; the A, U and Buf variants mostly delegate to one template or to each
 * other.
 */
#include "qen_types.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "qen_utf8.h"

// ---------------------------------------------------------------------------
// Millisecond tick
// ---------------------------------------------------------------------------

namespace {

// Null selects the monotonic clock; release stores and acquire loads let a test swap it while
// other threads read ticks.
std::atomic<TTick32Source> g_TickSource{nullptr};

// Both terms are cast to 32 bits before adding, so the sum wraps modulo 2^32 exactly as the full
// millisecond count would: 5,000,000 seconds give 5,000,000,000 ms, kept as 705,032,704.
TQenTick32 MonotonicTick32() noexcept
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Only the low 32 bits of the milliseconds are kept; nanoseconds are
  // truncated to whole milliseconds.
  return static_cast<TQenTick32>(static_cast<uint64_t>(ts.tv_sec) * 1000u) +
         static_cast<TQenTick32>(ts.tv_nsec / 1000000);
}

}  // namespace

TQenTick32 GetTick32() noexcept
{
  // The pointer is loaded once, so a concurrent reset to null between the test and the call cannot
  // produce a call through null.
  TTick32Source source = g_TickSource.load(std::memory_order_acquire);
  return source ? source() : MonotonicTick32();
}

void SetTick32SourceForTests(TTick32Source source) noexcept
{
  g_TickSource.store(source, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

void FdCloseVar(int32_t &fd) noexcept
{
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

// The current flags are read first so the others survive when O_NONBLOCK is added; errno is taken
// right after whichever call failed.
int32_t FdSetNonBlocking(int32_t fd) noexcept
{
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1)
    return errno;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
    return errno;
  return 0;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

char *MoveBytes(char *dest, const char *src, Int32 n) noexcept
{
  // Returning Dest + N lets successive copies continue where the last ended; N <= 0 copies
  // nothing.
  if (n <= 0)
    return dest;
  std::memcpy(dest, src, static_cast<size_t>(n));
  return dest + n;
}

bool MemEqual(const char *a, const char *b, Int32 n) noexcept
{
  if (n <= 0)
    return true;
  return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

Int32 CompareBytes(const char *a, const char *b, Int32 n) noexcept
{
  // A word compare only tells whether eight bytes differ, not which byte comes first, so the byte
  // loop rescans from the offset of the first unequal word; for N <= 0 both loops are skipped and
  // 0 results. Example: "abcdefgX" against "abcdefgY" with N = 8 stops at index 7 and returns 'X'
  // - 'Y' = -1.
  Int32 i = 0;
  // Skip equal 8-byte words, then find the differing byte.
  while (n - i >= 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    if (wa != wb)
      break;
    i += 8;
  }
  for (; i < n; ++i) {
    auto ca = static_cast<uint8_t>(a[i]);
    auto cb = static_cast<uint8_t>(b[i]);
    if (ca != cb)
      return static_cast<Int32>(ca) - static_cast<Int32>(cb);
  }
  return 0;
}

const char *FindByte(uint8_t value, const char *p, Int32 n) noexcept
{
  if (n <= 0)
    return nullptr;
  return static_cast<const char *>(std::memchr(p, value, static_cast<size_t>(n)));
}

const char16_t *FindWord(const char16_t *p, char16_t value, Int32 n) noexcept
{
  for (Int32 i = 0; i < n; ++i)
    if (p[i] == value)
      return p + i;
  return nullptr;
}

const char *FindLF(const char *p, Int32 n) noexcept
{
  return FindByte(10, p, n);
}

Int32 CountWord(const char16_t *p, Int32 n, char16_t value) noexcept
{
  Int32 count = 0;
  for (Int32 i = 0; i < n; ++i)
    if (p[i] == value)
      ++count;
  return count;
}

std::string BufToAnsiString(const char *p, Int32 n)
{
  if (n <= 0)
    return std::string();
  return std::string(p, static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Decimal text
// ---------------------------------------------------------------------------

namespace {

// The minimum values are copied from text because negating them overflows their own type.
constexpr char kMinInt32Text[] = "-2147483648";           // 11 characters
constexpr char kMinInt64Text[] = "-9223372036854775808";  // 20 characters

// Writes the decimal form of Value so that it ends just before End; returns
// its first character. The caller has checked the room.
template <typename Ch, typename Int>
Ch *WriteDecBackwards(Ch *end, Int value) noexcept
{
  using U = std::make_unsigned_t<Int>;
  // Digits come out lowest first, so they are stored from End backwards; value -305 writes '5',
  // '0', '3', then '-', and returns the pointer to the '-'.
  Ch *p = end;
  if (value == std::numeric_limits<Int>::min()) {
    const char *text = sizeof(Int) == 4 ? kMinInt32Text : kMinInt64Text;
    size_t len = std::strlen(text);
    p -= len;
    for (size_t i = 0; i < len; ++i)
      p[i] = static_cast<Ch>(text[i]);
    return p;
  }
  bool negative = value < 0;
  U v = negative ? static_cast<U>(-value) : static_cast<U>(value);
  do {
    *--p = static_cast<Ch>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative)
    *--p = static_cast<Ch>('-');
  return p;
}

template <typename Ch, typename Int>
Ch *IntToDecBufT(Int value, Ch *buf, Int32 &size) noexcept
{
  // The last slot of the buffer holds the NUL and the text ends just before it; with Size 16 and
  // value 42 the digits occupy buf[13..14], buf[15] is NUL, and Size becomes 2.
  Ch *end = buf + size - 1;
  *end = 0;
  Ch *first = WriteDecBackwards(end, value);
  size = static_cast<Int32>(end - first);
  return first;
}

// Subtracting in unsigned arithmetic gives the magnitude even of the 64-bit minimum, 2^63, which a
// signed negation cannot hold.
uint64_t AbsValue(Int64 value) noexcept
{
  return value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

template <typename Ch>
Ch *PutDecZeroPaddedT(Ch *buf, Int64 value, Int32 width) noexcept
{
  if (width <= 0)
    return buf;
  uint64_t v = AbsValue(value);
  // Always writes Width digits from the right, padding with zeros once the value is used up and
  // dropping higher digits: 7 with width 3 gives "007", 12345 gives "345".
  for (Int32 i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<Ch>('0' + v % 10);
    v /= 10;
  }
  return buf + width;
}

}  // namespace

char *IntToDecBuf(Int32 value, char *buf, Int32 &size) noexcept
{
  return IntToDecBufT(value, buf, size);
}

char16_t *IntToDecBufW(Int32 value, char16_t *buf, Int32 &size) noexcept
{
  return IntToDecBufT(value, buf, size);
}

char16_t *Int64ToDecBufW(Int64 value, char16_t *buf, Int32 &size) noexcept
{
  return IntToDecBufT(value, buf, size);
}

char *IntToDecBufChecked(char *buf, Int32 value, Int32 &size)
{
  // Characters needed: the digits, a '-' for negative values, the NUL.
  Int32 need = 1;
  // The minimum is counted directly because negating it overflows: 10 digits, the sign and the NUL
  // make 12.
  if (value == std::numeric_limits<Int32>::min()) {
    need = 12;
  } else {
    uint32_t v = value < 0 ? static_cast<uint32_t>(-value) : static_cast<uint32_t>(value);
    // At least one digit is counted, so zero needs 2; for -42 the two digits, the sign and the NUL
    // give 4.
    do {
      ++need;
      v /= 10;
    } while (v != 0);
    if (value < 0)
      ++need;
  }
  if (size < need)
    throw Exception(u"Buffer too small");
  return IntToDecBufT(value, buf, size);
}

char *PutDecRight(char *buf, Int64 value, Int32 &width) noexcept
{
  if (width <= 0) {
    width = 0;
    return buf;
  }
  uint64_t v = AbsValue(value);
  char *p = buf + width;
  // The loop also stops at Buf, so digits beyond Width are lost; 1234 with Width 6 lands in
  // buf[2..5], Width becomes 4 and buf + 2 is returned.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && p != buf);
  width = static_cast<Int32>(buf + width - p);
  return p;
}

char *PutDecZeroPaddedA(char *buf, Int64 value, Int32 width) noexcept
{
  return PutDecZeroPaddedT(buf, value, width);
}

char16_t *PutDecZeroPaddedU(char16_t *buf, Int64 value, Int32 width) noexcept
{
  return PutDecZeroPaddedT(buf, value, width);
}

std::string IntToStrA(Int32 value)
{
  // 16 bytes exceed the 12 any Int32 needs, so the check inside never raises here.
  char buf[16];
  Int32 size = sizeof buf;
  char *p = IntToDecBufChecked(buf, value, size);
  return std::string(p, static_cast<size_t>(size));
}

std::string Int64ToStrA(Int64 value)
{
  return std::to_string(value);
}

std::u16string IntToStrU(Int32 value)
{
  char16_t buf[48];
  Int32 size = 48;
  char16_t *p = IntToDecBufW(value, buf, size);
  return std::u16string(p, static_cast<size_t>(size));
}

std::u16string Int64ToStrU(Int64 value)
{
  char16_t buf[48];
  Int32 size = 48;
  char16_t *p = Int64ToDecBufW(value, buf, size);
  return std::u16string(p, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Other
// ---------------------------------------------------------------------------

void RaiseNotImplemented(std::u16string_view text)
{
  if (text.empty())
    throw ENotImplemented(u"Not implemented");
  std::u16string m(u"Not implemented: ");
  m.append(text);
  throw ENotImplemented(std::move(m));
}

bool AlwaysTrue() noexcept
{
  return true;
}

// ---------------------------------------------------------------------------
// Host and port text
// ---------------------------------------------------------------------------

std::u16string NormalizeIPv6AnyU(std::u16string_view s)
{
  // Only these exact spellings change; other forms of the any-address, such as "0::0", pass
  // through unchanged.
  if (s == u"::0")
    return u"::";
  if (s == u"[::0]")
    return u"[::]";
  return std::u16string(s);
}

std::string NormalizeIPv6AnyA(std::string_view s)
{
  if (s == "::0")
    return "::";
  if (s == "[::0]")
    return "[::]";
  return std::string(s);
}

namespace {

// The host decides the shape: without a colon it is copied as is; with a colon and a bracket it is
// taken as already bracketed; otherwise it is wrapped in brackets. Normalize runs only in the two
// colon cases, so "[::0]" with "80" gives "[::]:80".
template <typename Str, typename View, typename Normalize>
Str JoinHostPortT(View host, View port, Normalize normalize)
{
  using Ch = typename View::value_type;
  Str r;
  if (host.find(Ch(':')) == View::npos) {
    r.reserve(host.size() + 1 + port.size());
    r.append(host);
    r.push_back(Ch(':'));
  } else if (host.find(Ch('[')) != View::npos) {
    r = normalize(host);
    r.push_back(Ch(':'));
  } else {
    r.push_back(Ch('['));
    r.append(normalize(host));
    r.push_back(Ch(']'));
    r.push_back(Ch(':'));
  }
  r.append(port);
  return r;
}

}  // namespace

std::u16string JoinHostPortU(std::u16string_view host, std::u16string_view port)
{
  return JoinHostPortT<std::u16string>(host, port, NormalizeIPv6AnyU);
}

std::string JoinHostPortA(std::string_view host, std::string_view port)
{
  return JoinHostPortT<std::string>(host, port, NormalizeIPv6AnyA);
}

// ---------------------------------------------------------------------------
// Searching and replacing
// ---------------------------------------------------------------------------

Int32 CharPosU(char16_t ch, std::u16string_view s) noexcept
{
  size_t i = s.find(ch);
  return i == std::u16string_view::npos ? 0 : static_cast<Int32>(i + 1);
}

Int32 PosU(std::u16string_view sub, std::u16string_view s) noexcept
{
  if (sub.empty() || s.empty())
    return 0;
  size_t i = s.find(sub);
  return i == std::u16string_view::npos ? 0 : static_cast<Int32>(i + 1);
}

std::u16string StringReplaceU(std::u16string_view s, std::u16string_view pattern,
                              std::u16string_view newText, Int32 flags)
{
  if (pattern.empty() || s.empty())
    return std::u16string(s);
  const bool all = (flags & 1) != 0;
  std::u16string r;
  r.reserve(s.size());
  std::u16string_view rest = s;
  // Each search starts after the text just replaced, so new text is never rescanned: "aaa" with
  // pattern "aa" and new text "b" gives "ba" whether or not bit 0 is set.
  for (;;) {
    size_t i = rest.find(pattern);
    if (i == std::u16string_view::npos)
      break;
    r.append(rest.substr(0, i));
    r.append(newText);
    rest.remove_prefix(i + pattern.size());
    if (!all)
      break;
  }
  r.append(rest);
  return r;
}

// ---------------------------------------------------------------------------
// Trimming
// ---------------------------------------------------------------------------

namespace {

// Besides 0..32 this treats U+0085, U+00A0 and U+3000 as blanks; the byte test below covers only
// 0..32.
inline bool IsBlankU(char16_t c) noexcept
{
  return c <= 32 || c == 0x0085 || c == 0x00A0 || c == 0x3000;
}

inline bool IsBlankA(char c) noexcept
{
  return static_cast<uint8_t>(c) <= 32;
}

}  // namespace

std::u16string TrimU(std::u16string_view s)
{
  size_t b = 0, e = s.size();
  while (b < e && IsBlankU(s[b]))
    ++b;
  while (e > b && IsBlankU(s[e - 1]))
    --e;
  return std::u16string(s.substr(b, e - b));
}

std::string TrimA(std::string_view s)
{
  size_t b = 0, e = s.size();
  while (b < e && IsBlankA(s[b]))
    ++b;
  while (e > b && IsBlankA(s[e - 1]))
    --e;
  return std::string(s.substr(b, e - b));
}

Int32 TrimBufLeft(const char *&p, Int32 &n) noexcept
{
  if (n <= 0) {
    n = 0;
    return 0;
  }
  while (n > 0 && IsBlankA(*p)) {
    ++p;
    --n;
  }
  return n;
}

Int32 TrimBufRight(const char *&p, Int32 &n) noexcept
{
  if (n <= 0) {
    n = 0;
    return 0;
  }
  while (n > 0 && IsBlankA(p[n - 1]))
    --n;
  return n;
}

// Left trimming runs first and advances P; right trimming then only shrinks N: two spaces, "ab", a
// space and an LF (6 bytes) leave P two bytes in and N = 2.
Int32 TrimBuf(const char *&p, Int32 &n) noexcept
{
  TrimBufLeft(p, n);
  return TrimBufRight(p, n);
}

// ---------------------------------------------------------------------------
// Tests and conversions
// ---------------------------------------------------------------------------

bool HasControlChars(const char *p, Int32 n) noexcept
{
  for (Int32 i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c < 32 && c != 9)
      return true;
  }
  return false;
}

std::u16string AnsiToUnicodeRTL(std::string_view s)
{
  return Utf8ToUtf16(s);
}

bool IsAnsiRoundTrip(std::string_view s)
{
  // Pure ASCII answers true at once and skips two full conversions; otherwise the bytes must
  // survive a trip through Utf8ToUtf16 and Utf16ToUtf8 unchanged.
  bool ascii = true;
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii)
    return true;
  return Utf16ToUtf8(Utf8ToUtf16(s)) == s;
}

// ---------------------------------------------------------------------------
// Integer parsing
// ---------------------------------------------------------------------------

namespace {

// One parser for all five forms. Text runs from P to End; when NulEnds, a
// NUL unit also ends it (and leading blanks are 1..32), otherwise a NUL is a
// blank like 1..32.
template <typename Int, typename Ch>
bool ParseDecimal(const Ch *p, const Ch *end, bool nulEnds, Int &value) noexcept
{
  using U = std::make_unsigned_t<Int>;
  // With End null, as from TryPCharToInt, the comparison with End never matches a real position,
  // so only a NUL ends the text.
  auto atEnd = [&](const Ch *q) { return q == end || (nulEnds && *q == 0); };

  // When NulEnds, atEnd catches a NUL before the blank test, so only 1..32 are skipped; in the
  // area forms a NUL counts as a blank.
  while (!atEnd(p) && static_cast<std::make_unsigned_t<Ch>>(*p) <= 32)
    ++p;
  if (atEnd(p))
    return false;
  bool negative = false;
  if (*p == Ch('+') || *p == Ch('-')) {
    negative = *p == Ch('-');
    ++p;
  }
  if (atEnd(p))
    return false;

  // Overflow is refused before it happens: for Int32 kLimit is 214748364 and the last digit may be
  // 7, or 8 when negative, so "-2147483648" parses and "2147483648" fails.
  constexpr U kLimit = static_cast<U>(std::numeric_limits<Int>::max()) / 10;
  constexpr unsigned kLastDigit = static_cast<unsigned>(std::numeric_limits<Int>::max() % 10);
  const unsigned lastAllowed = kLastDigit + (negative ? 1 : 0);
  U v = 0;
  do {
    // Any non-digit, including a trailing blank, fails the whole parse, so "12 " is rejected.
    if (*p < Ch('0') || *p > Ch('9'))
      return false;
    unsigned d = static_cast<unsigned>(*p - Ch('0'));
    if (v > kLimit || (v == kLimit && d > lastAllowed))
      return false;
    v = static_cast<U>(v * 10 + d);
    ++p;
  } while (!atEnd(p));

  value = negative ? static_cast<Int>(U(0) - v) : static_cast<Int>(v);
  return true;
}

}  // namespace

bool TryPCharToInt(const char *p, Int32 &value) noexcept
{
  if (!p)
    return false;
  return ParseDecimal<Int32, char>(p, nullptr, true, value);
}

bool TryStrToIntU(std::u16string_view s, Int32 &value) noexcept
{
  return ParseDecimal<Int32, char16_t>(s.data(), s.data() + s.size(), true, value);
}

bool TryBufToInt(const char *p, Int32 n, Int32 &value) noexcept
{
  if (n <= 0)
    return false;
  return ParseDecimal<Int32, char>(p, p + n, false, value);
}

bool TryStrToInt64U(std::u16string_view s, Int64 &value) noexcept
{
  return ParseDecimal<Int64, char16_t>(s.data(), s.data() + s.size(), true, value);
}

bool TryBufToInt64(const char *p, Int32 n, Int64 &value) noexcept
{
  if (n <= 0)
    return false;
  return ParseDecimal<Int64, char>(p, p + n, false, value);
}

// The integer form is tried first, so "0" gives false, "-3" true and " 1" true through the
// parser's blank skip, while " yes" fails because words are not trimmed.
bool TryStrToBool(std::u16string_view s, bool &b) noexcept
{
  Int64 v;
  if (TryStrToInt64U(s, v)) {
    b = v != 0;
    return true;
  }
  if (s.empty() || s.size() > 5)
    return false;
  // Six bytes hold any accepted word since longer inputs were refused above; a non-ASCII unit
  // stops the copy before it is narrowed to a byte.
  char up[6];
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c - 32);
    if (c >= 128)
      return false;
    up[i] = static_cast<char>(c);
  }
  std::string_view w(up, s.size());
  static constexpr std::string_view kTrue[] = {"TRUE", "YES", "ON", "T", "Y"};
  static constexpr std::string_view kFalse[] = {"FALSE", "NO", "OFF", "F", "N"};
  for (auto t : kTrue)
    if (w == t) {
      b = true;
      return true;
    }
  for (auto f : kFalse)
    if (w == f) {
      b = false;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------

namespace {

inline bool IsContinuation(uint8_t c) noexcept
{
  return (c & 0xC0) == 0x80;
}

}  // namespace

Int32 UTF8CharCount(const char *p, Int32 n) noexcept
{
  Int32 count = 0;
  for (Int32 i = 0; i < n; ++i)
    if (!IsContinuation(static_cast<uint8_t>(p[i])))
      ++count;
  return count;
}

// Returns the index of the lead byte of character Count + 1: for 'a', a two-byte character and 'b'
// (4 bytes) with Count 2, the fourth byte is that lead and 3 results.
Int32 UTF8CharsToBytes(const char *p, Int32 n, Int32 count) noexcept
{
  if (count < 1 || n <= 0)
    return 0;
  Int32 chars = 0;
  for (Int32 i = 0; i < n; ++i) {
    if (!IsContinuation(static_cast<uint8_t>(p[i]))) {
      if (chars == count)
        return i;  // the lead byte of character Count + 1
      ++chars;
    }
  }
  return n;
}

std::u16string UTF8BufDecode(const char *p, Int32 n)
{
  std::u16string out;
  if (n <= 0)
    return out;
  // Every unit needs at least one byte, so N units always suffice; the string is shrunk to the
  // units written at the end.
  out.resize(static_cast<size_t>(n));
  const auto *s = reinterpret_cast<const uint8_t *>(p);
  Int32 i = 0;
  size_t o = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      out[o++] = c;
      ++i;
      continue;
    }
    int more;
    uint32_t v;
    if (c >= 0xC0 && c <= 0xDF) {
      more = 1;
      v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF7) {
      more = 3;
      v = c & 0x07;
    } else {
      break;  // 0x80..0xBF or 0xF8..0xFF cannot start a character
    }
    if (n - i - 1 < more)
      break;  // cut off by the end of the input
    bool ok = true;
    for (int k = 1; k <= more; ++k) {
      uint8_t cc = s[i + k];
      if (!IsContinuation(cc)) {
        ok = false;
        break;
      }
      v = (v << 6) | (cc & 0x3F);
    }
    if (!ok)
      break;
    // Only the low 16 bits are kept, so U+1F600 becomes the single unit 0xF600 rather than a
    // surrogate pair.
    out[o++] = static_cast<char16_t>(v & 0xFFFF);
    i += 1 + more;
  }
  out.resize(o);
  return out;
}

std::u16string UTF8StrDecode(std::string_view s)
{
  return UTF8BufDecode(s.data(), static_cast<Int32>(s.size()));
}

// Each unit is sized alone, so a surrogate pair counts 6 bytes.
Int64 UTF8EncodedSize(std::u16string_view s) noexcept
{
  Int64 size = 0;
  for (char16_t c : s)
    size += c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
  return size;
}

// ---------------------------------------------------------------------------
// Escaping
// ---------------------------------------------------------------------------

std::u16string EscapeControlCharsBuf(const char *p, Int32 n)
{
  std::u16string out;
  if (n <= 0)
    return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A first pass counts escaped bytes so the output is sized once: each grows from one unit to
  // four, so 'a', a tab and 'b' (3 bytes) become a\x09b, 6 units.
  Int32 escaped = 0;
  for (Int32 i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c < 32 || c == 0x5C)
      ++escaped;
  }
  out.resize(static_cast<size_t>(n) + 3u * static_cast<size_t>(escaped));
  size_t o = 0;
  for (Int32 i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c < 32 || c == 0x5C) {
      out[o++] = u'\\';
      out[o++] = u'x';
      out[o++] = static_cast<char16_t>(kHex[c >> 4]);
      out[o++] = static_cast<char16_t>(kHex[c & 15]);
    } else {
      out[o++] = c;
    }
  }
  return out;
}

std::u16string EscapeControlChars(std::string_view s)
{
  return EscapeControlCharsBuf(s.data(), static_cast<Int32>(s.size()));
}
