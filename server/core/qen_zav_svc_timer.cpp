/*
 * Runs the heartbeat thread: it waits until SetRunning(true) is requested, then calls the owner's
 * Pinger on 100 ms boundaries counted from the activation tick, sleeping longer when the owner
 * reports that the next pass with work lies further ahead. Other threads only set the atomic start
 * and stop requests and interrupt the waiter. Execute consumes these requests between passes.
 * TerminateAndWake ends the loop, and the destructor joins the thread.
 */
#include "qen_zav_svc_timer.h"

#include "qen_exception.h"
#include "qen_zav_svc_server_id.h"

TZAVTimer::TZAVTimer(TZAVService *owner) : f_Owner(owner), f_Waiter(std::make_unique<TWaiter2Socket>(0)) {}

TZAVTimer::~TZAVTimer()
{
  // Waking the waiter is required, because Execute may be sleeping with no timeout while idle and
  // would otherwise never see Terminated.
  if (Started()) {
    TerminateAndWake();
    try {
      Join();
    } catch (...) {
    }
  }
}

void TZAVTimer::SetRunning(bool active)
{
  if (active)
    f_StartRequested.store(true);
  else
    f_StopRequested.store(true);
  f_Waiter->Interrupt();
}

void TZAVTimer::TerminateAndWake() noexcept
{
  Terminate();
  f_Waiter->Interrupt();
}

int32_t TZAVTimer::NextWait(TQenTick32 &baseTick, TQenTick32 now) noexcept
{
  // Example: with baseTick 1000 and now 1250, d is 250 and n is 2. The base moves to 1200 and the
  // wait is 100 - 50 = 50 ms. With now 1300 the base becomes 1300 and the wait is a full 100 ms.
  const int32_t d = int32_t(now - baseTick);
  int32_t wait;
  if (d < 0) {
    wait = int32_t(baseTick - now);
  } else {
    const int32_t n = d / 100;
    if (n >= 1) baseTick += TQenTick32(n) * 100;
    wait = 100 - d % 100;
  }
  if (wait == 0) wait = 100;
  return wait;
}

int32_t TZAVTimer::ExtraWait(TQenTick32 boundary, TQenTick32 nextPass) noexcept
{
  // Example: for boundary 1300 and nextPass 1750 the extra is 450. For nextPass 2500 it is capped
  // to 1000. For a nextPass at or before the boundary it is 0.
  const int32_t extra = int32_t(nextPass - boundary);
  if (extra <= 0) return 0;
  return extra > MaxExtraWaitMs ? MaxExtraWaitMs : extra;
}

void TZAVTimer::Execute()
{
  f_Running.store(true);
  try {
    while (!Terminated()) {
      if (f_StartRequested.exchange(false)) {
        // A repeated start while already active keeps the existing base tick, so the boundary grid
        // does not shift.
        if (!f_Active.load()) {
          f_Active.store(true);
          const TQenTick32 now = GetTick32();
          f_BaseTick = now;
          f_Owner->OnTimerStarted(now);
        }
      }
      if (f_StopRequested.exchange(false)) f_Active.store(false);
      while (f_Active.load()) {
        if (Terminated()) break;
        try {
          const TQenTick32 now = GetTick32();
          const int32_t wait = NextWait(f_BaseTick, now);
          const TQenTick32 boundary = now + TQenTick32(wait);
          f_Waiter->Sleep(wait + ExtraWait(boundary, f_Owner->_tm_NextPassTick(boundary)));
          if (f_StopRequested.load() || Terminated()) break;
          f_Owner->Pinger();
        } catch (...) {
          if (OnError) OnError(u"Heartbeat loop: " + CurrentExceptionText());
        }
        if (f_StopRequested.load()) break;
      }
      if (Terminated()) break;
      // Sleeps with no timeout only when no request is pending; a request that arrived during the
      // pass loops again at once.
      if (!f_StartRequested.load() && !f_StopRequested.load()) f_Waiter->Sleep(-1);
    }
  } catch (...) {
    if (OnError) {
      try {
        OnError(u"Heartbeat loop: " + CurrentExceptionText());
      } catch (...) {
      }
    }
  }
  f_Active.store(false);
  f_Ended.store(true);
}
