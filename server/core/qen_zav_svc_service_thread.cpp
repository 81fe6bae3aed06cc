// The service thread: its loop, its end and the main-queue batch.
#include <chrono>
#include <thread>

#include "qen_unixutils.h"
#include "qen_types.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_server_snps.h"
#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_timer.h"
#include "qen_zav_svc_worker.h"


int32_t TZAVService::_WorkCount() const noexcept
{
  // Manager threads count too: the loop must not end while one of them
  // still posts to the queues.
  return TotalContexts.load() + f_CommandContextCount.load() + f_WorkerCount.load() + f_ServQueue.Count() +
         f_MainQueue.Count() + ClientContexts.load() + f_ManagerSlotCount.load();
}

void TZAVService::_tr_LogCounts(const char16_t *marker, bool managersFirst)
{
  const int32_t managers = f_ManagerSlotCount.load();
  const std::u16string m(marker);
  _tr_LogError(m + u"Total contexts: " + Int64ToStrU(TotalContexts.load()));
  _tr_LogError(m + u"Client contexts: " + Int64ToStrU(ClientContexts.load()));
  _tr_LogError(m + u"Command contexts: " + Int64ToStrU(f_CommandContextCount.load()));
  if (managersFirst) {
    _tr_LogError(m + u"Manager threads: " + Int64ToStrU(managers));
    _tr_LogError(m + u"Work threads: " + Int64ToStrU(f_WorkerCount.load()));
  } else {
    _tr_LogError(m + u"Work threads: " + Int64ToStrU(f_WorkerCount.load()));
    _tr_LogError(m + u"Manager threads: " + Int64ToStrU(managers));
  }
  _tr_LogError(m + u"Main queue events: " + Int64ToStrU(f_MainQueue.Count()));
  _tr_LogError(m + u"Server/timer queue events: " + Int64ToStrU(f_ServQueue.Count()));
}

