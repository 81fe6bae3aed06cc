// The heartbeat pass and the dispatch of the server queue (heartbeat thread).
#include <algorithm>
#include <utility>

#include "qen_unixutils.h"
#include "qen_zav_address_connect_counter.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_worker.h"

void TZAVService::OnTimerStarted(TQenTick32 now)
{
  f_TickBase = now;
  f_tmDueKnown = false;
  if (!f_Config->Loaded && f_NetworkCount == 0) return;
  for (int32_t i = 0; i <= f_NetworkHighIndex; ++i)
    f_Networks[size_t(i)]->f_NextTick = TickSub(now, TQenTick32(i % 5) * 100);
}

void TZAVService::_tm_LogNetworkError(TZAVServNetwork *network, const std::u16string &message)
{
  if (f_OnLog == nullptr) return;
  StringBldUClear(f_tmSBU);
  StringBldUAddString(f_tmSBU, u"ERROR: Network \"");
  StringBldUAddString(f_tmSBU, network->f_Name);
  StringBldUAddString(f_tmSBU, u"\": ");
  StringBldUAddString(f_tmSBU, message);
  PushLog(std::u16string(f_tmSBU.Buf.data(), size_t(f_tmSBU.Len)));
}

void TZAVService::AppendNetworkRecord(TZAVServNetwork *network, TZAVSVCNetQueueRecord *rec)
{
  try {
    network->NetQueue_Add(rec);
  } catch (...) {
    delete rec;
    throw;
  }
}

