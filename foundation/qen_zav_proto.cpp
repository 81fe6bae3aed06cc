/*
 * Encodes and checks the protocol's wire pieces. Source ids are an MD5 digest in base64 whose "=="
 * padding is replaced by two check characters taken from a CRC-16 of the body. Lines of
 * <name>value</name> items are parsed in place into items that point into the caller's buffer. The
 * BufPut writers fill [buf, end) and throw "Buffer too small" before writing anything when room
 * runs short. Hex-BER numbers are two hex digits for 0-127, or else a lead byte 0x80+n followed by
 * n bytes, all in hex. A tagged field is one tag byte, a hex-BER length and the data, and
 * ZAVTaggedFieldsParse reads a run of them back.
 */
#include "qen_zav_proto.h"

#include <nettle/base64.h>
#include <nettle/md5.h>

#include <cstring>

#include "qen_exception.h"
#include "qen_hex.h"
#include "qen_types.h"
#include "qen_utf8.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint16_t kSourceIdCrcStart = 0xADB9;

[[noreturn]] void RaiseBufferTooSmall() { throw Exception("Buffer too small"); }

// need is compared as int64_t, so a length near INT32_MAX plus its overhead cannot wrap.
inline void CheckRoom(const char *buf, const char *end, int64_t need)
{
  if (need > end - buf) RaiseBufferTooSmall();
}

} // namespace

// ===================================================================
// Client ID
// ===================================================================

namespace {

// Bits 8-13 and 0-5 of the CRC each pick one base64 character, so the check characters stay in the
// id alphabet.
void SourceIdCheckChars(const char *body, char &c1, char &c2)
{
  const uint16_t crc = Crc16Update(kSourceIdCrcStart, body, ZAVSourceIdBodyLength);
  c1 = kBase64Alphabet[(crc >> 8) & 63];
  c2 = kBase64Alphabet[crc & 63];
}

std::string SourceIdFromDigest(const uint8_t (&digest)[16])
{
  char b64[BASE64_ENCODE_RAW_LENGTH(16)];
  base64_encode_raw(b64, sizeof digest, digest); // 22 characters and "=="
  return ZAVSourceIdAddCheck(std::string_view(b64, sizeof b64));
}

} // namespace

std::string ZAVSourceIdFromStringEx(std::string_view bytes, uint8_t (&digest)[16])
{
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
  md5_digest(&ctx, sizeof digest, digest);
  return SourceIdFromDigest(digest);
}

std::string ZAVSourceIdFromData(const void *data, int32_t len)
{
  uint8_t digest[16];
  // A null pointer or a non-positive length hashes as empty input.
  if (len <= 0 || data == nullptr) return ZAVSourceIdFromStringEx(std::string_view(), digest);
  return ZAVSourceIdFromStringEx(std::string_view(static_cast<const char *>(data), size_t(len)),
                                 digest);
}

std::string ZAVSourceIdFromString(std::string_view bytes)
{
  uint8_t digest[16];
  return ZAVSourceIdFromStringEx(bytes, digest);
}

std::string ZAVSourceIdAddCheck(std::string_view s)
{
  // Anything past the body, such as padding or old check characters, is dropped and then
  // recomputed.
  if (s.size() < size_t(ZAVSourceIdBodyLength)) throw Exception("Invalid source id length");
  std::string id(s.substr(0, ZAVSourceIdBodyLength));
  char c1, c2;
  SourceIdCheckChars(id.data(), c1, c2);
  id.push_back(c1);
  id.push_back(c2);
  return id;
}

bool ZAVSourceIdIsValidBuf(const char *p, int32_t len)
{
  // The characters at offsets 22 and 23 must equal freshly computed check characters.
  if (len != ZAVSourceIdLength || p == nullptr) return false;
  char c1, c2;
  SourceIdCheckChars(p, c1, c2);
  return p[22] == c1 && p[23] == c2;
}

bool ZAVSourceIdIsValid(std::string_view s)
{
  if (s.size() != size_t(ZAVSourceIdLength)) return false;
  return ZAVSourceIdIsValidBuf(s.data(), ZAVSourceIdLength);
}

bool ZAVSourceIdHasBrackets(const char *p, int32_t len)
{
  for (int32_t i = 0; i < len; ++i)
    if (p[i] == '[' || p[i] == ']') return true;
  return false;
}

// '[' and ']' map back to '+' and '/', the two base64 characters that are not letters or digits.
void ZAVSourceIdUnbracket(char *p, int32_t len)
{
  for (int32_t i = 0; i < len; ++i) {
    if (p[i] == '[')
      p[i] = '+';
    else if (p[i] == ']')
      p[i] = '/';
  }
}

