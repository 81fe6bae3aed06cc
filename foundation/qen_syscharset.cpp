/*
 * Sets up the program's view of the system character set and converts text between UTF-16 and
 * 8-bit bytes. Before main, g_SysCharsetUnit reads the locale variables through GetEnvIgnoreCase
 * and fills SystemCharset and OutputCharset, which the one-call conversions later read. Each
 * one-call conversion opens an iconv descriptor, lets TIconvGuard close it, and hands it to a core
 * that converts into a growing buffer. When the core fails, the caller returns the plain Latin-1
 * result for the whole input.
 */
#include "qen_syscharset.h"

#include <cerrno>
#include <cstring>

#include <bit>

extern char **environ;

// Text is handed to iconv as the raw bytes of char16_t units and named UTF-16LE, which matches
// those bytes only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the program side of iconv is UTF-16LE, written straight into char16_t");

std::string SystemCharset;
std::string OutputCharset;

// Each hook starts at the conversion its header comment names; the two Ansi hooks copy bytes
// unchanged.
TBytesToBytesProc SystemToAnsiProc = SystemBytesToAnsi;
TBytesToBytesProc AnsiToSystemProc = AnsiBytesToSystem;
TBytesToTextProc SystemToUnicodeProc = SystemCharsetToUnicode;
TTextToBytesProc UnicodeToSystemProc = UnicodeToSystemCharset;

namespace {

// iconv_open returns this value on failure; the cores take it as "no descriptor" and use the plain
// conversions.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Closes the descriptor on every path out of a one-call conversion.
class TIconvGuard {
 public:
  explicit TIconvGuard(iconv_t cd) : f_Cd(cd) {}
  ~TIconvGuard()
  {
    if (f_Cd != kNoIconv)
      iconv_close(f_Cd);
  }
  TIconvGuard(const TIconvGuard &) = delete;
  TIconvGuard &operator=(const TIconvGuard &) = delete;

 private:
  iconv_t f_Cd;
};

// True when iconv can convert between the program and the named set both ways.
bool IconvKnows(const std::string &name)
{
  if (name.empty())
    return false;
  // Both directions must open; each descriptor is closed at once and only the answer is kept.
  iconv_t a = iconv_open(name.c_str(), QenProgramCharset);
  if (a == kNoIconv)
    return false;
  iconv_close(a);
  iconv_t b = iconv_open(QenProgramCharset, name.c_str());
  if (b == kNoIconv)
    return false;
  iconv_close(b);
  return true;
}

// Its constructor runs DetectSystemCharset during static initialisation of this file, and its
// destructor empties both names at exit.
struct TSysCharsetUnit {
  TSysCharsetUnit() { DetectSystemCharset(); }
  ~TSysCharsetUnit()
  {
    SystemCharset.clear();
    OutputCharset.clear();
  }
};

// Defined after the globals above, so it runs after they are constructed.
TSysCharsetUnit g_SysCharsetUnit;

} // namespace

void DetectSystemCharset()
{
  // A non-empty LANG wins even when it names no character set; LANGUAGE is then not consulted.
  std::string v = GetEnvIgnoreCase("LANG");
  if (v.empty())
    v = GetEnvIgnoreCase("LANGUAGE");
  if (v.empty())
    v = GetEnvIgnoreCase("MM_CHARSET");
  size_t dot = v.find('.');
  // Everything after the first dot is kept, any "@" suffix included, and iconv decides whether it
  // is usable: "de_DE.ISO-8859-1" gives "ISO-8859-1". A value without a dot is tested whole.
  if (dot != std::string::npos)
    v.erase(0, dot + 1);
  // A locale that names no character set iconv knows (C, POSIX) must not
  // leave the program without a working system conversion.
  if (v.empty() || !IconvKnows(v))
    v = "UTF-8";
  SystemCharset = v;
  OutputCharset = SystemCharset;
}