// Runs or routes one record; true when the record moved into a network's
// queue (it is no longer the batch's).
bool TZAVService::_tm_DispatchRecord(TZAVSVCNetQueueRecord *rec)
{
  // The network a record's client is in (none for a client that is gone
  // or in no network).
  const auto SourceNetwork = [this](const TZAVSVCNetQueueRecord *r) -> TZAVServNetwork * {
    TZAVSVCContext *ctx = _tm_SourceClient(r);
    return ctx != nullptr ? ctx->f_Network : nullptr;
  };
  const int code = rec->f_Code;
  if (code > snc_ServAbortAllWorkers && code <= snc_RebuildClientListNow) {
    TZAVSVCContext *client = _tm_SourceClient(rec);
    TZAVServNetwork *net = client != nullptr ? client->f_Network : nullptr;
    if (net == nullptr) return false;
    // A client's own change of a list may have to wait for a reread (one
    // range test: sound and messages are outside it).
    if (code >= snc_MuteClient && code <= snc_NetworkNoticeExt)
      _tm_AddOrHold(rec, net, client);
    else
      net->NetQueue_Add(rec);
    return true;
  }
  switch (rec->f_Code) {
    case snc_UpdateAdminsList:
    case snc_UpdateMutesList:
    case snc_UpdateBlocksList:
    case snc_UpdateRightsList:
    case snc_UpdateModesList:
    case snc_UpdateNoticesList:
      _tm_Queue_UpdateList(rec);
      return false;
    case snc_AdminsListChanged: f_PassFlags |= zpf_Admins; return false;
    case snc_MutesListChanged: f_PassFlags |= zpf_Mutes; return false;
    case snc_BlocksListChanged: f_PassFlags |= zpf_Blocks; return false;
    case snc_RightsListChanged: f_PassFlags |= zpf_Rights; return false;
    case snc_ModesListChanged: f_PassFlags |= zpf_Modes; return false;
    case snc_NoticesListChanged: f_PassFlags |= zpf_Notices; return false;
    case snc_OwnerInfoChanged: f_PassFlags |= zpf_Owner; return false;
    case snc_ChannelMute:
    case snc_ChannelBlock:
    case snc_ChannelAdmin:
    case snc_ChannelRight:
    case snc_ChannelRightMark:
    case snc_ChannelRightNoticeSet:
    case snc_ChannelConnectListedOnly:
    case snc_ChannelTalkMarkedOnly: {
      TZAVServNetwork *net = rec->TargetNetwork();
      if (net == nullptr) return false;
      _tm_AddOrHold(rec, net);
      return true;
    }
    case snc_ChannelNetworkManagerMode:
    case snc_ChannelNetworkLogLevel:
    case snc_ChannelInternalFlags:
    case snc_ChannelSendHugeSound:
    case snc_ManagerAnswer: {
      TZAVServNetwork *net = rec->TargetNetwork();
      if (net == nullptr) return false;
      net->NetQueue_Add(rec);
      return true;
    }
    case snc_ChannelListNet:
    case snc_ChannelListServer:
    case snc_ChannelFlushData:
    case snc_ChannelReread:
      // Behind a change that waits for a reread, these wait too.
      return _tm_RunOrHold(rec);
    case snc_ChannelThreads: _tm_Queue_ChannelThreads(rec); return false;
    case snc_RereadDone: _tm_Queue_RereadDone(rec); return false;
    case snc_ChannelListAnswer:
    case snc_ChannelLogText:
    case snc_ApplyNetIntFlags: {
      TZAVServNetwork *net = SourceNetwork(rec);
      if (net == nullptr) return false;
      net->NetQueue_Add(rec);
      return true;
    }
    case snc_ChannelServerManagerMode: _tm_Queue_ChannelServerManagerMode(rec); return false;
    case snc_ContextMoveClient: _tm_Queue_ContextMoveClient(rec); return false;
    case snc_ChannelMoveClient: _tm_Queue_ChannelMoveClient(rec); return false;
    case snc_MoveClientAutoBack: _tm_Queue_MoveClientAutoBack(rec); return false;
    case snc_ChannelCommandAnswer:
      _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, rec->f_Text1);
      return false;
    case snc_ChannelDisconnectManagerIdx: {
      const int32_t idx = rec->f_Arg1;
      if (idx >= 0 && idx < ZAVManagerCount && f_ManagerPresent[size_t(idx)] && f_Managers[size_t(idx)] != nullptr)
        f_Managers[size_t(idx)]->SysMan_DisconnectManager(rec->f_SourceId, rec->f_RequestId, 1);
      else
        _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, "-NOMANAGER\r\n");
      return false;
    }
    case snc_ChannelDisconnectManagerAddrPort: _tm_Queue_ChannelDisconnectManagerAddrPort(rec); return false;
    case snc_ChannelDisconnectNetworkClient: return _tm_Queue_ChannelDisconnectNetworkClient(rec);
    case snc_ChannelManagerLogLevel:
    case snc_ChannelManagerAuthEnableDisable: {
      const int32_t idx = rec->f_Arg1;
      if (idx >= 0 && idx < ZAVManagerCount && f_ManagerPresent[size_t(idx)] && f_Managers[size_t(idx)] != nullptr) {
        if (rec->f_Code == snc_ChannelManagerLogLevel)
          f_Managers[size_t(idx)]->ManagerQueue_ManagerLogLevel(rec->f_Arg2);
        else
          f_Managers[size_t(idx)]->ManagerQueue_ManagerAuthEnable(rec->f_Arg2);
        _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, "+OK\r\n");
      } else {
        _tm_Queue_ChannelCommandAnswer(rec->f_SourceId, rec->f_RequestId, "-NOMANAGER\r\n");
      }
      return false;
    }
    case snc_ChannelManagersList: _tm_Queue_ChannelManagersList(rec); return false;
    case snc_ServConnectCommand: _tm_Queue_ConnectCommand(rec); return false;
    case snc_ServConnectClient: _tm_Queue_ConnectClient(rec); return false;
    case snc_HandshakeClient: return _tm_Queue_HandshakeClient(rec);
    case snc_HandshakeError: _tm_Queue_HandshakeError(rec); return false;
    case snc_ClientDisconnected: {
      TZAVSVCWorker *worker = rec->SecondWorker();
      const bool moved = _tm_Queue_ClientDisconnected(rec);
      _tm_ReleaseWorkerSlot(worker);
      return moved;
    }
    case snc_CommandDisconnected: {
      TZAVSVCWorker *worker = rec->SecondWorker();
      _tm_Queue_CommandDisconnected(rec);
      _tm_ReleaseWorkerSlot(worker);
      return false;
    }
    case snc_FastOn: _tm_Queue_FastOn(); return false;
    case snc_FastOff: _tm_Queue_FastOff(); return false;
    case snc_ManagerConfirmEmail: _tm_Queue_ManagerConfirmEmail(rec); return false;
    case snc_ManagerOnOffLine: _tm_Queue_ManagerOnOffLine(rec); return false;
    case snc_ManagerThreadStartStop: _tm_Queue_ManagerThreadStartStop(rec); return false;
    case snc_ServWorkerStartHot: _tm_Queue_WorkerStartHot(); return false;
    case snc_ServWorkerRejectedContex: _tm_Queue_WorkerRejectedContext(rec->TargetWorker()); return false;
    case snc_ServWorkerWillAcceptContext:
      _tm_Queue_WorkerWillAcceptContext(f_tmContexts.Find(rec->f_SourceId, zwk_Client | zwk_Command),
                                        rec->SecondWorker(), rec->TargetWorker());
      return false;
    case snc_ServWorkerIdle: _tm_Queue_WorkerIdle(rec->SecondWorker()); return false;
    case snc_ServWorkerTerminated: _tm_Queue_WorkerTerminated(rec->SecondWorker()); return false;
    case snc_ServStopDisconnectAll:
      if (StopStage.load() == zss_StopListening) _StopStep();
      return false;
    case snc_ApplyServIntFlags: _tm_Queue_ApplyServIntFlags(rec); return false;
    case snc_ChannelMemoryReportRequest: _tm_ProcessMemoryReportRequest(rec); return false;
    case snc_MemoryReportAnswerLine:
      if (f_MemReportCommandId != 0) f_MemReportAnswers.emplace_back(rec->f_Text1.begin(), rec->f_Text1.end());
      return false;
    case snc_MemoryReportAnswerReadyEvent: _tm_Queue_MemoryReportAnswerReadyEvent(rec); return false;
    case snc_ServAbortAllWorkers: _tm_StopAllWorkers(); return false;
    default:
      return false;
  }
}

