/*
 * Implements the descriptor waiter: a table of zero-filled heap records, a non-blocking self-pipe
 * for cross-thread wake-ups, and epoll waiting that hands ready descriptors to the caller's
 * handlers. The base keeps records in f_Items in registration order and calls virtual hooks that
 * derived classes override on registration, removal and release. The pipe's read end is registered
 * first, so it always sits at index 0. Wait blocks in epoll_wait, hands each ready side to OnEvent
 * on every pass, and drains the pipe last when it fired.
 */
#include "qen_waiter2_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qen_exception.h"
#include "qen_utf8.h"

// ---- TWaiter2Base ----

TWaiter2Base::TWaiter2Base(int32_t MaxResources, int32_t ResourceSize) : f_ResourceSize(ResourceSize)
{
  // The table gets MaxResources + 1 slots, one more for the pipe's record.
  if (MaxResources < 0) MaxResources = 0;
  if (MaxResources > Limit) MaxResources = Limit;
  f_MaxResources = MaxResources;
  f_Items.assign(size_t(MaxResources) + 1, nullptr);
}

TWaiter2Base::~TWaiter2Base()
{
  FreeRecords();
}

void TWaiter2Base::FreeRecords() noexcept
{
  for (int32_t i = 0; i <= f_LastIndex; ++i) {
    std::free(f_Items[size_t(i)]);
    f_Items[size_t(i)] = nullptr;
    --f_MemoryCount;
  }
  f_LastIndex = -1;
}

PWaiter2Resource TWaiter2Base::Register(void *Data, int32_t Handle)
{
  int32_t index = f_LastIndex + 1;
  // The index may equal MaxResources; because the pipe holds one slot, users get MaxResources
  // registrations.
  if (index > f_MaxResources) throw EWaiterNoFreeResources("No free wait resources");
  // calloc zero-fills the record of the derived size, so Deleted, Events and the derived fields
  // start at 0.
  auto *r = static_cast<PWaiter2Resource>(std::calloc(1, size_t(f_ResourceSize)));
  if (r == nullptr) throw EOutOfMemory("Out of memory");
  ++f_MemoryCount;
  f_Items[size_t(index)] = r;
  f_LastIndex = index;
  r->Data = Data;
  r->Handle = Handle;
  r->Index = index;
  InitResource(r);
  ++f_RegisterCount;
  return r;
}

void TWaiter2Base::Unregister(PWaiter2Resource R)
{
  if (R == nullptr) return;
  int32_t index = R->Index;
  if (index < 0 || index > f_LastIndex || f_Items[size_t(index)] != R) return;
  // The hook runs while the record is still at its index, so the derived class can detach it from
  // the kernel.
  BeforeRemove(index);
  std::free(R);
  --f_MemoryCount;
  // Later records move down one slot and their Index follows: removing 2 from 0..4 moves 3 to 2
  // and 4 to 3. The records themselves do not move.
  for (int32_t i = index; i < f_LastIndex; ++i) {
    f_Items[size_t(i)] = f_Items[size_t(i) + 1];
    f_Items[size_t(i)]->Index = i;
    ResourceMoved(i);
  }
  f_Items[size_t(f_LastIndex)] = nullptr;
  --f_LastIndex;
  --f_RegisterCount;
  AfterRemove(index);
}

TWaiterResult TWaiter2Base::Sleep(int32_t Ms)
{
  // LastIndex above 0 means a record besides the pipe's is present.
  if (f_LastIndex > 0) throw EWaiterTooManyResources("Too many resources");
  TWaiter2WaitParams p;
  p.TimeoutMs = Ms;
  p.Passes = 1;
  return Wait(p);
}

int32_t TWaiter2Base::GetMemoryUsage() const
{
  return f_ResourceSize * (f_LastIndex + 1);
}

void TWaiter2Base::Close()
{
  // The pipe's registration is not a user registration.
  int32_t left = f_RegisterCount - (f_LastIndex >= 0 ? 1 : 0);
  ReleaseHandles();
  FreeRecords();
  f_RegisterCount = 0;
  if (left > 0) throw Exception("Resource count: " + std::to_string(left));
}

// ---- TWaiter2Pipe ----