// ---------------------------------------------------------------------------
// Plain conversions.

std::string UnicodeToLatin1Fallback(std::u16string_view text)
{
  std::string r(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    r[i] = c < 256 ? static_cast<char>(c) : '?';
  }
  return r;
}

std::string UnicodeToLowBytes(std::u16string_view text)
{
  std::string r(text.size(), '\0');
  // Unlike the fallback this keeps the low byte: € (0x20AC) becomes 0xAC.
  NarrowToBytes(r.data(), text.data(), static_cast<int32_t>(text.size()));
  return r;
}

std::u16string BytesToUnicode(std::string_view bytes)
{
  std::u16string r(bytes.size(), u'\0');
  WidenBytes(r.data(), bytes.data(), static_cast<int32_t>(bytes.size()));
  return r;
}

std::u16string BufToUnicode(const void *p, int32_t n)
{
  if (n <= 0 || !p)
    return std::u16string();
  return BytesToUnicode(std::string_view(static_cast<const char *>(p), static_cast<size_t>(n)));
}

char *NarrowToBytes(char *dst, const char16_t *src, int32_t n)
{
  // dst must have room for n bytes.
  for (int32_t i = 0; i < n; ++i)
    *dst++ = static_cast<char>(src[i] & 0xFF);
  return dst;
}

char16_t *WidenBytes(char16_t *dst, const char *src, int32_t n)
{
  for (int32_t i = 0; i < n; ++i)
    *dst++ = static_cast<char16_t>(static_cast<unsigned char>(src[i]));
  return dst;
}

bool IsASCIIString(std::u16string_view text)
{
  for (char16_t c : text)
    if (c >= 128)
      return false;
  return true;
}

std::u16string AsciiLowerCaseU(std::u16string_view text)
{
  std::u16string r(text);
  for (char16_t &c : r)
    if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c + 0x20);
  return r;
}

std::u16string AsciiUpperCaseU(std::u16string_view text)
{
  std::u16string r(text);
  for (char16_t &c : r)
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c - 0x20);
  return r;
}

std::string AsciiUpperCaseA(std::string_view bytes)
{
  std::string r(bytes);
  for (char &c : r)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 0x20);
  return r;
}

// ---------------------------------------------------------------------------
// iconv cores.

int UnicodeToCharsetCore(iconv_t cd, std::u16string_view text, std::string &out)
{
  if (text.empty()) {
    out.clear();
    return 0;
  }
  if (cd == kNoIconv) {
    out = UnicodeToLatin1Fallback(text);
    return 0;
  }
  // The descriptor comes from the caller and may still carry shift state from an earlier
  // conversion.
  iconv(cd, nullptr, nullptr, nullptr, nullptr); // start from the initial state

  // The amounts handed to iconv are in bytes, two per unit.
  size_t inLeft = text.size() * 2;
  char *in = const_cast<char *>(reinterpret_cast<const char *>(text.data()));
  // The buffer starts at six output bytes per input byte plus six. Three units are 6 bytes, which
  // gives 42.
  size_t capacity = 6 * inLeft + 6;
  std::string buf(capacity, '\0');
  size_t room = capacity;
  char *outp = buf.data();

  // The bytes already written are kept. outp is set again because resize may move the buffer. With
  // capacity 42, room 0 and 2 bytes left, the new capacity is 42 + 12 + 6 = 60.
  auto grow = [&]() {
    size_t written = capacity - room;
    capacity = 6 * inLeft + capacity + 6;
    buf.resize(capacity);
    outp = buf.data() + written;
    room = capacity - written;
  };

  // iconv returns something other than -1 only after it has consumed the input, so continue just
  // re-tests inLeft.
  while (inLeft > 0) {
    size_t r = iconv(cd, &in, &inLeft, &outp, &room);
    if (r != static_cast<size_t>(-1))
      continue;
    int err = errno;
    // Only one unit is skipped per error. A pair that cannot be converted can therefore cost one
    // '?' per unit.
    if (err == EILSEQ || err == EINVAL) {
      // A unit the set cannot hold (an unpaired surrogate, a character
      // without a mapping, a high surrogate cut off at the end): one '?'.
      if (room == 0)
        grow();
      *outp++ = '?';
      --room;
      in += 2;
      inLeft -= 2;
    } else if (err == E2BIG) {
      grow();
    } else {
      // Any other error discards buf and leaves out as it was.
      return -1;
    }
  }
  // The call without input writes any closing shift sequence. It retries once with more room when
  // the first attempt reports E2BIG.
  if (iconv(cd, nullptr, nullptr, &outp, &room) == static_cast<size_t>(-1) && errno == E2BIG) {
    grow();
    iconv(cd, nullptr, nullptr, &outp, &room);
  }
  // The buffer is trimmed to the bytes written.
  buf.resize(capacity - room);
  out = std::move(buf);
  return 0;
}

