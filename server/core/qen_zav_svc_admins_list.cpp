/*
 * Keeps the list of admin entries: each entry holds its client data and three prebuilt text lines
 * (a tagged line, a TLV line and a file line), kept in a hash list keyed by ID and an optional
 * list ordered by time. Entries come from a live client context, from a file record or from a
 * reread file; the reread merge adds, removes or refills live entries and ends the connected
 * context of each admin it adds or removes. Record lists read from a file are owned by the caller
 * until disposed.
 */
#include "qen_zav_svc_admins_list.h"

#include <memory>

#include "qen_zav_keys.h"

namespace {

// Size of the slice array a file line is split into; the parser reads slices 0 to 11.
constexpr int32_t AdminLineMaxFields = 22;

// The ID and Time members are the keys the shared list helpers file an admin entry under.
constexpr TZAVSVCListFields<TZAVSVCAdminData> AdminFields{&TZAVSVCAdminData::ID, &TZAVSVCAdminData::Time};

} // namespace

// ---- Entry ----

bool TZAVSVCAdmin::SameAsContext(const TZAVSVCClientAttrs &c) const
{
  return Data.ID == c.ID && ZAVSVCSameAttrs(Data, c);
}

bool TZAVSVCAdmin::SameAsData(const TZAVSVCAdminData &d) const
{
  return Data.ID == d.ID && ZAVSVCSameAttrs(Data, d);
}

void TZAVSVCAdmin::FillFromContext(bool setTime, const TZAVSVCClientAttrs &c)
{
  Data.ID = c.ID;
  ZAVSVCCopyClientAttrs(Data, c);
  // Time is set only for a new entry, so an update keeps the first time; without a network it is
  // 0.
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
  // ClientType as one digit: a type of 3 gives '3'.
  const char typeDigit = char('0' + d.ClientType);
  const std::string &net = ZAVSVCListNetName(Network);

  // Each buffer is sized ahead from the field lengths; the file line's text fields are hex, hence
  // twice their byte count.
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

  TZAVSVCLineBuf file(Int32(net.size() + d.ID.size()) +
                      2 * Int32(d.NN.size() + d.CT.size() + d.BC.size() + d.ON.size() + d.NNU.size() +
                                d.CTU.size() + d.BCU.size() + d.ONU.size()) +
                      1 + ZAVSVCTimeFieldSize(d.Time) + 11 + 2);
  file.Bytes(net);
  file.Char('|');
  file.Bytes(d.ID);
  file.Char('|');
  file.HexFields({d.NN, d.CT, d.BC, d.ON});
  file.Char(typeDigit);
  file.Char('|');
  ZAVSVCPutTimeField(file, d.Time);
  file.Char('|');
  file.HexFields({d.NNU, d.CTU, d.BCU});
  file.Hex(d.ONU);
  file.CRLF();

  // All three lines are built before any is swapped in, so a raise while building leaves the
  // previous lines whole.
  std::string c = classic.Finish(), t = ZAVSVCAttrsTlvLine(d, typeDigit, '8', d.ID), f = file.Finish();
  ClassicLine.swap(c);
  TlvLine.swap(t);
  FileLine.swap(f);
}

// ---- File ----

bool ParseAdminFileLine(TZAVSVCAdminRecord &rec, const char *p, Int32 len, bool &changed)
{
  // The record is reset first so that a line that fails leaves nothing from an earlier parse.
  rec.Network.clear();
  rec.Data = TZAVSVCAdminData();
  TZAVSVCAdminData &d = rec.Data;

  TFieldSlice f[AdminLineMaxFields];
  // A line needs at least the network and ID fields.
  if (ZAVSVCListSplitLine(p, len, f) < 2) return false;

  if (!ZAVSVCListParseNetwork(f[0], rec.Network)) return false;
  if (!ZAVSVCListParseClientId(f[1], d.ID, changed)) return false;
  if (!ZAVSVCListParseTexts(&f[2], {&d.NN, &d.CT, &d.BC, &d.ON})) return false;
  if (!ZAVSVCListParseClientType(f[6], d.ClientType)) return false;
  d.Time = ZAVSVCListParseTime(f[7], false, changed);
  if (!ZAVSVCListParseTexts(&f[8], {&d.NNU, &d.CTU, &d.BCU, &d.ONU})) return false;
  // The UTF-8 forms count only when at least one is present and all present
  // ones are well-formed; bad ones stay as read.
  ZAVSVCListCheckUtf8Forms(d, false, changed);
  return true;
}

