#include "qen_zav_svc_notices_list.h"

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_hex.h"
#include "qen_split.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_list_common.h"
#include "qen_zav_svc_networks_list.h"

namespace {

// Longest line the modes reader takes, without its line end (the notices
// and owner readers take the same through ZAVSVCListReadTextFile). A longer
// line is skipped up to its line end and counts as one rejected line, so the
// lines after it are still read and kept by the next write of the file.
constexpr Int32 MaxLineLength = ZAVSVCListMaxLineLength;
// Longest notice: bytes of the 8-bit text, characters of the UTF-8 text.
constexpr Int32 MaxNoticeLength = 500;

constexpr Int32 NoticesFileBufferSize = 32768;
constexpr Int32 ModesFileBufferSize = 16384;
constexpr Int32 OwnerFileBufferSize = 16384;

constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::u16string_view OwnerLineTag = u"CALLSIGN";

// A network name taken as it stands: well-formed UTF-8 (the standard codec,
// as the networks keep their names). Name := the decoded name.
bool DecodeNetworkName(std::string_view s, std::u16string &name)
{
  if (!IsAnsiRoundTrip(s))
    return false;
  name = Utf8ToUtf16(s);
  return true;
}

// A text decoded from a hex field may not hold a byte below 32: the texts go
// out to clients inside line-framed messages.
bool HasByteBelow32(std::string_view s) noexcept
{
  for (char c : s)
    if (static_cast<uint8_t>(c) < 32)
      return true;
  return false;
}

// The next line of F with the line ends of TextFileReadLine (LF, CR LF or a
// lone CR), keeping at most MaxLen bytes; the rest of a longer line is
// skipped and the result is True.
bool ReadTextLineLimited(TTextFile &f, std::string &line, Int32 maxLen)
{
  line.clear();
  bool tooLong = false;
  for (;;) {
    int err = f.Fill();
    if (err != 0)
      RaiseReadError(err, f.Name());
    const Int32 avail = f.InAvail();
    if (avail == 0)
      return tooLong;
    const char *p = f.InPtr();
    Int32 i = 0;
    while (i < avail && p[i] != '\n' && p[i] != '\r')
      ++i;
    const Int32 room = maxLen - static_cast<Int32>(line.size());
    if (i > room)
      tooLong = true;
    line.append(p, static_cast<size_t>(i < room ? i : room));
    if (i == avail) {
      f.InSkip(avail);
      continue;
    }
    const bool cr = p[i] == '\r';
    f.InSkip(i + 1);
    if (cr) {
      err = f.Fill();
      if (err != 0)
        RaiseReadError(err, f.Name());
      if (f.InAvail() > 0 && f.InPtr()[0] == '\n')
        f.InSkip(1);
    }
    return tooLong;
  }
}

// A mode field of the modes file: present, not empty, a decimal integer.
// Changed is set when it is not written as "0" or "1".
bool ParseModeField(std::string_view line, Int32 n, bool &on, bool &changed)
{
  std::string field;
  if (!ExtractFieldA(line, '|', n, field) || field.empty())
    return false;
  Int32 value = 0;
  if (!TryBufToInt(field.data(), static_cast<Int32>(field.size()), value))
    return false;
  if (field != "0" && field != "1")
    changed = true;
  on = value != 0;
  return true;
}

void ClearNoticeRecord(TZAVSVCNoticeRecord &rec)
{
  rec.Next = nullptr;
  rec.Network.clear();
  rec.Data.Text.clear();
  rec.Data.TextU.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Notices

bool ParseNoticeFileLine(TZAVSVCNoticeRecord &rec, const char *p, Int32 len, bool &changed)
{
  TFieldSlice fields[3];
  if (ZAVSVCListSplitLine(p, len, fields) < 0)
    return false;

  const char *np = fields[0].P;
  Int32 nn = fields[0].Len;
  if (TrimBuf(np, nn) <= 0)
    return false;
  if (!ZAVSVCListParseNetwork(fields[0], rec.Network)) {
    changed = true;
    return false;
  }

  std::string &text = rec.Data.Text;
  if (ParseHexField(text, fields[1].P, fields[1].Len) < 0)
    return false;
  const size_t readLen = text.size();
  if (text.size() > static_cast<size_t>(MaxNoticeLength))
    text.resize(static_cast<size_t>(MaxNoticeLength));
  text = TrimA(text);
  if (text.size() != readLen)
    changed = true;

  std::string &textU = rec.Data.TextU;
  if (ParseHexField(textU, fields[2].P, fields[2].Len) < 0)
    return false;
  const Int32 sizeU = static_cast<Int32>(textU.size());
  const Int32 cutU = UTF8CharsToBytes(textU.data(), sizeU, MaxNoticeLength);
  if (cutU < sizeU) {
    textU = TrimA(std::string_view(textU).substr(0, static_cast<size_t>(cutU)));
    changed = true;
  }
  if (!IsAnsiRoundTrip(textU))
    return false;

  if (HasByteBelow32(text) || HasByteBelow32(textU))
    return false;
  return !text.empty() || !TrimA(textU).empty();
}

TZAVSVCNoticeRecord *ReadNoticesList(TStringBldA &sb, std::u16string_view fileName, bool &changed)
{
  TZAVSVCRecordChain<TZAVSVCNoticeRecord> records;
  ZAVSVCListReadTextFile(sb, fileName, NoticesFileBufferSize, false, changed, [&](const char *p, Int32 n) {
    return records.Take([&](TZAVSVCNoticeRecord &rec) {
      ClearNoticeRecord(rec);
      return ParseNoticeFileLine(rec, p, n, changed);
    });
  });
  return records.Release();
}

void DisposeNoticesRecordList(TZAVSVCNoticeRecord *&head) noexcept
{
  ZAVSVCDisposeRecordChain(head);
}

void DisposeNoticesRecordArray(TZAVSVCNoticeRecordArray &records) noexcept
{
  for (size_t i = records.size(); i > 0; --i) {
    delete records[i - 1];
    records[i - 1] = nullptr;
  }
}

void BuildNoticeFileLine(std::string &line, std::string_view networkUtf8, const TZAVSVCNoticeData &data)
{
  line.clear();
  line.reserve(networkUtf8.size() + 2 * (data.Text.size() + data.TextU.size()) + 4);
  line.append(networkUtf8);
  line.push_back('|');
  line.append(HexEncode(data.Text));
  line.push_back('|');
  line.append(HexEncode(data.TextU));
  line.append("\r\n");
}

// ---------------------------------------------------------------------------
// Modes

void ReadModesList(std::u16string_view fileName, TZAVSVCModesRecordArray &records, bool &changed)
{
  records.clear();
  std::vector<char> buffer(static_cast<size_t>(ModesFileBufferSize));
  TTextFile file;
  TextFileResetChecked(file, UnicodeToSystemCharset(fileName), buffer.data(), ModesFileBufferSize);
  std::string raw;
  std::string field;
  Int32 lineNo = 0;
  while (!file.Eof()) {
    const bool tooLong = ReadTextLineLimited(file, raw, MaxLineLength);
    ++lineNo;
    if (tooLong) {
      changed = true;
      ZAVSVCListTallyLine(false);
      continue;
    }
    std::string_view view(raw);
    if (lineNo == 1 && view.substr(0, 3) == ByteOrderMark)
      view.remove_prefix(3);
    const std::string line = TrimA(view);
    if (line.empty() || line[0] == '#' || line[0] == ';')
      continue;
    if (!ExtractFieldA(line, '|', 1, field)) {
      ZAVSVCListTallyLine(false);
      continue;
    }

    // The name is not trimmed (the line is). A line without either mode is
    // an entry that sets nothing.
    TZAVSVCModesRecord rec;
    const bool parsed = !field.empty() && ParseModeField(line, 2, rec.ConnectListedOnly, changed) &&
                        ParseModeField(line, 3, rec.TalkMarkedOnly, changed);
    const bool keep = parsed && (rec.ConnectListedOnly || rec.TalkMarkedOnly) && DecodeNetworkName(field, rec.Network);
    ZAVSVCListTallyLine(keep || (parsed && !rec.ConnectListedOnly && !rec.TalkMarkedOnly));
    if (keep)
      records.push_back(std::move(rec));
    else
      changed = true;
  }
  TextFileClose(file);
}

void BuildModesFileLine(std::string &line, std::string_view networkUtf8, bool connectListedOnly,
                        bool talkMarkedOnly)
{
  line.clear();
  line.reserve(networkUtf8.size() + 6);
  line.append(networkUtf8);
  line.push_back('|');
  line.push_back(connectListedOnly ? '1' : '0');
  line.push_back('|');
  line.push_back(talkMarkedOnly ? '1' : '0');
  line.append("\r\n");
}

uint16_t ModesToStartValue(bool connectListedOnly, bool talkMarkedOnly) noexcept
{
  return static_cast<uint16_t>((connectListedOnly ? 1u : 0u) | (talkMarkedOnly ? 0x100u : 0u));
}

void ModesFromStartValue(uint16_t value, bool &connectListedOnly, bool &talkMarkedOnly) noexcept
{
  connectListedOnly = (value & 0xFFu) != 0;
  talkMarkedOnly = (value >> 8) != 0;
}

uint16_t ModesToUpdateValue(bool connectListedOnly, bool talkMarkedOnly) noexcept
{
  return static_cast<uint16_t>((connectListedOnly ? 0x100u : 0u) | (talkMarkedOnly ? 1u : 0u));
}

void ModesFromUpdateValue(uint16_t value, bool &connectListedOnly, bool &talkMarkedOnly) noexcept
{
  connectListedOnly = (value >> 8) != 0;
  talkMarkedOnly = (value & 0xFFu) != 0;
}

// ---------------------------------------------------------------------------
// Owner

bool ParseOwnerFileLine(TZAVSVCOwnerData &owner, const char *p, Int32 len)
{
  TFieldSlice fields[12];
  if (ZAVSVCListSplitLine(p, len, fields) < 0)
    return false;

  const char *tp = fields[0].P;
  Int32 tn = fields[0].Len;
  TrimBuf(tp, tn);
  if (tn <= 0)
    return false;
  if (AsciiUpperCaseU(UTF8BufDecode(tp, tn)) != OwnerLineTag)
    return false;
  return ZAVSVCListParseText(fields[1], owner.ON) && ZAVSVCListParseText(fields[2], owner.ONU);
}

bool ReadOwnerList(TStringBldA &sb, std::u16string_view fileName, TZAVSVCOwnerData &owner, bool &changed)
{
  // Each line is parsed into a scratch record, so that a rejected line never
  // spoils what an earlier line gave.
  TZAVSVCOwnerData scratch;
  bool found = false;
  ZAVSVCListReadTextFile(sb, fileName, OwnerFileBufferSize, false, changed, [&](const char *p, Int32 n) {
    scratch.ON.clear();
    scratch.ONU.clear();
    if (!ParseOwnerFileLine(scratch, p, n))
      return false;
    owner.ON = scratch.ON;
    owner.ONU = scratch.ONU;
    found = true;
    return true;
  });
  return found;
}

void BuildOwnerFileLine(std::string &line, std::string_view on, std::string_view onu)
{
  line.clear();
  line.reserve(OwnerLineTag.size() + 2 * (on.size() + onu.size()) + 4);
  line.append("CALLSIGN|");
  line.append(HexEncode(on));
  line.push_back('|');
  line.append(HexEncode(onu));
  line.append("\r\n");
}
