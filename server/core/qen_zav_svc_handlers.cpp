// Service-level handlers of the server queue and the memory report
// (heartbeat thread, except _tr_MemoryReportRequest).
#include <utility>

#include "qen_zav_address_connect_counter.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_admin.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_worker.h"

namespace {

// Gives the plain decimal text of a value, with a '-' for negatives, for the "+count" headers and
// lines of the command answers.
std::string DecA(int64_t v) { return std::to_string(v); }

// Maps an update-list record to the pass bit of the list it replaces. Any code other than the five
// named ones gives zpf_Notices, so callers pass only update-list records.
uint32_t ListBit(TZAVServNetworkCommand code)
{
  switch (code) {
    case snc_UpdateAdminsList: return zpf_Admins;
    case snc_UpdateMutesList: return zpf_Mutes;
    case snc_UpdateBlocksList: return zpf_Blocks;
    case snc_UpdateRightsList: return zpf_Rights;
    case snc_UpdateModesList: return zpf_Modes;
    default: return zpf_Notices;
  }
}

// The list a change record changes (a zpf_ bit; 0 for any other record).
uint32_t ChangedList(TZAVServNetworkCommand code)
{
  switch (code) {
    // The channel-command records and the direct records of the same list share one bit, so a
    // reread of that list holds both kinds alike.
    case snc_ChannelAdmin:
    case snc_MakeAdmin:
    case snc_DeleteAdmin: return zpf_Admins;
    case snc_ChannelMute:
    case snc_MuteClient:
    case snc_UnmuteClient: return zpf_Mutes;
    case snc_ChannelBlock:
    case snc_BlockClient:
    case snc_UnblockClient: return zpf_Blocks;
    case snc_ChannelRight:
    case snc_ChannelRightMark:
    case snc_RightsAddClient:
    case snc_RightsDeleteClient:
    case snc_RightsCopyToNet:
    case snc_RightsMarkClient:
    case snc_RightsUnmarkClient: return zpf_Rights;
    case snc_ChannelConnectListedOnly:
    case snc_ChannelTalkMarkedOnly:
    case snc_RightsEnableConnectListedOnly:
    case snc_RightsDisableConnectListedOnly:
    case snc_RightsEnableTalkMarkedOnly:
    case snc_RightsDisableTalkMarkedOnly: return zpf_Modes;
    case snc_ChannelRightNoticeSet:
    case snc_NetworkNotice:
    case snc_NetworkNoticeExt: return zpf_Notices;
    default: return 0;
  }
}

// The lists a reread replaces (zpf_ bits; the internal flags are none).
uint32_t RereadLists(int32_t code)
{
  switch (code) {
    case smq_ReReadAdmins: return zpf_Admins;
    case smq_ReReadMutes: return zpf_Mutes;
    case smq_ReReadBlocks: return zpf_Blocks;
    case smq_ReReadRights: return zpf_Rights;
    case smq_ReReadModes: return zpf_Modes;
    case smq_ReReadNotices: return zpf_Notices;
    case smq_ReReadAll: return zpf_AllLists;
    // smq_ReReadIntFlags ends up here too, so a reread of the internal flags counts toward no list
    // and never holds a change.
    default: return 0;
  }
}

}  // namespace

// Finds the command context by id and accepts it only while its current request id still equals
// RequestId. A command that has since moved on to another request gives nullptr, so a late answer
// is dropped and never lands on the newer request.
TZAVSVCCommand *TZAVService::_tm_AnswerTarget(TZAVSVCContextId command, int32_t requestId) const
{
  TZAVSVCCommand *cmd = f_tmContexts.FindAs<TZAVSVCCommand>(command);
  return cmd != nullptr && cmd->f_RequestId == requestId ? cmd : nullptr;
}

// The context the record came from, looked up by its source id. It is nullptr once that context
// has been destroyed, and every caller checks for that.
TZAVSVCContext *TZAVService::_tm_SourceClient(const TZAVSVCNetQueueRecord *rec) const
{
  return f_tmContexts.FindAs<TZAVSVCContext>(rec->f_SourceId);
}

// The text goes out only while the command still waits on this request. EndLaterAnswer comes after
// PutAnswer, so the answer is complete before the command is released.
void TZAVService::_tm_Queue_ChannelCommandAnswer(TZAVSVCContextId command, int32_t requestId, const std::string &text)
{
  TZAVSVCCommand *cmd = _tm_AnswerTarget(command, requestId);
  if (cmd == nullptr) return;
  cmd->PutAnswer(text);
  cmd->EndLaterAnswer();
}

// Gives each network its own copy of the record, from the highest index down. Modes take the
// per-network value, which is 0 when f_Values is shorter than the network count. Other lists take
// the network's own list out of f_Lists.
void TZAVService::_tm_Queue_UpdateList(TZAVSVCNetQueueRecord *rec)
{
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    auto *r = new TZAVSVCNetQueueRecord(rec->f_Code);
    r->f_Arg1 = rec->f_Arg1;
    if (rec->f_Code == snc_UpdateModesList) {
      r->SetModesValue(size_t(i) < rec->f_Values.size() ? rec->f_Values[size_t(i)] : 0);
    } else if (size_t(i) < rec->f_Lists.size()) {
      r->f_Second = rec->f_Lists[size_t(i)];
      // The slot is cleared, so the list now belongs only to the new network record and is not
      // reached again through rec.
      rec->f_Lists[size_t(i)] = nullptr;
    }
    AppendNetworkRecord(f_Networks[size_t(i)], r);
  }
  // A non-zero Arg1 sets the list's bit in f_PassFlags, so that list is saved when this pass ends.
  if (rec->f_Arg1 != 0) f_PassFlags |= ListBit(rec->f_Code);
}

