/*
 * Holds the tables that map each command-channel answer to its user text, wire line, bare token
 * and exit status, and gives bounds-checked lookups over them. It also reads the text and number
 * fields of a request body. Each field is taken by its length prefix, trimmed of bytes of 32 and
 * below, and decoded, and the body is refused when a field is not exact UTF-8. A field's position
 * is its distance from the line start, or from the cursor at the call. The per-shape readers read
 * every raw field first and decode afterwards, so a short body fails before any text is decoded.
 */
#include "qen_zav_command_common.h"

#include <climits>

#include "qen_types.h"
#include "qen_zav_proto.h"

// The four tables are sized by ZAVChannelCommandAnswerCount and indexed by the answer value, so a
// new enum value needs an entry at the same place in each of them.
const std::u16string_view ZAVChannelCommandAnswerText[ZAVChannelCommandAnswerCount] = {
    u"OK",
    u"No answer",
    u"Unknown answer",
    u"Wrong network",
    u"Wrong parameter(s)",
    u"Not supported",
    u"No client online",
    u"Fake",
    u"Operation denied",
    u"Busy",
    u"Not connected",
    u"Answer timed out",
    u"Not admin",
    u"Not owner",
    u"No clients list mode",
    u"Operation error",
    u"ZAV System Manager not found",
    u"Found too many ZAV System Managers",
    u"Wrong command parameters or text",
    u"Wrong email",
    u"Not registered",
    u"No speaker",
};

const std::string_view ZAVChannelCommandAnswerWire[ZAVChannelCommandAnswerCount] = {
    "+OK\r\n",       "",
    "",              "-NONET\r\n",
    "",              "-NOSUPPORT\r\n",
    "-NOCLIENT\r\n", "-FAKE\r\n",
    "-DENIED\r\n",   "-BUSY\r\n",
    "-NOTCONNECTED\r\n", "",
    "-NOTADMIN\r\n", "-NOTOWNER\r\n",
    "-NOLIST\r\n",   "-ERROR\r\n",
    "-NOMANAGER\r\n", "-TOOMANYMANAGERS\r\n",
    "-WRONGTEXT\r\n", "-WRONGEMAIL\r\n",
    "-NOTREGISTERED\r\n", "-NOSPEAKER\r\n",
};

const std::string_view ZAVChannelCommandAnswerToken[ZAVChannelCommandAnswerCount] = {
    "+OK",       "",
    "",          "-NONET",
    "",          "-NOSUPPORT",
    "-NOCLIENT", "-FAKE",
    "-DENIED",   "-BUSY",
    "-NOTCONNECTED", "",
    "-NOTADMIN", "-NOTOWNER",
    "-NOLIST",   "-ERROR",
    "-NOMANAGER", "-TOOMANYMANAGERS",
    "-WRONGTEXT", "-WRONGEMAIL",
    "-NOTREGISTERED", "-NOSPEAKER",
};

// Several answers share a status: 3 for an unknown answer and an operation error, 18 for denied,
// not admin and not owner.
const uint8_t ZAVChannelCommandAnswerExitCodes[ZAVChannelCommandAnswerCount] = {
    0, 24, 3, 25, 1, 20, 27, 26, 18, 21, 19, 28, 18, 18, 29, 3, 30, 31, 32, 33, 34, 36};

int CommandAnswerExitCode(int32_t answer)
{
  // Only the low byte selects the entry, so 256 gives status 0 like OK, and -1 becomes 255 and
  // gives 3.
  uint8_t v = uint8_t(answer & 0xFF);
  if (v >= ZAVChannelCommandAnswerCount) return 3;
  return ZAVChannelCommandAnswerExitCodes[v];
}

std::u16string_view CommandAnswerText(int32_t answer)
{
  // A negative or too large value gives an empty view instead of an index outside the table.
  if (answer < 0 || answer >= ZAVChannelCommandAnswerCount) return {};
  return ZAVChannelCommandAnswerText[answer];
}

std::string_view CommandAnswerWire(int32_t answer)
{
  if (answer < 0 || answer >= ZAVChannelCommandAnswerCount) return {};
  return ZAVChannelCommandAnswerWire[answer];
}

bool CommandAnswerFromToken(std::string_view line, TZAVChannelCommandAnswer &answer)
{
  for (int32_t i = 0; i < ZAVChannelCommandAnswerCount; ++i) {
    const std::string_view token = ZAVChannelCommandAnswerToken[i];
    // Empty tokens are skipped, so an empty line never matches the four answers without a wire
    // form. The comparison is exact, so a line that still carries CR LF or blanks matches nothing.
    if (!token.empty() && token == line) {
      answer = TZAVChannelCommandAnswer(i);
      return true;
    }
  }
  return false;
}