TZAVSVCAdminRecord *ReadAdminsList(std::u16string_view fileName, bool &changed)
{
  TZAVSVCRecordChain<TZAVSVCAdminRecord> records;
  ZAVSVCListReadFile(fileName, changed, true, [&](const char *p, Int32 n) {
    return records.Take([&](TZAVSVCAdminRecord &rec) { return ParseAdminFileLine(rec, p, n, changed); });
  });
  return records.Release();
}

// ---- List operations ----

bool AddAdminFromContext(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                         const TZAVSVCClientAttrs &client, TZAVSVCListNetwork *network)
{
  int pos = 0;
  // Find also gives the insertion position used below when the ID is absent.
  if (byHash.Find(client.ID, pos)) {
    TZAVSVCAdmin *e = byHash.Object(pos);
    // An unchanged admin reports no change; a changed one is refilled in place, keeping its time.
    if (e->SameAsContext(client)) return false;
    e->FillFromContext(false, client);
    return true;
  }
  auto e = std::make_unique<TZAVSVCAdmin>(network);
  e->FillFromContext(true, client);
  ZAVSVCInsertEntry(byHash, byTime, pos, std::move(e), AdminFields);
  return true;
}

bool AddAdminFromData(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime *byTime,
                      const TZAVSVCAdminData &data, TZAVSVCListNetwork *network)
{
  return ZAVSVCAddEntryFromData(byHash, byTime, data, network, AdminFields);
}

bool DeleteAdmin(TZAVSVCAdminsByHash &byHash, TZAVSVCAdminsByTime &byTime, std::string_view clientId)
{
  const int pos = byHash.IndexOf(clientId);
  // An ID not in the list reports no change.
  if (pos < 0) return false;
  ZAVSVCTakeEntry(byHash, &byTime, pos);
  return true;
}

bool AddAdminRecToSortedList(TZAVSVCAdminRecordSortedList &list, TZAVSVCAdminRecord *rec)
{
  return ZAVSVCAddRecToSortedList(list, rec, AdminFields);
}

bool MergeAdminsSortedList(TZAVSVCAdminsByHash &live, TZAVSVCAdminRecordSortedList &records,
                           TZAVSVCListNetwork *network, TZAVSVCAdminsByTime *byTime)
{
  // Without a network, attributes are compared.
  const bool compareAttr = network ? network->ListRereadCompareAttr() : true;
  return ZAVSVCMergeSortedLists(
      live, records,
      [&](int i) {
        // The record leaves the list's ownership (its slot is nulled) so that disposing the list
        // later does not free it again.
        std::unique_ptr<TZAVSVCAdminRecord> rec(records.Object(i));
        records.SetObject(i, nullptr);
        // A connected admin whose entry was added is ended.
        if (rec && AddAdminFromData(live, byTime, rec->Data, network) && network)
          network->TerminateContextOnChangeAttributesIfConnected(rec->Data.ID);
      },
      [&](int i) {
        // A live entry the file no longer has is removed, and its connected context is ended.
        std::unique_ptr<TZAVSVCAdmin> e = ZAVSVCTakeEntry(live, byTime, i);
        if (network) network->TerminateContextOnChangeAttributesIfConnected(e->Data.ID);
      },
      [&](int i) {
        const TZAVSVCAdminRecord *rec = records.Object(i);
        TZAVSVCAdmin *e = live.Object(i);
        // With attribute comparison off, a matching entry is never refilled.
        if (!compareAttr || !rec || e->SameAsData(rec->Data)) return false;
        ZAVSVCRefillEntry(e, rec->Data, byTime, AdminFields);
        return true;
      });
}

void DisposeAdminsSortedList(TZAVSVCAdminRecordSortedList *&list) noexcept
{
  ZAVSVCDisposeRecordSortedList(list);
}

void DisposeAdminsRecordArray(TZAVSVCAdminRecordArray &lists) noexcept
{
  // Lists are disposed from last to first.
  for (size_t i = lists.size(); i-- > 0;) DisposeAdminsSortedList(lists[i]);
}

void DisposeAdminsRecordList(TZAVSVCAdminRecord *&head) noexcept
{
  ZAVSVCDisposeRecordChain(head);
}
