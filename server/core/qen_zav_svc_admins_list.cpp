#include "qen_zav_svc_admins_list.h"

#include <memory>

#include "qen_zav_keys.h"

namespace {

constexpr int32_t AdminLineMaxFields = 22;

const std::string &NetName(const TZAVSVCListNetwork *network)
{
  static const std::string none;
  return network ? network->ListNetNameUTF8() : none;
}

bool SameAttrs(const TZAVSVCAdminData &d, const std::string &id, const std::string &nn,
               const std::string &ct, const std::string &bc, const std::string &on,
               const std::string &nnu, const std::string &ctu, const std::string &bcu,
               const std::string &onu, TZAVClientType type)
{
  return d.ID == id && d.NN == nn && d.CT == ct && d.BC == bc && d.ON == on && d.NNU == nnu &&
         d.CTU == ctu && d.BCU == bcu && d.ONU == onu && d.ClientType == type;
}

} // namespace

// ---- Entry ----

bool TZAVSVCAdmin::SameAsContext(const TZAVSVCClientAttrs &c) const
{
  return SameAttrs(Data, c.ID, c.NN, c.CT, c.BC, c.ON, c.NNU, c.CTU, c.BCU, c.ONU, c.ClientType);
}

bool TZAVSVCAdmin::SameAsData(const TZAVSVCAdminData &d) const
{
  return SameAttrs(Data, d.ID, d.NN, d.CT, d.BC, d.ON, d.NNU, d.CTU, d.BCU, d.ONU, d.ClientType);
}

void TZAVSVCAdmin::FillFromContext(bool setTime, const TZAVSVCClientAttrs &c)
{
  Data.ID = c.ID;
  Data.NN = c.NN;
  Data.CT = c.CT;
  Data.BC = c.BC;
  Data.ON = c.ON;
  Data.NNU = c.NNU;
  Data.CTU = c.CTU;
  Data.BCU = c.BCU;
  Data.ONU = c.ONU;
  Data.ClientType = c.ClientType;
  Data.Unicode = c.Unicode;
  if (setTime) Data.Time = Network ? Network->ListUnixTime() : 0;
  BuildLines();
}

void TZAVSVCAdmin::FillFromData(const TZAVSVCAdminData &data)
{
  Data = data;
  BuildLines();
}

void TZAVSVCAdmin::BuildLines()
{
  const TZAVSVCAdminData &d = Data;
  const char typeDigit = char('0' + d.ClientType);
  const std::string &nn = d.Unicode ? d.NNU : d.NN;
  const std::string &ct = d.Unicode ? d.CTU : d.CT;
  const std::string &bc = d.Unicode ? d.BCU : d.BC;
  const std::string &on = d.Unicode ? d.ONU : d.ON;
  const std::string &net = NetName(Network);

  TZAVSVCLineBuf classic(ZAVSVCTagItemSize(Int32(d.NN.size())) + ZAVSVCTagItemSize(Int32(d.CT.size())) +
                         ZAVSVCTagItemSize(Int32(d.BC.size())) + 10 +
                         ZAVSVCTagItemSize(Int32(d.ON.size())) + ZAVSVCTagItemSize(Int32(d.ID.size())) + 2);
  classic.Tag(ZAVSVCTag('N', 'N'), d.NN);
  classic.Tag(ZAVSVCTag('C', 'T'), d.CT);
  classic.Tag(ZAVSVCTag('B', 'C'), d.BC);
  classic.TagChar(ZAVSVCTag('C', 'M'), typeDigit);
  classic.Tag(ZAVSVCTag('O', 'N'), d.ON);
  classic.Tag(ZAVSVCTag('I', 'D'), d.ID);
  classic.CRLF();

  TZAVSVCLineBuf tlv(2 + ZAVSVCTaggedFieldSize(Int32(nn.size())) + ZAVSVCTaggedFieldSize(Int32(ct.size())) +
                     ZAVSVCTaggedFieldSize(Int32(bc.size())) + ZAVSVCTaggedFieldSize(Int32(on.size())) +
                     ZAVSVCTaggedFieldSize(Int32(d.ID.size())) +
                     (d.Time > 0 ? ZAVSVCTaggedDecimalSize(d.Time) : 0) + 2);
  tlv.Char(d.Unicode ? '1' : '0');
  tlv.Char(typeDigit);
  tlv.Tagged('5', nn);
  tlv.Tagged('6', ct);
  tlv.Tagged('3', bc);
  tlv.Tagged('2', on);
  tlv.Tagged('8', d.ID);
  if (d.Time > 0) tlv.TaggedDecimal('C', d.Time);
  tlv.CRLF();

  TZAVSVCLineBuf file(Int32(net.size() + d.ID.size()) +
                      2 * Int32(d.NN.size() + d.CT.size() + d.BC.size() + d.ON.size() + d.NNU.size() +
                                d.CTU.size() + d.BCU.size() + d.ONU.size()) +
                      1 + ZAVSVCTimeFieldSize(d.Time) + 11 + 2);
  file.Bytes(net);
  file.Char('|');
  file.Bytes(d.ID);
  file.Char('|');
  file.Hex(d.NN);
  file.Char('|');
  file.Hex(d.CT);
  file.Char('|');
  file.Hex(d.BC);
  file.Char('|');
  file.Hex(d.ON);
  file.Char('|');
  file.Char(typeDigit);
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
  file.CRLF();

  std::string c = classic.Finish(), t = tlv.Finish(), f = file.Finish();
  ClassicLine.swap(c);
  TlvLine.swap(t);
  FileLine.swap(f);
}

