/*
 * Keeps a list of mute or block entries keyed by client ID, with an optional second index keyed by
 * start time. Each entry holds its data plus three cached text lines: a two-letter tagged line, a
 * one-character tagged line and a '|'-separated file line, all rebuilt by BuildLines whenever the
 * data is filled. Two readers parse a list file line by line into a record chain. Sorted records
 * are then merged into the live list, with callbacks for added, removed and changed entries. Adds
 * from a client context or a request first pass MayLift and EndsLater, and expiry removes timed
 * entries whose End has passed.
 */
#include "qen_zav_svc_muteblock_list.h"

#include <memory>

#include "qen_zav_keys.h"
#include "qen_zav_proto.h"

namespace {

// Size of the split-field array; the parser reads indices up to 16, so this must stay above that.
constexpr int32_t MuteBlockLineMaxFields = 25;

// Handed to the shared insert, refill and merge helpers; ID is the hash key and Start the by-time
// key, as ChangeKey below uses Start.
constexpr TZAVSVCListFields<TZAVSVCMuteBlockData> MuteBlockFields{&TZAVSVCMuteBlockData::ID,
                                                                  &TZAVSVCMuteBlockData::Start};

std::string DecimalText(Int64 v)
{
  return Int64ToStrA(v);
}

// A new request for a listed entry, from Now for Duration seconds (below 1:
// for good), ends later than the entry: permanent beats temporary, a later
// end an earlier one.
bool EndsLater(const TZAVSVCMuteBlockData &d, Int64 now, Int32 duration)
{
  // A permanent entry is never outranked, not even by another permanent request.
  if (d.Duration < 1) return false;
  // Example: entry ending at 1000, now 900: duration 50 gives 950, not later; 200 gives 1100,
  // later; 0 is permanent, later.
  return duration < 1 || now + duration > d.End;
}

// Whether the requester may lift the entry (and so also replace it): the
// network's LevelMuteBlock and ExactMuteBlock options decide.
bool MayLift(const TZAVSVCMuteBlockData &d, std::string_view requesterId, TZAVClientPrivilege requesterPrivilege,
             const TZAVSVCListNetwork *network)
{
  // A null network turns both options off, so anyone may lift.
  const bool level = network && network->ListLevelMuteBlock();
  const bool exact = network && network->ListExactMuteBlock();
  const bool sameSetter = requesterId == d.ByID;
  // Example: entry set by X at privilege 2: Y at 2 is refused, X at 2 and anyone at 3 are allowed.
  if (level && exact) return requesterPrivilege > d.Privilege || (requesterPrivilege == d.Privilege && sameSetter);
  if (level) return requesterPrivilege >= d.Privilege;
  if (exact) return sameSetter;
  return true;
}

// Parses one line of either reader into the chain's scratch record.
bool TakeLine(TZAVSVCRecordChain<TZAVSVCMuteBlockRecord> &records, const char *p, Int32 n, bool &changed, Int64 now)
{
  // A false result from the parser rejects the line, or drops it when it has expired.
  return records.Take(
      [&](TZAVSVCMuteBlockRecord &rec) { return ParseMuteBlockFileLine(rec, p, n, changed, now); });
}

} // namespace

// ---- Entry ----

void CopyMuteBlockData(TZAVSVCMuteBlockData &dest, const TZAVSVCMuteBlockData &source)
{
  dest = source;
}

bool TZAVSVCMuteBlock::SameAsContext(const TZAVSVCClientAttrs &c) const
{
  return ZAVSVCSameAttrs(Data, c);
}

bool TZAVSVCMuteBlock::SameAsData(const TZAVSVCMuteBlockData &d) const
{
  // Unlike SameAsContext, Start counts too, so a reread with a new start is seen as a change.
  return Data.Start == d.Start && ZAVSVCSameAttrs(Data, d);
}