void TZAVService::Execute()
{
  try {
    f_ServiceWaiter->Sleep(-1);
    for (;;) {
      try {
        // A stop or reopen that a signal recorded becomes a request here,
        // on an ordinary thread.
        _tr_CheckSignals();
        if (StopStage.load() == zss_WaitThreads && _WorkCount() == 0) break;
        if (f_MainQueue.Count() > 0) _tr_ProcessMainQueue();
        if (f_Fifo.Count() > 0) _tr_DrainLog();
        if (StopStage.load() != zss_Running) {
          if (!f_StopStartTaken) {
            f_StopStartTaken = true;
            f_StopStartTick = GetTick32();
          }
          if (TQenTick32(GetTick32() - f_StopStartTick) > TQenTick32(StopTimeLimitMs - 1)) {
            _tr_LogCounts(u" - ", false);
            break;
          }
          if (f_Fifo.Count() == 0 && f_MainQueue.Count() == 0) f_ServiceWaiter->Sleep(20);
          continue;
        }
        if (f_Fifo.Count() > 0 || f_MainQueue.Count() > 0) continue;
        f_ServiceWaiter->Sleep(-1);
      } catch (...) {
        try {
          _tr_LogError(u"Service thread: main loop: " + CurrentExceptionText());
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }

  try {
    if (_WorkCount() != 0) {
      _tr_LogError(u"Can not termimate server on time:");
      _tr_LogCounts(u" = ", true);
    }
  } catch (...) {
  }

  // The listener first: it posts to the heartbeat.
  try {
    if (f_Listener != nullptr) {
      TSynapseListenerThread *l = Listener();
      if (!l->Ended()) {
        l->TerminateAndWake();
        const TQenTick32 start = GetTick32();
        while (!l->Ended()) {
          _tr_DrainLog();
          if (TQenTick32(GetTick32() - start) > TQenTick32(StopTimeLimitMs - 1)) {
            _tr_LogError(u"Could not terminate listener thread on time");
            break;
          }
          f_ServiceWaiter->Sleep(10);
        }
      }
      l->Join();
    }
  } catch (...) {
  }
  try {
    while (f_Fifo.Count() > 0) _tr_DrainLog();
  } catch (...) {
  }

  // Then the heartbeat: it walks the networks on every pass.
  try {
    if (f_Timer != nullptr) {
      f_Timer->TerminateAndWake();
      const TQenTick32 start = GetTick32();
      while (!f_Timer->Ended()) {
        if (TQenTick32(GetTick32() - start) > TQenTick32(StopTimeLimitMs - 1)) {
          _tr_LogError(u"Could not terminate heartbeat(timer) thread on time");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      f_Timer->Join();
    }
  } catch (...) {
  }
  try {
    while (f_Fifo.Count() > 0) _tr_DrainLog();
  } catch (...) {
  }

  // Networks go only after the listener and the heartbeat ended. Networks
  // still used by a live worker (the time limit cut the stop short) are
  // left alone: their clients may still reach them.
  if (!HasLiveThreads()) {
    f_NetworkCount = 0;
    f_NetworkHighIndex = -1;
    f_Networks.clear();
    if (f_NetworksList != nullptr) f_NetworksList->Clear();
  }
  MarkServiceEnded();
}

void TZAVService::_tr_ProcessMainQueue()
{
  TZAVSVCMainQueueRec *batch[MainQueueBatch];
  const int32_t n = f_MainQueue.PopRecords(batch, MainQueueBatch);
  struct Releaser {
    TZAVSVCMainQueueRec **b;
    int32_t n;
    ~Releaser()
    {
      for (int32_t i = 0; i < n; ++i) delete b[i];
    }
  } releaser{batch, n};

  for (int32_t i = 0; i < n; ++i) {
    TZAVSVCMainQueueRec *rec = batch[i];
    const char16_t *prefix = nullptr;
    // Each record under its own guard: one failing work item does not
    // drop the rest of the batch.
    try {
      switch (rec->f_Code) {
        case smq_ServiceStart:
          prefix = u"Service start: ";
          _tr_StartService();
          break;
        case smq_ServiceStop:
          prefix = u"Service stop: ";
          _tr_StopService();
          break;
        case smq_ServiceAbort:
          prefix = u"Service abort: ";
          _tr_Log(u"Aborting ...");
          _tr_AbortService();
          break;
        case smq_ReopenLog:
          prefix = u"Reopen log: ";
          _tr_ReopenLog();
          break;
        case smq_MemoryReport:
          prefix = u"Memory report: ";
          _tr_MemoryReportRequest();
          break;
        case smq_FlushDone: {
          // One record per flush, right behind the saves of its pass (the
          // queue keeps their order): each list's latest save is the
          // flush's own, so the answer says whether they were written. A
          // save that failed earlier and was written since does not count.
          prefix = u"Flush data: ";
          const bool failed = (f_trSaveFailed & zpf_AllLists) != 0;
          ServQueue_ChannelAnswer(rec->f_CommandId, rec->f_RequestId, failed ? "-ERROR\r\n" : "+OK\r\n");
          break;
        }
        case smq_SaveMutes:
        case smq_SaveBlocks:
        case smq_SaveAdmins:
        case smq_SaveModes:
        case smq_SaveRights:
        case smq_SaveNotices:
        case smq_SaveOwner:
          _tr_SaveList(rec);
          break;
        case smq_IntFlagsChanged:
          _tr_IntFlagsChanged(rec);
          break;
        case smq_ReReadIntFlags:
        case smq_ReReadAdmins:
        case smq_ReReadMutes:
        case smq_ReReadBlocks:
        case smq_ReReadRights:
        case smq_ReReadModes:
        case smq_ReReadNotices:
        case smq_ReReadAll:
          _tr_HandleReRead(rec);
          break;
        default:
          _tr_LogError(u"Main thread: Unknown cmd: " + Int64ToStrU(rec->f_Code));
          break;
      }
    } catch (...) {
      _tr_LogError(std::u16string(prefix != nullptr ? prefix : u"Main queue: ") + CurrentExceptionText());
    }
  }
}

void TZAVService::_tr_ReopenLog()
{
  if (LogReopenLog && f_OnLog != nullptr) {
    f_Fifo.PushString(u"Reopen log file");
    _DoOnLog();
  }
  if (f_OnReopenLog != nullptr) _DoOnEvent2();
}
