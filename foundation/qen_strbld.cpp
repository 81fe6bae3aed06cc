/*
 * Appends to two growable buffers: TStringBldU keeps its units in a resizable Buf with Len and
 * Capacity beside it, and TStringBldA owns a malloc'ed, NUL-terminated byte block. Each append
 * first calls a Reserve helper, which grows the buffer by a fixed factor when Len plus the
 * addition exceeds Capacity; it then writes at Len and advances Len. The byte builder ends each
 * append with CommitA, which writes the terminating NUL. A capacity beyond the Int32 range raises
 * std::bad_alloc. StringBldAReadLnLimited fills a byte builder from a TTextFile one line at a
 * time.
 */
#include "qen_strbld.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "qen_fileutils.h"
#include "qen_zav_proto.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ---- UTF-16 builder ----

[[gnu::noinline]] void GrowU(TStringBldU &b, Int64 need)
{
  // Capacity is 1.5 times the need, rounded to a multiple of 64: need 100 gives 100+50+63 = 213,
  // which is masked down to 192.
  Int64 capacity = (need + need / 2 + 63) & ~Int64(63);
  if (capacity > std::numeric_limits<Int32>::max())
    throw std::bad_alloc();
  b.Buf.resize(static_cast<size_t>(capacity));
  b.Capacity = static_cast<Int32>(capacity);
}

// Makes room for Add more units and returns where they go.
inline char16_t *ReserveU(TStringBldU &b, Int64 add)
{
  // The sum is taken in 64 bits so that Len plus a large addition cannot overflow Int32 before the
  // check.
  Int64 need = Int64(b.Len) + add;
  if (need > b.Capacity)
    GrowU(b, need);
  return b.Buf.data() + b.Len;
}

inline void AppendU(TStringBldU &b, const char16_t *p, size_t n)
{
  char16_t *d = ReserveU(b, static_cast<Int64>(n));
  if (n <= 8) {
    for (size_t i = 0; i < n; ++i)
      d[i] = p[i];
  } else {
    std::memcpy(d, p, n * sizeof(char16_t));
  }
  b.Len += static_cast<Int32>(n);
}

// ---- Byte builder ----

char *AllocBlock(Int64 capacity)
{
  if (capacity > std::numeric_limits<Int32>::max())
    throw std::bad_alloc();
  auto *p = static_cast<char *>(std::malloc(static_cast<size_t>(capacity)));
  if (!p)
    throw std::bad_alloc();
  return p;
}

// Moves the content into a new block of Capacity bytes.
void ReplaceBlockA(TStringBldA &b, Int64 capacity)
{
  char *p = AllocBlock(capacity);
  if (b.Len > 0)
    std::memcpy(p, b.Data, static_cast<size_t>(b.Len));
  // The NUL at the old Len needs Capacity above Len, and every size passed here leaves at least
  // one byte more than the content.
  p[b.Len] = 0;
  std::free(b.Data);
  b.Data = p;
  b.Capacity = static_cast<Int32>(capacity);
}

[[gnu::noinline]] void GrowA(TStringBldA &b, Int64 need)
{
  // Growth is 1.25 times the need plus 31, rounded down to 16: need 100 gives 156, which is masked
  // to 144. The result always exceeds need by at least 16, which leaves room for the NUL.
  ReplaceBlockA(b, (need + need / 4 + 31) & ~Int64(15));
}

// Makes room for Add more bytes (and the NUL) and returns where they go.
inline char *ReserveA(TStringBldA &b, Int64 add)
{
  Int64 need = Int64(b.Len) + add;
  // One byte beyond need is kept for the terminating NUL. A zeroed builder (Data null, Capacity 0)
  // always grows here, so the first append allocates its first block.
  if (b.Capacity < need + 1)
    GrowA(b, need);
  return b.Data + b.Len;
}

// Ends an append that wrote up to End.
inline void CommitA(TStringBldA &b, char *end) noexcept
{
  *end = 0;
  b.Len = static_cast<Int32>(end - b.Data);
}

inline char *PutBytes(char *d, const char *p, Int32 n) noexcept
{
  if (n <= 0)
    return d;
  if (n <= 8) {
    for (Int32 i = 0; i < n; ++i)
      d[i] = p[i];
  } else {
    std::memcpy(d, p, static_cast<size_t>(n));
  }
  return d + n;
}

inline char *PutHexByte(char *d, uint8_t v) noexcept
{
  // Upper-case hex digits, high nibble first: 0x3C gives "3C".
  d[0] = kHexDigits[v >> 4];
  d[1] = kHexDigits[v & 15];
  return d + 2;
}

