/*
 * Turns bytes into upper-case hex text and back, and computes CRC-16 and CRC-32 checksums.
 * Encoders read each byte's two digits from a pair table built at compile time. Strict decoders
 * look digits up in a value table and raise on an odd length or a non-digit; the tolerant routines
 * first skip bytes 0 to 32. The stream decoders cut the input into chunks, decode each with
 * HexDecodeBuf and pass the bytes to WriteAll, which raises when the stream fails.
 */
#include "qen_hex.h"

#include <array>
#include <cstring>

namespace {

// A digit's index is its value, so a nibble selects its character directly.
constexpr char kDigits[] = "0123456789ABCDEF";

// Entry b: the two upper-case digits of b, high digit first.
struct THexPairTable {
  char Pair[256][2];
  constexpr THexPairTable() : Pair{} {
    for (int b = 0; b < 256; ++b) {
      // For example, b = 167 (0xA7) gives 167 >> 4 = 10 and 167 & 15 = 7, so the entry is 'A',
      // '7'.
      Pair[b][0] = kDigits[b >> 4];
      Pair[b][1] = kDigits[b & 15];
    }
  }
};
constexpr THexPairTable kHexPairs;

// Value of a hex digit of either case, -1 for any other byte.
struct THexValueTable {
  int8_t Value[256];
  constexpr THexValueTable() : Value{} {
    for (int c = 0; c < 256; ++c) Value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) Value[c] = int8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) Value[c] = int8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) Value[c] = int8_t(c - 'a' + 10);
  }
};
constexpr THexValueTable kHexValues;

// The cast to uint8_t keeps a byte above 127 from becoming a negative index where char is signed.
inline int HexValue(char c) { return kHexValues.Value[uint8_t(c)]; }

// The table of the standard CRC-32 (reflected polynomial 0xEDB88320).
constexpr std::array<uint32_t, 256> MakeCrc32Table()
{
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One shift step for each of the eight bits, low bit first, as the reflected polynomial
    // requires.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

[[noreturn]] void RaiseHexCharacter() { throw EInvalidHexCharacterError("Invalid HEX character"); }
[[noreturn]] void RaiseHexLength() { throw EInvalidHexLengthError("Invalid HEX length"); }

void WriteAll(std::ostream &out, const char *p, int32_t n)
{
  if (n <= 0) return;
  out.write(p, n);
  // A failed or short write leaves the stream in a failed state, which is turned into
  // EStreamWriteError.
  if (!out) throw EStreamWriteError("Stream write error");
}

} // namespace

char *HexEncodeBuf(char *dest, const void *src, int32_t count)
{
  const auto *s = static_cast<const uint8_t *>(src);
  for (int32_t i = 0; i < count; ++i) {
    // Table entries have no terminator, so exactly two bytes are copied and nothing is written
    // past Dest + 2 x Count.
    std::memcpy(dest, kHexPairs.Pair[s[i]], 2);
    dest += 2;
  }
  return dest;
}

char16_t *HexEncodeBufW(char16_t *dest, const void *src, int32_t count)
{
  const auto *s = static_cast<const uint8_t *>(src);
  for (int32_t i = 0; i < count; ++i) {
    const char *pair = kHexPairs.Pair[s[i]];
    *dest++ = char16_t(pair[0]);
    *dest++ = char16_t(pair[1]);
  }
  return dest;
}

std::string HexEncode(std::string_view bytes)
{
  std::string r(bytes.size() * 2, '\0');
  HexEncodeBuf(r.data(), bytes.data(), int32_t(bytes.size()));
  return r;
}

std::u16string HexEncodeU(std::string_view bytes)
{
  std::u16string r(bytes.size() * 2, u'\0');
  HexEncodeBufW(r.data(), bytes.data(), int32_t(bytes.size()));
  return r;
}

char *HexDecodeBuf(char *dest, const char *hex, int32_t len)
{
  if (len <= 0) return dest;
  // The length is checked before the loop, so an odd count raises before any byte is written.
  if (len & 1) RaiseHexLength();
  for (int32_t i = 0; i < len; i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    // For example, "4G" gives hi 4 and lo -1 and raises, and every earlier pair is already in
    // Dest.
    if (hi < 0 || lo < 0) RaiseHexCharacter();
    *dest++ = char(hi * 16 + lo);
  }
  return dest;
}

std::string HexDecode(const char *hex, int32_t len)
{
  // These checks run before the allocation, so the string is created only for an even length, at
  // len / 2 bytes.
  if (len <= 0) return std::string();
  if (len & 1) RaiseHexLength();
  std::string r(size_t(len / 2), '\0');
  HexDecodeBuf(r.data(), hex, len);
  return r;
}

std::string HexDecodeStr(std::string_view hex)
{
  return HexDecode(hex.data(), int32_t(hex.size()));
}

int32_t HexDecodeLoose(char *dest, const char *hex, int32_t len)
{
  // The high digit waits in a local until its pair is complete: only whole
  // bytes reach Dest, so an odd digit count never writes past Len div 2
  // bytes (nor leaves a half byte behind a fault).
  char *d = dest;
  // A value of -1 means no high digit is waiting.
  int high = -1;
  for (int32_t i = 0; i < len; ++i) {
    const uint8_t c = uint8_t(hex[i]);
    if (c <= 32) continue;
    const int v = HexValue(char(c));
    if (v < 0) return -1;
    if (high < 0) {
      high = v;
    } else {
      *d++ = char(high * 16 + v);
      high = -1;
    }
  }
  // A leftover high digit means an odd digit count, so the result is -1 even though the completed
  // bytes stay in Dest.
  if (high >= 0) return -1;
  return int32_t(d - dest);
}

