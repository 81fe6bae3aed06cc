// Worker threads: each one owns the sockets of up to ConnectionsPerThread
// connection contexts, waits on its own waiter for their events, steps them,
// checks their timeouts once per second and removes the finished ones.
//
// The heartbeat thread creates the workers and talks to each only through
// its queue (TZAVSVCWorkerQueue) and by interrupting its waiter; the worker
// answers through the service's queue.
//
// Contexts with requests: every registered context has a slot in its
// worker, and the worker a set of "ready" bits, one per slot. Whoever sets
// a request bit of a context (TZAVSVCWrkCtx::SetFlags, SetSignal) sets the
// context's ready bit too; each pass takes the bits that are set and steps
// those contexts whose flag word is not zero, instead of looking at every
// context. A bit that outlived its context (freed or reused slot) costs a
// look at the flag word and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qen_fifo_ts.h"
#include "qen_strbld.h"
#include "qen_thread.h"
#include "qen_waiter2_socket.h"
#include "qen_zav_svc_wrkctx.h"

class TZAVService;
struct TZAVServiceConfig;

// Codes of the worker queue.
enum TZAVSVCWorkerQueueCode : uint8_t {
  zwqc_MemoryReport = 0,       // fill WorkerMemRepArray and report ready
  zwqc_MemoryReportClear = 1,  // empty WorkerMemRepArray
  zwqc_AddContext = 2,         // Ptr: a new context
  zwqc_ReleaseContext = 3,     // Ptr: the worker that is to receive one context
  zwqc_AddContextExec = 4,     // Ptr: a context that comes from another worker
};

// One queue item; allocated by the poster, freed by the worker (or by the
// queue when it is cleared).
struct TZAVSVCWorkerQueueItem {
  uint8_t Code = 0;
  void *Ptr = nullptr;
};

class TZAVSVCWorker;

// A locked FIFO of TZAVSVCWorkerQueueItem (blocks of 32 slots).
class TZAVSVCWorkerQueue : public TFifoThreadSafe {
 public:
  TZAVSVCWorkerQueue();
  ~TZAVSVCWorkerQueue() override;

  void PushItem(uint8_t code, void *ptr);
  // Disposes of an item left in the queue: an item that carries a context
  // stops the context through Owner (so that its end still reaches the
  // service) when Owner is set; a release request is answered with a
  // refusal. Then frees the item.
  void DisposeItem(TZAVSVCWorkerQueueItem *item) noexcept;

  TZAVSVCWorker *f_Owner = nullptr;

 protected:
  void FreeItem(void *item) noexcept override;
};

class TZAVSVCWorker : public TQenThread {
 public:
  using TLogErrorProc = std::function<void(const std::u16string &text)>;

  static constexpr int32_t QueueBatch = 16;
  static constexpr int32_t WaitTimeoutMs = 1000;

  // Heartbeat thread. The creator calls Start() afterwards.
  TZAVSVCWorker(TZAVService *service, bool hot, int32_t index);
  // The same with the configuration given (Service may then be null; tests
  // override the posts below).
  TZAVSVCWorker(TZAVService *service, const TZAVServiceConfig *config, bool hot, int32_t index);
  ~TZAVSVCWorker() override;

  // ---- Fields ----
  TZAVService *f_Service = nullptr;
  const TZAVServiceConfig *f_Config = nullptr;
  std::unique_ptr<TZAVSVCWorkerQueue> f_WorkerQueue;
  std::unique_ptr<TWaiter2Socket> f_Waiter;
  std::vector<PWaiter2Resource> f_ResourcesToDelete;
  int32_t f_DeleteCount = 0;
  std::u16string f_LogName;
  uint32_t f_IdleTime = 0;
  int32_t f_Capacity = 0;
  uint32_t f_SecondTick = 0;
  TStringBldU f_WSBU;
  int32_t f_Index = 0;
  TZAVSVCWorkerStepRec f_Step;
  bool f_Again = false;
  bool f_Hot = false;
  TLogErrorProc f_OnLogError;
  // Heartbeat thread only.
  int32_t f_FreeSlots = 0;
  int32_t f_IncomingCount = 0;
  std::atomic<bool> f_WakeMark{false};
  // The ready set (see above): f_ReadyWords words of 64 bits, any thread
  // sets, the worker takes. Slot owners and the free slots: worker thread.
  std::unique_ptr<std::atomic<uint64_t>[]> f_ReadyBits;
  int32_t f_ReadyWords = 0;
  std::vector<TZAVSVCWrkCtx *> f_SlotContext;
  std::vector<int32_t> f_SlotsFree;
  // The slots taken from the ready set in this pass (worker thread).
  std::vector<int32_t> f_ReadyNow;
  TStringBldA f_WSBA;
  int32_t WorkerFast = 0;
  std::vector<std::u16string> WorkerMemRepArray;
  // The memory report's "asked" and "answered" marks (heartbeat thread).
  uint8_t f_MemRepAsked = 0;
  uint8_t f_MemRepAnswered = 0;
  // Set by the destructor: contexts still queued are then reported without
  // a worker (this one is about to go).
  bool f_Ending = false;

