#include "qen_zav_svc_rights_list.h"

#include <memory>

#include "qen_zav_keys.h"

namespace {

constexpr int32_t RightsLineMaxFields = 22;

const std::string &NetName(const TZAVSVCListNetwork *network)
{
  static const std::string none;
  return network ? network->ListNetNameUTF8() : none;
}

bool SameAttrs(const TZAVSVCAccessData &d, const std::string &ea, const std::string &nn, const std::string &ct,
               const std::string &bc, const std::string &on, TZAVClientType type, const std::string &nnu,
               const std::string &ctu, const std::string &bcu, const std::string &onu)
{
  return d.EA == ea && d.NN == nn && d.CT == ct && d.BC == bc && d.ON == on && d.ClientType == type &&
         d.NNU == nnu && d.CTU == ctu && d.BCU == bcu && d.ONU == onu;
}

} // namespace

// ---- Data and entry ----

void CopyAccessData(TZAVSVCAccessData &dest, const TZAVSVCAccessData &source)
{
  dest = source;
}

void FillAccessDataFromContext(TZAVSVCAccessData &data, const TZAVSVCClientAttrs &c)
{
  data.ClientType = c.ClientType;
  data.EA = c.EMail;
  data.Key = MakeTextSortKey(c.EMail);
  data.NN = c.NN;
  data.CT = c.CT;
  data.BC = c.BC;
  data.ON = c.ON;
  data.NNU = c.NNU;
  data.CTU = c.CTU;
  data.BCU = c.BCU;
  data.ONU = c.ONU;
  data.Unicode = c.Unicode;
}

bool TZAVSVCAccess::SameAsContext(const TZAVSVCClientAttrs &c) const
{
  return SameAttrs(Data, c.EMail, c.NN, c.CT, c.BC, c.ON, c.ClientType, c.NNU, c.CTU, c.BCU, c.ONU);
}

bool TZAVSVCAccess::SameAsData(const TZAVSVCAccessData &d) const
{
  return Data.Time == d.Time &&
         SameAttrs(Data, d.EA, d.NN, d.CT, d.BC, d.ON, d.ClientType, d.NNU, d.CTU, d.BCU, d.ONU);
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
  const std::string &nn = d.Unicode ? d.NNU : d.NN;
  const std::string &ct = d.Unicode ? d.CTU : d.CT;
  const std::string &bc = d.Unicode ? d.BCU : d.BC;
  const std::string &on = d.Unicode ? d.ONU : d.ON;
  const std::string &net = NetName(Network);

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

  TZAVSVCLineBuf tlv(2 + ZAVSVCTaggedFieldSize(Int32(nn.size())) + ZAVSVCTaggedFieldSize(Int32(ct.size())) +
                     ZAVSVCTaggedFieldSize(Int32(bc.size())) + ZAVSVCTaggedFieldSize(Int32(on.size())) +
                     ZAVSVCTaggedFieldSize(Int32(d.EA.size())) +
                     (d.Time > 0 ? ZAVSVCTaggedDecimalSize(d.Time) : 0) + 2);
  tlv.Char(d.Unicode ? '1' : '0');
  tlv.Char(shownMark);
  tlv.Tagged('5', nn);
  tlv.Tagged('6', ct);
  tlv.Tagged('3', bc);
  tlv.Tagged('2', on);
  tlv.Tagged('0', d.EA);
  if (d.Time > 0) tlv.TaggedDecimal('C', d.Time);
  tlv.CRLF();

  TZAVSVCLineBuf file(Int32(net.size()) + 1 +
                      2 * Int32(d.EA.size() + d.NN.size() + d.CT.size() + d.BC.size() + d.ON.size() +
                                d.NNU.size() + d.CTU.size() + d.BCU.size() + d.ONU.size()) +
                      1 + ZAVSVCTimeFieldSize(d.Time) + 13 + 2);
  file.Bytes(net);
  file.Char('|');
  file.Char(d.Marked ? '1' : '0');
  file.Char('|');
  file.Hex(d.EA);
  file.Char('|');
  file.Hex(d.NN);
  file.Char('|');
  file.Hex(d.CT);
  file.Char('|');
  file.Hex(d.BC);
  file.Char('|');
  file.Hex(d.ON);
  file.Char('|');
  file.Char(char('0' + d.ClientType));
  file.Char('|');
  ZAVSVCPutTimeField(file, d.Time);
  file.Char('|');
  file.Hex(d.NNU);
  file.Char('|');
  file.Hex(d.CTU);
  file.Char('|');
  file.Hex(d.BCU);
  file.Char('|');
  file.Hex(d.ONU);
  file.Char('|');
  file.CRLF();

  std::string c = classic.Finish(), t = tlv.Finish(), f = file.Finish();
  ClassicLine.swap(c);
  TlvLine.swap(t);
  FileLine.swap(f);
}

// ---- File ----