void TZAVSVCMuteBlock::FillFromContext(const TZAVSVCClientAttrs &c, std::string_view byON, std::string_view byONU,
                                       std::string_view byID, Int64 start, TZAVClientPrivilege privilege,
                                       Int32 duration)
{
  // The setter's texts may be this entry's own (a refresh keeps them).
  std::string on(byON), onu(byONU), id(byID);
  Data.ID = c.ID;
  ZAVSVCCopyClientAttrs(Data, c);
  Data.ByON.swap(on);
  Data.ByONU.swap(onu);
  Data.ByID.swap(id);
  Data.Start = start;
  Data.Privilege = privilege;
  Data.Duration = duration;
  // Example: start 1000, duration 60 gives End 1060 and EndText "1060"; a permanent entry has End
  // 0 and no text.
  Data.End = duration >= 1 ? start + duration : 0;
  EndText = duration >= 1 ? DecimalText(Data.End) : std::string();
  // The three lines are cached, so every change to Data must end here.
  BuildLines();
}

void TZAVSVCMuteBlock::FillFromData(const TZAVSVCMuteBlockData &data)
{
  CopyMuteBlockData(Data, data);
  // End is taken from the data as given, not recomputed.
  EndText = Data.Duration > 0 ? DecimalText(Data.End) : std::string();
  BuildLines();
}

void TZAVSVCMuteBlock::BuildLines()
{
  const TZAVSVCMuteBlockData &d = Data;
  // One digit character shared by all three lines.
  const char typeDigit = char('0' + d.ClientType);
  const bool timed = d.Duration > 0;
  const std::string &net = ZAVSVCListNetName(Network);

  // Sized from the same fields written below; adding a tag needs its size added to this sum.
  TZAVSVCLineBuf classic(ZAVSVCTagItemSize(Int32(d.ByON.size())) + ZAVSVCTagItemSize(Int32(d.NN.size())) +
                         ZAVSVCTagItemSize(Int32(d.CT.size())) + ZAVSVCTagItemSize(Int32(d.BC.size())) + 10 +
                         ZAVSVCTagItemSize(Int32(d.ON.size())) + ZAVSVCTagItemSize(Int32(d.ID.size())) +
                         (timed ? ZAVSVCTagItemSize(Int32(EndText.size())) : 0) + 2);
  classic.Tag(ZAVSVCTag('A', 'I'), d.ByON);
  classic.Tag(ZAVSVCTag('N', 'N'), d.NN);
  classic.Tag(ZAVSVCTag('C', 'T'), d.CT);
  classic.Tag(ZAVSVCTag('B', 'C'), d.BC);
  classic.TagChar(ZAVSVCTag('C', 'M'), typeDigit);
  classic.Tag(ZAVSVCTag('O', 'N'), d.ON);
  classic.Tag(ZAVSVCTag('I', 'D'), d.ID);
  // Only timed entries carry their end time.
  if (timed) classic.Tag(ZAVSVCTag('R', 'T'), EndText);
  classic.CRLF();

  // The leading 2 covers the Unicode flag and type digit, the trailing 2 the CRLF.
  Int32 tlvSize = 2 + ZAVSVCTaggedFieldSize(Int32(d.ByON.size())) + ZAVSVCTaggedFieldSize(Int32(d.ID.size())) + 2;
  if (d.Unicode)
    tlvSize += ZAVSVCTaggedFieldSize(Int32(d.ByONU.size())) + ZAVSVCTaggedFieldSize(Int32(d.NNU.size())) +
               ZAVSVCTaggedFieldSize(Int32(d.CTU.size())) + ZAVSVCTaggedFieldSize(Int32(d.BCU.size())) +
               ZAVSVCTaggedFieldSize(Int32(d.ONU.size()));
  else
    tlvSize += ZAVSVCTaggedFieldSize(Int32(d.NN.size())) + ZAVSVCTaggedFieldSize(Int32(d.CT.size())) +
               ZAVSVCTaggedFieldSize(Int32(d.BC.size())) + ZAVSVCTaggedFieldSize(Int32(d.ON.size()));
  if (d.Start > 0) tlvSize += ZAVSVCTaggedDecimalSize(d.Start);
  if (timed) tlvSize += ZAVSVCTaggedFieldSize(Int32(EndText.size()));
  TZAVSVCLineBuf tlv(tlvSize);
  tlv.Char(d.Unicode ? '1' : '0');
  tlv.Char(typeDigit);
  tlv.Tagged('9', d.ByON);
  // Unicode entries send the UTF-8 forms in place of the ANSI ones; the ANSI setter name under '9'
  // is sent either way.
  if (d.Unicode) {
    tlv.Tagged('A', d.ByONU);
    tlv.Tagged('5', d.NNU);
    tlv.Tagged('6', d.CTU);
    tlv.Tagged('3', d.BCU);
    tlv.Tagged('2', d.ONU);
  } else {
    tlv.Tagged('5', d.NN);
    tlv.Tagged('6', d.CT);
    tlv.Tagged('3', d.BC);
    tlv.Tagged('2', d.ON);
  }
  tlv.Tagged('8', d.ID);
  // A start of 0 or below is left out.
  if (d.Start > 0) tlv.TaggedDecimal('C', d.Start);
  if (timed) tlv.Tagged('B', EndText);
  tlv.CRLF();

  // The parser reads fields in this order: 0 network, 1 ID, 2–6 texts, 7 type, 8 start, 9–13 UTF-8
  // forms, 14 privilege, 15 setter ID, 16 duration; the factor 2 sizes the hex encoding.
  TZAVSVCLineBuf file(Int32(net.size() + d.ID.size() + d.ByID.size()) +
                      2 * Int32(d.ByON.size() + d.NN.size() + d.CT.size() + d.BC.size() + d.ON.size() +
                                d.ByONU.size() + d.NNU.size() + d.CTU.size() + d.BCU.size() + d.ONU.size()) +
                      1 + ZAVSVCTimeFieldSize(d.Start) + 1 + (d.Duration != 0 ? ZAVSVCDecimalSize(d.Duration) : 0) +
                      16 + 2);
  file.Bytes(net);
  file.Char('|');
  file.Bytes(d.ID);
  file.Char('|');
  file.HexFields({d.ByON, d.NN, d.CT, d.BC, d.ON});
  file.Char(typeDigit);
  file.Char('|');
  ZAVSVCPutTimeField(file, d.Start);
  file.Char('|');
  file.HexFields({d.ByONU, d.NNU, d.CTU, d.BCU, d.ONU});
  file.Char(char('0' + d.Privilege));
  file.Char('|');
  file.Bytes(d.ByID);
  file.Char('|');
  // A zero duration leaves the field empty, which reads back as permanent.
  if (d.Duration != 0) file.Decimal(d.Duration);
  file.CRLF();

  // All three lines are built before any is swapped in, so a throw while building leaves the old
  // lines in place.
  std::string c = classic.Finish(), t = tlv.Finish(), f = file.Finish();
  ClassicLine.swap(c);
  TlvLine.swap(t);
  FileLine.swap(f);
}

