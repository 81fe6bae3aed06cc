#include "qen_zav_svc_worker.h"

#include <time.h>

#include <algorithm>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_zav_svc_setup_t.h"

// ---- TZAVSVCWorkerQueue ----

TZAVSVCWorkerQueue::TZAVSVCWorkerQueue() : TFifoThreadSafe(32) {}

TZAVSVCWorkerQueue::~TZAVSVCWorkerQueue()
{
  Clear();
}

void TZAVSVCWorkerQueue::PushItem(uint8_t code, void *ptr)
{
  auto *item = new TZAVSVCWorkerQueueItem;
  item->Code = code;
  item->Ptr = ptr;
  try {
    Push(item);
  } catch (...) {
    delete item;
    throw;
  }
}

void TZAVSVCWorkerQueue::DisposeItem(TZAVSVCWorkerQueueItem *item) noexcept
{
  if (!item) return;
  // A context or a promise left in the queue still has to reach the service,
  // or its socket, its address count and the worker slots would be lost.
  if (f_Owner) {
    switch (item->Code) {
      case zwqc_AddContext:
      case zwqc_AddContextExec:
        if (item->Ptr) f_Owner->_trStopUnregistered(static_cast<TZAVSVCWrkCtx *>(item->Ptr), zsdc_ServerStopped);
        break;
      case zwqc_ReleaseContext:
        try {
          f_Owner->_trRejectRelease(static_cast<TZAVSVCWorker *>(item->Ptr));
        } catch (...) {
        }
        break;
      default:
        break;
    }
  }
  delete item;
}

void TZAVSVCWorkerQueue::FreeItem(void *item) noexcept
{
  DisposeItem(static_cast<TZAVSVCWorkerQueueItem *>(item));
}

// ---- TZAVSVCWorker ----

TZAVSVCWorker::TZAVSVCWorker(TZAVService *service, bool hot, int32_t index)
{
  Init(service, ZAVServiceConfigOf(service), hot, index);
}

TZAVSVCWorker::TZAVSVCWorker(TZAVService *service, const TZAVServiceConfig *config, bool hot, int32_t index)
{
  Init(service, config, hot, index);
}

void TZAVSVCWorker::Init(TZAVService *service, const TZAVServiceConfig *config, bool hot, int32_t index)
{
  f_Service = service;
  f_Config = config;
  f_WorkerQueue = std::make_unique<TZAVSVCWorkerQueue>();
  int32_t perThread = ClampConnectionsPerThread(
      service ? ZAVServiceConnectionsPerThread(service) : (config ? config->ConnectionsPerThread : 500));
  f_Waiter = std::make_unique<TWaiter2Socket>(perThread);
  f_Capacity = f_Waiter->MaxResources();
  f_ResourcesToDelete.assign(size_t(f_Capacity) + 2, nullptr);
  f_DeleteCount = 0;
  f_ReadyWords = std::max<int32_t>(1, (f_Capacity + 63) / 64);
  f_ReadyBits = std::make_unique<std::atomic<uint64_t>[]>(size_t(f_ReadyWords));
  f_SlotContext.assign(size_t(f_Capacity), nullptr);
  // Taken from the back: slot 0 first.
  f_SlotsFree.resize(size_t(f_Capacity));
  for (int32_t i = 0; i < f_Capacity; ++i) f_SlotsFree[size_t(i)] = f_Capacity - 1 - i;
  f_ReadyNow.reserve(size_t(f_Capacity));
  f_Index = index;
  f_LogName = MakeLogName(index);
  int64_t idle =
      int64_t(service ? ZAVServiceWorkerCacheTime(service) : (config ? config->WorkerThreadCacheTime : 60)) * 1000;
  f_IdleTime = uint32_t(std::clamp<int64_t>(idle, 1, TWaiter2Base::MaxTimeoutMs));
  f_SecondTick = GetTick32();
  StringBldUInit(f_WSBU, 200);
  StringBldAInit(f_WSBA, 100);
  f_Step.Worker = this;
  f_Hot = hot;
  f_OnLogError = ZAVServiceLogErrorProc(service);
  f_FreeSlots = f_Capacity;
  f_IncomingCount = 0;
  // From here on, items left in the queue are disposed of through this worker.
  f_WorkerQueue->f_Owner = this;
}