void AddTagBuf(TStringBldA &b, uint32_t tag, Int32 tagLen, const char *p, Int32 n)
{
  if (n < 0)
    n = 0;
  // Five bytes for '<', '>', '<', '/' and '>' around the two copies of the tag.
  char *d = ReserveA(b, Int64(n) + 2 * tagLen + 5);
  auto putTag = [tag, tagLen](char *q) {
    // The tag's bytes are written low byte first: with tagLen 2, bits 0..7 give the first
    // character and bits 8..15 the second, and any higher bytes are ignored.
    for (Int32 i = 0; i < tagLen; ++i)
      *q++ = static_cast<char>(tag >> (8 * i));
    return q;
  };
  *d++ = '<';
  d = putTag(d);
  *d++ = '>';
  d = PutBytes(d, p, n);
  *d++ = '<';
  *d++ = '/';
  d = putTag(d);
  *d++ = '>';
  CommitA(b, d);
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-16 builder
// ---------------------------------------------------------------------------

void StringBldUInit(TStringBldU &b, Int32 n)
{
  // Init discards the content. An n below 64 counts as 64, which gives (64+32+63) masked to 128
  // units; n 1000 gives 1563 masked to 1536.
  Int64 m = n < 64 ? 64 : n;
  Int64 capacity = (m + m / 2 + 63) & ~Int64(63);
  if (capacity > std::numeric_limits<Int32>::max())
    throw std::bad_alloc();
  b.Len = 0;
  b.Buf.clear();
  b.Buf.resize(static_cast<size_t>(capacity));
  b.Capacity = static_cast<Int32>(capacity);
}

void StringBldUClear(TStringBldU &b) noexcept
{
  // Only Len is reset; Buf and Capacity stay for reuse.
  b.Len = 0;
}

void StringBldUAddChar(TStringBldU &b, char16_t ch)
{
  *ReserveU(b, 1) = ch;
  ++b.Len;
}

void StringBldUAddSpace(TStringBldU &b)
{
  StringBldUAddChar(b, u' ');
}

void StringBldUAddColonSpace(TStringBldU &b)
{
  char16_t *d = ReserveU(b, 2);
  d[0] = u':';
  d[1] = u' ';
  b.Len += 2;
}

void StringBldUAddString(TStringBldU &b, std::u16string_view s)
{
  if (!s.empty())
    AppendU(b, s.data(), s.size());
}

void StringBldUAddSpaceString(TStringBldU &b, std::u16string_view s)
{
  // One reservation covers the space and S together, so at most one growth happens.
  char16_t *d = ReserveU(b, 1 + static_cast<Int64>(s.size()));
  d[0] = u' ';
  if (!s.empty())
    std::memcpy(d + 1, s.data(), s.size() * sizeof(char16_t));
  b.Len += 1 + static_cast<Int32>(s.size());
}

void StringBldUAddInt(TStringBldU &b, Int32 v)
{
  char16_t buf[24];
  Int32 size = 24;
  // Size goes in as the buffer's length and is used afterwards as the number of digits at P.
  char16_t *p = IntToDecBufW(v, buf, size);
  AppendU(b, p, static_cast<size_t>(size));
}

void StringBldUAddInt64(TStringBldU &b, Int64 v)
{
  char16_t buf[24];
  Int32 size = 24;
  char16_t *p = Int64ToDecBufW(v, buf, size);
  AppendU(b, p, static_cast<size_t>(size));
}

void StringBldUAddAnsiBuf(TStringBldU &b, const char *p, Int32 n)
{
  if (n <= 0)
    return;
  char16_t *d = ReserveU(b, n);
  for (Int32 i = 0; i < n; ++i)
    d[i] = static_cast<uint8_t>(p[i]);
  b.Len += n;
}

void StringBldUAddEscapedBuf(TStringBldU &b, const char *p, Int32 n)
{
  if (n <= 0)
    return;
  // The first pass counts the bytes to escape so that the second can reserve exactly: each escaped
  // byte grows from 1 unit to 4.
  Int64 escaped = 0;
  for (Int32 i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    if (c < 32 || c == 0x5C)
      ++escaped;
  }
  char16_t *d = ReserveU(b, Int64(n) + 3 * escaped);
  char16_t *start = d;
  for (Int32 i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(p[i]);
    // Control bytes and the backslash become \xHH with upper-case digits, so byte 10 gives "\x0A";
    // escaping the backslash itself keeps the output unambiguous. Bytes 128..255 pass through as
    // units of the same value.
    if (c < 32 || c == 0x5C) {
      d[0] = u'\\';
      d[1] = u'x';
      d[2] = static_cast<char16_t>(kHexDigits[c >> 4]);
      d[3] = static_cast<char16_t>(kHexDigits[c & 15]);
      d += 4;
    } else {
      *d++ = c;
    }
  }
  b.Len += static_cast<Int32>(d - start);
}

void StringBldUAddEscaped(TStringBldU &b, std::string_view s)
{
  StringBldUAddEscapedBuf(b, s.data(), static_cast<Int32>(s.size()));
}

void StringBldUAddHostPort(TStringBldU &b, std::u16string_view host, std::u16string_view port)
{
  StringBldUAddString(b, JoinHostPortU(host, port));
}

std::u16string StringBldUToString(const TStringBldU &b)
{
  if (b.Len <= 0)
    return std::u16string();
  return std::u16string(b.Buf.data(), static_cast<size_t>(b.Len));
}

// ---------------------------------------------------------------------------
// Byte builder
// ---------------------------------------------------------------------------

TStringBldA::TStringBldA(TStringBldA &&other) noexcept
    : Data(other.Data), Capacity(other.Capacity), Len(other.Len)
{
  // The other builder is zeroed, so its destructor frees nothing and the block keeps a single
  // owner.
  StringBldAZero(other);
}

TStringBldA &TStringBldA::operator=(TStringBldA &&other) noexcept
{
  if (this != &other) {
    // The builder's own block is freed first; the self check keeps a self-move from freeing the
    // block it would then keep.
    StringBldAFree(*this);
    Data = other.Data;
    Capacity = other.Capacity;
    Len = other.Len;
    StringBldAZero(other);
  }
  return *this;
}

TStringBldA::~TStringBldA()
{
  std::free(Data);
}

void StringBldAZero(TStringBldA &b) noexcept
{
  b.Data = nullptr;
  b.Capacity = 0;
  b.Len = 0;
}

void StringBldAInit(TStringBldA &b, Int32 n)
{
  // A block the builder already owns is released rather than lost.
  StringBldAFree(b);
  // Below 64 bytes the block is 80; otherwise it is n+31 rounded down to 16, so n 100 gives 128.
  // Either way it has at least n+16 bytes, which leaves room for the NUL.
  Int64 capacity = n < 64 ? 80 : ((Int64(n) + 31) & ~Int64(15));
  b.Data = AllocBlock(capacity);
  b.Data[0] = 0;
  b.Capacity = static_cast<Int32>(capacity);
  b.Len = 0;
}

void StringBldAEnsure(TStringBldA &b, Int32 n)
{
  if (n < 0)
    n = 0;
  // n bytes plus the NUL must fit; GrowA then adds its usual margin.
  if (b.Capacity < Int64(n) + 1)
    GrowA(b, n);
}

void StringBldAClear(TStringBldA &b) noexcept
{
  b.Len = 0;
  // A zeroed builder has no block, so nothing is written.
  if (b.Data)
    b.Data[0] = 0;
}

void StringBldAFree(TStringBldA &b) noexcept
{
  std::free(b.Data);
  StringBldAZero(b);
}

void StringBldAAlign8(TStringBldA &b)
{
  // Pads to the next multiple of 8: Len 13 gives 3 and Len 16 gives 0.
  Int32 pad = (8 - (b.Len & 7)) & 7;
  // A zeroed builder with Len 0 still goes on, so it leaves with an allocated, NUL-terminated
  // block.
  if (pad == 0 && b.Data)
    return;
  char *d = ReserveA(b, pad);
  // The padding is zeroed, so no stale heap bytes reach a file or the wire.
  std::memset(d, 0, static_cast<size_t>(pad));
  CommitA(b, d + pad);
}

void StringBldAStripCR(TStringBldA &b) noexcept
{
  // Only one trailing CR is removed.
  if (b.Len >= 1 && b.Data[b.Len - 1] == '\r') {
    --b.Len;
    b.Data[b.Len] = 0;
  }
}

void StringBldAAddString(TStringBldA &b, std::string_view s)
{
  if (s.empty())
    return;
  StringBldAAddBuf(b, s.data(), static_cast<Int32>(s.size()));
}

void StringBldAAddStringCRLF(TStringBldA &b, std::string_view s)
{
  // Unlike StringBldAAddString, an empty text still appends the CRLF.
  StringBldAAddBufCRLF(b, s.data(), static_cast<Int32>(s.size()));
}

void StringBldAAddChar(TStringBldA &b, char c)
{
  char *d = ReserveA(b, 1);
  d[0] = c;
  CommitA(b, d + 1);
}

void StringBldAAddCRLF(TStringBldA &b)
{
  char *d = ReserveA(b, 2);
  d[0] = '\r';
  d[1] = '\n';
  CommitA(b, d + 2);
}

void StringBldAAddCharCRLF(TStringBldA &b, char c)
{
  char *d = ReserveA(b, 3);
  d[0] = c;
  d[1] = '\r';
  d[2] = '\n';
  CommitA(b, d + 3);
}

void StringBldAAddHexByte(TStringBldA &b, uint8_t v)
{
  char *d = ReserveA(b, 2);
  CommitA(b, PutHexByte(d, v));
}

void StringBldAAddBuf(TStringBldA &b, const char *p, Int32 n)
{
  if (n <= 0)
    return;
  char *d = ReserveA(b, n);
  CommitA(b, PutBytes(d, p, n));
}

void StringBldAAddBufCRLF(TStringBldA &b, const char *p, Int32 n)
{
  if (n < 0)
    n = 0;
  char *d = ReserveA(b, Int64(n) + 2);
  d = PutBytes(d, p, n);
  d[0] = '\r';
  d[1] = '\n';
  CommitA(b, d + 2);
}

void StringBldAAddInt(TStringBldA &b, Int32 v)
{
  char buf[16];
  Int32 size = 16;
  char *p = IntToDecBuf(v, buf, size);
  StringBldAAddBuf(b, p, size);
}

void StringBldAAddIntCRLF(TStringBldA &b, Int32 v)
{
  char buf[16];
  Int32 size = 16;
  char *p = IntToDecBuf(v, buf, size);
  StringBldAAddBufCRLF(b, p, size);
}

void StringBldAAddTag2(TStringBldA &b, uint32_t tag, std::string_view s)
{
  AddTagBuf(b, tag, 2, s.data(), static_cast<Int32>(s.size()));
}

void StringBldAAddTag2Buf(TStringBldA &b, uint32_t tag, const char *p, Int32 n)
{
  AddTagBuf(b, tag, 2, p, n);
}

void StringBldAAddTag3Buf(TStringBldA &b, uint32_t tag, const char *p, Int32 n)
{
  AddTagBuf(b, tag, 3, p, n);
}

void StringBldAAddHexBer(TStringBldA &b, std::string_view s)
{
  // The length is cut to 32 bits for the header; the header and the bytes share one reservation.
  const std::string header = HexBerPutNumber(static_cast<uint32_t>(s.size()));
  char *d = ReserveA(b, Int64(header.size()) + Int64(s.size()));
  d = PutBytes(d, header.data(), static_cast<Int32>(header.size()));
  d = PutBytes(d, s.data(), static_cast<Int32>(s.size()));
  CommitA(b, d);
}

void StringBldAAddHexBerNumber(TStringBldA &b, uint32_t v)
{
  StringBldAAddString(b, HexBerPutNumber(v));
}

void StringBldAReadLnLimited(TTextFile &f, TStringBldA &b, Int32 maxLen)
{
  // B is emptied first, and a zeroed builder is given a block, so B always ends NUL-terminated
  // even when nothing is read.
  StringBldAClear(b);
  if (!b.Data)
    StringBldAInit(b, 0);
  for (;;) {
    if (f.InAvail() <= 0) {
      int err = f.Fill();
      if (err != 0)
        RaiseReadError(err, f.Name());
      // At end of file the line read so far stays in B, and no trailing CR is stripped from it.
      if (f.InAvail() <= 0)
        return;  // end of the file: B holds the last line as read
    }
    const char *p = f.InPtr();
    const Int32 avail = f.InAvail();
    const char *lf = FindLF(p, avail);
    const Int32 lineBytes = lf ? static_cast<Int32>(lf - p) : avail;
    // Bytes beyond maxLen are consumed but not kept: with maxLen 10 and a 25-byte line, 10 bytes
    // are kept and 15 skipped, and the next call starts after the LF.
    const Int32 room = maxLen > b.Len ? maxLen - b.Len : 0;
    StringBldAAddBuf(b, p, lineBytes < room ? lineBytes : room);
    if (!lf) {
      // There is no LF in the buffered bytes, so all of them belong to the line, and the loop
      // refills to find the rest.
      f.InSkip(avail);
      continue;
    }
    // The +1 consumes the LF itself, and a CR before it is stripped next, so lines ending in CRLF
    // and in LF read alike.
    f.InSkip(lineBytes + 1);
    StringBldAStripCR(b);
    return;
  }
}