// A bare body, or a body followed by "==", is unbracketed and given check characters, and the
// result is always true. A full-length id with brackets is unbracketed and its check characters
// are recomputed. A full-length id without brackets is only validated. Any other length gives
// false. changed is only ever set to true, so the caller initializes it.
bool ZAVSourceIdNormalize(std::string &id, bool &changed)
{
  if (id.size() == size_t(ZAVSourceIdBodyLength) ||
      (id.size() == size_t(ZAVSourceIdLength) && id[22] == '=' && id[23] == '=')) {
    if (ZAVSourceIdHasBrackets(id.data(), ZAVSourceIdBodyLength))
      ZAVSourceIdUnbracket(id.data(), ZAVSourceIdBodyLength);
    id = ZAVSourceIdAddCheck(id);
    changed = true;
    return true;
  }
  if (id.size() == size_t(ZAVSourceIdLength)) {
    if (ZAVSourceIdHasBrackets(id.data(), ZAVSourceIdLength)) {
      ZAVSourceIdUnbracket(id.data(), ZAVSourceIdLength);
      id = ZAVSourceIdAddCheck(id);
      changed = true;
    }
    return ZAVSourceIdIsValid(id);
  }
  return false;
}

// ===================================================================
// Tag lines
// ===================================================================

namespace {

constexpr int32_t kShortestTagItem = 7; // "<A></A>"

// Control bytes are 0-8 and 10-31; TAB is a separator.
inline bool IsTagControl(char c) { return uint8_t(c) < 32 && c != '\t'; }

} // namespace

int32_t ZAVTagsParse(TZAVTagsParseRec &rec)
{
  rec.Count = 0;
  if (rec.Input == nullptr || rec.InputLen <= 0) return 0;
  // Flag bit 1 makes control bytes fail with -2. Bit 2 overwrites control bytes inside values with
  // spaces in the input. Bit 4 makes a repeated name fail with -3, with DupIndex set to the
  // earlier item.
  const bool strict = (rec.Flags & 1) != 0;
  const bool blankControls = (rec.Flags & 2) != 0;
  const bool refuseDuplicates = (rec.Flags & 4) != 0;
  char *p = rec.Input;
  char *const end = rec.Input + rec.InputLen;

  while (p < end) {
    // Separators.
    while (p < end) {
      if (*p == '\t' || *p == ' ') {
        ++p;
      } else if (IsTagControl(*p)) {
        if (strict) return -2;
        ++p;
      } else {
        break;
      }
    }
    if (p == end) break;

    // Opening tag.
    if (end - p < kShortestTagItem || *p != '<') return -1;
    ++p;
    char *const name = p;
    for (;;) {
      if (p == end) return -1;
      const char c = *p;
      if (c == '>') break;
      // A name may not hold blanks, '/', '<' or control bytes. A control byte gives -2 only in
      // strict mode.
      if (IsTagControl(c)) return strict ? -2 : -1;
      if (c == '\t' || c == ' ' || c == '/' || c == '<') return -1;
      ++p;
    }
    const int32_t nameLen = int32_t(p - name);
    if (nameLen == 0) return -1;
    ++p;
    if (p == end) return -1;

    if (refuseDuplicates) {
      for (int32_t i = 0; i < rec.Count; ++i) {
        const TZAVTagItem &it = rec.Items[i];
        if (it.NameLen == nameLen && std::memcmp(it.NamePtr, name, size_t(nameLen)) == 0) {
          rec.DupIndex = i;
          return -3;
        }
      }
    }

    // Value, up to the first closing tag of this name.
    char *const value = p;
    for (;;) {
      if (p == end) return -1;
      const char c = *p;
      // A '<' that does not start "</name>" stays in the value, so "<A>x<B>y</B></A>" gives A the
      // value "x<B>y</B>".
      if (c == '<') {
        if (end - p >= int64_t(nameLen) + 3 && p[1] == '/' &&
            std::memcmp(p + 2, name, size_t(nameLen)) == 0 && p[2 + nameLen] == '>')
          break;
      } else if (IsTagControl(c)) {
        if (strict) return -2;
        if (blankControls) *p = ' ';
      }
      ++p;
    }
    const int32_t valueLen = int32_t(p - value);
    // Skips "</", the name and ">".
    p += nameLen + 3;

    // Items beyond Capacity are still parsed and checked but not stored, and Count stops at
    // Capacity.
    if (rec.Count < rec.Capacity) {
      TZAVTagItem &it = rec.Items[rec.Count];
      it.NamePtr = name;
      it.ValuePtr = value;
      it.NameLen = nameLen;
      it.ValueLen = valueLen;
      ++rec.Count;
    }
  }
  return rec.Count;
}