void TZAVService::_tm_SettleNetworksForListing(TZAVServNetwork *only)
{
  // The records taken before the listing may still wait in the networks'
  // queues (a batch runs them after its last record). Behind them each
  // listed network gets a rebuild of its client lists, which runs its
  // periodic work without the tick parts (else the lists would take in
  // what the records changed only at the next tick); then the networks
  // with commands run, as a move runs its networks first. A network's run
  // destroys no command context, so the listing's stays.
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    // With Only null every network is rebuilt; otherwise only the listed one is.
    if (only == nullptr || net == only) net->NetQueue_RebuildClientListNow();
  }
  _tm_RunNetworksWithCommands(f_Now);
}

void TZAVService::_tm_Queue_ChannelListServer(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCCommand *cmd = _tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId);
    if (cmd == nullptr) return;
    _tm_SettleNetworksForListing(nullptr);
    int64_t n = 0;
    // Each network adds its net line, its client part and two lines per listed client. For
    // example, networks with 3 and 0 listed clients give (2+6)+(2+0) = 10, so the header is "+10".
    for (int32_t i = 0; i < f_NetworkCount; ++i) n += 2 + 2 * int64_t(f_Networks[size_t(i)]->ListedCount());
    cmd->PutAnswer("+" + DecA(n) + "\r\n");
    // The listings follow ascending network index, after the count header that announced their
    // lines.
    for (int32_t i = 0; i < f_NetworkCount; ++i) _tm_PutNetworkListing(cmd, f_Networks[size_t(i)]);
    cmd->EndLaterAnswer();
  } catch (...) {
    ReRaise(u"_tm_Queue_ChannelListServer: ");
  }
}

// Writes one network's listing: its net line, then f_ClientsV1FU without its first three bytes
// (only when it is longer than three), then the channel list info. PrepareChannelListInfo fills
// the shared builder f_tmFast1, which is cleared first so no earlier text leaks in.
void TZAVService::_tm_PutNetworkListing(TZAVSVCCommand *cmd, TZAVServNetwork *net)
{
  cmd->PutAnswer(net->f_NetLine);
  if (net->f_ClientsV1FU.size() > 3)
    cmd->PutAnswerBytes(net->f_ClientsV1FU.data() + 3, int32_t(net->f_ClientsV1FU.size() - 3));
  StringBldAClear(f_tmFast1);
  net->PrepareChannelListInfo();
  cmd->PutAnswerBytes(f_tmFast1.Data, f_tmFast1.Len);
}

void TZAVService::_tm_Queue_ChannelListNet(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCCommand *cmd = _tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId);
  if (cmd == nullptr) return;
  // A record whose target network is gone gets no answer.
  TZAVServNetwork *net = rec->TargetNetwork();
  if (net == nullptr) return;
  _tm_SettleNetworksForListing(net);
  // The count comes from the listing itself, so it is built first.
  StringBldAClear(f_tmFast1);
  const int32_t k = net->PrepareChannelListInfo();
  // The info is copied out of the shared builder so it can follow the count header and the net
  // line. For example, k = 4 gives "+10".
  const std::string info(f_tmFast1.Data, size_t(f_tmFast1.Len));
  cmd->PutAnswer("+" + DecA(2 + 2 * int64_t(k)) + "\r\n");
  cmd->PutAnswer(net->f_NetLine);
  if (net->f_ClientsV1FU.size() > 3)
    cmd->PutAnswerBytes(net->f_ClientsV1FU.data() + 3, int32_t(net->f_ClientsV1FU.size() - 3));
  cmd->PutAnswer(info);
  cmd->EndLaterAnswer();
}

// Answers one line per worker with the number of its slots in use: capacity minus free slots minus
// connections still incoming.
void TZAVService::_tm_Queue_ChannelThreads(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCCommand *cmd = _tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId);
  if (cmd == nullptr) return;
  TZAVSVCWorker *own = cmd->GetWorker();
  std::string answer = "+" + DecA(f_tmWorkers.Count()) + "\r\n";
  for (int i = 0; i < f_tmWorkers.Count(); ++i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    int32_t n = w->f_Capacity - w->f_FreeSlots - w->f_IncomingCount;
    // The asking command sits in its own worker, so that worker reports one less. For example,
    // capacity 100, 90 free and 2 incoming gives 8, or 7 for the command's own worker.
    if (w == own) n -= 1;
    answer += DecA(n) + "\r\n";
  }
  cmd->PutAnswerBytes(answer.data(), int32_t(answer.size()));
  cmd->EndLaterAnswer();
}