int32_t TZAVService::_tm_ProcessServQueue()
{
  TZAVSVCNetQueueRecord *batch[ServQueueBatch];
  const int32_t n = f_ServQueue.PopRecords(batch, ServQueueBatch);
  for (int32_t i = 0; i < n; ++i) {
    TZAVSVCNetQueueRecord *rec = batch[i];
    bool moved = false;
    // Each record under its own guard: a failing handler ends only its
    // own record, the rest of the batch still runs.
    try {
      moved = _tm_DispatchRecord(rec);
    } catch (...) {
      _tm_LogCurrentError();
    }
    if (!moved) DisposeNetQueueRecord(rec);
  }
  return n;
}

// ---------------------------------------------------------------------------
// The networks' part of a pass

void TZAVService::_tm_RunNetwork(TZAVServNetwork *net, TQenTick32 now)
{
  try {
    const bool due = int32_t(now - net->f_NextTick) >= 500;
    if (due || net->f_NetQueueCount > 0) net->NetHeartBeat(due);
  } catch (...) {
    _tm_LogNetworkError(net, ZAVCurrentExceptionMessage());
  }
}

void TZAVService::_tm_WakeMarkedWorkers()
{
  for (int i = f_tmWorkers.Count() - 1; i >= 0; --i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    if (w->f_WakeMark.load(std::memory_order_relaxed) && w->f_WakeMark.exchange(false)) w->Wake();
  }
}

void TZAVService::_tm_WakeWorkers()
{
  // The workers first, so that they send to the clients beyond the
  // heartbeat's share while it sends its own; then those asked for what
  // the heartbeat could not send (one whose wake-up is still pending costs
  // no second one).
  _tm_WakeMarkedWorkers();
  if (f_tmDirectSends.Empty()) return;
  f_tmDirectSends.Run();
  _tm_WakeMarkedWorkers();
}

void TZAVService::NetQueueFilled(TZAVServNetwork *network)
{
  if (network->f_tmReadyMark) return;
  if (f_tmReadyNetworks.capacity() < size_t(f_NetworkCount)) f_tmReadyNetworks.reserve(size_t(f_NetworkCount));
  network->f_tmReadyMark = true;
  f_tmReadyNetworks.push_back(network);
}