TZAVTagItem *ZAVTagsFind(const TZAVTagsParseRec &rec, const char *name, int32_t len)
{
  // The first stored item whose length and bytes match is returned, as a pointer into rec.Items.
  // With len <= 0 only the length is compared.
  const int32_t n = rec.Count < rec.Capacity ? rec.Count : rec.Capacity;
  for (int32_t i = 0; i < n; ++i) {
    TZAVTagItem &it = rec.Items[i];
    if (it.NameLen == len && (len <= 0 || std::memcmp(it.NamePtr, name, size_t(len)) == 0))
      return &it;
  }
  return nullptr;
}

std::u16string ZAVTagsErrorText(int32_t result)
{
  switch (result) {
    case 0: return u"No any tags";
    case -1: return u"Invalid format";
    case -2: return u"Invalid characters";
    case -3: return u"Duplicate tags";
    // -4 is what ZAVTaggedFieldsParse gives when there are too many fields.
    case -4: return u"Too many tags";
    default: return u"Parse unknown error";
  }
}

int32_t ZAVTagValueTrim(TZAVTagItem &item)
{
  const char *p = item.ValuePtr;
  // TrimBuf moves a const copy of the start, and the distance it moved is added to ValuePtr.
  TrimBuf(p, item.ValueLen);
  item.ValuePtr += p - item.ValuePtr;
  return item.ValueLen;
}

namespace {

// The 16-bit tag holds two name characters, low byte first: 'A' | ('B' << 8) writes "<AB>" or
// "</AB>".
char *PutTag2(char *buf, uint16_t tag, bool closing)
{
  *buf++ = '<';
  if (closing) *buf++ = '/';
  *buf++ = char(tag & 0xFF);
  *buf++ = char(tag >> 8);
  *buf++ = '>';
  return buf;
}

} // namespace

char *BufPutTagBytes(char *buf, const char *end, uint16_t tag, const char *p, int32_t len)
{
  if (len < 0) len = 0;
  // 9 is 4 bytes of opening tag plus 5 of closing tag.
  CheckRoom(buf, end, int64_t(len) + 9);
  buf = PutTag2(buf, tag, false);
  if (len > 0) {
    std::memcpy(buf, p, size_t(len));
    buf += len;
  }
  return PutTag2(buf, tag, true);
}

char *BufPutTagItem(char *buf, const char *end, uint16_t tag, const TZAVTagItem &item)
{
  return BufPutTagBytes(buf, end, tag, item.ValuePtr, item.ValueLen);
}

char *BufPutTagString(char *buf, const char *end, uint16_t tag, std::string_view value)
{
  // Keeps the length within int32_t before the conversion below, with margin for the tag bytes.
  if (value.size() > size_t(INT32_MAX - 16)) RaiseBufferTooSmall();
  return BufPutTagBytes(buf, end, tag, value.data(), int32_t(value.size()));
}

char *BufPutTagChar(char *buf, const char *end, uint16_t tag, char c)
{
  return BufPutTagBytes(buf, end, tag, &c, 1);
}

char *BufPutTag1Char(char *buf, const char *end, char tag, char c)
{
  // "<t>c</t>" is exactly 8 bytes.
  CheckRoom(buf, end, 8);
  *buf++ = '<';
  *buf++ = tag;
  *buf++ = '>';
  *buf++ = c;
  *buf++ = '<';
  *buf++ = '/';
  *buf++ = tag;
  *buf++ = '>';
  return buf;
}

// ===================================================================
// Hex-length numbers, fields and tagged records
// ===================================================================

