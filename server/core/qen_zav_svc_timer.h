// The heartbeat thread: runs the server object's heartbeat pass on the
// 100 ms boundaries of its activation time that have periodic work (the
// server object names the next one: at least every whole second) and after
// every interrupt of its waiter (every post to the server queue interrupts
// it). Created idle by the server object; the start of the service
// activates it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qen_thread.h"
#include "qen_types.h"
#include "qen_waiter2_socket.h"

class TZAVService;

class TZAVTimer : public TQenThread {
 public:
  // Creates the waiter; the owner starts the thread (Start) right after.
  explicit TZAVTimer(TZAVService *owner);
  // Terminates, wakes and joins a started thread, then frees the waiter.
  ~TZAVTimer() override;

  // True: activate (passes start); false: deactivate. Wakes the thread.
  void SetRunning(bool active);
  // Marks the thread terminated and interrupts its waiter.
  void TerminateAndWake() noexcept;

  TWaiter2Socket &Waiter() { return *f_Waiter; }

  bool Running() const noexcept { return f_Running.load(); }
  bool Ended() const noexcept { return f_Ended.load(); }
  bool Active() const noexcept { return f_Active.load(); }

  // Called with "Heartbeat loop: <class>: <message>" when a pass raises.
  std::function<void(const std::u16string &)> OnError;

  // The wait before the next pass, from the base tick and now; moves the
  // base tick over the boundaries that passed (1 .. 100 ms, or the time up
  // to a base tick that lies ahead).
  static int32_t NextWait(TQenTick32 &baseTick, TQenTick32 now) noexcept;
  // How much longer than up to Boundary (the next boundary) to sleep when
  // the next pass with work is at NextPass: 0 .. MaxExtraWaitMs.
  static constexpr int32_t MaxExtraWaitMs = 1000;
  static int32_t ExtraWait(TQenTick32 boundary, TQenTick32 nextPass) noexcept;

 protected:
  void Execute() override;

 private:
  TZAVService *f_Owner;
  std::unique_ptr<TWaiter2Socket> f_Waiter;
  std::atomic<bool> f_Running{false};
  std::atomic<bool> f_Ended{false};
  std::atomic<bool> f_Active{false};
  std::atomic<bool> f_StartRequested{false};
  std::atomic<bool> f_StopRequested{false};
  TQenTick32 f_BaseTick = 0;
};