void TZAVService::_tm_RunNetworksWithCommands(TQenTick32 now)
{
  if (f_tmReadyNetworks.empty()) return;
  // Taken as one batch: a network that receives records while the batch
  // runs (after its own turn, or a turn it had already) is listed anew.
  if (f_tmReadyRun.capacity() < f_tmReadyNetworks.capacity()) f_tmReadyRun.reserve(f_tmReadyNetworks.capacity());
  f_tmReadyRun.swap(f_tmReadyNetworks);
  for (TZAVServNetwork *net : f_tmReadyRun) net->f_tmReadyMark = false;
  if (f_tmReadyRun.size() > 1)
    std::sort(f_tmReadyRun.begin(), f_tmReadyRun.end(),
              [](const TZAVServNetwork *a, const TZAVServNetwork *b) { return a->f_NetIndex > b->f_NetIndex; });
  for (TZAVServNetwork *net : f_tmReadyRun) {
    // Emptied meanwhile by a run of its own (a move, its periodic work).
    if (net->f_NetQueueCount > 0) _tm_RunNetwork(net, now);
  }
  f_tmReadyRun.clear();
}

void TZAVService::_tm_CollectDueNetworks(TQenTick32 now)
{
  f_tmDueNetworks.clear();
  if (f_tmDueKnown && int32_t(now - f_tmNextDueTick) < 0) return;
  if (f_tmDueNetworks.capacity() < size_t(f_NetworkCount)) f_tmDueNetworks.reserve(size_t(f_NetworkCount));
  // Every network's next tick is at most 500 ms ahead after its run.
  TQenTick32 next = now + 1000;
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    TZAVServNetwork *net = f_Networks[size_t(i)];
    TQenTick32 due = net->f_NextTick + 500;
    if (int32_t(now - due) >= 0) {
      f_tmDueNetworks.push_back(net);
      due += 500;  // its run moves its tick on
    }
    if (int32_t(due - next) < 0) next = due;
  }
  f_tmNextDueTick = next;
  f_tmDueKnown = true;
}

int32_t TZAVService::_tm_RelayStep(TQenTick32 now)
{
  const int32_t taken = f_ServQueue.Count() > 0 ? _tm_ProcessServQueue() : 0;
  _tm_RunNetworksWithCommands(now);
  _tm_WakeWorkers();
  return taken;
}

void TZAVService::_tm_RunDueNetworks(TQenTick32 now)
{
  _tm_CollectDueNetworks(now);
  if (f_tmDueNetworks.empty()) return;
  // What arrives meanwhile does not wait behind all of the periodic work:
  // it is relayed before the next network's turn.
  for (TZAVServNetwork *net : f_tmDueNetworks) {
    if (f_ServQueue.Count() > 0) _tm_RelayStep(now);
    // A relay step runs a due network that received commands, periodic
    // work included.
    _tm_RunNetwork(net, now);
  }
  f_tmDueNetworks.clear();
  _tm_WakeWorkers();
}

bool TZAVService::_tm_NetworkRecordsWaiting() const
{
  for (const TZAVServNetwork *net : f_tmReadyNetworks)
    if (net->f_NetQueueCount > 0) return true;
  return false;
}

TQenTick32 TZAVService::_tm_NextPassTick(TQenTick32 boundary)
{
  // A pass counts every boundary it finds passed, so a boundary with
  // nothing to do can be slept through. Work that other threads hand over
  // wakes the heartbeat on its own (every post that needs a pass
  // interrupts it).
  // The tests that look at every worker or network come last: the pass
  // just went over them, and most boundaries are settled without them.
  if (f_SaveRetryBits.load() != 0) return boundary;
  // The next whole second: the seconds counter and the Unix time, the
  // move-back countdowns, the address sweep, the 3-second rebalance.
  TQenTick32 next = f_TickBase + TQenTick32(10 - f_SubSecondTicks) * 100;
  if (int32_t(next - boundary) <= 0) return boundary;
  const bool networks = f_Config->Loaded || f_NetworkCount > 0;
  if (networks) {
    // The first network due, at the first boundary at or after its tick.
    if (!f_tmDueKnown) return boundary;
    const int32_t ahead = int32_t(f_tmNextDueTick - boundary);
    if (ahead <= 0) return boundary;
    const TQenTick32 due = boundary + TQenTick32((ahead + 99) / 100) * 100;
    if (int32_t(due - next) < 0) next = due;
  }
  for (int i = f_tmWorkers.Count() - 1; i >= 0; --i)
    if (f_tmWorkers.Get(i)->f_WakeMark.load(std::memory_order_relaxed)) return boundary;
  if (!networks) return next;
  // A parrot that waits for the transmitter or replays works on every
  // boundary.
  for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
    const TZAVSVCContextParrot *parrot = f_Networks[size_t(i)]->f_Parrot;
    if (parrot != nullptr && (parrot->f_State == zps_Waiting || parrot->f_State == zps_Replaying)) return boundary;
  }
  return next;
}

