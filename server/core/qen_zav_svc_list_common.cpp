/*
 * Provides the shared pieces used to read and write the service's list files. Field readers check
 * and convert single fields (network name, client ID, hex text, time, client type) and report
 * through "changed" when a value will be written back differently. The two file readers feed each
 * non-comment line to a handler, count taken and refused lines in the innermost
 * TZAVSVCListReadTally of the thread, and prefix errors with the line number. TZAVSVCLineBuf
 * writes one line into a buffer sized in advance from ZAVSVCTaggedFieldSize and ZAVSVCDecimalSize;
 * Finish fails unless exactly that many bytes were written.
 */
#include "qen_zav_svc_list_common.h"

#include <charconv>
#include <vector>

#include "qen_collector_socket.h"
#include "qen_fileutils.h"
#include "qen_syscharset.h"
#include "qen_unixutils.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_utils.h"

const std::string &ZAVSVCListNetName(const TZAVSVCListNetwork *network)
{
  // A static empty string, so the returned reference stays valid when there is no network.
  static const std::string none;
  return network ? network->ListNetNameUTF8() : none;
}

// ---- Field readers ----

bool ZAVSVCListParseNetwork(const TFieldSlice &field, std::u16string &name)
{
  const char *p = field.P;
  Int32 n = field.Len;
  // A field that is empty after trimming is no name.
  if (TrimBuf(p, n) <= 0) return false;
  // The standard codec: the networks keep their UTF-8 names in that form,
  // characters outside the Basic Multilingual Plane included.
  const std::string_view s(p, size_t(n));
  // Names that do not survive the round trip are refused rather than stored altered.
  if (!IsAnsiRoundTrip(s)) return false;
  name = Utf8ToUtf16(s);
  return true;
}

bool ZAVSVCListParseClientId(const TFieldSlice &field, std::string &id, bool &changed)
{
  const char *p = field.P;
  Int32 n = field.Len;
  TrimBuf(p, n);
  // Only the body length or the full ID length is accepted; normalizing may set changed when the
  // stored form differs.
  if (n != ZAVSourceIdBodyLength && n != ZAVSourceIdLength) return false;
  id.assign(p, size_t(n));
  return ZAVSourceIdNormalize(id, changed);
}

bool ZAVSVCListParseText(const TFieldSlice &field, std::string &text)
{
  // The field is hex-decoded; a decode failure or any decoded byte below 32 refuses it, and the
  // text is cleared so that no partial value is seen.
  if (ParseHexField(text, field.P, field.Len) < 0) return false;
  for (char c : text) {
    if (uint8_t(c) < 32) {
      text.clear();
      return false;
    }
  }
  return true;
}

Int64 ZAVSVCListParseTime(const TFieldSlice &field, bool zeroIsValid, bool &changed)
{
  const char *p = field.P;
  Int32 n = field.Len;
  // An empty field means no time and leaves changed alone.
  if (TrimBuf(p, n) <= 0) return 0;
  if (p[0] == 'u' || p[0] == 'U') {
    Int64 v = 0;
    if (TryBufToInt64(p + 1, n - 1, v)) {
      if (v > 0) return v;
      // E.g. "u42" gives 42 unchanged; "u0" gives 0 and sets changed only when zero is not
      // allowed; a negative or unreadable number gives 0 and sets changed.
      if (v < 0 || !zeroIsValid) changed = true;
      return 0;
    }
    changed = true;
    return 0;
  }
  // Every form other than 'u' is rewritten, so changed is set even when the value parses.
  changed = true;
  if (n == 17) {
    TDateTime d = 0;
    if (TryParseTimestamp(p, n, d)) {
      const Int64 t = LocalDateTimeToUnix(d);
      // A timestamp before the Unix epoch is clamped to 0.
      return t < 0 ? 0 : t;
    }
  }
  return 0;
}

bool ZAVSVCListParseClientType(const TFieldSlice &field, TZAVClientType &type)
{
  return ParseClientTypeField(type, field.P, field.Len) >= 0;
}

bool ZAVSVCListParseTexts(const TFieldSlice *f, std::initializer_list<std::string *> texts)
{
  for (std::string *text : texts) {
    // Fields are read in order from f; the first failure stops the loop and leaves the later texts
    // untouched.
    if (!ZAVSVCListParseText(*f++, *text)) return false;
  }
  return true;
}

