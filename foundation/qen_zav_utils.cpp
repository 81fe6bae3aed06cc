/*
 * Shared helpers for reading option text (escaped characters, ports, IP versions, abbreviations),
 * for fitting converted text into a byte limit, and for writing into a caller's buffer bounded by
 * an end pointer. Each buffer writer checks its room with CheckRoom before writing and returns the
 * position after its last byte, so calls chain by passing one result on as the next start.
 * ZAVCalcKPAnswer turns an eight-digit challenge into a five-character answer from fixed tables.
 */
#include "qen_zav_utils.h"

#include <cstring>

#include "qen_ansi_unicode_converter.h"
#include "qen_hex.h"
#include "qen_inifile_utf8.h"
#include "qen_types.h"

namespace {

[[noreturn]] void RaiseBufferTooSmall()
{
  throw Exception("Buffer too small");
}

inline void CheckRoom(const char *buf, const char *end, int64_t need)
{
  // A need of zero or less never raises, even with a null buffer; the 64-bit need lets callers
  // double a 32-bit length without overflow.
  if (need > 0 && (buf == nullptr || end - buf < need)) RaiseBufferTooSmall();
}

inline char16_t AsciiUpper(char16_t c)
{
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

char16_t HexCharOrDefault(std::u16string_view rest, char16_t def)
{
  uint32_t value = 0;
  if (!HexToCardinal(rest, value) || value > 0xFFFF) return def;
  return static_cast<char16_t>(value);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

} // namespace

char16_t ParseEscapedChar(std::u16string_view text, char16_t def)
{
  if (text.empty()) return def;
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u't') return u'\t';
  if (text.size() >= 3 && text[0] == u'\\' && AsciiUpper(text[1]) == u'U' &&
      AsciiUpper(text[2]) == u'X') {
    return HexCharOrDefault(text.substr(3), def);
  }
  if (text.size() >= 2 && text[0] == u'\\' && AsciiUpper(text[1]) == u'X') {
    return HexCharOrDefault(text.substr(2), def);
  }
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') return u'\\';
  if (text[0] == u'\\') {
    Int32 value = 0;
    if (!TryStrToIntU(text.substr(1), value) || value < 0 || value > 0xFFFF) return def;
    return static_cast<char16_t>(value);
  }
  return text[0];
}

bool ParsePortU(std::u16string_view text, int32_t &port)
{
  const std::u16string t = TrimU(text);
  Int32 value = 0;
  // Port keeps its value unless the trimmed text is an integer from 1 to 65535.
  if (t.empty() || !TryStrToIntU(t, value) || value < 1 || value > 65535) return false;
  port = value;
  return true;
}

bool ParsePortA(std::string_view text, int32_t &port)
{
  const std::string t = TrimA(text);
  Int32 value = 0;
  if (t.empty() || !TryBufToInt(t.data(), static_cast<Int32>(t.size()), value) || value < 1 ||
      value > 65535) {
    return false;
  }
  port = value;
  return true;
}

bool ParseIPVersion(std::u16string_view text, TSynapseListenerIPVersions &version)
{
  const std::u16string t = TrimU(text);
  // Both orders of the two digits mean dual stack.
  if (t == u"46" || t == u"64") {
    version = ipver_46;
  } else if (t == u"4") {
    version = ipver_4;
  } else if (t == u"6") {
    version = ipver_6;
  } else {
    return false;
  }
  return true;
}

int32_t IniReadPort(const TIniFileUTF8 &ini, std::u16string_view section, std::u16string_view key,
                    int32_t defaultPort)
{
  const std::u16string value = ini.ReadString(section, key, u"");
  int32_t port = 0;
  if (value.empty() || !ParsePortU(value, port)) return defaultPort;
  return port;
}

bool IsAbbreviationOf(std::u16string_view word, std::u16string_view text, int32_t minLen)
{
  const size_t m = word.size() < text.size() ? word.size() : text.size();
  // Only the common prefix is compared, so a shorter Text counts once it reaches MinLen: Word
  // "SIGUSR1", Text "SIG", MinLen 3 gives true.
  if (m < 1 || static_cast<int64_t>(m) < minLen) return false;
  return word.substr(0, m) == text.substr(0, m);
}

std::string UnicodeToAnsiFit(TAnsiUnicodeConverter &converter, int32_t limit,
                             std::u16string_view text)
{
  if (limit <= 0) return std::string();
  std::string bytes = converter.UnicodeToAnsi(text);
  // Drops one UTF-16 unit at a time from the end and converts again until the bytes fit within
  // Limit.
  while (bytes.size() > static_cast<size_t>(limit) && !text.empty()) {
    text.remove_suffix(1);
    bytes = converter.UnicodeToAnsi(text);
  }
  if (bytes.size() > static_cast<size_t>(limit)) bytes.clear();
  return bytes;
}

bool ClampInt64ToMaxInt(int64_t &value)
{
  // A negative value fails and is left as it was.
  if (value < 0) return false;
  if (value > 2147483647) value = 2147483647;
  return true;
}

char *PutHex4(char *buf, const char *end, uint32_t value)
{
  CheckRoom(buf, end, 4);
  // Only the low 16 bits are written: 0x12ABC gives "2ABC".
  buf[0] = kHexDigits[(value >> 12) & 0xF];
  buf[1] = kHexDigits[(value >> 8) & 0xF];
  buf[2] = kHexDigits[(value >> 4) & 0xF];
  buf[3] = kHexDigits[value & 0xF];
  return buf + 4;
}

char *BufPutBytes(char *buf, const char *end, const void *p, int32_t len)
{
  if (len <= 0) return buf;
  CheckRoom(buf, end, len);
  std::memcpy(buf, p, static_cast<size_t>(len));
  return buf + len;
}

char *BufPutHex(char *buf, const char *end, const void *p, int32_t len)
{
  if (len <= 0) return buf;
  CheckRoom(buf, end, 2 * static_cast<int64_t>(len));
  return HexEncodeBuf(buf, p, len);
}

char *BufPutStrCRLF(char *buf, const char *end, std::string_view s)
{
  // The CR LF pair needs its two bytes of room even when S is empty.
  CheckRoom(buf, end, static_cast<int64_t>(s.size()) + 2);
  if (!s.empty()) std::memcpy(buf, s.data(), s.size());
  buf += s.size();
  buf[0] = '\r';
  buf[1] = '\n';
  return buf + 2;
}

char *BufPutBytesCRLF(char *buf, const char *end, const void *p, int32_t len)
{
  // A negative length writes no bytes but still ends with CR LF.
  const int64_t n = len > 0 ? len : 0;
  CheckRoom(buf, end, n + 2);
  if (n > 0) std::memcpy(buf, p, static_cast<size_t>(n));
  buf += n;
  buf[0] = '\r';
  buf[1] = '\n';
  return buf + 2;
}

// The challenge answer. The multipliers, addends and the order in which the
// answer's digits are taken are shared with the system managers: they must be
// the values the managers use.
namespace {

constexpr int64_t kKPMultipliers[8] = {100003, 7919, 104729, 1013, 15485863, 31, 4099, 611953};
constexpr int64_t kKPAddends[8] = {3, 1, 4, 1, 5, 9, 2, 6};
constexpr int kKPOrder[5] = {4, 1, 5, 2, 3};

} // namespace

bool ZAVCalcKPAnswer(std::string_view challenge, std::string &answer)
{
  answer.clear();
  // Anything but exactly eight ASCII digits gives False with Answer left empty.
  if (challenge.size() != 8) return false;
  int64_t number = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = challenge[i];
    if (c < '0' || c > '9') return false;
    number += (static_cast<int64_t>(c - '0') + kKPAddends[i]) * kKPMultipliers[i];
  }
  // At least 100003 * 3: six digits or more, so every position exists.
  const std::string digits = std::to_string(number);
  // For the all-zero challenge the sum is 81837367, and positions 4, 1, 5, 2, 3 give "71383".
  for (int index : kKPOrder) answer.push_back(digits[static_cast<size_t>(index)]);
  return true;
}