int CharsetBufToUnicodeCore(iconv_t cd, const void *p, int32_t n, std::u16string &out)
{
  if (n <= 0 || !p) {
    out.clear();
    return 0;
  }
  if (cd == kNoIconv) {
    out = BufToUnicode(p, n);
    return 0;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);

  size_t inLeft = static_cast<size_t>(n);
  char *in = const_cast<char *>(static_cast<const char *>(p));
  // Capacity is counted in units and room in bytes. n = 4 gives 17 units, or 34 bytes.
  size_t capacity = 3 * inLeft + 5; // units
  std::u16string buf(capacity, u'\0');
  size_t room = capacity * 2; // bytes
  char *outp = reinterpret_cast<char *>(buf.data());

  auto grow = [&]() {
    size_t written = capacity * 2 - room;
    capacity = 3 * inLeft + capacity + 5;
    buf.resize(capacity);
    outp = reinterpret_cast<char *>(buf.data()) + written;
    room = capacity * 2 - written;
  };

  int result = 0;
  while (inLeft > 0) {
    size_t r = iconv(cd, &in, &inLeft, &outp, &room);
    if (r != static_cast<size_t>(-1))
      continue;
    int err = errno;
    // Only a full buffer is retried. An invalid or cut-off sequence stops decoding and becomes the
    // result.
    if (err == E2BIG) {
      grow();
    } else {
      result = err;
      break;
    }
  }
  // The closing flush runs only after a complete decode.
  if (result == 0) {
    if (iconv(cd, nullptr, nullptr, &outp, &room) == static_cast<size_t>(-1) && errno == E2BIG) {
      grow();
      iconv(cd, nullptr, nullptr, &outp, &room);
    }
  }
  // The buffer is trimmed to the units written, also after an error, so out holds the text decoded
  // before the stop.
  buf.resize(capacity - room / 2);
  out = std::move(buf);
  return result;
}

int CharsetToUnicodeCore(iconv_t cd, std::string_view bytes, std::u16string &out)
{
  return CharsetBufToUnicodeCore(cd, bytes.data(), static_cast<int32_t>(bytes.size()), out);
}

// ---------------------------------------------------------------------------
// One-call conversions.

int UnicodeToCharset(std::u16string_view text, const std::string &charset, std::string &out)
{
  if (text.empty()) {
    out.clear();
    return 0;
  }
  iconv_t cd = iconv_open(charset.c_str(), QenProgramCharset);
  if (cd == kNoIconv) {
    int err = errno;
    out = UnicodeToLatin1Fallback(text);
    // errno may be 0 here; EINVAL then keeps the result non-zero, so the caller still sees a
    // failure.
    return err != 0 ? err : EINVAL;
  }
  // The guard closes the descriptor on every return of the core, -1 included.
  TIconvGuard guard(cd);
  return UnicodeToCharsetCore(cd, text, out);
}

