// Admission of accepted connections and the worker pool (heartbeat thread).
#include <new>

#include "qen_sock.h"
#include "qen_types.h"
#include "qen_zav_address_connect_counter.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_peer_owner.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_worker.h"

namespace {

// Out of memory becomes its own cause; anything else an internal error with
// its message.
TZAVSVCDisconnectCause CauseOfCurrentException(std::u16string &message)
{
  // Rethrows the exception in flight to classify it, so it may only be called inside a catch
  // block. Both out-of-memory kinds give zsdc_ServOutOfMemory and leave Message as it was; any
  // other exception gives zsdc_ServInternalError and fills Message.
  try {
    throw;
  } catch (const std::bad_alloc &) {
    return zsdc_ServOutOfMemory;
  } catch (const EOutOfMemory &) {
    return zsdc_ServOutOfMemory;
  } catch (...) {
    message = ZAVCurrentExceptionMessage();
    return zsdc_ServInternalError;
  }
}

bool IsLoopbackRaw(const std::string &raw)
{
  if (raw.size() == 4) return uint8_t(raw[0]) == 127;
  if (raw.size() == 16) {
    for (int i = 0; i < 15; ++i)
      if (raw[size_t(i)] != 0) return false;
    return raw[15] == 1;
  }
  return false;
}

}  // namespace

// Builds "<prefix> <address> <f_Arg2> <cause name>[: message]" in the shared builder f_tmSBU,
// which is cleared first, so two calls must not overlap. Each byte of the address text becomes one
// UTF-16 unit.
void TZAVService::_tm_LogRejectedClient(TZAVSVCDisconnectCause cause, const std::u16string &prefix,
                                        const std::u16string &message, const TZAVSVCNetQueueRecord *rec)
{
  StringBldUClear(f_tmSBU);
  StringBldUAddString(f_tmSBU, prefix);
  StringBldUAddString(f_tmSBU, u" ");
  const std::string text = RawAddrToText(rec->f_Text1);
  StringBldUAddString(f_tmSBU, std::u16string(text.begin(), text.end()));
  StringBldUAddString(f_tmSBU, u" ");
  StringBldUAddString(f_tmSBU, Int64ToStrU(rec->f_Arg2));
  StringBldUAddString(f_tmSBU, u" ");
  StringBldUAddString(f_tmSBU, ZAVDisconnectCauseLogName(cause));
  if (!message.empty()) {
    StringBldUAddString(f_tmSBU, u": ");
    StringBldUAddString(f_tmSBU, message);
  }
  PushLog(std::u16string(f_tmSBU.Buf.data(), size_t(f_tmSBU.Len)));
}