void TZAVService::_tm_Queue_ChannelFlushData(TZAVSVCNetQueueRecord *rec)
{
  // Every list is saved at the end of this pass, after every change taken
  // before the flush has run; the answer follows those saves.
  TAfterSaves item;
  // The command and request ids are kept, so the answer after the saves goes through
  // _tm_AnswerTarget and is dropped if the command has moved on.
  item.CommandId = rec->f_SourceId;
  item.RequestId = rec->f_RequestId;
  f_tmAfterSaves.push_back(std::move(item));
  f_PassFlags |= zpf_AllLists;
}

void TZAVService::_tm_Queue_ChannelReread(TZAVSVCNetQueueRecord *rec)
{
  const int32_t code = rec->f_Arg1;
  // A code outside the smq_ReReadIntFlags..smq_ReReadAll range is dropped with no answer.
  if (code < smq_ReReadIntFlags || code > smq_ReReadAll) return;
  TAfterSaves item;
  item.Code = TZAVSVCMainQueueCommand(code);
  // The file name arrives as UTF-8 in the record and is stored as UTF-16.
  item.File = Utf8ToUtf16(rec->f_Text1);
  item.CommandId = rec->f_SourceId;
  item.RequestId = rec->f_RequestId;
  f_tmAfterSaves.push_back(std::move(item));
  // From here until its end, the changes of its lists wait for it.
  _tm_CountRereads(RereadLists(code), 1);
}

void TZAVService::_tm_Queue_RereadDone(TZAVSVCNetQueueRecord *rec)
{
  // The lists the reread posted came before this record and are in the
  // networks' queues now: they run in this pass, before its saves, and the
  // changes that waited for them run right behind them.
  _tm_RereadsDone();
  // Run after _tm_RereadsDone, the counts drop before _tm_ReleaseHeld. The changes held for these
  // lists can then pass in the same call.
  _tm_CountRereads(RereadLists(rec->f_Arg1), -1);
  _tm_ReleaseHeld();
  // An empty Text1 means no answer is sent for this reread.
  if (!rec->f_Text1.empty()) _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, rec->f_Text1);
}

// Keeps one pending-reread counter per bit for the low 16 bits. A step that would take a counter
// below zero is skipped, so an unmatched "done" leaves it at 0.
void TZAVService::_tm_CountRereads(uint32_t lists, int32_t step)
{
  for (int bit = 0; bit < 16; ++bit)
    if ((lists & (1u << bit)) != 0 && f_tmRereadsOf[bit] + step >= 0) f_tmRereadsOf[bit] += step;
}

// True when any bit of Lists has a pending reread. Lists = 0 (a record that changes no list) is
// never held by this test.
bool TZAVService::_tm_BeingReread(uint32_t lists) const
{
  for (int bit = 0; bit < 16; ++bit)
    if ((lists & (1u << bit)) != 0 && f_tmRereadsOf[bit] > 0) return true;
  return false;
}

// The held entry owns rec from here on. Entries keep the order they were taken in, and a null Net
// marks an ordered request rather than a network change.
void TZAVService::_tm_Hold(TZAVSVCNetQueueRecord *rec, TZAVServNetwork *net, const TZAVSVCContext *maker)
{
  // The maker's disconnect is not held: the command keeps the maker as it
  // is now.
  if (maker != nullptr) {
    rec->f_Maker = std::make_unique<TZAVSVCCommandMaker>();
    ZAVSVCCommandMakerOf(maker, *rec->f_Maker);
  }
  f_tmHeld.emplace_back();
  f_tmHeld.back().Rec.reset(rec);
  f_tmHeld.back().Net = net;
}

// Once anything is held, every later change is held as well, even one for a list no reread
// touches. Changes therefore reach the networks in the order they were taken.
void TZAVService::_tm_AddOrHold(TZAVSVCNetQueueRecord *rec, TZAVServNetwork *net, const TZAVSVCContext *maker)
{
  if (!f_tmHeld.empty() || _tm_BeingReread(ChangedList(rec->f_Code)))
    _tm_Hold(rec, net, maker);
  else
    net->NetQueue_Add(rec);
}

// True when the record went into the hold and the hold now owns it. False when it has already run,
// and the caller keeps it.
bool TZAVService::_tm_RunOrHold(TZAVSVCNetQueueRecord *rec)
{
  if (!f_tmHeld.empty()) {
    _tm_Hold(rec, nullptr);
    return true;
  }
  _tm_Queue_OrderedRequest(rec);
  return false;
}

// Only the four ordered requests run here; any other code is ignored.
void TZAVService::_tm_Queue_OrderedRequest(TZAVSVCNetQueueRecord *rec)
{
  switch (rec->f_Code) {
    case snc_ChannelListNet: _tm_Queue_ChannelListNet(rec); break;
    case snc_ChannelListServer: _tm_Queue_ChannelListServer(rec); break;
    case snc_ChannelFlushData: _tm_Queue_ChannelFlushData(rec); break;
    case snc_ChannelReread: _tm_Queue_ChannelReread(rec); break;
    default: break;
  }
}