bool ZAVSVCListUtf8Valid(const std::string *const texts[], int count, bool &any)
{
  bool valid = true;
  any = false;
  for (int i = 0; i < count; ++i) {
    // Empty texts neither count toward any nor make the set invalid.
    if (texts[i]->empty()) continue;
    any = true;
    if (!IsAnsiRoundTrip(*texts[i])) valid = false;
  }
  return valid;
}

// ---- File reader ----

bool ZAVSVCListSkipByteOrderMark(const char *&p, Int32 &n) noexcept
{
  if (n < 3 || uint8_t(p[0]) != 0xEF || uint8_t(p[1]) != 0xBB || uint8_t(p[2]) != 0xBF) return false;
  p += 3;
  n -= 3;
  return true;
}

void ZAVSVCListReRaiseLine(Int32 lineNo)
{
  ReRaise(u"line " + IntToStrU(lineNo) + u": ");
}

namespace {
// The innermost tally of each thread; each constructor pushes itself and each destructor restores
// the outer one, so tallies must end in reverse order.
thread_local TZAVSVCListReadTally *t_ListReadTally = nullptr;
}  // namespace

TZAVSVCListReadTally::TZAVSVCListReadTally() noexcept : f_Outer(t_ListReadTally) { t_ListReadTally = this; }

TZAVSVCListReadTally::~TZAVSVCListReadTally() { t_ListReadTally = f_Outer; }

void ZAVSVCListTallyLine(bool entry) noexcept
{
  // Without a live tally on this thread the line is not counted.
  if (t_ListReadTally == nullptr) return;
  if (entry)
    ++t_ListReadTally->Entries;
  else
    ++t_ListReadTally->Refused;
}

void ZAVSVCListReadFile(std::u16string_view fileName, bool &changed, bool bomSetsChanged,
                        const std::function<bool(const char *p, Int32 n)> &handle)
{
  TCollectorFile collector(UnicodeToSystemProc(fileName), ZAVSVCListReadBufferSize);
  // The collector switches between report and truncate for long lines; report is the policy
  // outside a single too-long line.
  collector.DropTailAtEOF = false;
  collector.TooLongPolicy = ctlp_Report;
  Int32 lineNo = 0;
  for (;;) {
    TCollectorResult r = collector.CollectLineInPlace(ZAVSVCListMaxLineLength, GetTick32());
    if (r == colr_TooLong) {
      // One rejected line: let the collector cut it and drop what it gives.
      ++lineNo;
      changed = true;
      ZAVSVCListTallyLine(false);
      // With truncation the rest of the long line is consumed and dropped, then reporting is
      // restored so the next long line is again seen as one refused line.
      collector.TooLongPolicy = ctlp_Truncate;
      r = collector.Collect(GetTick32());
      collector.TooLongPolicy = ctlp_Report;
      if (r == colr_Ready) continue;
      break;
    }
    if (r == colr_Error) {
      // A list read only in part must not pass for the whole file: the next
      // save would drop every entry after the failing line.
      throw ECollectorFileError(u"line " + IntToStrU(lineNo + 1) + u": Read error: " + collector.ErrorText);
    }
    // Any other result, such as end of file, ends the read normally.
    if (r != colr_Ready) break;
    ++lineNo;
    try {
      const char *p = collector.Item;
      Int32 n = collector.ItemLen;
      if (lineNo == 1 && ZAVSVCListSkipByteOrderMark(p, n) && bomSetsChanged) changed = true;
      // Lines starting with '#' or ';' after leading blanks are comments here.
      if (TrimBufLeft(p, n) <= 0 || p[0] == '#' || p[0] == ';') continue;
      const bool taken = handle(p, n);
      ZAVSVCListTallyLine(taken);
      if (!taken) changed = true;
    } catch (...) {
      // Handler exceptions are raised again with "line n: " in front.
      ZAVSVCListReRaiseLine(lineNo);
    }
  }
  collector.Close();
}