void HexDecodeToStream(const char *hex, int32_t len, std::ostream &out)
{
  // The chunk size is even, so every chunk holds whole pairs. For example, len 40000 is split into
  // 32768 and 7232 digits, written as 16384 and 3616 bytes. An odd len leaves an odd last chunk,
  // and HexDecodeBuf raises on it after the earlier chunks were written.
  constexpr int32_t kChunk = 32768;
  char buf[kChunk / 2];
  while (len > 0) {
    const int32_t n = len < kChunk ? len : kChunk;
    HexDecodeBuf(buf, hex, n);
    WriteAll(out, buf, n / 2);
    hex += n;
    len -= n;
  }
}

namespace {

// The state of the blank-tolerant stream decoder: digits are gathered in
// Digits and decoded into Bytes whenever the digit buffer is full.
struct THexLooseStreamState {
  static constexpr int32_t kDigitRoom = 8192;
  std::ostream *Out;
  char Digits[kDigitRoom];
  char Bytes[kDigitRoom / 2];
  int32_t Count = 0;
  int32_t Room = kDigitRoom;

  void Flush()
  {
    if (Count & 1) RaiseHexLength();
    HexDecodeBuf(Bytes, Digits, Count);
    WriteAll(*Out, Bytes, Count / 2);
    Count = 0;
    Room = kDigitRoom;
  }
};

} // namespace

void HexDecodeLooseToStream(const char *hex, int32_t len, std::ostream &out)
{
  THexLooseStreamState st;
  st.Out = &out;
  while (len > 0) {
    // The slice is capped at Room because every byte of it may be kept. Blanks keep fewer, so Room
    // can stay above zero: a slice of 8192 bytes with 100 blanks leaves Room at 100, and the next
    // slice is only 100 bytes.
    const int32_t slice = len < st.Room ? len : st.Room;
    const int32_t kept = HexFilterDigits(st.Digits + st.Count, hex, slice);
    st.Count += kept;
    st.Room -= kept;
    hex += slice;
    len -= slice;
    // A flush in the middle of the input happens only when the buffer is exactly full, so Count is
    // 8192 and even there.
    if (st.Room == 0) st.Flush();
  }
  // Only this final flush can see an odd Count, and it raises after all earlier chunks were
  // written.
  if (st.Count > 0) st.Flush();
}

char *CopyWithoutBlanks(char *dest, const char *src, int32_t count)
{
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t c = uint8_t(src[i]);
    // Unlike HexFilterDigits, only tab to carriage return and space are dropped; other control
    // bytes are copied.
    if (c == 32 || (c >= 9 && c <= 13)) continue;
    *dest++ = char(c);
  }
  return dest;
}

int32_t HexFilterDigits(char *dest, const char *src, int32_t count)
{
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t c = uint8_t(src[i]);
    if (c <= 32) continue;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))
      dest[n++] = char(c);
    else if (c >= 'a' && c <= 'f')
      dest[n++] = char(c - 'a' + 'A');
    else
      RaiseHexCharacter();
  }
  return n;
}

bool HexToCardinal(std::u16string_view text, uint32_t &value)
{
  size_t i = 0;
  while (i < text.size() && text[i] <= u' ') ++i;
  // An empty text, or one holding only blanks, gives false.
  if (i == text.size()) return false;
  uint32_t v = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Units of 256 and above are rejected before the lookup, because the table covers only one
    // byte.
    const int d = c < 256 ? HexValue(char(c)) : -1;
    if (d < 0) return false;
    // If the top nibble is already set, another digit would overflow. "100000000" fails on its
    // ninth digit, while "000000000F" succeeds because the leading zeros keep v small.
    if (v & 0xF0000000u) return false;
    v = v * 16 + uint32_t(d);
  }
  value = v;
  return true;
}

uint16_t Crc16Update(uint16_t start, const void *data, int32_t len)
{
  if (len <= 0 || data == nullptr) return start;
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t crc = start;
  for (int32_t i = 0; i < len; ++i) {
    uint8_t b = p[i];
    for (int k = 0; k < 8; ++k) {
      // The low bits of the data and the CRC are compared before the shift; when they differ,
      // 0xA001 is folded in.
      const bool x = ((b ^ crc) & 1) != 0;
      crc >>= 1;
      b >>= 1;
      if (x) crc ^= 0xA001;
    }
  }
  return crc;
}

uint32_t Crc32Update(uint32_t start, const void *data, int32_t len)
{
  if (len <= 0 || data == nullptr) return start;
  const auto *p = static_cast<const uint8_t *>(data);
  // Inverting on entry and on exit lets a result be fed back as the start value, and start 0
  // becomes the standard all-ones initial register.
  uint32_t c = ~start;
  for (int32_t i = 0; i < len; ++i) c = (c >> 8) ^ kCrc32Table[(c ^ p[i]) & 0xFF];
  return ~c;
}

uint32_t Crc32UpdateStr(uint32_t start, std::string_view bytes)
{
  return Crc32Update(start, bytes.data(), int32_t(bytes.size()));
}