void TZAVService::_tm_PostSaves()
{
  static const struct {
    uint32_t Bit;
    TZAVSVCMainQueueCommand Code;
  } order[] = {{zpf_Mutes, smq_SaveMutes},     {zpf_Blocks, smq_SaveBlocks}, {zpf_Admins, smq_SaveAdmins},
               {zpf_Modes, smq_SaveModes},     {zpf_Rights, smq_SaveRights}, {zpf_Notices, smq_SaveNotices},
               {zpf_Owner, smq_SaveOwner}};
  for (const auto &o : order) {
    if ((f_PassFlags & o.Bit) == 0) continue;
    TZAVSVCWriteArray lines;
    switch (o.Bit) {
      case zpf_Mutes: _tm_GetMutesBlocksLines(lines, false); break;
      case zpf_Blocks: _tm_GetMutesBlocksLines(lines, true); break;
      case zpf_Admins: _tm_GetAdminsLines(lines); break;
      case zpf_Modes: _tm_GetModesLines(lines); break;
      case zpf_Rights: _tm_GetRightsLines(lines); break;
      case zpf_Notices: _tm_GetNoticesLines(lines); break;
      default: _tm_GetOwnerLines(lines); break;
    }
    MainQueuePostText(f_MainQueue, o.Code, std::move(lines));
    f_PassFlags &= ~o.Bit;
    InterruptService();
  }
  if (!f_tmAfterSaves.empty()) _tm_PostAfterSaves();
}

void TZAVService::_tm_PostAfterSaves()
{
  // Each item leaves the list once it is posted, so a post that raises
  // leaves the rest for the next pass.
  size_t i = 0;
  while (i < f_tmAfterSaves.size()) {
    TAfterSaves &item = f_tmAfterSaves[i];
    if (item.Code != smq_FlushDone) {
      // A reread reads its file after the saves just posted. Its end is
      // made here, so that it reaches this thread behind the reread's
      // lists in every case; without memory the reread waits for the next
      // pass.
      auto done = std::make_unique<TZAVSVCNetQueueRecord>(snc_RereadDone);
      done->f_SourceId = item.CommandId;
      done->f_RequestId = item.RequestId;
      MainQueuePostReread(f_MainQueue, item.Code, item.File, std::move(done));
      ++f_tmRereadsPosted;
    } else {
      // A flush answers after them, once the rereads taken before it gave
      // their lists back (and its lists were saved again then).
      if (item.Rereads < 0) item.Rereads = f_tmRereadsPosted;
      if (f_tmRereadsDone < item.Rereads) {
        ++i;
        continue;
      }
      MainQueuePostCommand(f_MainQueue, smq_FlushDone, std::u16string(), item.CommandId, item.RequestId);
    }
    f_tmAfterSaves.erase(f_tmAfterSaves.begin() + ptrdiff_t(i));
    InterruptService();
  }
  f_AfterSavesBytes.store(int64_t(f_tmAfterSaves.capacity() * sizeof(TAfterSaves)));
}

void TZAVService::_tm_RereadsDone()
{
  ++f_tmRereadsDone;
  // Only for a flush whose last reread this was: one more save round per
  // flush.
  for (const TAfterSaves &item : f_tmAfterSaves)
    if (item.Code == smq_FlushDone && item.Rereads == f_tmRereadsDone) {
      f_PassFlags |= zpf_AllLists;
      break;
    }
}