namespace {

constexpr int32_t kMaxHexBerNumberLen = 10; // "84" and eight digits

// Writes the number into Out (room for 10) and returns its length.
int32_t PutHexBerNumber(char *out, uint32_t v)
{
  // 100 becomes the single byte 0x64 in two hex digits. 200 becomes the bytes 0x81 0xC8, four
  // digits. 0x12345 becomes 0x83 0x01 0x23 0x45, eight digits.
  if (v <= 127) {
    const uint8_t b = uint8_t(v);
    HexEncodeBuf(out, &b, 1);
    return 2;
  }
  // n counts the significant bytes, which are written most significant first.
  const int32_t n = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4;
  uint8_t bytes[5];
  bytes[0] = uint8_t(0x80 + n);
  for (int32_t i = 0; i < n; ++i) bytes[1 + i] = uint8_t(v >> (8 * (n - 1 - i)));
  HexEncodeBuf(out, bytes, n + 1);
  return 2 + 2 * n;
}

inline int HexDigitValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits at P; the second is looked at only when the first is one.
inline bool ReadHexPair(const char *p, uint8_t &b)
{
  const int hi = HexDigitValue(p[0]);
  if (hi < 0) return false;
  const int lo = HexDigitValue(p[1]);
  if (lo < 0) return false;
  b = uint8_t(hi * 16 + lo);
  return true;
}

// Reads a number at P. Remaining < 0 means unchecked: the digits are read
// one pair at a time and the first non-digit stops the read. Consumed gets
// the number's length in bytes.
bool ReadHexBerNumber(const char *p, int32_t remaining, bool accept80, uint32_t &value,
                      int32_t &consumed)
{
  const bool checked = remaining >= 0;
  if (checked && remaining < 2) return false;
  uint8_t first;
  if (!ReadHexPair(p, first)) return false;
  if (first < 0x80) {
    value = first;
    consumed = 2;
    return true;
  }
  // A bare 0x80 means 128 only when accept80 is set. Lengths are read with it off.
  if (first == 0x80) {
    if (!accept80) return false;
    value = 128;
    consumed = 2;
    return true;
  }
  // At most four value bytes are allowed. Longer forms than needed are accepted, so "8105" reads
  // as 5.
  if (first > 0x84) return false;
  const int32_t n = first - 0x80;
  if (checked && remaining < 2 + 2 * n) return false;
  uint32_t v = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t b;
    if (!ReadHexPair(p + 2 + 2 * i, b)) return false;
    v = (v << 8) | b;
  }
  value = v;
  consumed = 2 + 2 * n;
  return true;
}

} // namespace

std::string HexBerPutNumber(uint32_t value)
{
  char buf[kMaxHexBerNumberLen];
  return std::string(buf, size_t(PutHexBerNumber(buf, value)));
}

std::string HexBerPutInt(int32_t value)
{
  // Negative values are written as 0.
  return HexBerPutNumber(value < 0 ? 0u : uint32_t(value));
}

std::string HexBerPutNumberOrEmpty(int32_t value)
{
  // A negative value yields an empty string, so the field is left out.
  if (value < 0) return std::string();
  return HexBerPutNumber(uint32_t(value));
}

std::string HexBerPutString(std::string_view bytes)
{
  char num[kMaxHexBerNumberLen];
  const int32_t n = PutHexBerNumber(num, uint32_t(bytes.size()));
  std::string r;
  r.reserve(size_t(n) + bytes.size());
  r.append(num, size_t(n));
  r.append(bytes);
  return r;
}

std::string HexBerPutTaggedField(char tag, std::string_view data)
{
  // Empty data writes no field at all, not even the tag.
  if (data.empty()) return std::string();
  std::string r(1, tag);
  r += HexBerPutString(data);
  return r;
}

std::string HexBerPutTaggedFieldU(char tag, std::u16string_view text)
{
  return HexBerPutTaggedField(tag, Utf16ToUtf8(text));
}

namespace {

// The field of Len bytes at P into [Buf, End); Prefix (0 for none) is
// written before it.
char *PutField(char *buf, const char *end, int prefix, const char *p, int32_t len)
{
  // The number is formatted first, so one room check covers prefix, digits and data.
  char num[kMaxHexBerNumberLen];
  const int32_t n = PutHexBerNumber(num, uint32_t(len));
  CheckRoom(buf, end, int64_t(prefix >= 0 ? 1 : 0) + n + len);
  if (prefix >= 0) *buf++ = char(prefix);
  std::memcpy(buf, num, size_t(n));
  buf += n;
  if (len > 0) {
    std::memcpy(buf, p, size_t(len));
    buf += len;
  }
  return buf;
}

} // namespace

char *BufPutHexBerNumber(char *buf, const char *end, int32_t value)
{
  if (value < 0) return buf;
  char num[kMaxHexBerNumberLen];
  const int32_t n = PutHexBerNumber(num, uint32_t(value));
  CheckRoom(buf, end, n);
  std::memcpy(buf, num, size_t(n));
  return buf + n;
}

char *BufPutHexBerString(char *buf, const char *end, std::string_view bytes)
{
  if (bytes.size() > size_t(INT32_MAX)) RaiseBufferTooSmall();
  return PutField(buf, end, -1, bytes.data(), int32_t(bytes.size()));
}

char *BufPutTaggedBytes(char *buf, const char *end, char tag, const char *p, int32_t len)
{
  if (len < 0) len = 0;
  // The uint8_t cast keeps tag bytes from 0x80 up non-negative, so they are not taken as "no
  // prefix".
  return PutField(buf, end, uint8_t(tag), p, len);
}