  // ---- Heartbeat thread ----
  void QueueAddContext(TZAVSVCWrkCtx *ctx);
  void QueueMemoryReport();
  void QueueMemoryReportClear();
  void QueueReleaseContext(TZAVSVCWorker *receiver);
  void QueueAddContextExec(TZAVSVCWrkCtx *ctx);
  void Wake() noexcept;
  void TerminateAndWake() noexcept;
  // Any thread: the context in Slot has a request (a slot out of range is
  // ignored; a stale one only costs a look at a flag word).
  void MarkReady(int32_t slot) noexcept;
  void SetIndex(int32_t index);
  // Contexts registered now (worker thread; a hint elsewhere).
  int32_t RegisteredCount() const { return f_Waiter->RegisterCount() - 1; }

  // "Worker[" + index padded to three digits + "]: ".
  static std::u16string MakeLogName(int32_t index);

  // ---- Worker thread (public for the waiter's handlers and tests) ----
  void _trProcessQueue();
  void _trProcessStep(PWaiter2Resource item, uint8_t fired);
  void _trPutToDelArray(PWaiter2Resource item);
  void _trProcessDelArray();
  // Steps the contexts of the ready set that have requests; once a second
  // the timeout test of the others (n: the registered contexts).
  void _trProcessContextEventsAndTime(int32_t n);
  // Moves the ready set into f_ReadyNow.
  void _trTakeReady();
  void _trProcessContextTime(int32_t n);
  // Every context of the first N: stepped when StepOpen and it has open
  // requests, else its timeout tested (once a second).
  void _trSecondSweep(int32_t n, bool stepOpen);
  // The one-second timeout test of one context; a timed-out or failing
  // context goes to the removal array.
  void _trCheckTimeout(PWaiter2Resource item, TZAVSVCWrkCtx *ctx);
  void WorkerWaiterStartHandler(TWaiter2EventContext &context);
  void WorkerWaiterIterHandler(TWaiter2EventContext &context);
  // Stops a context that this worker took from its queue but cannot keep.
  void _trStopUnregistered(TZAVSVCWrkCtx *ctx, TZAVSVCDisconnectCause cause) noexcept;
  // Answers a release request that cannot be served with a refusal.
  void _trRejectRelease(TZAVSVCWorker *receiver);

 protected:
  void Execute() override;

  // Posts to the service's queue (nothing without a service).
  virtual void PostWorkerIdle();
  virtual void PostWillAcceptContext(TZAVSVCWorker *receiver, TZAVSVCWrkCtx *ctx);
  virtual void PostWillRejectContext(TZAVSVCWorker *receiver);
  virtual void PostMemoryReportReady();
  virtual void PostWorkerTerminated();
  // "ERROR: " + Text into the service's log (f_OnLogError).

 private:
  void LogError(const std::u16string &text);
  void LogException(const std::u16string &where);
  // False when a terminate request ended it.
  bool IdleWait();
  void RegisterContext(TZAVSVCWrkCtx *ctx);
  // Takes a registered resource out of the waiter and frees its slot.
  void UnregisterContext(PWaiter2Resource item);
  void HandleQueueItem(TZAVSVCWorkerQueueItem *item);
  void StopAllAtEnd();
  void Init(TZAVService *service, const TZAVServiceConfig *config, bool hot, int32_t index);
};