// Admits or refuses one accepted client socket. The per-address and total limits only mark a
// context as over its limit until the overhead is used up too. With MaxConnectionsPerAddress 5 and
// LimitConnectionsOverhead 3, an address with 6 to 8 active connections still gets a flagged
// context, and 9 or more are refused. The hard total cut counts TotalContexts, while the flag
// counts ClientContexts.
void TZAVService::_tm_Queue_ConnectClient(TZAVSVCNetQueueRecord *rec)
{
  const int32_t socket = rec->f_Arg1;
  const std::string &peer = rec->f_Text1;
  const TQenHashSearch key = MakeHashedKeyRec(peer);
  TZAVAddressConnectLookup found;
  const bool hasCounter = f_tmAddressClientCounterCache->Lookup(key, found) && found.Counter != nullptr;

  // A MaxConnectionsPerAddress of 0 or below turns the per-address check off, and so does an
  // address without a counter.
  const bool overAddress =
      MaxConnectionsPerAddress > 0 && hasCounter && f_tmAddressClientCounterCache->TooManyActive(found);
  const bool overTotal = ClientContexts.load() > MaxTotalConnections;

  // Holds the "not refused" value until one of the checks below picks a real cause.
  TZAVSVCDisconnectCause cause = zsdc_DisconnectWithoutAuth;
  std::u16string message;
  if (overAddress && int64_t(found.Active) > int64_t(MaxConnectionsPerAddress) + LimitConnectionsOverhead)
    cause = zsdc_MaxClientConnectionsPerAddress;
  else if (overTotal && int64_t(TotalContexts.load()) > int64_t(MaxTotalConnections) + LimitConnectionsOverhead)
    cause = zsdc_MaxClientConnectionsTotal;
  // The rate is judged only when no limit has refused the client and a counter exists.
  if (cause == zsdc_DisconnectWithoutAuth && hasCounter &&
      !f_tmAddressClientCounterCache->CanConnectByRate(uint32_t(f_Seconds.load()), found))
    cause = zsdc_TooFastConnections;

  TZAVSVCContextSNPS *ctx = nullptr;
  if (cause == zsdc_DisconnectWithoutAuth) {
    try {
      ctx = new TZAVSVCContextSNPS(this, socket, peer, rec->f_Arg2, key, overAddress || overTotal);
      ctx->f_OverAddressLimit = overAddress;
      ctx->f_OverTotalLimit = overTotal;
    } catch (...) {
      ctx = nullptr;
      cause = CauseOfCurrentException(message);
    }
  }
  if (ctx != nullptr) {
    bool listed = false;
    bool counted = false;
    try {
      f_tmContexts.Add(ctx);
      f_tmUndefinedContexts.Add(ctx);
      listed = true;
      // The cache first: handing the context to a worker is the last step
      // that can fail, and once a worker has it only its disconnect report
      // ends it.
      f_tmAddressClientCounterCache->ConnectionOpened(key, uint32_t(f_Seconds.load()), found);
      counted = true;
      _tm_AssignWorker(ctx);
      return;
    } catch (...) {
      cause = CauseOfCurrentException(message);
      if (listed) f_tmUndefinedContexts.Remove(ctx);
      if (counted) {
        TZAVAddressConnectLookup again;
        if (f_tmAddressClientCounterCache->Lookup(key, again) && again.Counter != nullptr)
          f_tmAddressClientCounterCache->ConnectionClosed(again);
      }
    }
  }
  // Without a context nothing else holds the socket, so it is closed here.
  if (ctx != nullptr)
    f_tmContexts.Destroy(ctx);
  else
    SockCloseReuse(socket);
  // Refusals are logged only from the cause's minimum level up. The exception text is shown only
  // for internal errors.
  if (LogClientLevel.load() >= ZAVDisconnectCauseMinLogLevel(cause))
    _tm_LogRejectedClient(cause, u"Client:", cause == zsdc_ServInternalError ? message : std::u16string(), rec);
}

// A command connection is refused when the peer address is not loopback, when
// ZAVCommandPeerAllowed rejects the socket (its reason becomes the message), or when
// MaxCommandConnections are already open. Invalid peers are logged whatever CommandLogLevel is.
void TZAVService::_tm_Queue_ConnectCommand(TZAVSVCNetQueueRecord *rec)
{
  const int32_t socket = rec->f_Arg1;
  TZAVSVCDisconnectCause cause = zsdc_DisconnectWithoutAuth;
  std::u16string message;
  TZAVSVCCommand *cmd = nullptr;
  // The command channel administers the whole server: only local peers,
  // and only a bounded number at once.
  bool alwaysLog = false;
  std::string why;
  if (!IsLoopbackRaw(rec->f_Text1)) {
    cause = zsdc_InvalidPeer;
    alwaysLog = true;
  } else if (!ZAVCommandPeerAllowed(socket, why)) {
    // A loopback address says nothing about which local user connected.
    cause = zsdc_InvalidPeer;
    message = std::u16string(why.begin(), why.end());
    alwaysLog = true;
  } else if (f_CommandContexts.Count() >= MaxCommandConnections) {
    cause = zsdc_MaxCommandConnections;
  }
  if (cause == zsdc_DisconnectWithoutAuth) {
    try {
      cmd = new TZAVSVCCommand(this, socket, rec->f_Text1, rec->f_Arg2);
    } catch (...) {
      cmd = nullptr;
      cause = CauseOfCurrentException(message);
    }
  }
  if (cmd != nullptr) {
    bool listed = false;
    try {
      f_tmContexts.Add(cmd);
      f_CommandContexts.Add(cmd);
      // f_CommandContextCount moves in step with f_CommandContexts, here and in the undo below.
      ++f_CommandContextCount;
      listed = true;
      _tm_AssignWorker(cmd);
      return;
    } catch (...) {
      cause = CauseOfCurrentException(message);
      if (listed) {
        f_CommandContexts.Remove(cmd);
        --f_CommandContextCount;
      }
    }
  }
  if (cmd != nullptr)
    f_tmContexts.Destroy(cmd);
  else
    SockCloseReuse(socket);
  if (CommandLogLevel >= 0 || alwaysLog)
    _tm_LogRejectedClient(cause, u"Command:",
                          cause == zsdc_ServInternalError || cause == zsdc_InvalidPeer ? message : std::u16string(), rec);
}

