// Sends made by the heartbeat itself. During a pass the heartbeat writes
// the relayed sound and text into its listeners' output buffers; instead of
// waking the listeners' workers to send them, it lists each client it
// wrote to once and, at the end of the relay step (where it would wake the
// workers), sends each listed buffer itself (the writer's FlushDirect).
// Frames written to one client within the step go out in one send. The
// heartbeat sends for at most MostPerStep clients a step: beyond that (a
// large network) the clients go to their workers, which send in parallel
// with it, as a single thread sending to every one of them would delay
// the last. Only a buffer the heartbeat cannot empty (its flush claim is
// taken, the kernel takes part of it, the send fails) goes to the client's
// worker as before: the output request and the worker's wake mark. The
// rule for who sends on a socket: docs/threads.md, "Who sends on a socket".
//
// The list belongs to the thread that installed it (a TScope) and is only
// touched there; a client leaves it when it is destroyed, which happens on
// that same thread.
#pragma once

#include <cstddef>
#include <vector>

class TZAVSVCContextSNPS;

class TZAVSVCDirectSends {
 public:
  static constexpr std::size_t MostPerStep = 128;

  TZAVSVCDirectSends() = default;
  TZAVSVCDirectSends(const TZAVSVCDirectSends &) = delete;
  TZAVSVCDirectSends &operator=(const TZAVSVCDirectSends &) = delete;

  // The list of the calling thread, or null when it sends through workers.
  static TZAVSVCDirectSends *Current() noexcept;

  // Installs a list for the calling thread while it lives; when it goes it
  // sends what is still listed (only a pass that raised leaves any).
  class TScope {
   public:
    explicit TScope(TZAVSVCDirectSends &sends) noexcept;
    ~TScope();
    TScope(const TScope &) = delete;
    TScope &operator=(const TScope &) = delete;

   private:
    TZAVSVCDirectSends *f_Previous;
  };

  // Lists Ctx (once); false when the list is full or cannot grow (the
  // caller then asks the worker).
  bool Add(TZAVSVCContextSNPS *ctx) noexcept;
  // Ctx is being destroyed.
  void Forget(TZAVSVCContextSNPS *ctx) noexcept;
  // Sends every listed buffer and empties the list.
  void Run() noexcept;
  bool Empty() const noexcept { return f_List.empty(); }

 private:
  std::vector<TZAVSVCContextSNPS *> f_List;
};