void TZAVService::_tm_ReleaseHeld()
{
  // In the order taken, up to the first change whose list is still being
  // reread (a reread released here counts from now on). A change that its
  // network's queue cannot take stays first, for the next pass; a listing,
  // flush or reread that fails is dropped, as it would have been when
  // taken.
  while (!f_tmHeld.empty() && !_tm_BeingReread(ChangedList(f_tmHeld.front().Rec->f_Code))) {
    THeld &first = f_tmHeld.front();
    if (first.Net != nullptr) {
      try {
        // The entry gives up ownership only after the queue took the record. A throw leaves the
        // record owned by the hold, and the return keeps it first.
        first.Net->NetQueue_Add(first.Rec.get());
      } catch (...) {
        _tm_LogCurrentError();
        return;
      }
      first.Rec.release();
      f_tmHeld.pop_front();
      continue;
    }
    // The request is taken out before it runs, so a throw drops it. A reread it starts raises the
    // counters and stops the loop at the next change of those lists.
    THeld request = std::move(first);
    f_tmHeld.pop_front();
    try {
      _tm_Queue_OrderedRequest(request.Rec.get());
    } catch (...) {
      _tm_LogCurrentError();
    }
  }
}

// Any exception from the report itself is swallowed, so this never throws out of the release loop.
void TZAVService::_tm_LogCurrentError() noexcept
{
  try {
    OnTimerError(u"TZAVService.Pinger: " + CurrentExceptionText());
  } catch (...) {
  }
}

void TZAVService::_tm_Queue_ChannelServerManagerMode(TZAVSVCNetQueueRecord *rec)
{
  // Asking for the current mode does nothing, and no network record is sent.
  if (rec->f_Arg1 == int32_t(ManagerMode)) return;
  ManagerMode = TZAVSystemManagerMode(rec->f_Arg1);
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    auto *r = new TZAVSVCNetQueueRecord(snc_ChannelServerManagerMode);
    r->f_Arg1 = rec->f_Arg1;
    AppendNetworkRecord(f_Networks[size_t(i)], r);
  }
}

// A client moving itself ("MVU:"): taken only while the mover is online
// in its network with the request id it had when it asked; no answer.
void TZAVService::_tm_Queue_ContextMoveClient(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCContext *mover = _tm_SourceClient(rec);
  if (mover == nullptr || mover->f_Network == nullptr) return;
  if (!mover->f_Network->MoveClient_IsOnline(mover, rec->f_RequestId)) return;
  // The mover's own network becomes the source, which _tm_MoveClient reads through SecondNetwork.
  rec->f_Second = mover->f_Network;
  _tm_MoveClient(rec);
}

void TZAVService::_tm_Queue_ChannelMoveClient(TZAVSVCNetQueueRecord *rec)
{
  // Runs only while the asking command still waits on this request id.
  if (_tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId) == nullptr) return;
  _tm_MoveClient(rec);
}

void TZAVService::_tm_Queue_MoveClientAutoBack(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCContext *ctx = _tm_SourceClient(rec);
  // Only a client still in the temporary-move list goes back. One already sent home or moved for
  // good is skipped.
  if (ctx == nullptr || f_tmTempMovedContexts.IndexOf(ctx) < 0) return;
  _tm_MoveClientBack(rec);
}

void TZAVService::_tm_RunMoveNetworksHeartbeat(TZAVServNetwork *source, TZAVServNetwork *target)
{
  // Both networks run their queued work first, so the move sees their current clients. A null
  // network is skipped.
  for (TZAVServNetwork *net : {source, target})
    if (net != nullptr) _tm_RunNetwork(net, f_Now);
}

void TZAVService::_tm_MoveClient(TZAVSVCNetQueueRecord *rec)
{
  TZAVServNetwork *source = rec->SecondNetwork();
  TZAVServNetwork *target = rec->TargetNetwork();
  if (source == nullptr || target == nullptr) return;
  _tm_RunMoveNetworksHeartbeat(source, target);
  const int32_t seconds = rec->f_Arg1;
  TZAVServNetwork::TMoveInfo info{};
  // A failure of the detach check is the answer as it stands. After OK, the answer starts as
  // zsca_Denied and becomes OK only if one of the move branches below runs.
  uint8_t result = source->MoveClient_CanDetachFromSourceByID(rec->f_Text1, info);
  if (result == zsca_OK) {
    result = zsca_Denied;
    TZAVSVCContext *client = info.Client;
    if (client != nullptr && target->MoveClient_CanAttachIntoTarget(client)) {
      const bool temporary = f_tmTempMovedContexts.IndexOf(client) >= 0;
      if (!temporary) {
        // Seconds > 0 makes the move temporary: the client is listed for the automatic way back
        // and its countdown is set to that many seconds. Seconds ≤ 0 moves it for good with a
        // countdown of 0.
        if (seconds > 0) f_tmTempMovedContexts.Add(client);
        source->MoveClient_DetachFromSource(info);
        client->f_MoveCountdown = seconds > 0 ? seconds : 0;
        target->MoveClient_AttachIntoTarget(client, 1, seconds);
        result = zsca_OK;
      } else if (target == client->f_MoveHome && seconds <= 0) {
        // A temporarily moved client may only go home for good.
        f_tmTempMovedContexts.Remove(client);
        source->MoveClient_DetachFromSource(info);
        client->f_MoveCountdown = 0;
        target->MoveClient_AttachIntoTarget(client, 1, seconds);
        result = zsca_OK;
      }
    }
  }
  // A move a client asked for itself has no answer.
  if (TZAVSVCCommand *cmd = _tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId))
    cmd->vSendChannelAnswer(false, TZAVChannelCommandAnswer(result));
}