// ---------------------------------------------------------------------------
// Worker pool

TZAVSVCWorker *TZAVService::_tm_CreateWorker(bool hot)
{
  // The new worker's index is its position in f_tmWorkers. Each step that fails undoes the ones
  // before it and rethrows.
  auto *w = new TZAVSVCWorker(this, hot, f_tmWorkers.Count());
  try {
    f_tmWorkers.Add(w);
    ++f_WorkerCount;
  } catch (...) {
    delete w;
    throw;
  }
  try {
    w->Start();
  } catch (...) {
    // A worker without its thread would take contexts and never serve them.
    f_tmWorkers.Delete(f_tmWorkers.IndexOf(w));
    --f_WorkerCount;
    delete w;
    throw;
  }
  return w;
}

// Scans workers in list order, so contexts gather in the lowest-index workers that have room and
// are not ending. When none has room, a new non-hot worker is started, and a failure to start it
// propagates to the caller.
TZAVSVCWorker *TZAVService::_tm_WorkerWithRoom()
{
  for (int i = 0; i < f_tmWorkers.Count(); ++i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    if (w->f_FreeSlots >= 1 && f_tmEndingWorkers.IndexOf(w) < 0) return w;
  }
  return _tm_CreateWorker(false);
}

void TZAVService::_tm_AssignWorker(TZAVSVCWrkCtx *context)
{
  TZAVSVCWorker *chosen = _tm_WorkerWithRoom();
  chosen->QueueAddContext(context);
  // The slot is counted taken at once, before the worker reads its queue, so the next call already
  // sees it gone.
  chosen->f_FreeSlots -= 1;
}

// Looks for a giver among workers after Receiver, from the last one back. A giver needs at least
// one settled context, that is capacity minus free slots minus incoming above zero. Capacity 500,
// 498 free and 1 incoming leaves one, so that worker qualifies. The receiver's slot stays reserved
// and counted incoming until the giver's answer arrives in _tm_Queue_WorkerWillAcceptContext.
bool TZAVService::_tm_RebalanceWorker(TZAVSVCWorker *receiver)
{
  const int ri = f_tmWorkers.IndexOf(receiver);
  if (ri < 0) return false;
  for (int i = f_tmWorkers.Count() - 1; i > ri; --i) {
    TZAVSVCWorker *giver = f_tmWorkers.Get(i);
    if (giver->f_Capacity - giver->f_FreeSlots - giver->f_IncomingCount > 0) {
      giver->QueueReleaseContext(receiver);
      receiver->f_FreeSlots -= 1;
      receiver->f_IncomingCount += 1;
      return true;
    }
  }
  return false;
}

void TZAVService::_tm_RebalanceWorkers()
{
  // Moves at most one context per call, from later workers toward earlier ones, so the later
  // workers can empty and go idle. The last worker is skipped because no worker after it could
  // give.
  for (int i = 0; i + 1 < f_tmWorkers.Count(); ++i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    if (w->f_FreeSlots >= 1 && f_tmEndingWorkers.IndexOf(w) < 0 && _tm_RebalanceWorker(w)) return;
  }
}

void TZAVService::_tm_Queue_WorkerStartHot()
{
  // The hot worker is only started when no worker exists at all.
  if (KeepHotWorkerThread && f_tmWorkers.Count() == 0) _tm_CreateWorker(true);
}

