// The client lists of a network (the full lists, the difference, the
// numbering), the selective send, the keep-alives of the periodic work and
// the replacement of the persisted lists after a reread.
#include <algorithm>
#include <cstdio>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_receivers.h"
#include "qen_zav_svc_notices_list.h"
#include "qen_zav_svc_server_types.h"

namespace {

// Appends the low 16 bits of v as four uppercase hex digits, most significant first, and drops any
// higher bits; for example 300 becomes "012C" and 0x1A3 becomes "01A3".
void PutHex4(std::string &s, uint32_t v)
{
  static const char digits[] = "0123456789ABCDEF";
  s += digits[(v >> 12) & 15];
  s += digits[(v >> 8) & 15];
  s += digits[(v >> 4) & 15];
  s += digits[v & 15];
}

// Writes pos big-endian into bytes 1 and 2, the two bytes after the type byte of a list header;
// for example 258 gives 0x01 then 0x02. A string shorter than three bytes is left as it is.
void PutPos(std::string &s, uint16_t pos)
{
  if (s.size() < 3) return;
  s[1] = char(pos >> 8);
  s[2] = char(pos & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------------------
// Selective send

int32_t TZAVServNetwork::SendData(TZAVSVCContext *except, uint32_t mask, uint32_t value, const char *data,
                                  int32_t len)
{
  // A client is chosen when f_RelayMask AND its status AND mask equals value; for example mask
  // 0x30 and value 0x10 take status 0x13 but not 0x33. A bit cleared in f_RelayMask can never
  // match. The result counts only the writes that did not throw.
  int32_t sent = 0;
  for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
    TZAVSVCContext *c = f_VisualOper.Object(i);
    if (!c || c == except) continue;
    if ((f_RelayMask & c->Status() & mask) != value) continue;
    try {
      c->vSendBytes(data, len);
      ++sent;
    } catch (...) {
      // A failing write ends that client alone; the loop goes on, and the client is not counted.
      TerminateOnSendError(c, u"SendData: ");
    }
  }
  return sent;
}

int32_t TZAVServNetwork::SendAggrList(TZAVSVCContext *except, uint32_t mask, uint32_t value, const char *data,
                                      int32_t len)
{
  // Chooses receivers as SendData does, but each one gets the shared aggregate text followed by
  // its own V0 list line. The aggregate header counts two entries, the server line and this second
  // line.
  int32_t sent = 0;
  for (int i = f_VisualOper.Count() - 1; i >= 0; --i) {
    TZAVSVCContext *c = f_VisualOper.Object(i);
    if (!c || c == except) continue;
    if ((f_RelayMask & c->Status() & mask) != value) continue;
    try {
      c->vQueueBytes(data, len);
      c->vSendBytes(c->f_ListLineV0.data(), int32_t(c->f_ListLineV0.size()));
      ++sent;
    } catch (...) {
      TerminateOnSendError(c, u"SendAggrList: ");
    }
  }
  return sent;
}

// ---------------------------------------------------------------------------
// Full lists

uint16_t TZAVServNetwork::TalkerPosition() const { return f_TxHolder ? f_TxHolder->f_ListPos : 0; }

// Rebuilds the aggregate list and both full lists, each headed by a type byte and two zero
// position bytes that PatchListHeaders fills in later. Each listed client, in f_VisualBias order,
// records which text holds its line and the byte offset where that line starts. The output limits
// are then derived from the new sizes.
void TZAVServNetwork::_rebuild_client_list(int32_t n)
{
  try {
    const std::string count = IntToStrA(n);
    f_ClientsV0S.clear();
    f_ClientsV0S += '\x03';
    f_ClientsV0S += '\0';
    f_ClientsV0S += '\0';
    // The fixed server line stands for every client, and its description counts n-1 of them; for
    // example n = 5 gives "Count: 4".
    f_ClientsV0S += "2\r\n<S>0</S><M>0</M><NN>Server</NN><CT>Ser - ver</CT><BC>Aggregate</BC><CL>1</CL>"
                    "<ON>All others</ON><ID>";
    if (f_Svc) f_ClientsV0S += f_Svc->NetAggregateId();
    f_ClientsV0S += "</ID><DS>Count: ";
    f_ClientsV0S += IntToStrA(n - 1);
    f_ClientsV0S += "</DS>\r\n";

    f_ClientsV0.clear();
    f_ClientsV0 += '\x03';
    f_ClientsV0 += '\0';
    f_ClientsV0 += '\0';
    f_ClientsV0 += count;
    f_ClientsV0 += "\r\n";
    f_ClientsV1FU.clear();
    f_ClientsV1FU += '\x83';
    f_ClientsV1FU += '\0';
    f_ClientsV1FU += '\0';
    f_ClientsV1FU += count;
    f_ClientsV1FU += "\r\n";
    // Offsets start after the header; with count "3" the header is 3 + 1 + 2 = 6 bytes, so the
    // first line starts at 6 and the second at 6 plus the first line's length.
    for (int i = 0; i < f_VisualBias.Count(); ++i) {
      TZAVSVCContext *c = f_VisualBias.Get(i);
      c->f_ListV0Offset = int32_t(f_ClientsV0.size());
      c->f_ListV0Text = &f_ClientsV0;
      f_ClientsV0 += c->f_ListLineV0;
      c->f_ListV1Offset = int32_t(f_ClientsV1FU.size());
      c->f_ListV1Text = &f_ClientsV1FU;
      f_ClientsV1FU += c->f_ListLineV1U;
    }
    // The limit adds the activity timeout times the byte rate to OutputBufferFactor times the V0
    // list size, then clamps it to 0..0x7FFFFFFF. Without f_Svc the timeout is 0; for example
    // factor 4 and a 1000-byte list give 4000.
    const int64_t timeout = f_Svc ? f_Svc->NetClientActivityTimeoutSec() : 0;
    const int64_t limit =
        timeout * ZAVTimedLimitBytesPerSecond + int64_t(f_Options.OutputBufferFactor) * int64_t(f_ClientsV0.size());
    f_OutputLimitDyn = uint32_t(limit > 0x7FFFFFFF ? 0x7FFFFFFF : (limit < 0 ? 0 : limit));
    // The hard bound of every listed client follows the list it may be sent.
    const int32_t bound = ZAVClientOutputBound(f_Options.OutputBufferLimit, int64_t(f_OutputLimitDyn),
                                               int64_t(std::max(f_ClientsV0.size(), f_ClientsV1FU.size())));
    for (int i = 0; i < f_VisualBias.Count(); ++i) f_VisualBias.Get(i)->vSetOutputBound(bound);
  } catch (...) {
    ReRaise(u"_rebuild_client_list: ");
  }
}

void TZAVServNetwork::PatchListHeaders()
{
  // In the aggregate list any talker is shown as position 1, its first entry, the server line;
  // with no talker every header gets 0.
  const uint16_t pos = TalkerPosition();
  PutPos(f_ClientsV0, pos);
  PutPos(f_ClientsV1FU, pos);
  PutPos(f_ClientsV1DU, pos);
  PutPos(f_ClientsV0S, f_TxHolder ? 1 : 0);
  // The count message carries no position bytes: 0x82, the number of listed clients, CRLF. It is
  // rebuilt only while a counter shows it is in use.
  if (f_Cntr_List_Count > 0) {
    f_CountMsg.clear();
    f_CountMsg += '\x82';
    f_CountMsg += IntToStrA(f_VisualBias.Count());
    f_CountMsg += "\r\n";
  }
}

void TZAVServNetwork::SendClientLists()
{
  // Headers are patched first so every form sent carries the current talker position. The delta
  // list is sent without a counter check; each other form goes out only while its counter is above
  // zero.
  PatchListHeaders();
  if (f_Cntr_List_Count > 0) SendData(nullptr, zlr_Count.Mask, zlr_Count.Value, f_CountMsg.data(), int32_t(f_CountMsg.size()));
  if (f_Cntr_List_DiffUTF8 > 0)
    SendData(nullptr, zlr_DiffFull.Mask, zlr_DiffFull.Value, f_ClientsV1FU.data(), int32_t(f_ClientsV1FU.size()));
  SendData(nullptr, zlr_DiffDelta.Mask, zlr_DiffDelta.Value, f_ClientsV1DU.data(), int32_t(f_ClientsV1DU.size()));
  if (f_Cntr_List_ZAV_Aggr > 0)
    SendAggrList(nullptr, zlr_ZavAggregated.Mask, zlr_ZavAggregated.Value, f_ClientsV0S.data(), int32_t(f_ClientsV0S.size()));
  if (f_Cntr_List_ZAV_Full > 0) SendData(nullptr, zlr_ZavFull.Mask, zlr_ZavFull.Value, f_ClientsV0.data(), int32_t(f_ClientsV0.size()));
}

void TZAVServNetwork::RenumberClients()
{
  // Positions run from 1 in published order; 0 is kept for a client that is not listed, as
  // DropListedClient and the difference read it.
  for (int i = 0; i < f_VisualBias.Count(); ++i) f_VisualBias.Get(i)->f_ListPos = uint16_t(i + 1);
}

// Only records the request in f_Pending.
void TZAVServNetwork::_CmdRebuildClientListNow() { f_Pending |= znp_RunPeriodicNow | znp_Rebuild; }

// ---------------------------------------------------------------------------
// Difference

namespace {

// The state of one difference pass.
struct TDiffPass {
  // Open deletions are gathered into one run. RunStart -1 means no run is open, and RunCount is
  // the number of entries deleted at RunStart so far.
  std::string &Out;
  TZAVDiffCounts &Counts;
  int32_t RunStart = -1;
  int32_t RunCount = 0;
};

}  // namespace

// Walks the current clients (f_VisualOper) against the published list (f_VisualBias) and writes
// the delta records "=" (full line), "*" (status bytes), "+" (insert) and "-N" (N deletions). Each
// change is applied to f_VisualBias at once, so every index written refers to the list as already
// edited. Position 0 marks a client that was never published.
void TZAVServNetwork::_DiffClientsList2(TZAVDiffCounts &counts)
{
  try {
    counts = TZAVDiffCounts();
    std::string &out = f_ClientsV1DU;
    out.clear();
    out += '\x84';
    out += '\xFF';
    out += '\xFF';
    // The two 0xFF bytes are filled in by PatchListHeaders. The six zeros are a placeholder for
    // the record count, written over at the end.
    out += "000000\r\n";
    TDiffPass pass{out, counts};

    // Writes the open deletion run as one record; three drops at index 5 give "0005-3\r\n" and
    // count as one record.
    auto flush = [&]() {
      if (pass.RunStart < 0) return;
      PutHex4(out, uint32_t(pass.RunStart));
      out += '-';
      out += IntToStrA(pass.RunCount);
      out += "\r\n";
      ++counts.Total;
      pass.RunStart = -1;
      pass.RunCount = 0;
    };
    // Deletes at j without moving j forward, so the next entry slides into j and extends the same
    // run.
    auto drop = [&](int j) {
      if (pass.RunStart < 0) pass.RunStart = j;
      ++pass.RunCount;
      ++counts.Deleted;
      TZAVSVCContext *c = f_VisualBias.Get(j);
      f_VisualBias.Delete(j);
      DropListedClient(c);
    };
    // Closes any open run first so the deletions come before this insertion. The client's full
    // line goes out, so its change flags are cleared.
    auto add = [&](int &i, int &j) {
      flush();
      TZAVSVCContext *c = f_VisualOper.Object(i);
      PutHex4(out, uint32_t(j));
      out += '+';
      out += c->f_ListLineV1U;
      ++counts.Total;
      ++counts.Added;
      c->StatusAnd(~(zcs_LineChanged | zcs_StatusChanged));
      f_VisualBias.Insert(j, c);
      ++i;
      ++j;
    };

    int i = 0, j = 0;
    while (i < f_VisualOper.Count() && j < f_VisualBias.Count()) {
      // Snapshot used to detect an iteration that changed nothing.
      const int i0 = i, j0 = j, listed0 = f_VisualBias.Count();
      while (i < f_VisualOper.Count() && j < f_VisualBias.Count() && f_VisualOper.Object(i)->f_ListPos != 0 &&
             f_VisualBias.Get(j)->f_ListPos == f_VisualOper.Object(i)->f_ListPos) {
        flush();
        TZAVSVCContext *c = f_VisualOper.Object(i);
        const uint32_t s = c->Status();
        // A changed line wins over a status change. The "*" record carries only the first two
        // bytes of the line. With neither flag set no record is written, but the flags are still
        // cleared.
        if (s & zcs_LineChanged) {
          PutHex4(out, uint32_t(j));
          out += '=';
          out += c->f_ListLineV1U;
          ++counts.Total;
          ++counts.Replaced;
        } else if (s & zcs_StatusChanged) {
          PutHex4(out, uint32_t(j));
          out += '*';
          out.append(c->f_ListLineV1U, 0, 2);
          out += "\r\n";
          ++counts.Total;
          ++counts.Status;
        }
        c->StatusAnd(~(zcs_LineChanged | zcs_StatusChanged));
        ++i;
        ++j;
      }
      // Clients with position 0 are skipped here and inserted below. Published entries whose
      // position comes before the next published client have left. For example, with published
      // positions 1 2 3 4 and clients 1, (0), 4, the result is "0001-2" and then "0001+..." before
      // 4 matches.
      int k = i;
      while (k < f_VisualOper.Count() && f_VisualOper.Object(k)->f_ListPos == 0) ++k;
      if (k < f_VisualOper.Count()) {
        const uint16_t pk = f_VisualOper.Object(k)->f_ListPos;
        while (j < f_VisualBias.Count() && f_VisualBias.Get(j)->f_ListPos < pk) drop(j);
      } else {
        while (j < f_VisualBias.Count()) drop(j);
      }
      while (i < k) add(i, j);
      if (i == i0 && j == j0 && f_VisualBias.Count() == listed0 && i < f_VisualOper.Count() &&
          j < f_VisualBias.Count()) {
        // A client with a position that the published list does not hold
        // at this place: it is published afresh rather than looping.
        TZAVSVCContext *c = f_VisualOper.Object(i);
        // A client not in the published list is made new so the next iteration inserts it.
        // Otherwise it is listed further on, so the entry at j is dropped to move forward.
        if (f_VisualBias.IndexOf(c) < 0) c->f_ListPos = 0;
        else drop(j);
      }
    }
    while (j < f_VisualBias.Count()) drop(j);
    while (i < f_VisualOper.Count()) add(i, j);
    // Writes a deletion run still open at the end.
    flush();

    counts.NewSize = f_VisualBias.Count();
    char digits[16];
    // The count is kept to six digits, so 1234567 is written as "234567" over bytes 3 to 8.
    snprintf(digits, sizeof digits, "%06d", int(counts.Total % 1000000));
    out.replace(3, 6, digits, 6);
  } catch (...) {
    ReRaise(u"_DiffClientsList2: ");
  }
}

void TZAVServNetwork::DropListedClient(TZAVSVCContext *client)
{
  // Clears the offsets and the position so the client reads as unlisted. A client waiting in the
  // moved hold is only taken out of it; any other goes to _put_to_extra_disp.
  client->f_ListV0Offset = 0;
  client->f_ListV1Offset = 0;
  client->f_ListPos = 0;
  const int k = f_MovedHold.IndexOf(client);
  if (k >= 0) {
    f_MovedHold.Delete(k);
    return;
  }
  _put_to_extra_disp(client);
}

// ---------------------------------------------------------------------------
// Replacement of the persisted lists after a reread

void TZAVServNetwork::_CmdUpdateAdminsList(TZAVSVCNetQueueRecord *rec)
{
  try {
    auto *list = static_cast<TZAVSVCAdminRecordSortedList *>(rec->f_Second);
    // The merge returning true means the persisted list changed; only then are the time-ordered
    // view rebuilt and the change announced.
    if (list && MergeAdminsSortedList(f_AdminsByHash, *list, this, &f_AdminsByTime)) {
      _RebuildAdminsByTime();
      _ListChanged(znp_AdminsAll, zsd_Admins);
    }
  } catch (...) {
    ReRaise(u"_CmdUpdateAdminsList: ");
  }
}

void TZAVServNetwork::_CmdUpdateMutesList(TZAVSVCNetQueueRecord *rec)
{
  try {
    auto *list = static_cast<TZAVSVCMuteBlockRecordSortedList *>(rec->f_Second);
    if (list && MergeMutesBlocksSortedList(f_MutesByHash, *list, this, false, &f_MutesByTime)) {
      _RebuildMutesByTime();
      _ListChanged(znp_MutesAll, zsd_Mutes);
    }
  } catch (...) {
    ReRaise(u"_CmdUpdateMutesList: ");
  }
}

void TZAVServNetwork::_CmdUpdateBlocksList(TZAVSVCNetQueueRecord *rec)
{
  try {
    auto *list = static_cast<TZAVSVCMuteBlockRecordSortedList *>(rec->f_Second);
    if (list && MergeMutesBlocksSortedList(f_BlocksByHash, *list, this, true, &f_BlocksByTime)) {
      _RebuildBlocksByTime();
      _ListChanged(znp_BlocksAll, zsd_Blocks);
    }
  } catch (...) {
    ReRaise(u"_CmdUpdateBlocksList: ");
  }
}

void TZAVServNetwork::_CmdUpdateRightsList(TZAVSVCNetQueueRecord *rec)
{
  try {
    auto *list = static_cast<TZAVSVCAccessRecordSortedList *>(rec->f_Second);
    // The access modes are processed again before the time-ordered view is rebuilt and the change
    // is announced.
    if (list && MergeRightsSortedList(f_RightsByEMail, *list, this, &f_RightsByTime)) {
      _tm_process_access_modes();
      _RebuildRightsByTime();
      _ListChanged(znp_RightsAll, zsd_Rights);
    }
  } catch (...) {
    ReRaise(u"_CmdUpdateRightsList: ");
  }
}

void TZAVServNetwork::_CmdUpdateModesList(TZAVSVCNetQueueRecord *rec)
{
  try {
    bool connect = false, talk = false;
    ModesFromUpdateValue(uint16_t(rec->ModesValue()), connect, talk);
    // An update that leaves both modes as they are announces nothing.
    if (connect == f_AccessListEnabled && talk == f_TalkMarkedOnly) return;
    f_AccessListEnabled = connect;
    f_TalkMarkedOnly = talk;
    _ListChanged(znp_ModesAll, zsd_Modes);
    _tm_process_access_modes();
  } catch (...) {
    ReRaise(u"_CmdUpdateModesList: ");
  }
}

void TZAVServNetwork::_CmdUpdateNoticesList(TZAVSVCNetQueueRecord *rec)
{
  try {
    auto *notice = static_cast<TZAVSVCNoticeRecord *>(rec->f_Second);
    // A record without a notice clears the notice; either way the change is announced only when
    // one happened.
    const bool changed = notice ? NetNoticeAddFromData(notice->Data.Text, notice->Data.TextU) : NetNoticeClear();
    if (changed) {
      _ListChanged(znp_NoticeAll, zsd_Notices);
    }
  } catch (...) {
    ReRaise(u"_CmdUpdateNoticesList: ");
  }
}