TZAVSVCWorker::~TZAVSVCWorker()
{
  // Items that never reached the thread: their contexts are stopped so that
  // their ends still reach the service (without this worker, which goes).
  f_Ending = true;
  if (f_WorkerQueue) f_WorkerQueue->Clear();
  f_WorkerQueue.reset();
  f_Waiter.reset();
}

std::u16string TZAVSVCWorker::MakeLogName(int32_t index)
{
  std::u16string digits = IntToStrU(index);
  if (index >= 0 && digits.size() < 3) digits.insert(0, 3 - digits.size(), u'0');
  return u"Worker[" + digits + u"]: ";
}

// ---- Heartbeat side ----

void TZAVSVCWorker::QueueAddContext(TZAVSVCWrkCtx *ctx)
{
  f_WorkerQueue->PushItem(zwqc_AddContext, ctx);
  f_WakeMark.store(true);
}

void TZAVSVCWorker::QueueMemoryReport()
{
  f_WorkerQueue->PushItem(zwqc_MemoryReport, nullptr);
  f_WakeMark.store(true);
}

void TZAVSVCWorker::QueueMemoryReportClear()
{
  f_WorkerQueue->PushItem(zwqc_MemoryReportClear, nullptr);
  f_WakeMark.store(true);
}

void TZAVSVCWorker::QueueReleaseContext(TZAVSVCWorker *receiver)
{
  f_WorkerQueue->PushItem(zwqc_ReleaseContext, receiver);
  f_WakeMark.store(true);
}

void TZAVSVCWorker::QueueAddContextExec(TZAVSVCWrkCtx *ctx)
{
  f_WorkerQueue->PushItem(zwqc_AddContextExec, ctx);
  f_WakeMark.store(true);
}

void TZAVSVCWorker::Wake() noexcept
{
  f_Waiter->Interrupt();
}

void TZAVSVCWorker::TerminateAndWake() noexcept
{
  Terminate();
  f_Waiter->Interrupt();
}

void TZAVSVCWorker::MarkReady(int32_t slot) noexcept
{
  if (slot < 0 || slot >= f_Capacity) return;
  std::atomic<uint64_t> &word = f_ReadyBits[size_t(slot) >> 6];
  const uint64_t bit = uint64_t(1) << (uint32_t(slot) & 63);
  // A bit the worker has not taken yet needs no second write; read in the
  // same order as the worker's exchange, so a bit it has taken is seen as
  // clear.
  if (!(word.load(std::memory_order_seq_cst) & bit)) word.fetch_or(bit, std::memory_order_seq_cst);
}

void TZAVSVCWorker::SetIndex(int32_t index)
{
  if (index == f_Index) return;
  f_Index = index;
  f_LogName = MakeLogName(index);
}

// ---- Posts ----

void TZAVSVCWorker::PostWorkerIdle()
{
  ZAVServiceWorkerIdle(f_Service, this);
}

void TZAVSVCWorker::PostWillAcceptContext(TZAVSVCWorker *receiver, TZAVSVCWrkCtx *ctx)
{
  ZAVServiceWorkerWillAcceptContext(f_Service, this, receiver, ctx);
}

void TZAVSVCWorker::PostWillRejectContext(TZAVSVCWorker *receiver)
{
  ZAVServiceWorkerWillRejectContext(f_Service, receiver);
}

void TZAVSVCWorker::PostMemoryReportReady()
{
  ZAVServiceWorkerMemoryReportReady(f_Service, this);
}

void TZAVSVCWorker::PostWorkerTerminated()
{
  ZAVServiceWorkerTerminated(f_Service, this);
}

void TZAVSVCWorker::_trRejectRelease(TZAVSVCWorker *receiver)
{
  PostWillRejectContext(receiver);
}