// ---- File ----

bool ParseMuteBlockFileLine(TZAVSVCMuteBlockRecord &rec, const char *p, Int32 len, bool &changed, Int64 now)
{
  try {
    // The scratch record is reused for each line, so it is reset first or the previous line's
    // values would remain.
    rec.Network.clear();
    rec.Data = TZAVSVCMuteBlockData();
    TZAVSVCMuteBlockData &d = rec.Data;

    TFieldSlice f[MuteBlockLineMaxFields];
    // Fewer than two fields is not an entry.
    if (ZAVSVCListSplitLine(p, len, f) < 2) return false;

    // Lengths of fields 0 and 1 first.
    {
      const char *q = f[0].P;
      Int32 n = f[0].Len;
      if (TrimBuf(q, n) <= 0) return false;
      q = f[1].P;
      n = f[1].Len;
      TrimBuf(q, n);
      // The trimmed ID field must have one of the two source ID lengths.
      if (n != ZAVSourceIdBodyLength && n != ZAVSourceIdLength) return false;
    }
    if (!ZAVSVCListParseNetwork(f[0], rec.Network)) return false;

    // Start, then duration and expiry. A start beyond any sane date is
    // refused so that start + duration always fits.
    d.Start = ZAVSVCListParseTime(f[8], true, changed);
    if (d.Start > ZAVSVCListMaxUnixTime) return false;
    {
      const char *q = f[16].P;
      Int32 n = f[16].Len;
      Int32 v = 0;
      // The duration is kept only if it is a positive integer and the start is known; start 0 with
      // duration 600 gives a permanent entry.
      if (TrimBuf(q, n) > 0 && TryBufToInt(q, n, v) && v > 0 && d.Start != 0) d.Duration = v;
    }
    // Example: start 1000, duration 60 gives End 1060; with now at 1100 the line is tallied and
    // dropped.
    d.End = d.Duration > 0 ? d.Start + d.Duration : 0;
    if (d.Duration > 0 && d.End < now) {
      // An entry, expired: dropped, not refused.
      ZAVSVCListTallyLine(true);
      return false;
    }

    if (!ZAVSVCListParseClientId(f[1], d.ID, changed)) return false;
    if (!ZAVSVCListParseTexts(&f[2], {&d.ByON, &d.NN, &d.CT, &d.BC, &d.ON})) return false;
    if (!ZAVSVCListParseClientType(f[7], d.ClientType)) return false;

    if (!ZAVSVCListParseText(f[9], d.ByONU)) return false;
    // A setter name that fails IsAnsiRoundTrip is cleared, not refused.
    if (!d.ByONU.empty() && !IsAnsiRoundTrip(d.ByONU)) d.ByONU.clear();
    if (!ZAVSVCListParseTexts(&f[10], {&d.NNU, &d.CTU, &d.BCU, &d.ONU})) return false;
    // Malformed UTF-8 forms are dropped with the setter's, and the file is
    // written again.
    if (ZAVSVCListCheckUtf8Forms(d, true, changed)) d.ByONU.clear();

    {
      Int32 v = 0;
      // The field is read untrimmed; an unreadable value or one outside 0..3 becomes clpr_ADMIN.
      d.Privilege = (TryBufToInt(f[14].P, f[14].Len, v) && v >= 0 && v <= 3) ? TZAVClientPrivilege(v) : clpr_ADMIN;
    }
    {
      const char *q = f[15].P;
      Int32 n = f[15].Len;
      TrimBuf(q, n);
      // The setter ID is kept only when its length fits and it normalizes; otherwise ByID stays
      // empty.
      if (n == ZAVSourceIdBodyLength || n == ZAVSourceIdLength) {
        std::string id(q, size_t(n));
        if (ZAVSourceIdNormalize(id, changed)) d.ByID.swap(id);
      }
    }
    return true;
  } catch (...) {
    // Any failure is passed on through ReRaise with this function's prefix.
    ReRaise(u"ParseMuteBlockFileLine: ");
  }
}

