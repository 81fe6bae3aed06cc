// Descriptor waiters: the one place where each thread of the server sleeps.
//
// A waiter watches a table of descriptors for readiness, calls the owner's
// handlers for every ready one, and can be woken at any moment by any thread
// through a self-pipe (Interrupt). The family is layered:
//   TWaiter2Base   the resource table and the operations;
//   TWaiter2Pipe   the wake-up pipe (always resource 0);
//   TWaiter2Epoll  waiting with epoll, level-triggered, one registration per
//                  descriptor; each event is split into its read side (bits
//                  wev_Read, wev_Accept) and then its write side (wev_Write,
//                  wev_Connect); an error or hang-up fires every registered
//                  side, so a failed connect reaches its owner as a connect
//                  event and a reset peer as readability;
//   TWaiter2Socket the class every user creates.
// The events a handler sees are the bits registered for the side that fired;
// an end of file or a socket error shows up as readiness and is found when
// the owner reads or writes.
//
// Only Interrupt may be called from other threads (and from signal
// handlers); everything else belongs to the owning thread.
//
// Wake-ups: a waiter is either signalled (a wake-up is pending) or not, an
// atomic flag. Interrupt sets it and writes the pipe only when it was clear,
// so a burst of interrupts to a thread that has not yet woken costs one
// write. The owner drains the pipe first and then clears the flag (an
// exchange), so that an interrupt either wrote a byte that a later wait
// finds, or found the flag still set by one that comes before this clear:
// that one is seen by the clear's exchange, and everything its thread did
// before it is visible to the owner when Wait returns. Handlers run
// inside Wait on the owning thread; they never register or unregister
// resources of the same waiter: they set Deleted instead and the owner
// unregisters after Wait has returned.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "qen_types.h"

// Event bits, one byte per resource.
enum : uint8_t {
  wev_Read = 1,     // readable
  wev_Write = 2,    // writable
  wev_Accept = 4,   // a listening socket has a connection
  wev_Connect = 8,  // a connecting socket has completed
};
inline constexpr uint8_t wev_ReadSide = wev_Read | wev_Accept;
inline constexpr uint8_t wev_WriteSide = wev_Write | wev_Connect;

// One registered descriptor. The records never move while registered, so a
// pointer to one stays valid until Unregister.
struct TWaiter2Resource {
  void *Data;       // the owner's pointer
  int32_t Handle;   // the descriptor
  int32_t Index;    // position in the table (updated when the table shifts)
  uint8_t Deleted;  // while set, Wait delivers no events for it
  uint8_t Events;   // bits last requested through SetEvents
};
using PWaiter2Resource = TWaiter2Resource *;

struct TWaiter2EventContext {
  PWaiter2Resource Resource = nullptr;  // the resource whose side fired
  void *UserData = nullptr;
  int32_t Pass = 0;    // counting down to 0
  int32_t Passes = 0;
  uint8_t Events = 0;  // the registered bits of the side that fired
};

using TWaiter2Handler = std::function<void(TWaiter2EventContext &Context)>;

struct TWaiter2WaitParams {
  TWaiter2Handler OnStart;  // once per wait that delivered events; may be empty
  TWaiter2Handler OnEvent;  // per ready side and pass; may be empty
  void *UserData = nullptr;
  int32_t TimeoutMs = -1;   // -1: no limit; at most 86390000
  int32_t Passes = 1;       // how many times the handlers see each event
};

class TWaiter2Base {
 public:
  static constexpr int32_t Limit = 1000000;
  static constexpr int32_t MaxTimeoutMs = 86390000;  // 23 h 59 min 50 s

  TWaiter2Base(const TWaiter2Base &) = delete;
  TWaiter2Base &operator=(const TWaiter2Base &) = delete;
  // Releases everything without raising (see Close).
  virtual ~TWaiter2Base();

  // Appends a resource with no events requested. Raises
  // EWaiterNoFreeResources "No free wait resources" beyond MaxResources.
  PWaiter2Resource Register(void *Data, int32_t Handle);
  // Removes R; later resources move down one place (their records stay put).
  void Unregister(PWaiter2Resource R);
  // Requests the event bits Mask for R.
  virtual void SetEvents(PWaiter2Resource R, uint8_t Mask) = 0;
  // Waits once and dispatches (see the kernel-specific class).
  virtual TWaiterResult Wait(TWaiter2WaitParams &Params) = 0;
  // Waits up to Ms (-1: no limit) for an interrupt alone. Raises
  // EWaiterTooManyResources "Too many resources" while a user resource is
  // registered.
  TWaiterResult Sleep(int32_t Ms);
  // Wakes the waiting thread (or the next wait at once). Any thread, and a
  // signal handler, may call it: it writes at most one byte (none while a
  // wake-up is pending already), never raises and never allocates; errno is
  // kept.
  virtual void Interrupt() noexcept = 0;
  // Discards pending wake-ups.
  virtual void ClearInterrupt() = 0;
  // ResourceSize x records in the table (the pipe's included).
  virtual int32_t GetMemoryUsage() const;
  virtual int32_t GetResourceSize() const { return f_ResourceSize; }

  // Releases the kernel objects and every record; when user registrations
  // were left, then raises Exception "Resource count: %d" with their number.
  // The waiter is unusable afterwards.
  void Close();