void TZAVService::Pinger()
{
  try {
    TZAVSVCDirectSends::TScope directSends(f_tmDirectSends);
    bool repeat;
    do {
      int32_t newSeconds = 0;
      int32_t taken = 0;
      f_ThreeSecondMark = false;
      // Save flags an earlier pass could not act on come back first, so a
      // failed pass loses no list change.
      f_PassFlags = f_tmPendingSaves;
      f_tmPendingSaves = 0;
      const uint32_t retry = f_SaveRetryBits.load();
      if (retry != 0 && TQenTick32(GetTick32() - f_SaveRetryTick.load()) >= SaveRetryPauseMs)
        f_PassFlags |= f_SaveRetryBits.exchange(0);

      try {
        const TQenTick32 now = GetTick32();
        f_Now = now;
        TQenTick32 d = now - f_TickBase;
        int32_t ticks = 0;
        while (d >= 100) {
          d -= 100;
          ++ticks;
        }
        if (ticks > 0) {
          f_TickBase += TQenTick32(ticks) * 100;
          f_SubSecondTicks += ticks;
          while (f_SubSecondTicks > 9) {
            f_SubSecondTicks -= 10;
            f_Seconds.fetch_add(1);
            ++newSeconds;
          }
          f_ThreeSecondTicks += ticks;
          while (f_ThreeSecondTicks > 29) {
            f_ThreeSecondTicks -= 30;
            f_ThreeSecondMark = true;
          }
          if (newSeconds > 0) {
            f_UnixTime.store(UnixNow());
            for (int i = f_tmTempMovedContexts.Count() - 1; i >= 0; --i) {
              TZAVSVCContext *ctx = f_tmTempMovedContexts.Get(i);
              if (ctx->f_MoveCountdown >= 1) {
                ctx->f_MoveCountdown -= newSeconds;
                if (ctx->f_MoveCountdown < 0) ctx->f_MoveCountdown = 0;
                if (ctx->f_MoveCountdown == 0) ServQueue_MoveClientAutoBack(ctx, ctx->f_Network, ctx->f_MoveHome);
              }
            }
          }
          if (f_Config->Loaded || f_NetworkCount > 0) {
            for (int32_t i = f_NetworkHighIndex; i >= 0; --i) {
              TZAVServNetwork *net = f_Networks[size_t(i)];
              if (net->f_TxPause && TQenTick32(now - net->f_TxPauseStart) >= TQenTick32(net->f_Options.SpeechPause))
                net->f_TxPause = false;
              TZAVSVCContextParrot *parrot = net->f_Parrot;
              if (parrot != nullptr && (parrot->f_State == zps_Waiting || parrot->f_State == zps_Replaying))
                parrot->ParrotHeartBeat(now);
            }
          }
        }
        // Held records whose rereads ended go on first (a reread's end
        // releases them at once; this catches those it could not).
        if (!f_tmHeld.empty()) _tm_ReleaseHeld();
        // Sound and text first: the networks that hold commands run, and
        // their listeners' workers are woken, before the periodic work of
        // the due networks.
        taken = _tm_RelayStep(now);
        if (f_Config->Loaded || f_NetworkCount > 0) _tm_RunDueNetworks(now);
        if (newSeconds > 0 && f_tmAddressClientCounterCache != nullptr)
          f_tmAddressClientCounterCache->Sweep(uint32_t(f_Seconds.load()));
        _tm_PostSaves();
        if (f_ThreeSecondMark) _tm_RebalanceWorkers();
      } catch (...) {
        f_tmPendingSaves |= f_PassFlags & zpf_AllSaves;
        throw;
      }
      // Again at once only for work this pass left: a record that reached
      // a network queue after that network's turn, or server-queue records
      // beyond the batch it took.
      repeat = _tm_NetworkRecordsWaiting() || (taken > 0 && f_ServQueue.Count() > 0);
    } while (repeat);
    // Whatever the end of the pass wrote (nothing, as a rule) goes out now,
    // not with the next pass.
    _tm_WakeWorkers();
  } catch (...) {
    ReRaise(u"TZAVService.Pinger: ");
  }
}