char *BufPutHexBerFieldItem(char *buf, const char *end, const TZAVFieldItem &item)
{
  // A negative DataLen writes nothing.
  if (item.DataLen < 0) return buf;
  return PutField(buf, end, -1, item.DataPtr, item.DataLen);
}

char *BufPutHexBerTagValue(char *buf, const char *end, const TZAVTagItem &item)
{
  if (item.ValueLen < 0) return buf;
  return PutField(buf, end, -1, item.ValuePtr, item.ValueLen);
}

bool HexBerGetByte(const char *&cur, int32_t &remaining, uint8_t &value)
{
  // cur and remaining move only on success.
  if (remaining < 2) return false;
  uint8_t b;
  if (!ReadHexPair(cur, b)) return false;
  value = b;
  cur += 2;
  remaining -= 2;
  return true;
}

bool HexBerGetLength(const char *&cur, int32_t &remaining, int32_t &length)
{
  if (remaining < 0) return false;
  uint32_t v;
  int32_t n;
  if (!ReadHexBerNumber(cur, remaining, false, v, n)) return false;
  // The announced data must fit after the length's own digits: with remaining 10 and "05", 5 <= 8
  // passes.
  if (v > uint32_t(INT32_MAX) || v > uint32_t(remaining - n)) return false;
  length = int32_t(v);
  cur += n;
  remaining -= n;
  return true;
}

bool HexBerGetNumber(const char *&cur, int32_t &remaining, uint32_t &value)
{
  if (remaining < 0) return false;
  uint32_t v;
  int32_t n;
  if (!ReadHexBerNumber(cur, remaining, true, v, n)) return false;
  value = v;
  cur += n;
  remaining -= n;
  return true;
}

bool HexBerReadNumberUnchecked(const char *&cur, uint32_t &value)
{
  uint32_t v;
  int32_t n;
  // No bounds are given, so the read stops only at a non-hex character or after the digits the
  // lead byte announces.
  if (!ReadHexBerNumber(cur, -1, true, v, n)) return false;
  value = v;
  cur += n;
  return true;
}

int32_t ZAVTaggedFieldsParse(TZAVFieldsParseRec &rec)
{
  // Slots and SeenMask are reset, so they reflect only this input.
  for (auto &slot : rec.Slots) slot = nullptr;
  rec.Count = 0;
  rec.SeenMask = 0;
  const char *cur = rec.Input;
  int32_t remaining = cur == nullptr || rec.InputLen < 0 ? 0 : rec.InputLen;
  while (remaining >= 1) {
    if (rec.Count >= rec.Capacity) return -4;
    TZAVFieldItem &item = rec.Items[rec.Count];
    item.Tag = *cur++;
    --remaining;
    // A tag byte without at least two characters after it is truncated input, which gives -1.
    if (remaining < 2) return -1;
    int32_t len;
    if (!HexBerGetLength(cur, remaining, len)) return -1;
    item.DataPtr = cur;
    item.DataLen = len;
    cur += len;
    remaining -= len;
    // Only tags that have a slot are checked for repeats, and each slot points at its item in
    // rec.Items. Tags without a slot may repeat.
    const int32_t slot = ZAVFieldSlotIndex(item.Tag);
    if (slot >= 0) {
      const uint32_t bit = ZAVFieldSeenBits[slot];
      if (rec.SeenMask & bit) return -3;
      rec.SeenMask |= bit;
      rec.Slots[slot] = &item;
    }
    ++rec.Count;
  }
  return rec.Count;
}

int32_t ZAVTaggedFieldTrim(TZAVFieldItem &item)
{
  return TrimBuf(item.DataPtr, item.DataLen);
}

void ZAVAppendTag(std::string &line, std::string_view tag, std::string_view value)
{
  // Reserves room for "<" tag ">" value "</" tag ">", which is 5 fixed bytes.
  line.reserve(line.size() + value.size() + 2 * tag.size() + 5);
  line += '<';
  line += tag;
  line += '>';
  line += value;
  line += "</";
  line += tag;
  line += '>';
}

bool HexBerGetField(const char *&cur, int32_t &remaining, std::string_view &field)
{
  int32_t len = 0;
  // The view points into the input without copying. The std::string overload below copies it.
  if (!HexBerGetLength(cur, remaining, len) || len < 0 || len > remaining) return false;
  field = std::string_view(cur, size_t(len));
  cur += len;
  remaining -= len;
  return true;
}

bool HexBerGetField(const char *&cur, int32_t &remaining, std::string &field)
{
  std::string_view view;
  if (!HexBerGetField(cur, remaining, view)) return false;
  field.assign(view);
  return true;
}