void TZAVService::_tm_Queue_WorkerIdle(TZAVSVCWorker *worker)
{
  if (f_tmWorkers.IndexOf(worker) < 0) return;
  // Only a worker with every slot free and nothing promised to it may end. When
  // KeepHotWorkerThread is set, the last remaining worker is kept.
  if (worker->f_FreeSlots != worker->f_Capacity || worker->f_IncomingCount != 0) return;
  if (KeepHotWorkerThread && f_tmWorkers.Count() == 1) return;
  f_tmEndingWorkers.AddIfAbsent(worker);
  worker->TerminateAndWake();
}

void TZAVService::_tm_Queue_WorkerTerminated(TZAVSVCWorker *worker)
{
  const int index = f_tmWorkers.IndexOf(worker);
  if (index < 0) return;
  f_tmWorkers.Delete(index);
  --f_WorkerCount;
  f_tmEndingWorkers.Remove(worker);
  // Indexes equal list positions, so every worker after the removed one gets its new position.
  for (int i = f_tmWorkers.Count() - 1; i >= 0; --i) {
    TZAVSVCWorker *w = f_tmWorkers.Get(i);
    if (w->f_Index != i) w->SetIndex(i);
  }
  // The thread is joined before the object is freed.
  worker->Join();
  delete worker;
  if (f_MemReportRunning && _tm_MemoryReportIsReady()) _tm_MemoryReportSendAnswer();
  // While the stop waits for threads, the removal of the last worker lets it go on to its next
  // step.
  if (f_tmWorkers.Count() == 0 && StopStage.load() == zss_WaitThreads && !_IsStopBusy()) _StopStep();
}

void TZAVService::_tm_Queue_WorkerRejectedContext(TZAVSVCWorker *receiver)
{
  // Gives back the slot that _tm_RebalanceWorker reserved on Receiver.
  if (f_tmWorkers.IndexOf(receiver) < 0) return;
  receiver->f_IncomingCount -= 1;
  receiver->f_FreeSlots += 1;
  // A worker the stop asked to end while this answer was owed to it ends
  // now (_tm_StopAllWorkers).
  if (receiver->f_IncomingCount == 0 && f_tmEndingWorkers.IndexOf(receiver) >= 0) receiver->TerminateAndWake();
}

void TZAVService::_tm_Queue_WorkerWillAcceptContext(TZAVSVCWrkCtx *context, TZAVSVCWorker *giver,
                                                    TZAVSVCWorker *receiver)
{
  // The giver's slot for the handed-over context is freed whether or not the hand-over succeeds.
  if (f_tmWorkers.IndexOf(giver) >= 0) giver->f_FreeSlots += 1;
  if (context == nullptr) {
    // Nothing to hand over: the receiver's reserved slot is free again.
    _tm_Queue_WorkerRejectedContext(receiver);
    return;
  }
  if (f_tmWorkers.IndexOf(receiver) >= 0 && f_tmEndingWorkers.IndexOf(receiver) < 0) {
    // The context takes the slot that was reserved for it, so only the incoming count drops.
    receiver->f_IncomingCount -= 1;
    receiver->QueueAddContextExec(context);
    return;
  }
  // The receiver is ending or gone: the context goes to any worker with
  // room, so it is never lost.
  if (f_tmWorkers.IndexOf(receiver) >= 0) {
    receiver->f_IncomingCount -= 1;
    receiver->f_FreeSlots += 1;
    if (receiver->f_IncomingCount == 0) receiver->TerminateAndWake();  // as in _tm_Queue_WorkerRejectedContext
  }
  // This may start a new worker, and any exception from starting it propagates.
  TZAVSVCWorker *chosen = _tm_WorkerWithRoom();
  chosen->f_FreeSlots -= 1;
  chosen->QueueAddContextExec(context);
}

void TZAVService::_tm_ReleaseWorkerSlot(TZAVSVCWorker *worker)
{
  // Null workers and workers already removed are ignored.
  if (worker != nullptr && f_tmWorkers.IndexOf(worker) >= 0) worker->f_FreeSlots += 1;
}