// ---- File ----

bool ParseAdminFileLine(TZAVSVCAdminRecord &rec, const char *p, Int32 len, bool &changed)
{
  rec.Network.clear();
  rec.Data = TZAVSVCAdminData();
  TZAVSVCAdminData &d = rec.Data;

  TFieldSlice f[AdminLineMaxFields];
  TFieldSplitRec split;
  split.Data = p;
  split.Fields = f;
  split.Len = len;
  split.MaxFields = AdminLineMaxFields;
  split.Separator = '|';
  if (SplitFields(split) < 2) return false;

  if (!ZAVSVCListParseNetwork(f[0], rec.Network)) return false;
  if (!ZAVSVCListParseClientId(f[1], d.ID, changed)) return false;
  if (!ZAVSVCListParseText(f[2], d.NN) || !ZAVSVCListParseText(f[3], d.CT) ||
      !ZAVSVCListParseText(f[4], d.BC) || !ZAVSVCListParseText(f[5], d.ON))
    return false;
  if (!ZAVSVCListParseClientType(f[6], d.ClientType)) return false;
  d.Time = ZAVSVCListParseTime(f[7], false, changed);
  if (!ZAVSVCListParseText(f[8], d.NNU) || !ZAVSVCListParseText(f[9], d.CTU) ||
      !ZAVSVCListParseText(f[10], d.BCU) || !ZAVSVCListParseText(f[11], d.ONU))
    return false;
  // The UTF-8 forms count only when at least one is present and all present
  // ones are well-formed; bad ones stay as read.
  const std::string *const u[4] = {&d.NNU, &d.CTU, &d.BCU, &d.ONU};
  bool any = false;
  const bool valid = ZAVSVCListUtf8Valid(u, 4, any);
  d.Unicode = any && valid;
  return true;
}

TZAVSVCAdminRecord *ReadAdminsList(std::u16string_view fileName, bool &changed)
{
  TZAVSVCAdminRecord *head = nullptr;
  std::unique_ptr<TZAVSVCAdminRecord> scratch;
  try {
    ZAVSVCListReadFile(fileName, changed, true, [&](const char *p, Int32 n) {
      if (!scratch) scratch = std::make_unique<TZAVSVCAdminRecord>();
      if (!ParseAdminFileLine(*scratch, p, n, changed)) return false;
      scratch->Next = head;
      head = scratch.release();
      return true;
    });
  } catch (...) {
    DisposeAdminsRecordList(head);
    throw;
  }
  return head;
}

// ---- List operations ----