std::string_view CommandTrimBytes(std::string_view s) noexcept
{
  // Every byte of 32 and below counts as a blank, so a line of only blanks gives an empty view.
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= 32) ++b;
  while (e > b && uint8_t(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

namespace {

// One raw field: its bytes after trimming and where they stand.
struct TRawField {
  // The first kept byte; Len is 0 for a field that was empty or held only blanks.
  const char *P = nullptr;
  int32_t Len = 0;
};

// The length prefix and the field's bytes; the cursor moves past them.
bool ReadRawField(const char *&cur, int32_t &remaining, TRawField &f)
{
  std::string_view field;
  if (!HexBerGetField(cur, remaining, field)) return false;
  const std::string_view t = CommandTrimBytes(field);
  f.P = t.data();
  f.Len = int32_t(t.size());
  return true;
}

// Decodes a trimmed field; refuses bytes that are not exact UTF-8 (the
// decoder stops at a malformed sequence, so its result re-encodes shorter).
bool DecodeField(const TRawField &f, const char *base, std::u16string &text, std::string &bytes, int32_t &pos,
                 int32_t &len)
{
  // The position is set even for an empty field, so Pos still tells where it stood.
  pos = int32_t(f.P - base);
  len = f.Len;
  if (f.Len == 0) {
    text.clear();
    bytes.clear();
    return true;
  }
  text = UTF8BufDecode(f.P, f.Len);
  // Example from the rule above: for the bytes C3 28 the decoder stops at C3, so its result
  // re-encodes to 0 bytes, not 2, and the field is refused.
  if (UTF8EncodedSize(text) != int64_t(f.Len)) return false;
  bytes.assign(f.P, size_t(f.Len));
  return true;
}

}  // namespace

bool CommandParse_Str(const char *&cur, int32_t &remaining, TCommandParse_Str &out, const char *lineStart)
{
  // Without a line start, positions count from the cursor before the first field, that is, from
  // the start of the body.
  const char *base = lineStart != nullptr ? lineStart : cur;
  TRawField f;
  if (!ReadRawField(cur, remaining, f)) return false;
  return DecodeField(f, base, out.Text, out.Bytes, out.Pos, out.Len);
}

bool CommandParse_StrStr(const char *&cur, int32_t &remaining, TCommandParse_StrStr &out, const char *lineStart)
{
  const char *base = lineStart != nullptr ? lineStart : cur;
  TRawField f1, f2;
  if (!ReadRawField(cur, remaining, f1) || !ReadRawField(cur, remaining, f2)) return false;
  return DecodeField(f1, base, out.Text1, out.Bytes1, out.Pos1, out.Len1) &&
         DecodeField(f2, base, out.Text2, out.Bytes2, out.Pos2, out.Len2);
}

bool CommandParse_StrUInt32Str(const char *&cur, int32_t &remaining, TCommandParse_StrUInt32Str &out,
                               const char *lineStart)
{
  const char *base = lineStart != nullptr ? lineStart : cur;
  TRawField f1, fn, f2;
  if (!ReadRawField(cur, remaining, f1) || !ReadRawField(cur, remaining, fn) || !ReadRawField(cur, remaining, f2))
    return false;
  // A failure after this point leaves out partly filled, for example Text1 set while Text2 is not.
  if (!DecodeField(f1, base, out.Text1, out.Bytes1, out.Pos1, out.Len1)) return false;
  out.PosNumber = int32_t(fn.P - base);
  out.LenNumber = fn.Len;
  out.Number = 0;
  // An empty number field means 0. Otherwise it must be an integer from 0 to 4294967295, so
  // "4294967296" or "-1" refuses the body.
  if (fn.Len > 0) {
    Int64 v = 0;
    if (!TryBufToInt64(fn.P, fn.Len, v) || v < 0 || v > int64_t(UINT32_MAX)) return false;
    out.Number = uint32_t(v);
  }
  return DecodeField(f2, base, out.Text2, out.Bytes2, out.Pos2, out.Len2);
}

bool CommandParse_StrStrStrInt32(const char *&cur, int32_t &remaining, TCommandParse_StrStrStrInt32 &out,
                                 const char *lineStart)
{
  const char *base = lineStart != nullptr ? lineStart : cur;
  TRawField f1, f2, f3;
  if (!ReadRawField(cur, remaining, f1) || !ReadRawField(cur, remaining, f2) || !ReadRawField(cur, remaining, f3))
    return false;
  out.Number = 0;
  // The number is optional. With 0 or 1 bytes left it stays 0 and the cursor stays after the third
  // field, so a one-byte tail is left for the caller to judge.
  if (remaining >= 2) {
    uint32_t v = 0;
    if (!HexBerGetNumber(cur, remaining, v)) return false;
    // 2^31 and more stays at the largest value instead of turning negative.
    out.Number = v > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(v);
  }
  // Decoding runs left to right and stops at the first field that is not exact UTF-8.
  return DecodeField(f1, base, out.Text1, out.Bytes1, out.Pos1, out.Len1) &&
         DecodeField(f2, base, out.Text2, out.Bytes2, out.Pos2, out.Len2) &&
         DecodeField(f3, base, out.Text3, out.Bytes3, out.Pos3, out.Len3);
}