void TZAVService::_tm_MoveClientBack(TZAVSVCNetQueueRecord *rec)
{
  // Mode 2 of the attach marks the way back, against mode 1 for a requested move.
  TZAVSVCContext *ctx = _tm_SourceClient(rec);
  if (ctx == nullptr) return;
  TZAVServNetwork *current = ctx->f_Network;
  TZAVServNetwork *home = rec->TargetNetwork();
  _tm_RunMoveNetworksHeartbeat(current, home);
  // The client leaves the temporary list even when the move back below fails, so it is not tried
  // again.
  f_tmTempMovedContexts.Remove(ctx);
  if (current == nullptr || home == nullptr) return;
  TZAVServNetwork::TMoveInfo info{};
  if (current->MoveClient_CanDetachFromSourceByCtx(ctx, info) != zsca_OK) return;
  if (!home->MoveClient_CanAttachIntoTarget(ctx)) return;
  current->MoveClient_DetachFromSource(info);
  home->MoveClient_AttachIntoTarget(ctx, 2, 0);
}

// Disconnects the first present manager whose UTF-8 address and port equal the record's. When none
// matches, the command gets "-NOTCONNECTED".
void TZAVService::_tm_Queue_ChannelDisconnectManagerAddrPort(TZAVSVCNetQueueRecord *rec)
{
  for (int i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysMan *m = f_Managers[size_t(i)];
    if (!f_ManagerPresent[size_t(i)] || m == nullptr) continue;
    if (m->f_ManagerAddressUTF8 == rec->f_Text1 && m->f_Params.ManagerPort == rec->f_Arg1) {
      m->SysMan_DisconnectManager(rec->f_SourceId, rec->f_RequestId, 1);
      return;
    }
  }
  ServQueue_ChannelAnswer(rec->f_SourceId, rec->f_RequestId, "-NOTCONNECTED\r\n");
}

// Returns true only when the record went into a network's queue and that queue now owns it.
// Without a target network, every client not yet in a network and not stopped ends with
// zsdc_ByOwner, and every network drops all its clients.
bool TZAVService::_tm_Queue_ChannelDisconnectNetworkClient(TZAVSVCNetQueueRecord *rec)
{
  TZAVServNetwork *net = rec->TargetNetwork();
  if (net == nullptr) {
    for (int i = f_tmUndefinedContexts.Count() - 1; i >= 0; --i) {
      TZAVSVCContext *ctx = f_tmUndefinedContexts.Get(i);
      if (!ctx->f_Stopped) ctx->ClientTerminateSignal(zsdc_ByOwner);
    }
    for (int32_t i = f_NetworkHighIndex; i >= 0; --i) f_Networks[size_t(i)]->NetQueue_OwnerDisconnectAll();
    return false;
  }
  // A non-empty Text1 names one client, which its network handles; an empty one disconnects the
  // whole network.
  if (!rec->f_Text1.empty()) {
    net->NetQueue_Add(rec);
    return true;
  }
  net->NetQueue_OwnerDisconnectAll();
  return false;
}

void TZAVService::_tm_Queue_ChannelManagersList(TZAVSVCNetQueueRecord *rec)
{
  // Always answers a count of zero with no lines.
  _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, "+0\r\n");
}

// The handshake passes to the network only for a context still waiting in the undefined list with
// a network already assigned. It then leaves that list and the function returns true. Any other
// context ends with zsdc_ServerError.
bool TZAVService::_tm_Queue_HandshakeClient(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCContext *ctx = _tm_SourceClient(rec);
  if (ctx == nullptr) return false;
  if (f_tmUndefinedContexts.IndexOf(ctx) >= 0 && ctx->f_Network != nullptr) {
    f_tmUndefinedContexts.Remove(ctx);
    ctx->f_Network->NetQueue_Add(rec);
    return true;
  }
  ctx->ClientTerminateSignal(zsdc_ServerError);
  return false;
}

void TZAVService::_tm_Queue_HandshakeError(TZAVSVCNetQueueRecord *rec)
{
  TZAVSVCContext *ctx = _tm_SourceClient(rec);
  // Sends Text1 as raw bytes, then closes the connection.
  if (ctx != nullptr) ctx->vSendBytesAndClose(rec->f_Text1.data(), int32_t(rec->f_Text1.size()));
}

void TZAVService::_tm_LogContextDisconnect(TZAVSVCWrkCtx *ctx)
{
  // Nothing is built when the client log level is below the cause's minimum level.
  if (LogClientLevel.load() < ZAVDisconnectCauseMinLogLevel(ctx->GetDisconnectCause())) return;
  StringBldUClear(f_tmSBU);
  ctx->AppendDisconnectDescription(f_tmSBU);
  ctx->AppendDisconnectData(f_tmSBU);
  PushLog(std::u16string(f_tmSBU.Buf.data(), size_t(f_tmSBU.Len)));
}