TZAVSVCMuteBlockRecord *ReadMutesBlocksListCollector(Int64 now, std::u16string_view fileName, bool &changed)
{
  try {
    TZAVSVCRecordChain<TZAVSVCMuteBlockRecord> records;
    // Each line goes through TakeLine into one chain; Release hands the head to the caller, and
    // DisposeMutesBlocksRecordList frees such a chain.
    ZAVSVCListReadFile(fileName, changed, false,
                       [&](const char *p, Int32 n) { return TakeLine(records, p, n, changed, now); });
    return records.Release();
  } catch (...) {
    ReRaise(u"ReadMutesBlocksList: ");
  }
}

TZAVSVCMuteBlockRecord *ReadMutesBlocksList(TStringBldA &sb, Int64 now, std::u16string_view fileName,
                                            bool &changed)
{
  try {
    TZAVSVCRecordChain<TZAVSVCMuteBlockRecord> records;
    // Same as the collector, but reads through the caller's builder with a fixed buffer size.
    ZAVSVCListReadTextFile(sb, fileName, ZAVSVCListReadBufferSize, true, changed,
                           [&](const char *p, Int32 n) { return TakeLine(records, p, n, changed, now); });
    return records.Release();
  } catch (...) {
    ReRaise(u"ReadMutesBlocksList: ");
  }
}