bool AddAdminFromContext(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                         const TZAVSVCClientAttrs &client, TZAVSVCListNetwork *network)
{
  int pos = 0;
  if (byHash.Find(client.ID, pos)) {
    TZAVSVCAdmin *e = byHash.Object(pos);
    if (e->SameAsContext(client)) return false;
    e->FillFromContext(false, client);
    return true;
  }
  auto e = std::make_unique<TZAVSVCAdmin>(network);
  e->FillFromContext(true, client);
  byHash.InsertAt(pos, e->Data.ID, e.get());
  if (byTime) {
    try {
      byTime->Add(e->Data.Time, e.get());
    } catch (...) {
      byHash.Delete(pos);
      throw;
    }
  }
  e.release();
  return true;
}

bool AddAdminFromData(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                      const TZAVSVCAdminData &data, TZAVSVCListNetwork *network)
{
  int pos = 0;
  if (byHash.Find(data.ID, pos)) {
    TZAVSVCAdmin *e = byHash.Object(pos);
    if (e->Data.Time >= data.Time) return false;
    e->FillFromData(data);
    if (byTime) byTime->ChangeKey(e->Data.Time, e);
    return true;
  }
  auto e = std::make_unique<TZAVSVCAdmin>(network);
  e->FillFromData(data);
  byHash.InsertAt(pos, e->Data.ID, e.get());
  if (byTime) {
    try {
      byTime->Add(e->Data.Time, e.get());
    } catch (...) {
      byHash.Delete(pos);
      throw;
    }
  }
  e.release();
  return true;
}

bool DeleteAdmin(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime &byTime, std::string_view clientId)
{
  const int pos = byHash.IndexOf(clientId);
  if (pos < 0) return false;
  std::unique_ptr<TZAVSVCAdmin> e(byHash.Object(pos));
  ZAVSVCTimeIndexRemove(&byTime, e.get());
  byHash.Delete(pos);
  return true;
}

bool AddAdminRecToSortedList(TZAVSVCAdminRecordSortedList &list, TZAVSVCAdminRecord *rec)
{
  int pos = 0;
  if (!list.Find(rec->Data.ID, pos)) {
    list.InsertAt(pos, rec->Data.ID, rec);
    return true;
  }
  TZAVSVCAdminRecord *held = list.Object(pos);
  if (held && held->Data.Time >= rec->Data.Time) return false;
  list.SetObject(pos, rec);
  delete held;
  return true;
}

bool MergeAdminsSortedList(TZAVSVCAdminsByHash &live, TZAVSVCAdminRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCAdminsByTime *byTime)
{
  const bool compareAttr = network ? network->ListRereadCompareAttr() : true;
  return ZAVSVCMergeSortedLists(
      live, records,
      [&](int i) {
        std::unique_ptr<TZAVSVCAdminRecord> rec(records.Object(i));
        records.SetObject(i, nullptr);
        if (rec && AddAdminFromData(live, byTime, rec->Data, network) && network)
          network->TerminateContextOnChangeAttributesIfConnected(rec->Data.ID);
      },
      [&](int i) {
        std::unique_ptr<TZAVSVCAdmin> e(live.Object(i));
        ZAVSVCTimeIndexRemove(byTime, e.get());
        live.Delete(i);
        if (network) network->TerminateContextOnChangeAttributesIfConnected(e->Data.ID);
      },
      [&](int i) {
        const TZAVSVCAdminRecord *rec = records.Object(i);
        TZAVSVCAdmin *e = live.Object(i);
        if (!compareAttr || !rec || e->SameAsData(rec->Data)) return false;
        const Int64 oldTime = e->Data.Time;
        e->FillFromData(rec->Data);
        if (byTime && e->Data.Time != oldTime) byTime->ChangeKey(e->Data.Time, e);
        return true;
      });
}

void DisposeAdminsSortedList(TZAVSVCAdminRecordSortedList *&list) noexcept
{
  ZAVSVCDisposeRecordSortedList(list);
}

void DisposeAdminsRecordArray(TZAVSVCAdminRecordArray &lists) noexcept
{
  for (size_t i = lists.size(); i-- > 0;) DisposeAdminsSortedList(lists[i]);
}

void DisposeAdminsRecordList(TZAVSVCAdminRecord *&head) noexcept
{
  ZAVSVCDisposeRecordChain(head);
}