bool TZAVService::_tm_Queue_ClientDisconnected(TZAVSVCNetQueueRecord *rec)
{
  // The worker that held the context reports its end once; the context is
  // alive until it is destroyed here or by its network.
  TZAVSVCContext *ctx = _tm_SourceClient(rec);
  if (ctx == nullptr) {
    // With no client context of that id, the id is taken as a command context and destroyed.
    f_tmContexts.Destroy(f_tmContexts.Find(rec->f_SourceId, zwk_Command));
    return false;
  }
  // Only client-kind contexts have an address counter entry to close.
  auto *snps = ctx->vKind() == zwk_Client ? dynamic_cast<TZAVSVCContextSNPS *>(ctx) : nullptr;
  if (snps != nullptr && f_tmAddressClientCounterCache != nullptr) {
    TZAVAddressConnectLookup found;
    if (f_tmAddressClientCounterCache->Lookup(snps->f_AddressKey, found) && found.Counter != nullptr) {
      f_tmAddressClientCounterCache->ConnectionClosed(found);
    } else {
      // Logged, and the disconnect still completes: the context must not
      // stay behind half removed.
      ctx->LogError(u"Disconnecting address not found on Address counter");
    }
  }
  // A context that never reached a network is logged and destroyed here.
  if (f_tmUndefinedContexts.IndexOf(ctx) >= 0) {
    f_tmUndefinedContexts.Remove(ctx);
    _tm_LogContextDisconnect(ctx);
    f_tmContexts.Destroy(ctx);
    return false;
  }
  // A context in a network is handed to that network, which destroys it. It also leaves the
  // temporary-move list, so no move back runs for it.
  if (ctx->f_Network != nullptr) {
    f_tmTempMovedContexts.Remove(ctx);
    ctx->f_Network->NetQueue_Add(rec);
    return true;
  }
  ctx->LogError(u"client disconnect: not found in undefined and network not assigned");
  ctx->SetDisconnectCause(zsdc_ServerError);
  _tm_LogContextDisconnect(ctx);
  f_tmContexts.Destroy(ctx);
  return false;
}

void TZAVService::_tm_Queue_CommandDisconnected(TZAVSVCNetQueueRecord *rec)
{
  auto *cmd = f_tmContexts.FindAs<TZAVSVCCommand>(rec->f_SourceId);
  // A command context missing from either list raises instead of being ignored.
  if (cmd == nullptr || f_CommandContexts.IndexOf(cmd) < 0) throw Exception("Command context not found");
  // A running memory report loses its target here, so its answer finds no command and is not sent.
  if (f_MemReportCommandId == cmd->f_ContextId) f_MemReportCommandId = 0;
  f_CommandContexts.Remove(cmd);
  --f_CommandContextCount;
  f_tmContexts.Destroy(cmd);
}

void TZAVService::_tm_Queue_FastOn()
{
  // Every network switches its queue to fast mode; _tm_Queue_FastOff below switches it back.
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) f_Networks[size_t(i)]->NetQueue_FastOn();
}

void TZAVService::_tm_Queue_FastOff()
{
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) f_Networks[size_t(i)]->NetQueue_FastOff();
}

void TZAVService::_tm_Queue_ManagerConfirmEmail(TZAVSVCNetQueueRecord *rec)
{
  for (int i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysMan *m = f_Managers[size_t(i)];
    if (!f_ManagerPresent[size_t(i)] || m == nullptr) continue;
    // Arg1 is a mask of manager indexes, bit i for manager i. For example, 0x5 selects managers 0
    // and 2, each only when present and with e-mail confirmation on.
    if ((rec->f_Arg1 & (1 << i)) == 0 || !m->f_EmailConfirmation.load()) continue;
    m->SysMan_ConfirmEmail(rec->f_Text1);
  }
}

void TZAVService::_tm_Queue_ManagerOnOffLine(TZAVSVCNetQueueRecord *rec)
{
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i)
    f_Networks[size_t(i)]->NetQueue_ManagerOnOffLine(rec->f_Arg1, rec->f_Arg2);
}