// ---- List operations ----

bool FindMuteBlockByContext(const TZAVSVCMuteBlockByHash &list, const TZAVSVCClientAttrs &client, bool &differs)
{
  const TZAVSVCMuteBlock *e = list.FindObject(client.ID);
  if (!e) return false;
  // differs is written only when an entry is found.
  differs = !e->SameAsContext(client);
  return true;
}

bool AddMuteBlockFromContext(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                             const TZAVSVCClientAttrs &target, const TZAVSVCClientAttrs &setter, Int32 duration,
                             TZAVSVCListNetwork *network)
{
  // Without a network the start time is 0, so the TLV line then has no start tag.
  const Int64 now = network ? network->ListUnixTime() : 0;
  int pos = 0;
  if (list.Find(target.ID, pos)) {
    TZAVSVCMuteBlock *e = list.Object(pos);
    // An existing entry can be changed only by someone allowed to lift it.
    if (!MayLift(e->Data, setter.ID, setter.Privilege, network)) return false;
    const bool later = EndsLater(e->Data, now, duration);
    // A request that ends no later and finds the same client attributes changes nothing and
    // reports false.
    if (!later && e->SameAsContext(target)) return false;
    const Int64 oldStart = e->Data.Start;
    // A later end replaces setter, start and duration; otherwise only the client's attributes are
    // refreshed and the old setter, start and duration stay.
    if (later)
      e->FillFromContext(target, setter.ON, setter.ONU, setter.ID, now, setter.Privilege, duration);
    else
      e->FillFromContext(target, e->Data.ByON, e->Data.ByONU, e->Data.ByID, oldStart, e->Data.Privilege,
                         e->Data.Duration);
    // The time index is rekeyed only when the start moved.
    if (byTime && e->Data.Start != oldStart) byTime->ChangeKey(e->Data.Start, e);
    return true;
  }
  // Find left pos at the insert point for the new ID.
  auto e = std::make_unique<TZAVSVCMuteBlock>(network);
  e->FillFromContext(target, setter.ON, setter.ONU, setter.ID, now, setter.Privilege, duration);
  ZAVSVCInsertEntry(list, byTime, pos, std::move(e), MuteBlockFields);
  return true;
}

bool AddMuteBlockFromRequest(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                             const TZAVSVCMuteBlockData &request, TZAVSVCListNetwork *network)
{
  int pos = 0;
  if (list.Find(request.ID, pos)) {
    TZAVSVCMuteBlock *e = list.Object(pos);
    if (!MayLift(e->Data, request.ByID, request.Privilege, network)) return false;
    // Unlike the context path, a request that ends no later is always refused, even if attributes
    // differ.
    if (!EndsLater(e->Data, request.Start, request.Duration)) return false;
    // The client's attributes stay: the request knows none.
    TZAVSVCMuteBlockData d = e->Data;
    d.Start = request.Start;
    // Any duration below 1 is stored as 0, permanent.
    d.Duration = request.Duration > 0 ? request.Duration : 0;
    d.End = d.Duration > 0 ? d.Start + d.Duration : 0;
    d.ByON = request.ByON;
    d.ByONU = request.ByONU;
    d.ByID = request.ByID;
    d.Privilege = request.Privilege;
    ZAVSVCRefillEntry(e, d, byTime, MuteBlockFields);
    return true;
  }
  auto e = std::make_unique<TZAVSVCMuteBlock>(network);
  e->FillFromData(request);
  ZAVSVCInsertEntry(list, byTime, pos, std::move(e), MuteBlockFields);
  return true;
}

bool AddMuteBlockFromData(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime,
                          const TZAVSVCMuteBlockData &data, TZAVSVCListNetwork *network)
{
  return ZAVSVCAddEntryFromData(list, byTime, data, network, MuteBlockFields);
}