TWaiter2Pipe::TWaiter2Pipe(int32_t MaxResources, int32_t ResourceSize) : TWaiter2Base(MaxResources, ResourceSize)
{
  int fds[2];
  // Non-blocking, so Interrupt never blocks on a full pipe and DrainPipe stops at EAGAIN.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw EWaiterErrorCreatePipe(SysErrorMessageU(errno));
  f_PipeRead = fds[0];
  // The write end is atomic because Interrupt reads it from other threads while ReleaseHandles
  // resets it.
  f_PipeWrite.store(fds[1]);
  f_PipeResource = Register(nullptr, f_PipeRead);
  // The waiter starts unsignalled with an empty pipe.
  ClearInterrupt();
}

TWaiter2Pipe::~TWaiter2Pipe()
{
  // In a destructor the derived parts are already gone, so each level releases its own handles
  // through a qualified call.
  TWaiter2Pipe::ReleaseHandles();
}

void TWaiter2Pipe::ReleaseHandles() noexcept
{
  // The exchange to -1 makes a second release skip the close, and a later Interrupt write nothing.
  int w = f_PipeWrite.exchange(-1);
  if (w != -1) close(w);
  FdCloseVar(f_PipeRead);
  TWaiter2Base::ReleaseHandles();
}

void TWaiter2Pipe::Interrupt() noexcept
{
  // Only the interrupt that finds no wake-up pending writes; the exchange
  // also publishes everything this thread did before it to the owner, whose
  // clear (an exchange too) reads it.
  if (f_Signalled.exchange(true, std::memory_order_acq_rel)) return;
  // Interrupt may run in a signal handler, so errno is restored before returning.
  int saved = errno;
  int w = f_PipeWrite.load(std::memory_order_relaxed);
  if (w != -1) {
    const char b = 1;
    // A full pipe (EAGAIN) already holds a pending wake-up.
    while (write(w, &b, 1) < 0 && errno == EINTR) {
    }
    f_PipeWrites.fetch_add(1, std::memory_order_relaxed);
  }
  errno = saved;
}

void TWaiter2Pipe::DrainPipe()
{
  if (f_PipeRead == -1) return;
  char buf[4096];
  for (;;) {
    ssize_t r = read(f_PipeRead, buf, sizeof buf);
    if (r < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // EAGAIN means the pipe is empty.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return;
      throw EWaiterErrorWritePipe(SysErrorMessageU(e));
    }
    // A short read means the pipe is empty, which saves another read call.
    if (r < ssize_t(sizeof buf)) return;
  }
}

void TWaiter2Pipe::ClearInterrupt()
{
  // The flag is cleared only after the pipe is empty: an interrupt that
  // comes between the two finds the flag set and writes nothing, but this
  // exchange reads its mark, so its effects are seen on return; one that
  // comes after the clear writes a byte for the next wait. Clearing first
  // would let a drain swallow the byte of an interrupt that came in between
  // and leave the flag set with nothing in the pipe: every later interrupt
  // would then be lost.
  DrainPipe();
  f_Signalled.exchange(false, std::memory_order_acq_rel);
}

// ---- TWaiter2Epoll ----

TWaiter2Epoll::TWaiter2Epoll(int32_t MaxResources)
    : TWaiter2Pipe(MaxResources, int32_t(sizeof(TWaiter2EpollResource)))
{
  // One event slot for every record the table can hold, the pipe's included.
  f_Events.resize(size_t(f_MaxResources) + 1);
  f_Epoll = epoll_create1(EPOLL_CLOEXEC);
  if (f_Epoll < 0) {
    int e = errno;
    f_Epoll = -1;
    throw EWaiterErrorKQueue(SysErrorMessageU(e));
  }
  // During TWaiter2Pipe's construction, Register's virtual call reached only the base no-op, so
  // the pipe's record is initialised here.
  InitResource(f_PipeResource);
  SetEvents(f_PipeResource, wev_Read);
}

TWaiter2Epoll::~TWaiter2Epoll()
{
  TWaiter2Epoll::ReleaseHandles();
}

void TWaiter2Epoll::ReleaseHandles() noexcept
{
  FdCloseVar(f_Epoll);
  TWaiter2Pipe::ReleaseHandles();
}

void TWaiter2Epoll::InitResource(PWaiter2Resource R)
{
  auto *r = static_cast<TWaiter2EpollResource *>(R);
  r->ReadBits = 0;
  r->WriteBits = 0;
  r->ReadAdded = 0;
  r->WriteAdded = 0;
  r->EpollMask = 0;
}