// The handler owns the flags object in rec->f_Target: it is disposed at the end and the field is
// cleared. Changed holds, per network, the sorted keys whose flags differ. Cleanup disposes any
// list still there on every exit, including an exception.
void TZAVService::_tm_Queue_ApplyServIntFlags(TZAVSVCNetQueueRecord *rec)
{
  auto *flags = static_cast<TZAVSVCIntFlagsCfgObject *>(rec->f_Target);
  if (flags == nullptr) return;
  std::vector<TZAVSVCIntFlagsList *> changed(size_t(f_NetworkCount), nullptr);
  struct Cleanup {
    std::vector<TZAVSVCIntFlagsList *> &lists;
    ~Cleanup()
    {
      for (auto *&l : lists) DisposeNetIntFlagsList(l);
    }
  } cleanup{changed};
  // Keys stay sorted and unique: Find gives the insert position, and a key already present is
  // skipped.
  auto addKey = [&](int32_t net, const std::string &key) {
    if (changed[size_t(net)] == nullptr) changed[size_t(net)] = new TZAVSVCIntFlagsList(false);
    int pos;
    if (!changed[size_t(net)]->Find(key, pos)) changed[size_t(net)]->InsertAt(pos, key, nullptr);
  };
  auto diff = [](TZAVSVCIntFlagsList *a, TZAVSVCIntFlagsList *b, std::vector<std::string> &keys) {
    keys.clear();
    TZAVSVCIntFlagsList result(false);
    DiffIntFlagLists(a, b, result);
    for (int k = 0; k < result.Count(); ++k) keys.push_back(result.Key(k));
  };
  std::vector<std::string> keys;
  if (flags->ServerList() != nullptr) {
    diff(f_IntFlags, flags->ServerList(), keys);
    if (!keys.empty()) {
      // A change in the server list touches every network, so its keys go to all of them. The
      // object's server list is taken only when something differs.
      for (int32_t n = 0; n < f_NetworkCount; ++n)
        for (const auto &k : keys) addKey(n, k);
      DisposeNetIntFlagsList(f_IntFlags);
      f_IntFlags = flags->TakeServerList();
    }
  }
  bool any = false;
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    if (i < flags->NetworkCount() && flags->NetworkList(i) != nullptr) {
      diff(net->netIntFlags, flags->NetworkList(i), keys);
      if (!keys.empty()) {
        for (const auto &k : keys) addKey(i, k);
        DisposeNetIntFlagsList(net->netIntFlags);
        net->netIntFlags = flags->TakeNetworkList(i);
      }
    }
    if (changed[size_t(i)] != nullptr && changed[size_t(i)]->Count() > 0) {
      auto *r = new TZAVSVCNetQueueRecord(snc_ApplyNetIntFlags);
      // The record takes the network's key list, and the slot is cleared so Cleanup does not
      // dispose it.
      r->f_Second = changed[size_t(i)];
      changed[size_t(i)] = nullptr;
      AppendNetworkRecord(net, r);
      any = true;
    }
  }
  // Only when some network got changes is the main thread told, with the file name, and woken.
  if (any) {
    MainQueuePostCodeText(f_MainQueue, smq_IntFlagsChanged, flags->FileName());
    InterruptService();
  }
  DisposeIntFlagsCfgObject(flags);
  rec->f_Target = nullptr;
}

void TZAVService::_tm_Queue_MemoryReportAnswerReadyEvent(TZAVSVCNetQueueRecord *rec)
{
  try {
    // An answer that arrives when no report is running and no command is waiting is ignored.
    if (f_MemReportCommandId == 0 && !f_MemReportRunning) return;
    switch (rec->f_Arg1) {
      // Arg1 names the sender: 0 a manager, 1 a worker (counted only if still in f_tmWorkers), 3
      // the main thread through _tr_MemoryReportRequest.
      case 0: f_MemReportManagerCount += 1; break;
      case 1: {
        TZAVSVCWorker *w = rec->SecondWorker();
        if (f_tmWorkers.IndexOf(w) >= 0) w->f_MemRepAnswered = 1;
        break;
      }
      case 3: f_MemReportServiceDone = true; break;
      default: break;
    }
    if (_tm_MemoryReportIsReady()) _tm_MemoryReportSendAnswer();
  } catch (...) {
    ReRaise(u"_tm_MemoryReportIsReady: ");
  }
}

// ---------------------------------------------------------------------------
// Memory report

void TZAVService::_tm_ProcessMemoryReportRequest(TZAVSVCNetQueueRecord *rec)
{
  try {
    TZAVSVCCommand *cmd = _tm_AnswerTarget(rec->f_SourceId, rec->f_RequestId);
    if (cmd == nullptr) return;
    if (f_MemReportRunning) {
      // A report whose parts never all came (a worker or manager thread
      // ended before answering) does not block later ones forever.
      if (TQenTick32(GetTick32() - f_MemReportStartTick) < MemReportTimeoutMs) {
        cmd->PutAnswer("-BUSY\r\n");
        cmd->EndLaterAnswer();
        return;
      }
      f_MemReportRunning = false;
      f_MemReportCommandId = 0;
    }
    try {
      f_MemReportRunning = true;
      f_MemReportStartTick = GetTick32();
      f_MemReportCommandId = cmd->f_ContextId;
      f_MemReportRequestId = rec->f_RequestId;
      f_MemReportManagerCount = 0;
      f_MemReportServiceDone = false;
      f_MemReportAnswers.clear();
      f_MemReportManagersAsked = 0;
      // Each worker is marked asked before its request is queued, so its answer finds the marks in
      // place.
      for (int i = 0; i < f_tmWorkers.Count(); ++i) {
        f_tmWorkers.Get(i)->f_MemRepAsked = 1;
        f_tmWorkers.Get(i)->f_MemRepAnswered = 0;
      }
      // Only the managers that exist are asked and counted, so _tm_MemoryReportIsReady waits for
      // exactly that many answers.
      for (int i = 0; i < ZAVManagerCount; ++i)
        if (f_Managers[size_t(i)] != nullptr) {
          ++f_MemReportManagersAsked;
          f_Managers[size_t(i)]->SysMan_MemoryReport();
        }
      for (int i = 0; i < f_tmWorkers.Count(); ++i) f_tmWorkers.Get(i)->QueueMemoryReport();
      MainQueue_MemoryReportRequest();
      auto add = [this](const char16_t *name, int64_t v) { f_MemReportAnswers.push_back(name + Int64ToStrU(v)); };
      add(u"Global/timer: TotalContexts=", TotalContexts.load());
      add(u"Global/timer: ClientContexts=", ClientContexts.load());
      add(u"Global/timer: f_ServQueue=", f_ServQueue.GetMemoryUsage());
      add(u"Global/timer: f_tmWorkers.Capacity=", f_tmWorkers.Capacity());
      add(u"Global/timer: f_tmUndefinedContexts.Capacity=", f_tmUndefinedContexts.Capacity());
      add(u"Global/timer: f_tmTempMovedContexts.Capacity=", f_tmTempMovedContexts.Capacity());
      add(u"Global/timer: f_tmSBU=", int64_t(f_tmSBU.Capacity) * 2);
      add(u"Global/timer: f_tmAddressClientCounterCache.Capacity=", f_tmAddressClientCounterCache->GetCapacity());
      add(u"Global/timer: f_tmAddressClientCounterCache.Count=", f_tmAddressClientCounterCache->GetCount());
      add(u"Global/timer: f_MemReportAnswers.Capacity=", int64_t(f_MemReportAnswers.capacity()));
      // The timer-thread lines and the networks' reports go in before the workers' lines, which
      // are added only when the answer is sent.
      for (int32_t i = f_NetworkHighIndex; i >= 0; --i) f_Networks[size_t(i)]->_CmdMemoryReport();
      if (_tm_MemoryReportIsReady()) _tm_MemoryReportSendAnswer();
    } catch (...) {
      // A failed start clears the running state, so the next request is not answered "-BUSY".
      f_MemReportRunning = false;
      f_MemReportCommandId = 0;
      throw;
    }
  } catch (...) {
    ReRaise(u"_tm_ProcessMemoryReportRequest: ");
  }
}