bool DeleteMuteBlock(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime, std::string_view clientId,
                     std::string_view requesterId, TZAVClientPrivilege requesterPrivilege,
                     TZAVSVCListNetwork *network)
{
  const int pos = list.IndexOf(clientId);
  // Not found and not allowed both report false.
  if (pos < 0) return false;
  if (!MayLift(list.Object(pos)->Data, requesterId, requesterPrivilege, network)) return false;
  ZAVSVCTakeEntry(list, byTime, pos);
  return true;
}

bool ExpireMutesBlocks(TZAVSVCMuteBlockByHash &list, TZAVSVCMuteBlockByTime *byTime, Int64 now, bool isBlock,
                       TZAVSVCListNetwork *network)
{
  bool any = false;
  // Walks backwards so removing index i does not shift the entries still to be visited.
  for (int i = list.Count() - 1; i >= 0; --i) {
    TZAVSVCMuteBlock *e = list.Object(i);
    // Permanent entries stay; an entry expires once now reaches End, so End 1060 is removed at
    // 1060.
    if (e->Data.Duration < 1 || now < e->Data.End) continue;
    // Only a mute list unmutes the client before removing the entry.
    if (!isBlock && network) network->AutoUnmuteClient(e->Data.ID);
    ZAVSVCTakeEntry(list, byTime, i);
    any = true;
  }
  return any;
}

bool AddMuteBlockRecToSortedList(TZAVSVCMuteBlockRecordSortedList &list, TZAVSVCMuteBlockRecord *rec)
{
  try {
    return ZAVSVCAddRecToSortedList(list, rec, MuteBlockFields);
  } catch (...) {
    ReRaise(u"AddMuteBlockRecToSortedList: ");
  }
}

bool MergeMutesBlocksSortedList(TZAVSVCMuteBlockByHash &live, TZAVSVCMuteBlockRecordSortedList &records,
                                TZAVSVCListNetwork *network, bool isBlock, TZAVSVCMuteBlockByTime *byTime)
{
  // With no network, attributes are always compared.
  const bool compareAttr = network ? network->ListRereadCompareAttr() : true;
  return ZAVSVCMergeSortedLists(
      live, records,
      [&](int i) {
        // The record is taken out of the sorted list, so it is owned here and freed when this
        // callback ends; an empty slot is skipped.
        std::unique_ptr<TZAVSVCMuteBlockRecord> rec(records.Object(i));
        records.SetObject(i, nullptr);
        if (!rec) return;
        AddMuteBlockFromData(live, byTime, rec->Data, network);
        if (!network) return;
        // A new block entry ends the client's connection; a new mute entry mutes the client.
        if (isBlock)
          network->TerminateContextOnBlockIfConnected(rec->Data.ID);
        else
          network->AutoMuteClient(rec->Data.ID);
      },
      [&](int i) {
        // An entry no longer in the file is removed; on a mute list the client is unmuted.
        std::unique_ptr<TZAVSVCMuteBlock> e = ZAVSVCTakeEntry(live, byTime, i);
        if (!isBlock && network) network->AutoUnmuteClient(e->Data.ID);
      },
      [&](int i) {
        const TZAVSVCMuteBlockRecord *rec = records.Object(i);
        TZAVSVCMuteBlock *e = live.Object(i);
        // Reports whether the entry was refilled from the record.
        if (!compareAttr || !rec || e->SameAsData(rec->Data)) return false;
        ZAVSVCRefillEntry(e, rec->Data, byTime, MuteBlockFields);
        return true;
      });
}

void DisposeMutesBlocksRecordList(TZAVSVCMuteBlockRecord *&head) noexcept
{
  ZAVSVCDisposeRecordChain(head);
}

void DisposeMutesBlocksRecordSortedList(TZAVSVCMuteBlockRecordSortedList *&list) noexcept
{
  ZAVSVCDisposeRecordSortedList(list);
}

void DisposeMutesBlocksRecordSortedListArray(TZAVSVCMuteBlockRecordArray &lists) noexcept
{
  // Each sorted list in the array is disposed, last first.
  for (size_t i = lists.size(); i-- > 0;) DisposeMutesBlocksRecordSortedList(lists[i]);
}