  int32_t ResourceSize() const { return f_ResourceSize; }
  int32_t RegisterCount() const { return f_RegisterCount; }
  int32_t MemoryCount() const { return f_MemoryCount; }
  int32_t MaxResources() const { return f_MaxResources; }
  int32_t LastIndex() const { return f_LastIndex; }
  int32_t LastError() const { return f_LastError; }
  // The record at Index (0 .. LastIndex; 0 is the wake-up pipe).
  PWaiter2Resource Items(int32_t Index) const { return f_Items[size_t(Index)]; }

 protected:
  // MaxResources is clamped to 0 .. Limit; the table gets MaxResources + 1
  // slots. ResourceSize is the size of the derived class's record.
  TWaiter2Base(int32_t MaxResources, int32_t ResourceSize);

  virtual void InitResource(PWaiter2Resource R) {}
  virtual void BeforeRemove(int32_t Index) {}
  virtual void ResourceMoved(int32_t Index) {}
  virtual void AfterRemove(int32_t Index) {}
  // Closes the kernel objects (without raising); called by Close and the
  // destructors. Each class closes its own and calls its parent's.
  virtual void ReleaseHandles() noexcept {}

  int32_t f_ResourceSize;
  int32_t f_RegisterCount = 0;
  int32_t f_MemoryCount = 0;
  int32_t f_MaxResources;
  int32_t f_LastIndex = -1;
  int32_t f_LastError = 0;
  std::vector<PWaiter2Resource> f_Items;

 private:
  void FreeRecords() noexcept;
};

class TWaiter2Pipe : public TWaiter2Base {
 public:
  ~TWaiter2Pipe() override;

  void Interrupt() noexcept override;
  // Drains the pipe, then clears the signalled flag.
  void ClearInterrupt() override;
  // A wake-up is pending (set by Interrupt, cleared when the owner drains).
  bool Signalled() const noexcept { return f_Signalled.load(std::memory_order_relaxed); }
  // Bytes written to the pipe so far (each a wake-up that was not pending).
  uint64_t PipeWrites() const noexcept { return f_PipeWrites.load(std::memory_order_relaxed); }

  int PipeReadFd() const { return f_PipeRead; }
  PWaiter2Resource PipeResource() const { return f_PipeResource; }

 protected:
  // Creates the non-blocking pipe (EWaiterErrorCreatePipe on failure),
  // registers its read end as resource 0 and drains it.
  TWaiter2Pipe(int32_t MaxResources, int32_t ResourceSize);
  void ReleaseHandles() noexcept override;

  int f_PipeRead = -1;
  std::atomic<int> f_PipeWrite{-1};
  PWaiter2Resource f_PipeResource = nullptr;
  // A wake-up is pending: set by Interrupt, cleared after each drain.
  std::atomic<bool> f_Signalled{false};
  std::atomic<uint64_t> f_PipeWrites{0};

 private:
  // Reads the pipe empty (without touching the flag).
  void DrainPipe();
};

// The record of TWaiter2Epoll: the base fields, then the two sides.
struct TWaiter2EpollResource : TWaiter2Resource {
  uint8_t ReadBits;    // read-side bits registered
  uint8_t WriteBits;   // write-side bits registered
  uint8_t ReadAdded;   // the read side is registered
  uint8_t WriteAdded;  // the write side is registered
  uint32_t EpollMask;  // the mask registered with epoll (0: none)
};

class TWaiter2Epoll : public TWaiter2Pipe {
 public:
  // Raises EWaiterErrorCreatePipe or EWaiterErrorKQueue (epoll) with the
  // system's text when the system refuses.
  explicit TWaiter2Epoll(int32_t MaxResources);
  ~TWaiter2Epoll() override;

  // Mask equal to the current Events: nothing. Otherwise the sides change so
  // that exactly the wanted ones are registered (ADD, MOD or DEL; the
  // results of epoll_ctl are not examined). Level-triggered.
  void SetEvents(PWaiter2Resource R, uint8_t Mask) override;

  // 1. TimeoutMs other than -1 above 86390000 raises EWaiterTooLargeTime
  //    "Timeout is too large: %u" (the value read as unsigned).
  // 2. epoll_wait, repeated with the full timeout on EINTR; another failure:
  //    LastError, wr_Error. No event: wr_Timeout.
  // 3. OnStart once; then for Pass = Passes - 1 down to 0 every event in the
  //    kernel's order, read side then write side, to OnEvent (resources with
  //    Deleted set are skipped).
  // 4. When the pipe fired it is drained and the result is wr_Interrupt
  //    (even when descriptor events were delivered too); else wr_Descriptor.
  TWaiterResult Wait(TWaiter2WaitParams &Params) override;

  int EpollFd() const { return f_Epoll; }

 protected:
  void InitResource(PWaiter2Resource R) override;
  void BeforeRemove(int32_t Index) override;
  void ReleaseHandles() noexcept override;

 private:
  void ApplyMask(TWaiter2EpollResource *R, uint32_t NewMask);

  int f_Epoll = -1;
  std::vector<epoll_event> f_Events;
};

// The waiter every thread creates.
class TWaiter2Socket : public TWaiter2Epoll {
 public:
  explicit TWaiter2Socket(int32_t MaxResources) : TWaiter2Epoll(MaxResources) {}
};