// Ready when every asked manager and every asked worker still in f_tmWorkers has answered, and the
// main thread is done. A worker gone from the list no longer blocks the report.
bool TZAVService::_tm_MemoryReportIsReady() const
{
  if (f_MemReportManagerCount < f_MemReportManagersAsked) return false;
  for (int i = 0; i < f_tmWorkers.Count(); ++i) {
    const TZAVSVCWorker *w = f_tmWorkers.Get(i);
    if (w->f_MemRepAsked != 0 && w->f_MemRepAnswered == 0) return false;
  }
  return f_MemReportServiceDone;
}

void TZAVService::_tm_MemoryReportSendAnswer()
{
  try {
    TZAVSVCCommand *cmd = _tm_AnswerTarget(f_MemReportCommandId, f_MemReportRequestId);
    if (cmd != nullptr) {
      for (int i = 0; i < f_tmWorkers.Count(); ++i) {
        TZAVSVCWorker *w = f_tmWorkers.Get(i);
        // Only the workers that answered add their lines and have them cleared.
        if (w->f_MemRepAnswered == 0) continue;
        for (const auto &l : w->WorkerMemRepArray) f_MemReportAnswers.push_back(l);
        w->QueueMemoryReportClear();
      }
      std::string out = "+" + DecA(int64_t(f_MemReportAnswers.size())) + "\r\n";
      for (const auto &l : f_MemReportAnswers) {
        // Each UTF-16 unit is cut to its low byte, so the answer is one byte per character.
        for (char16_t c : l) out += char(c & 0xFF);
        out += "\r\n";
      }
      cmd->PutAnswerBytes(out.data(), int32_t(out.size()));
      f_MemReportAnswers.clear();
      cmd->EndLaterAnswer();
    }
    // The marks and the running state are reset even when the command is gone, so the next report
    // can start.
    for (int i = 0; i < f_tmWorkers.Count(); ++i) {
      f_tmWorkers.Get(i)->f_MemRepAsked = 0;
      f_tmWorkers.Get(i)->f_MemRepAnswered = 0;
    }
    f_MemReportCommandId = 0;
    f_MemReportRunning = false;
  } catch (...) {
    f_MemReportCommandId = 0;
    f_MemReportRunning = false;
    ReRaise(u"_tm_MemoryReportSendAnswer: ");
  }
}

// Runs on the main thread: it sends its lines through the server queue, then code 3, which sets
// f_MemReportServiceDone on the heartbeat thread.
void TZAVService::_tr_MemoryReportRequest()
{
  try {
    auto line = [this](const char *name, int64_t v) { ServQueue_MemoryReportAnswerLine(name + DecA(v)); };
    line("Global/main: f_trSBU=", int64_t(f_trSBU.Capacity) * 2);
    line("Global/main: f_MainQueue=", f_MainQueue.GetMemoryUsage());
    line("Global/main: f_Fifo=", f_Fifo.GetMemoryUsage());
    line("Global/main: f_trFast=", f_trFast.Capacity);
    line("Global/main: f_tmFast1=", f_tmFast1.Capacity);
    line("Global/main: f_Flushers=", f_AfterSavesBytes.load());
    line("Global/main: f_trCharsetConverters.Capacity=", f_trCharsetConverters.Capacity());
    // The listener is taken as the SNPS listener to report the capacity of its text builder.
    auto *listener = static_cast<TZAVSVCListenerSNPS *>(f_Listener);
    line("Listener: lisBldU=", int64_t(listener->f_WSBU.Capacity) * 2);
    ServQueue_MemoryReportAnswerReady(3, this);
  } catch (...) {
    ReRaise(u"_tr_MemoryReportRequest: ");
  }
}
