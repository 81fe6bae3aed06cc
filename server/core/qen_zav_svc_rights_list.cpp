/*
 * Keeps a network's access entries and reads, merges and frees their file records. Each
 * TZAVSVCAccess holds its data plus three renderings: a tag line, a tagged-field line and a
 * rights-file line, all rebuilt together whenever the data changes. ReadRightsList splits and
 * decodes each file line into a chained TZAVSVCAccessRecord. A reread puts records into a sorted
 * list, and MergeRightsSortedList applies that list to the live address index, and to the time
 * index when one is given, freeing each record it applies.
 */
#include "qen_zav_svc_rights_list.h"

#include <memory>

#include "qen_zav_keys.h"

namespace {

constexpr int32_t RightsLineMaxFields = 22;

// The key and time members by which the shared list helpers order and compare entries.
constexpr TZAVSVCListFields<TZAVSVCAccessData> AccessFields{&TZAVSVCAccessData::Key, &TZAVSVCAccessData::Time};

} // namespace

// ---- Data and entry ----

void CopyAccessData(TZAVSVCAccessData &dest, const TZAVSVCAccessData &source)
{
  dest = source;
}

void FillAccessDataFromContext(TZAVSVCAccessData &data, const TZAVSVCClientAttrs &c)
{
  data.EA = c.EMail;
  // The list key is derived from the address on every fill, so the two never disagree.
  data.Key = MakeTextSortKey(c.EMail);
  ZAVSVCCopyClientAttrs(data, c);
}

bool TZAVSVCAccess::SameAsContext(const TZAVSVCClientAttrs &c) const
{
  // Time and the mark are not compared, so a client whose attributes are unchanged leaves a marked
  // entry untouched.
  return Data.EA == c.EMail && ZAVSVCSameAttrs(Data, c);
}

bool TZAVSVCAccess::SameAsData(const TZAVSVCAccessData &d) const
{
  return Data.Time == d.Time && Data.EA == d.EA && ZAVSVCSameAttrs(Data, d);
}

void TZAVSVCAccess::FillFromContext(const TZAVSVCClientAttrs &client)
{
  FillAccessDataFromContext(Data, client);
  BuildLines();
}

bool TZAVSVCAccess::UpdateFromContext(const TZAVSVCClientAttrs &client)
{
  if (SameAsContext(client)) return false;
  FillFromContext(client);
  return true;
}

void TZAVSVCAccess::FillFromData(const TZAVSVCAccessData &data)
{
  CopyAccessData(Data, data);
  BuildLines();
}

bool TZAVSVCAccess::SetMarked(bool marked)
{
  if (Data.Marked == marked) return false;
  Data.Marked = marked;
  BuildLines();
  return true;
}

void TZAVSVCAccess::BuildLines()
{
  const TZAVSVCAccessData &d = Data;
  // Clients see the inverse of the mark: 1 for an unmarked entry.
  const char shownMark = d.Marked ? '0' : '1';
  const std::string &net = ZAVSVCListNetName(Network);

  // Capacity estimates only; the final 2 covers the CR LF.
  TZAVSVCLineBuf classic(10 + ZAVSVCTagItemSize(Int32(d.NN.size())) + ZAVSVCTagItemSize(Int32(d.CT.size())) +
                         ZAVSVCTagItemSize(Int32(d.BC.size())) + ZAVSVCTagItemSize(Int32(d.ON.size())) +
                         ZAVSVCTagItemSize(Int32(d.EA.size())) + 2);
  classic.TagChar(ZAVSVCTag('A', 'I'), shownMark);
  classic.Tag(ZAVSVCTag('N', 'N'), d.NN);
  classic.Tag(ZAVSVCTag('C', 'T'), d.CT);
  classic.Tag(ZAVSVCTag('B', 'C'), d.BC);
  classic.Tag(ZAVSVCTag('O', 'N'), d.ON);
  classic.Tag(ZAVSVCTag('I', 'D'), d.EA);
  classic.CRLF();

  // The text fields are counted twice because each byte is written as two hex digits.
  TZAVSVCLineBuf file(Int32(net.size()) + 1 +
                      2 * Int32(d.EA.size() + d.NN.size() + d.CT.size() + d.BC.size() + d.ON.size() +
                                d.NNU.size() + d.CTU.size() + d.BCU.size() + d.ONU.size()) +
                      1 + ZAVSVCTimeFieldSize(d.Time) + 13 + 2);
  file.Bytes(net);
  file.Char('|');
  // The file keeps the real mark, unlike the inverted one sent to clients.
  file.Char(d.Marked ? '1' : '0');
  file.Char('|');
  file.HexFields({d.EA, d.NN, d.CT, d.BC, d.ON});
  // The client type is written as one digit, e.g. 2 gives '2'.
  file.Char(char('0' + d.ClientType));
  file.Char('|');
  ZAVSVCPutTimeField(file, d.Time);
  file.Char('|');
  file.HexFields({d.NNU, d.CTU, d.BCU, d.ONU});
  file.CRLF();

  // All three lines are built into locals and swapped in only at the end, so a throw leaves the
  // entry's previous three lines together.
  std::string c = classic.Finish(), t = ZAVSVCAttrsTlvLine(d, shownMark, '0', d.EA), f = file.Finish();
  ClassicLine.swap(c);
  TlvLine.swap(t);
  FileLine.swap(f);
}