void TZAVSVCWorker::LogError(const std::u16string &text)
{
  try {
    if (f_OnLogError) f_OnLogError(text);
  } catch (...) {
  }
}

void TZAVSVCWorker::LogException(const std::u16string &where)
{
  StringBldUClear(f_WSBU);
  StringBldUAddString(f_WSBU, f_LogName);
  StringBldUAddString(f_WSBU, where);
  StringBldUAddString(f_WSBU, CurrentExceptionText());
  LogError(StringBldUToString(f_WSBU));
}

// ---- Thread body ----

bool TZAVSVCWorker::IdleWait()
{
  for (;;) {
    TWaiterResult r = f_Waiter->Sleep(int32_t(f_IdleTime));
    if (Terminated() || r != wr_Timeout) return !Terminated();
    if (!f_Hot) PostWorkerIdle();
  }
}

void TZAVSVCWorker::Execute()
{
  try {
    IdleWait();
  } catch (...) {
    LogException(u"Main loop: ");
  }
  while (!Terminated()) {
    try {
      f_Step.Now = GetTick32();
      if (f_WorkerQueue->Count() > 0) {
        _trProcessQueue();
        _trProcessDelArray();
      }
      if (RegisteredCount() > 0) {
        _trProcessContextEventsAndTime(RegisteredCount());
        _trProcessDelArray();
      }
      if (f_WorkerQueue->Count() > 0) continue;
      for (;;) {
        if (Terminated()) break;
        if (f_Again) {
          f_Again = false;
          break;
        }
        if (RegisteredCount() <= 0) {
          IdleWait();
          break;
        }
        TWaiter2WaitParams params;
        params.OnStart = [this](TWaiter2EventContext &c) { WorkerWaiterStartHandler(c); };
        params.OnEvent = [this](TWaiter2EventContext &c) { WorkerWaiterIterHandler(c); };
        params.UserData = this;
        params.TimeoutMs = WaitTimeoutMs;
        params.Passes = 2;
        TWaiterResult r = f_Waiter->Wait(params);
        if (r == wr_Timeout) {
          _trProcessContextTime(RegisteredCount());
          _trProcessDelArray();
        } else if (r == wr_Descriptor) {
          _trProcessDelArray();
        } else {
          _trProcessDelArray();
          break;
        }
      }
    } catch (...) {
      LogException(u"Main loop: ");
      timespec ts{0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  StopAllAtEnd();
}

void TZAVSVCWorker::StopAllAtEnd()
{
  try {
    _trProcessDelArray();
  } catch (...) {
    LogException(u"Main loop: ");
  }
  while (RegisteredCount() > 0) {
    PWaiter2Resource item = f_Waiter->Items(1);
    auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
    try {
      UnregisterContext(item);
    } catch (...) {
      LogException(u"Main loop: ");
    }
    if (ctx) _trStopUnregistered(ctx, zsdc_ServerStopped);
  }
  // Contexts still queued for this worker are stopped as well, so that each
  // of them reaches the service once.
  try {
    f_WorkerQueue->Clear();
  } catch (...) {
    LogException(u"Main loop: ");
  }
  try {
    PostWorkerTerminated();
  } catch (...) {
    LogException(u"Main loop: ");
  }
}

// ---- Queue ----

void TZAVSVCWorker::_trProcessQueue()
{
  void *items[QueueBatch];
  int32_t n = f_WorkerQueue->PopMany(items, QueueBatch);
  // Every item taken is handled (an exception ends only its own item), so
  // no context handed to this worker is lost.
  for (int32_t i = 0; i < n; ++i) {
    auto *item = static_cast<TZAVSVCWorkerQueueItem *>(items[i]);
    try {
      HandleQueueItem(item);
    } catch (...) {
      LogException(u"TZAVSVCWorker._trProcessQueue: ");
    }
    delete item;
  }
}

void TZAVSVCWorker::RegisterContext(TZAVSVCWrkCtx *ctx)
{
  if (f_SlotsFree.empty()) throw EWaiterNoFreeResources("No free wait resources");
  PWaiter2Resource res = f_Waiter->Register(ctx, ctx->f_Socket);
  const int32_t slot = f_SlotsFree.back();
  f_SlotsFree.pop_back();
  f_SlotContext[size_t(slot)] = ctx;
  ctx->f_WaiterItem = res;
  ctx->f_WorkerSlot.store(slot, std::memory_order_relaxed);
  ctx->f_Worker.store(this, std::memory_order_seq_cst);
  // A request made while the context had no worker marked nothing: after
  // publishing this worker, look at the flag word (a request made from now
  // on marks the slot itself).
  if (ctx->f_SignalFlags.load(std::memory_order_seq_cst) != 0) MarkReady(slot);
}

void TZAVSVCWorker::UnregisterContext(PWaiter2Resource item)
{
  auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
  f_Waiter->Unregister(item);
  if (!ctx) return;
  ctx->f_WaiterItem = nullptr;
  // From here on the context names no worker (it may outlive this one): a
  // request made until a worker registers it again marks nothing, and that
  // worker finds it in the flag word (RegisterContext; sequentially
  // consistent like the store there). A request on another thread that
  // loaded this worker just before runs on the heartbeat, which alone
  // destroys workers, and only after this worker's last record, posted
  // after this store.
  ctx->f_Worker.store(nullptr, std::memory_order_seq_cst);
  const int32_t slot = ctx->f_WorkerSlot.load(std::memory_order_relaxed);
  if (slot >= 0 && slot < f_Capacity && f_SlotContext[size_t(slot)] == ctx) {
    f_SlotContext[size_t(slot)] = nullptr;
    f_SlotsFree.push_back(slot);
  }
  ctx->f_WorkerSlot.store(-1, std::memory_order_relaxed);
}

void TZAVSVCWorker::HandleQueueItem(TZAVSVCWorkerQueueItem *item)
{
  switch (item->Code) {
    case zwqc_MemoryReport: {
      WorkerMemRepArray.clear();
      WorkerMemRepArray.push_back(f_LogName + u"f_WorkerQueue=" + IntToStrU(f_WorkerQueue->GetMemoryUsage()));
      WorkerMemRepArray.push_back(f_LogName + u"f_Waiter=" + IntToStrU(f_Waiter->GetMemoryUsage()));
      WorkerMemRepArray.push_back(f_LogName + u"len(f_ResourcesToDelete)=" +
                                  IntToStrU(int32_t(f_ResourcesToDelete.size())));
      WorkerMemRepArray.push_back(f_LogName + u"WorkerFast=" + IntToStrU(WorkerFast));
      WorkerMemRepArray.push_back(f_LogName + u"f_WSBU=" + IntToStrU(f_WSBU.Capacity * 2));
      WorkerMemRepArray.push_back(f_LogName + u"len(WorkerMemRepArray)=" +
                                  IntToStrU(int32_t(WorkerMemRepArray.size()) + 1));
      PostMemoryReportReady();
      break;
    }
    case zwqc_MemoryReportClear:
      WorkerMemRepArray.clear();
      break;
    case zwqc_AddContext:
    case zwqc_AddContextExec: {
      auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Ptr);
      if (!ctx) break;
      try {
        RegisterContext(ctx);
      } catch (...) {
        // Not registered (no free resource): stop it at once so that its end
        // reaches the service.
        LogException(u"TZAVSVCWorker._trProcessQueue: ");
        _trStopUnregistered(ctx, zsdc_ServInternalError);
        break;
      }
      PWaiter2Resource res = ctx->f_WaiterItem;
      try {
        if (item->Code == zwqc_AddContext) {
          ctx->vExecAttach(f_Step);
          f_Waiter->SetEvents(res, f_Step.WaitEvents);
        } else {
          TZAVSVCStepResult r = ctx->ExecParameters(f_Step);
          if (r == zssr_Wait) {
            f_Waiter->SetEvents(res, f_Step.WaitEvents);
          } else {
            ctx->SetSignal(1);
            if (r == zssr_DeleteTimeout)
              ctx->vSetDisconnectCauseOnTimeout();
            else if (r == zssr_DeleteOutOfMemory)
              ctx->SetDisconnectCause(zsdc_ServOutOfMemory);
            else if (r == zssr_DeleteError)
              ctx->SetDisconnectCause(zsdc_ServInternalError);
          }
        }
      } catch (...) {
        // Registered: the removal at the next flush stops it.
        _trPutToDelArray(res);
        throw;
      }
      break;
    }
    case zwqc_ReleaseContext: {
      auto *receiver = static_cast<TZAVSVCWorker *>(item->Ptr);
      PWaiter2Resource give = nullptr;
      for (int32_t i = f_Waiter->LastIndex(); i >= 1; --i) {
        PWaiter2Resource r = f_Waiter->Items(i);
        if (!r->Deleted) {
          give = r;
          break;
        }
      }
      if (give) {
        auto *ctx = static_cast<TZAVSVCWrkCtx *>(give->Data);
        UnregisterContext(give);
        PostWillAcceptContext(receiver, ctx);
      } else {
        PostWillRejectContext(receiver);
      }
      break;
    }
    default:
      LogError(f_LogName + u"QUEUE: Unknown command code " + IntToStrU(item->Code));
      break;
  }
}

void TZAVSVCWorker::_trStopUnregistered(TZAVSVCWrkCtx *ctx, TZAVSVCDisconnectCause cause) noexcept
{
  try {
    ctx->SetDisconnectCause(cause);
    if (ctx->f_Stopped) return;
    ctx->f_Stopped = true;
    // The context names no worker (never registered here; the worker it
    // came from let go of it); its end names this one while it runs.
    ctx->vExecStop(f_Ending ? nullptr : this);
  } catch (...) {
    LogException(u"TZAVSVCWorker._trProcessDelArray: ");
  }
}

// ---- Steps ----

void TZAVSVCWorker::WorkerWaiterStartHandler(TWaiter2EventContext &context)
{
  try {
    f_Step.Now = GetTick32();
  } catch (...) {
    ReRaise(u"WorkerWaiterStartHandler: ");
  }
}

void TZAVSVCWorker::WorkerWaiterIterHandler(TWaiter2EventContext &context)
{
  try {
    PWaiter2Resource item = context.Resource;
    auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
    if (!ctx) return;
    int32_t tag = ctx->f_Priority;
    if (tag < 0 || tag > 1) throw Exception(u"Unknown context priority tag");
    if (tag == context.Pass) _trProcessStep(item, context.Events);
  } catch (...) {
    ReRaise(u"WorkerWaiterIterHandler: ");
  }
}

void TZAVSVCWorker::_trProcessStep(PWaiter2Resource item, uint8_t fired)
{
  if (item->Deleted) return;
  auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
  f_Step.FiredEvents = fired;
  try {
    TZAVSVCStepResult r = ctx->vExecStep(f_Step);
    switch (r) {
      case zssr_Wait:
        if (f_Step.WaitEvents != item->Events) f_Waiter->SetEvents(item, f_Step.WaitEvents);
        break;
      case zssr_Again:
        f_Again = true;
        break;
      case zssr_Delete:
        _trPutToDelArray(item);
        break;
      case zssr_DeleteTimeout:
        _trPutToDelArray(item);
        ctx->vSetDisconnectCauseOnTimeout();
        break;
      case zssr_DeleteOutOfMemory:
        _trPutToDelArray(item);
        ctx->SetDisconnectCause(zsdc_ServOutOfMemory);
        break;
      case zssr_DeleteError:
        _trPutToDelArray(item);
        ctx->SetDisconnectCause(zsdc_ServInternalError);
        break;
      default:
        break;
    }
  } catch (...) {
    _trPutToDelArray(item);
    LogException(u"TZAVSVCWorker._trProcessStep: ");
  }
}

void TZAVSVCWorker::_trPutToDelArray(PWaiter2Resource item)
{
  if (item->Deleted) return;
  item->Deleted = 1;
  f_ResourcesToDelete[size_t(f_DeleteCount++)] = item;
}

void TZAVSVCWorker::_trProcessDelArray()
{
  int32_t n = f_DeleteCount;
  f_DeleteCount = 0;
  for (int32_t i = n - 1; i >= 0; --i) {
    PWaiter2Resource item = f_ResourcesToDelete[size_t(i)];
    f_ResourcesToDelete[size_t(i)] = nullptr;
    auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
    // The descriptor leaves the waiter before the context closes it.
    UnregisterContext(item);
    if (!ctx) continue;
    if (ctx->f_Stopped) continue;
    ctx->f_Stopped = true;
    try {
      ctx->vExecStop(this);
    } catch (...) {
      LogException(u"TZAVSVCWorker._trProcessDelArray: ");
    }
  }
}

void TZAVSVCWorker::_trTakeReady()
{
  f_ReadyNow.clear();
  for (int32_t w = 0; w < f_ReadyWords; ++w) {
    std::atomic<uint64_t> &word = f_ReadyBits[size_t(w)];
    if (word.load(std::memory_order_relaxed) == 0) continue;
    uint64_t bits = word.exchange(0, std::memory_order_seq_cst);
    while (bits != 0) {
      f_ReadyNow.push_back(w * 64 + __builtin_ctzll(bits));
      bits &= bits - 1;
    }
  }
}

void TZAVSVCWorker::_trProcessContextEventsAndTime(int32_t n)
{
  f_Step.Now = GetTick32();
  bool second = int32_t(f_Step.Now - f_SecondTick) >= 1000;
  if (second) f_SecondTick += 1000;
  // The contexts that have requests: those marked since the last pass (a
  // mark set while this runs is taken by the next pass).
  _trTakeReady();
  for (int32_t tag = 1; tag >= 0; --tag) {
    for (int32_t slot : f_ReadyNow) {
      TZAVSVCWrkCtx *ctx = f_SlotContext[size_t(slot)];
      if (!ctx || ctx->f_Priority != tag) continue;
      PWaiter2Resource item = ctx->f_WaiterItem;
      if (!item || item->Deleted) continue;
      if (ctx->GetSignalFlags() != 0) _trProcessStep(item, 0);
    }
  }
  // Once a second every context: one whose requests are still open (a
  // close or an answer that waits for the socket) is stepped, so that its
  // step sees its deadline; the others get their timeout test.
  if (second) _trSecondSweep(n, true);
}

void TZAVSVCWorker::_trProcessContextTime(int32_t n)
{
  f_Step.Now = GetTick32();
  if (uint32_t(f_Step.Now - f_SecondTick) < 1000) return;
  f_SecondTick += 1000;
  _trSecondSweep(n, false);
}

void TZAVSVCWorker::_trSecondSweep(int32_t n, bool stepOpen)
{
  n = std::min(n, f_Waiter->LastIndex());
  for (int32_t i = n; i >= 1; --i) {
    PWaiter2Resource item = f_Waiter->Items(i);
    if (item->Deleted) continue;
    auto *ctx = static_cast<TZAVSVCWrkCtx *>(item->Data);
    if (!ctx) continue;
    if (stepOpen && ctx->GetSignalFlags() != 0)
      _trProcessStep(item, 0);
    else
      _trCheckTimeout(item, ctx);
  }
}

void TZAVSVCWorker::_trCheckTimeout(PWaiter2Resource item, TZAVSVCWrkCtx *ctx)
{
  try {
    if (ctx->ExecTimeout(f_Step)) {
      ctx->vSetDisconnectCauseOnTimeout();
      _trPutToDelArray(item);
    }
  } catch (...) {
    _trPutToDelArray(item);
    LogException(u"TZAVSVCWorker._trProcessStep: ");
  }
}