bool ParseRightsFileLine(TZAVSVCAccessRecord &rec, const char *p, Int32 len, bool &changed)
{
  rec.Network.clear();
  rec.Data = TZAVSVCAccessData();
  TZAVSVCAccessData &d = rec.Data;

  TFieldSlice f[RightsLineMaxFields];
  TFieldSplitRec split;
  split.Data = p;
  split.Fields = f;
  split.Len = len;
  split.MaxFields = RightsLineMaxFields;
  split.Separator = '|';
  if (SplitFields(split) < 3) return false;

  {
    const char *q = f[0].P;
    Int32 n = f[0].Len;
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
  d.Marked = markLen == 1 && mark[0] != '0';
  // An address field that decodes to nothing names no client.
  if (!ZAVSVCListParseText(f[2], d.EA) || d.EA.empty()) return false;
  d.Key = MakeTextSortKey(d.EA);
  if (!ZAVSVCListParseText(f[3], d.NN) || !ZAVSVCListParseText(f[4], d.CT) ||
      !ZAVSVCListParseText(f[5], d.BC) || !ZAVSVCListParseText(f[6], d.ON))
    return false;
  if (!ZAVSVCListParseClientType(f[7], d.ClientType)) return false;
  d.Time = ZAVSVCListParseTime(f[8], false, changed);
  if (!ZAVSVCListParseText(f[9], d.NNU) || !ZAVSVCListParseText(f[10], d.CTU) ||
      !ZAVSVCListParseText(f[11], d.BCU) || !ZAVSVCListParseText(f[12], d.ONU))
    return false;
  const std::string *const u[4] = {&d.NNU, &d.CTU, &d.BCU, &d.ONU};
  bool any = false;
  const bool valid = ZAVSVCListUtf8Valid(u, 4, any);
  d.Unicode = any;
  if (any && !valid) {
    d.NNU.clear();
    d.CTU.clear();
    d.BCU.clear();
    d.ONU.clear();
    d.Unicode = false;
    changed = true;
  }
  return true;
}

TZAVSVCAccessRecord *ReadRightsList(std::u16string_view fileName, bool &changed)
{
  TZAVSVCAccessRecord *head = nullptr;
  std::unique_ptr<TZAVSVCAccessRecord> scratch;
  try {
    ZAVSVCListReadFile(fileName, changed, true, [&](const char *p, Int32 n) {
      if (!scratch) scratch = std::make_unique<TZAVSVCAccessRecord>();
      if (!ParseRightsFileLine(*scratch, p, n, changed)) return false;
      scratch->Next = head;
      head = scratch.release();
      return true;
    });
  } catch (...) {
    DisposeRightsRecordList(head);
    throw;
  }
  return head;
}

// ---- List operations ----

bool AddAccessFromData(TZAVSVCRightsByEMail &byEMail, TZAVSVCRightsByTime *byTime, const TZAVSVCAccessData &data,
                       TZAVSVCListNetwork *network)
{
  int pos = 0;
  if (byEMail.Find(data.Key, pos)) {
    TZAVSVCAccess *e = byEMail.Object(pos);
    if (e->Data.Time >= data.Time) return false;
    e->FillFromData(data);
    if (byTime) byTime->ChangeKey(e->Data.Time, e);
    return true;
  }
  auto e = std::make_unique<TZAVSVCAccess>(network);
  e->FillFromData(data);
  byEMail.InsertAt(pos, e->Data.Key, e.get());
  if (byTime) {
    try {
      byTime->Add(e->Data.Time, e.get());
    } catch (...) {
      byEMail.Delete(pos);
      throw;
    }
  }
  e.release();
  return true;
}

bool AddAccessRecToSortedList(TZAVSVCAccessRecordSortedList &list, TZAVSVCAccessRecord *rec)
{
  int pos = 0;
  if (!list.Find(rec->Data.Key, pos)) {
    list.InsertAt(pos, rec->Data.Key, rec);
    return true;
  }
  TZAVSVCAccessRecord *held = list.Object(pos);
  if (held && held->Data.Time >= rec->Data.Time) return false;
  list.SetObject(pos, rec);
  delete held;
  return true;
}

bool MergeRightsSortedList(TZAVSVCRightsByEMail &live, TZAVSVCAccessRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCRightsByTime *byTime)
{
  const bool compareAttr = network ? network->ListRereadCompareAttr() : true;
  return ZAVSVCMergeSortedLists(
      live, records,
      [&](int i) {
        std::unique_ptr<TZAVSVCAccessRecord> rec(records.Object(i));
        records.SetObject(i, nullptr);
        if (rec) AddAccessFromData(live, byTime, rec->Data, network);
      },
      [&](int i) {
        std::unique_ptr<TZAVSVCAccess> e(live.Object(i));
        ZAVSVCTimeIndexRemove(byTime, e.get());
        live.Delete(i);
      },
      [&](int i) {
        const TZAVSVCAccessRecord *rec = records.Object(i);
        TZAVSVCAccess *e = live.Object(i);
        if (!rec) return false;
        if (compareAttr && !e->SameAsData(rec->Data)) {
          const Int64 oldTime = e->Data.Time;
          e->FillFromData(rec->Data);
          if (byTime && e->Data.Time != oldTime) byTime->ChangeKey(e->Data.Time, e);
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
  for (size_t i = lists.size(); i-- > 0;) DisposeRightsSortedList(lists[i]);
}