void TWaiter2Epoll::ApplyMask(TWaiter2EpollResource *R, uint32_t NewMask)
{
  if (NewMask == R->EpollMask) return;
  epoll_event ev{};
  ev.events = NewMask;
  ev.data.ptr = R;
  // An old mask of 0 adds, a new mask of 0 deletes, and anything else modifies: EPOLLIN to
  // EPOLLIN|EPOLLOUT is a MOD.
  int op = R->EpollMask == 0 ? EPOLL_CTL_ADD : (NewMask == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
  epoll_ctl(f_Epoll, op, R->Handle, &ev);
  R->EpollMask = NewMask;
}

void TWaiter2Epoll::SetEvents(PWaiter2Resource R, uint8_t Mask)
{
  if (R == nullptr || Mask == R->Events) return;
  auto *r = static_cast<TWaiter2EpollResource *>(R);
  r->Events = Mask;
  // For example, wev_Accept|wev_Connect splits into read side 4 and write side 8, giving
  // EPOLLIN|EPOLLOUT.
  uint8_t w = Mask & wev_WriteSide;
  uint8_t rd = Mask & wev_ReadSide;
  r->WriteBits = w;
  r->WriteAdded = w != 0;
  r->ReadBits = rd;
  r->ReadAdded = rd != 0;
  ApplyMask(r, (rd ? uint32_t(EPOLLIN) : 0u) | (w ? uint32_t(EPOLLOUT) : 0u));
}

void TWaiter2Epoll::BeforeRemove(int32_t Index)
{
  auto *r = static_cast<TWaiter2EpollResource *>(f_Items[size_t(Index)]);
  r->ReadBits = r->WriteBits = 0;
  r->ReadAdded = r->WriteAdded = 0;
  // The record is removed from epoll before it is freed, so the kernel keeps no pointer to it.
  ApplyMask(r, 0);
}

TWaiterResult TWaiter2Epoll::Wait(TWaiter2WaitParams &Params)
{
  // The unsigned comparison also rejects other negative values: -2 reads as 4294967294.
  if (Params.TimeoutMs != -1 && uint32_t(Params.TimeoutMs) > uint32_t(MaxTimeoutMs))
    throw EWaiterTooLargeTime("Timeout is too large: " + std::to_string(uint32_t(Params.TimeoutMs)));

  int n;
  for (;;) {
    // A retry after EINTR starts the full timeout again.
    n = epoll_wait(f_Epoll, f_Events.data(), int(f_Events.size()), Params.TimeoutMs);
    if (n >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    f_LastError = e;
    return wr_Error;
  }
  if (n == 0) return wr_Timeout;

  const PWaiter2Resource pipe = f_PipeResource;
  bool interrupted = false;
  // The pipe is found before dispatch, so the result does not depend on what the handlers do.
  for (int i = 0; i < n; ++i)
    if (f_Events[size_t(i)].data.ptr == pipe) interrupted = true;

  if (Params.OnStart) {
    TWaiter2EventContext ctx;
    ctx.UserData = Params.UserData;
    ctx.Passes = Params.Passes;
    Params.OnStart(ctx);
  }

  if (Params.OnEvent) {
    constexpr uint32_t kFail = EPOLLERR | EPOLLHUP;
    TWaiter2EventContext ctx;
    ctx.UserData = Params.UserData;
    ctx.Passes = Params.Passes;
    for (int32_t pass = Params.Passes - 1; pass >= 0; --pass) {
      ctx.Pass = pass;
      for (int i = 0; i < n; ++i) {
        auto *r = static_cast<TWaiter2EpollResource *>(f_Events[size_t(i)].data.ptr);
        if (r == pipe) continue;
        uint32_t got = f_Events[size_t(i)].events;
        // EPOLLERR or EPOLLHUP fires both registered sides. Deleted is tested before each call
        // because an earlier handler may have set it.
        if (!r->Deleted && r->ReadAdded && (got & (EPOLLIN | kFail))) {
          ctx.Resource = r;
          ctx.Events = r->ReadBits;
          Params.OnEvent(ctx);
        }
        if (!r->Deleted && r->WriteAdded && (got & (EPOLLOUT | kFail))) {
          ctx.Resource = r;
          ctx.Events = r->WriteBits;
          Params.OnEvent(ctx);
        }
      }
    }
  }

  // The pipe is drained only after the handlers have run, so an Interrupt from inside a handler is
  // not left pending.
  if (interrupted) {
    ClearInterrupt();
    return wr_Interrupt;
  }
  return wr_Descriptor;
}