// ---- File ----

bool ParseRightsFileLine(TZAVSVCAccessRecord &rec, const char *p, Int32 len, bool &changed)
{
  // The record is cleared first, so nothing from an earlier use of it survives a rejected line.
  rec.Network.clear();
  rec.Data = TZAVSVCAccessData();
  TZAVSVCAccessData &d = rec.Data;

  TFieldSlice f[RightsLineMaxFields];
  if (ZAVSVCListSplitLine(p, len, f) < 3) return false;

  {
    const char *q = f[0].P;
    Int32 n = f[0].Len;
    // The network name and the address must be non-blank after trimming; the mark may be blank.
    if (TrimBuf(q, n) <= 0) return false;
    q = f[2].P;
    n = f[2].Len;
    if (TrimBuf(q, n) <= 0) return false;
  }
  const char *mark = f[1].P;
  Int32 markLen = f[1].Len;
  TrimBuf(mark, markLen);
  if (markLen <= 0) {
    mark = "0";
    markLen = 1;
  }
  if (!ZAVSVCListParseNetwork(f[0], rec.Network)) return false;
  // Only a one-character mark other than '0' marks the entry: "1" marks, while a blank, "0" or
  // "11" do not.
  d.Marked = markLen == 1 && mark[0] != '0';
  // An address field that decodes to nothing names no client.
  if (!ZAVSVCListParseText(f[2], d.EA) || d.EA.empty()) return false;
  d.Key = MakeTextSortKey(d.EA);
  // Fields 3 to 6 and 9 to 12 hold hex-encoded texts; a decoding failure rejects the line.
  if (!ZAVSVCListParseTexts(&f[3], {&d.NN, &d.CT, &d.BC, &d.ON})) return false;
  if (!ZAVSVCListParseClientType(f[7], d.ClientType)) return false;
  d.Time = ZAVSVCListParseTime(f[8], false, changed);
  if (!ZAVSVCListParseTexts(&f[9], {&d.NNU, &d.CTU, &d.BCU, &d.ONU})) return false;
  // Malformed UTF-8 forms are dropped, and the file is written again.
  ZAVSVCListCheckUtf8Forms(d, true, changed);
  return true;
}

TZAVSVCAccessRecord *ReadRightsList(std::u16string_view fileName, bool &changed)
{
  TZAVSVCRecordChain<TZAVSVCAccessRecord> records;
  ZAVSVCListReadFile(fileName, changed, true, [&](const char *p, Int32 n) {
    return records.Take([&](TZAVSVCAccessRecord &rec) { return ParseRightsFileLine(rec, p, n, changed); });
  });
  return records.Release();
}

// ---- List operations ----

bool AddAccessFromData(TZAVSVCRightsByEMail &byEMail, TZAVSVCRightsByTime *byTime, const TZAVSVCAccessData &data,
                       TZAVSVCListNetwork *network)
{
  return ZAVSVCAddEntryFromData(byEMail, byTime, data, network, AccessFields);
}

bool AddAccessRecToSortedList(TZAVSVCAccessRecordSortedList &list, TZAVSVCAccessRecord *rec)
{
  return ZAVSVCAddRecToSortedList(list, rec, AccessFields);
}

bool MergeRightsSortedList(TZAVSVCRightsByEMail &live, TZAVSVCAccessRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCRightsByTime *byTime)
{
  // Without a network, attributes are always compared.
  const bool compareAttr = network ? network->ListRereadCompareAttr() : true;
  return ZAVSVCMergeSortedLists(
      live, records,
      [&](int i) {
        // The record is taken out of its slot before use, so it is freed once its data is copied
        // and DisposeRightsSortedList does not free it again.
        std::unique_ptr<TZAVSVCAccessRecord> rec(records.Object(i));
        records.SetObject(i, nullptr);
        if (rec) AddAccessFromData(live, byTime, rec->Data, network);
      },
      [&](int i) { ZAVSVCTakeEntry(live, byTime, i); },
      [&](int i) {
        const TZAVSVCAccessRecord *rec = records.Object(i);
        TZAVSVCAccess *e = live.Object(i);
        if (!rec) return false;
        if (compareAttr && !e->SameAsData(rec->Data)) {
          ZAVSVCRefillEntry(e, rec->Data, byTime, AccessFields);
          return true;
        }
        // The mark is the right itself: the file's mark holds.
        return e->SetMarked(rec->Data.Marked);
      });
}

void DisposeRightsRecordList(TZAVSVCAccessRecord *&head) noexcept
{
  ZAVSVCDisposeRecordChain(head);
}

void DisposeRightsSortedList(TZAVSVCAccessRecordSortedList *&list) noexcept
{
  ZAVSVCDisposeRecordSortedList(list);
}

void DisposeRightsRecordArray(TZAVSVCAccessRecordArray &lists) noexcept
{
  // Counts down from size, so an empty vector runs no iteration.
  for (size_t i = lists.size(); i-- > 0;) DisposeRightsSortedList(lists[i]);
}