void ZAVSVCListReadTextFile(TStringBldA &sb, std::u16string_view fileName, Int32 bufferSize, bool cutLongLines,
                            bool &changed, const std::function<bool(const char *p, Int32 n)> &handle)
{
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  TTextFile file;
  TextFileResetChecked(file, UnicodeToSystemProc(fileName), buffer.data(), bufferSize);
  // Without the cut, one byte more than the limit is kept so that a longer
  // line shows (the CR of a CR LF is dropped after the cut).
  const Int32 keep = cutLongLines ? ZAVSVCListMaxLineLength : ZAVSVCListMaxLineLength + 1;
  Int32 lineNo = 0;
  while (!file.Eof()) {
    StringBldAReadLnLimited(file, sb, keep);
    ++lineNo;
    try {
      if (sb.Len > ZAVSVCListMaxLineLength) {
        changed = true;
        ZAVSVCListTallyLine(false);
        continue;
      }
      const char *p = sb.Data;
      Int32 n = sb.Len;
      // Unlike the collector reader, dropping the mark here never sets changed.
      if (lineNo == 1) ZAVSVCListSkipByteOrderMark(p, n);
      // Only '#' starts a comment in this reader; a line starting with ';' goes to the handler.
      if (TrimBufLeft(p, n) <= 0 || p[0] == '#') continue;
      const bool taken = handle(p, n);
      ZAVSVCListTallyLine(taken);
      if (!taken) changed = true;
    } catch (...) {
      ZAVSVCListReRaiseLine(lineNo);
    }
  }
  TextFileClose(file);
}

// ---- Line building ----

Int32 ZAVSVCTaggedFieldSize(Int32 len) noexcept
{
  // A tag byte, a number part and the value: length 10 gives 1 + 2 + 10 = 13; length 300 needs 2
  // bytes, so 1 + 6 + 300 = 307. Finish throws when the bytes written differ from the size, so
  // this count has to agree with what Tagged writes.
  if (len < 0) len = 0;
  Int32 number = 2;
  if (len >= 128) {
    const uint32_t v = uint32_t(len);
    const Int32 bytes = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4;
    number = 2 + 2 * bytes;
  }
  return 1 + number + len;
}

Int32 ZAVSVCDecimalSize(Int64 v) noexcept
{
  char buf[24];
  // Digits plus a minus sign, e.g. -12 gives 3; 24 bytes are enough for any 64-bit value.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return Int32(r.ptr - buf);
}

// The buffer is created at its final length and f_P walks from its start toward f_End as fields
// are written.
TZAVSVCLineBuf::TZAVSVCLineBuf(Int32 size)
    : f_S(size_t(size > 0 ? size : 0), '\0'), f_P(f_S.data()), f_End(f_S.data() + f_S.size())
{
}

void TZAVSVCLineBuf::Char(char c)
{
  // Each put returns the advanced cursor, which is kept for the next write.
  f_P = BufPutBytes(f_P, f_End, &c, 1);
}

void TZAVSVCLineBuf::Bytes(std::string_view s)
{
  f_P = BufPutBytes(f_P, f_End, s.data(), Int32(s.size()));
}

void TZAVSVCLineBuf::Hex(std::string_view s)
{
  f_P = BufPutHex(f_P, f_End, s.data(), Int32(s.size()));
}

void TZAVSVCLineBuf::HexFields(std::initializer_list<std::string_view> texts)
{
  for (std::string_view s : texts) {
    Hex(s);
    // The '|' follows every field, the last one included.
    Char('|');
  }
}

void TZAVSVCLineBuf::Decimal(Int64 v)
{
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  f_P = BufPutBytes(f_P, f_End, buf, Int32(r.ptr - buf));
}

void TZAVSVCLineBuf::Tag(uint16_t tag, std::string_view value)
{
  f_P = BufPutTagBytes(f_P, f_End, tag, value.data(), Int32(value.size()));
}

void TZAVSVCLineBuf::TagChar(uint16_t tag, char c)
{
  f_P = BufPutTagChar(f_P, f_End, tag, c);
}

void TZAVSVCLineBuf::Tagged(char tag, std::string_view value)
{
  f_P = BufPutTaggedBytes(f_P, f_End, tag, value.data(), Int32(value.size()));
}

void TZAVSVCLineBuf::TaggedDecimal(char tag, Int64 v)
{
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  f_P = BufPutTaggedBytes(f_P, f_End, tag, buf, Int32(r.ptr - buf));
}

void TZAVSVCLineBuf::CRLF()
{
  f_P = BufPutBytes(f_P, f_End, "\r\n", 2);
}

std::string TZAVSVCLineBuf::Finish()
{
  // Throws unless the cursor has reached exactly the end, so a size worked out wrongly fails here;
  // the string is moved out and the buffer must not be used again.
  if (f_P != f_End) throw Exception("List line length mismatch");
  return std::move(f_S);
}

void ZAVSVCPutTimeField(TZAVSVCLineBuf &b, Int64 t)
{
  // Zero writes an empty field, which ZAVSVCListParseTime reads back as 0; e.g. 42 is written as
  // "u42".
  if (t == 0) return;
  b.Char('u');
  b.Decimal(t);
}
