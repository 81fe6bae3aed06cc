// The thread base of every thread of the program: POSIX threads with a
// 4 MiB stack, started explicitly after construction and joined by the
// object that created it. Flags another thread reads are atomic.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

class TQenThread {
 public:
  static constexpr size_t DefaultStackSize = 4u * 1024u * 1024u;

  explicit TQenThread(size_t stackSize = DefaultStackSize);
  TQenThread(const TQenThread &) = delete;
  TQenThread &operator=(const TQenThread &) = delete;
  // The creator joins before destroying; the destructor only joins a thread
  // that has already left Execute, it never blocks on a running one.
  virtual ~TQenThread();

  // Creates the thread; raises Exception when the system refuses.
  void Start();
  // Waits for Execute to return; a second call does nothing.
  void Join();

  void Terminate() noexcept { f_Terminated.store(true); }
  bool Terminated() const noexcept { return f_Terminated.load(); }
  bool Started() const noexcept { return f_Started.load(); }
  bool Finished() const noexcept { return f_Finished.load(); }

 protected:
  // The thread body. An exception that escapes it is swallowed (logged by
  // the derived class's own loop, which is expected to catch everything).
  virtual void Execute() = 0;

 private:
  static void *ThreadProc(void *arg);

  size_t f_StackSize;
  pthread_t f_Thread{};
  std::atomic<bool> f_Started{false};
  std::atomic<bool> f_Finished{false};
  std::atomic<bool> f_Terminated{false};
  bool f_Joined = false;
};