int CharsetBufToUnicode(const void *p, int32_t n, const std::string &charset, std::u16string &out)
{
  if (n <= 0 || !p) {
    out.clear();
    return 0;
  }
  iconv_t cd = iconv_open(QenProgramCharset, charset.c_str());
  if (cd == kNoIconv) {
    int err = errno;
    out = BufToUnicode(p, n);
    return err != 0 ? err : EINVAL;
  }
  TIconvGuard guard(cd);
  return CharsetBufToUnicodeCore(cd, p, n, out);
}

int CharsetToUnicode(std::string_view bytes, const std::string &charset, std::u16string &out)
{
  return CharsetBufToUnicode(bytes.data(), static_cast<int32_t>(bytes.size()), charset, out);
}

namespace {

// Text in Charset; where the conversion fails, the single-byte fallback of
// the whole text.
std::string UnicodeToCharsetOrLatin1(std::u16string_view text, const std::string &charset)
{
  std::string r;
  // Any non-zero result, a conversion error included, discards the partial output and returns the
  // fallback of the whole text.
  if (UnicodeToCharset(text, charset, r) != 0)
    return UnicodeToLatin1Fallback(text);
  return r;
}

} // namespace

std::string UnicodeToOutputCharset(std::u16string_view text)
{
  return UnicodeToCharsetOrLatin1(text, OutputCharset);
}

std::string UnicodeToSystemCharset(std::u16string_view text)
{
  return UnicodeToCharsetOrLatin1(text, SystemCharset);
}

std::u16string SystemCharsetToUnicode(std::string_view bytes)
{
  std::u16string r;
  // With SystemCharset "UTF-8", the bytes 63 61 66 E9 end in a cut-off sequence. iconv reports
  // EINVAL, and widening all four bytes gives u"café".
  if (CharsetToUnicode(bytes, SystemCharset, r) != 0)
    return BytesToUnicode(bytes);
  return r;
}

std::u16string UTF8BufToUnicode(const void *p, int32_t n)
{
  std::u16string r;
  if (CharsetBufToUnicode(p, n, "UTF-8", r) != 0)
    return BufToUnicode(p, n);
  return r;
}

std::string UnicodeToUTF8(std::u16string_view text)
{
  return UnicodeToCharsetOrLatin1(text, "UTF-8");
}

std::string SystemBytesToAnsi(std::string_view bytes)
{
  return std::string(bytes);
}

std::string AnsiBytesToSystem(std::string_view bytes)
{
  return std::string(bytes);
}

// ---------------------------------------------------------------------------
// Environment.

int32_t EnvCountWrap()
{
  // environ ends with a null entry.
  int32_t n = 0;
  if (environ)
    while (environ[n])
      ++n;
  return n;
}

std::string EnvStrWrap(int32_t index)
{
  // Every entry before index is checked for the null terminator, so an index past the end gives
  // empty.
  if (index < 1 || !environ)
    return std::string();
  for (int32_t i = 0; i < index - 1; ++i)
    if (!environ[i])
      return std::string();
  const char *e = environ[index - 1];
  if (!e)
    return std::string();
  // Long entries are cut to 255 bytes. A value after "LANG=" keeps at most 250 bytes.
  return std::string(e, strnlen(e, 255));
}

std::string GetEnvIgnoreCase(std::string_view name)
{
  // Names are compared upper-cased, and the first match in environ order wins.
  const std::string wanted = AsciiUpperCaseA(name);
  const int32_t count = EnvCountWrap();
  for (int32_t i = 1; i <= count; ++i) {
    std::string entry = EnvStrWrap(i);
    size_t eq = entry.find('=');
    // An entry whose '=' lies beyond the 255-byte cut is skipped here.
    if (eq == std::string::npos)
      continue;
    if (AsciiUpperCaseA(std::string_view(entry).substr(0, eq)) == wanted)
      return entry.substr(eq + 1);
  }
  return std::string();
}
