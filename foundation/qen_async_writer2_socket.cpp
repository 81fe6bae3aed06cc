#include "qen_async_writer2_socket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <thread>
#include <utility>

#include "qen_exception.h"
#include "qen_sock.h"

namespace AsyncWriter2 {

int64_t RoundUp128(int64_t Value)
{
  return (Value + 127) / 128 * 128;
}

int32_t InitialCapacity(int32_t Capacity)
{
  if (Capacity < 256) Capacity = 256;
  int64_t c = RoundUp128(Capacity);
  if (c > std::numeric_limits<int32_t>::max()) c -= 128;  // the largest multiple of 128 that fits
  return int32_t(c);
}

int32_t GrownCapacity(int32_t Capacity, int64_t Need)
{
  int64_t s = int64_t(Capacity) + Need;
  int64_t c = RoundUp128(s + s / 2);
  if (c > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Out of memory");
  return int32_t(c);
}

char *AllocBlock(int32_t Size)
{
  auto *p = static_cast<char *>(std::malloc(size_t(Size)));
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  return p;
}

char *MoveToNewBlock(char *Old, const char *From, int32_t Count, int32_t Capacity)
{
  char *block = AllocBlock(Capacity);
  std::memcpy(block, From, size_t(Count));
  std::free(Old);
  return block;
}

}  // namespace AsyncWriter2

namespace {

constexpr int32_t kShrinkAfterFlushes = 120;

}  // namespace

TAsyncWriter2SocketThreadSafe::TAsyncWriter2SocketThreadSafe(int32_t Capacity)
{
  f_InitialCapacity = AsyncWriter2::InitialCapacity(Capacity);
  f_In.Data = AsyncWriter2::AllocBlock(f_InitialCapacity);
  f_In.Capacity = f_InitialCapacity;
  try {
    f_Out.Data = AsyncWriter2::AllocBlock(f_InitialCapacity);
  } catch (...) {
    std::free(f_In.Data);
    throw;
  }
  f_Out.Capacity = f_InitialCapacity;
  Reset();
}

TAsyncWriter2SocketThreadSafe::~TAsyncWriter2SocketThreadSafe()
{
  std::free(f_In.Data);
  std::free(f_Out.Data);
}

void TAsyncWriter2SocketThreadSafe::Reset()
{
  CloseClaim();
  {
    std::lock_guard<std::mutex> g(f_Lock);
    EmptyBlocks();
    f_Overflowed.store(false, std::memory_order_release);
    f_Refusing.store(false, std::memory_order_release);
  }
  f_Claim.store(0, std::memory_order_release);
}

void TAsyncWriter2SocketThreadSafe::CloseClaim()
{
  // A flush in progress ends first; after it none starts.
  uint8_t claim = f_Claim.load(std::memory_order_acquire);
  for (;;) {
    if ((claim & kClaimHeld) != 0) {
      std::this_thread::yield();
      claim = f_Claim.load(std::memory_order_acquire);
      continue;
    }
    if (f_Claim.compare_exchange_weak(claim, kClaimClosed, std::memory_order_acquire)) return;
  }
}

void TAsyncWriter2SocketThreadSafe::EmptyBlocks()
{
  for (TBlock *b : {&f_In, &f_Out}) {
    b->Start = b->End = 0;
    b->LowWaterFlushes = 0;
  }
  f_Unsent.store(0, std::memory_order_release);
  f_PendingAfterSend.store(0, std::memory_order_relaxed);
  f_Partial.store(false, std::memory_order_relaxed);
}

void TAsyncWriter2SocketThreadSafe::Release()
{
  CloseClaim();
  char *oldIn = nullptr;
  char *oldOut = nullptr;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    f_Refusing.store(true, std::memory_order_release);
    // A grown block is replaced by one of the initial capacity; without
    // memory for it the grown one stays (emptied).
    auto shrink = [this](TBlock &b, char *&old) {
      if (b.Capacity > f_InitialCapacity) {
        try {
          char *fresh = AsyncWriter2::AllocBlock(f_InitialCapacity);
          old = b.Data;
          b.Data = fresh;
          b.Capacity = f_InitialCapacity;
        } catch (const EOutOfMemory &) {
        }
      }
    };
    shrink(f_In, oldIn);
    shrink(f_Out, oldOut);
    EmptyBlocks();
  }
  std::free(oldIn);
  std::free(oldOut);
}

TAsyncWriteResult TAsyncWriter2SocketThreadSafe::Write(const void *Data, int32_t Count)
{
  if (Count < 1) return awr_Written;
  if (f_Refusing.load(std::memory_order_acquire)) return awr_Refused;
  std::lock_guard<std::mutex> g(f_Lock);
  if (f_Refusing.load(std::memory_order_relaxed)) return awr_Refused;
  // Only writers add to the unsent bytes, under the mutex, so the total
  // cannot pass the limits behind these tests (a send only lowers it
  // meanwhile).
  const int64_t after = int64_t(f_Unsent.load(std::memory_order_acquire)) + Count;
  const int32_t limit = f_Limit.load(std::memory_order_relaxed);
  if (limit > 0 && after > limit) {
    f_Overflowed.store(true, std::memory_order_release);
    f_Refusing.store(true, std::memory_order_release);
    return awr_Overflow;
  }
  if (after > std::numeric_limits<int32_t>::max()) throw EOutOfMemory("Out of memory");
  if (f_In.Capacity - f_In.End < Count) {
    int32_t cap = CapToLimit(AsyncWriter2::GrownCapacity(f_In.Capacity, Count), int64_t(f_In.End) + Count);
    f_In.Data = AsyncWriter2::MoveToNewBlock(f_In.Data, f_In.Data, f_In.End, cap);
    f_In.Capacity = cap;
    f_In.LowWaterFlushes = 0;
  }
  AsyncWriter2::PutBytes(f_In.Data + f_In.End, Data, Count);
  f_In.End += Count;
  // Counted once the bytes are in: Pending never shows bytes that are not.
  f_Unsent.fetch_add(Count, std::memory_order_release);
  return awr_Written;
}

int32_t TAsyncWriter2SocketThreadSafe::CapToLimit(int32_t Grown, int64_t Content) const
{
  // Pending never passes the limit, so neither block needs more than the
  // limit (rounded up), whatever the growth rule gives.
  const int32_t limit = f_Limit.load(std::memory_order_relaxed);
  if (limit <= 0) return Grown;
  int64_t most = AsyncWriter2::RoundUp128(std::max<int64_t>(limit, Content));
  if (most > std::numeric_limits<int32_t>::max()) most = Grown;
  return most < Grown ? int32_t(most) : Grown;
}

bool TAsyncWriter2SocketThreadSafe::TakeIncoming()
{
  int32_t count = f_In.End;
  int32_t remainder = f_Out.End - f_Out.Start;
  if (remainder == 0) {
    std::swap(f_In, f_Out);
    f_In.Start = f_In.End = 0;
    return true;
  }
  if (f_Out.Capacity - f_Out.End < count) {
    if (f_Out.Capacity - remainder < count) return false;
    std::memmove(f_Out.Data, f_Out.Data + f_Out.Start, size_t(remainder));
    f_Out.Start = 0;
    f_Out.End = remainder;
  }
  std::memcpy(f_Out.Data + f_Out.End, f_In.Data, size_t(count));
  f_Out.End += count;
  f_In.End = 0;
  return true;
}

bool TAsyncWriter2SocketThreadSafe::GrowOutgoing(int32_t Need)
{
  try {
    int32_t remainder = f_Out.End - f_Out.Start;
    int32_t cap = CapToLimit(AsyncWriter2::GrownCapacity(f_Out.Capacity, Need), int64_t(remainder) + Need);
    f_Out.Data = AsyncWriter2::MoveToNewBlock(f_Out.Data, f_Out.Data + f_Out.Start, remainder, cap);
    f_Out.Capacity = cap;
    f_Out.Start = 0;
    f_Out.End = remainder;
    f_Out.LowWaterFlushes = 0;
    return true;
  } catch (const EOutOfMemory &) {
    return false;
  }
}

bool TAsyncWriter2SocketThreadSafe::Flush()
{
  uint8_t claim = f_Claim.load(std::memory_order_relaxed);
  for (;;) {
    if ((claim & kClaimClosed) != 0) return true;
    if ((claim & kClaimHeld) != 0) {
      // A direct flush runs: it finds the mark and asks for this flush again.
      if (f_Claim.compare_exchange_weak(claim, claim | kClaimWanted, std::memory_order_relaxed)) return true;
      continue;
    }
    if (f_Claim.compare_exchange_weak(claim, kClaimHeld, std::memory_order_acquire)) break;
  }
  // Only the owner marks the claim wanted or closes it, so nothing else
  // changes it until it is let go.
  TClaimHold hold(f_Claim);
  return FlushClaimed();
}

TAsyncDirectFlushResult TAsyncWriter2SocketThreadSafe::FlushDirect()
{
  // The kernel took only part of the last send: the owner waits until the
  // socket takes more, and a send now would find it full.
  if (f_Partial.load(std::memory_order_relaxed)) return adf_Owner;
  uint8_t claim = 0;
  if (!f_Claim.compare_exchange_strong(claim, kClaimHeld, std::memory_order_acquire))
    return (claim & kClaimClosed) != 0 ? adf_Closed : adf_Owner;
  TClaimHold hold(f_Claim);
  const bool ok = FlushClaimed();
  const bool partial = f_Partial.load(std::memory_order_relaxed);
  const bool wanted = (hold.Let() & kClaimWanted) != 0;
  return (!ok || partial || wanted) ? adf_Owner : adf_Sent;
}

bool TAsyncWriter2SocketThreadSafe::FlushClaimed()
{
  // Move what was written to the outgoing side. Only this thread touches
  // the outgoing block, so it may grow it with the mutex released; writers
  // that append meanwhile are taken along on the next try. With nothing
  // written since the last move (the unsent count holds no more than the
  // outgoing remainder: only this thread lowers it) no lock is taken: a
  // write that this test misses was made while the flush ran and goes with
  // the next one (its writer asks the owner for that flush after writing).
  bool allTaken = true;
  if (f_Unsent.load(std::memory_order_acquire) > f_Out.End - f_Out.Start) {
    std::unique_lock<std::mutex> g(f_Lock);
    while (f_In.End > 0 && !TakeIncoming()) {
      int32_t need = f_In.End;
      g.unlock();
      bool grown = GrowOutgoing(need);
      g.lock();
      if (!grown) {
        // No room for both: the remainder goes now, the rest waits.
        allTaken = false;
        break;
      }
    }
  }
  int32_t count = f_Out.End - f_Out.Start;
  if (count <= 0) {
    f_Partial.store(false, std::memory_order_relaxed);
    return true;
  }
  int32_t sent = 0;
  int err = SockSendNB(f_Socket, f_Out.Data + f_Out.Start, count, 0, sent);
  f_LastError.store(err, std::memory_order_relaxed);
  if (err != 0) {
    f_ErrorText = SocketErrorText(err, SocketSystemErrorTextU(err));
    return false;
  }
  f_Partial.store(sent < count || !allTaken, std::memory_order_relaxed);
  if (sent > 0) {
    f_Out.Start += sent;
    if (f_Out.Start == f_Out.End) f_Out.Start = f_Out.End = 0;
    // Lowered only now that the kernel has the bytes.
    const int32_t left = f_Unsent.fetch_sub(sent, std::memory_order_acq_rel) - sent;
    f_PendingAfterSend.store(left, std::memory_order_relaxed);
    if (f_OnSent) f_OnSent(this, sent);
    ApplyShrinkRule();
  }
  return true;
}

void TAsyncWriter2SocketThreadSafe::ApplyShrinkRule()
{
  int32_t half = int32_t(AsyncWriter2::RoundUp128(f_Out.Capacity / 2));
  int32_t left = f_Out.End - f_Out.Start;
  if (left < half && f_InitialCapacity < half) {
    if (++f_Out.LowWaterFlushes < kShrinkAfterFlushes) return;
    f_Out.LowWaterFlushes = 0;
    // Giving memory back is optional: without a new block the old one stays.
    try {
      f_Out.Data = AsyncWriter2::MoveToNewBlock(f_Out.Data, f_Out.Data + f_Out.Start, left, half);
    } catch (const EOutOfMemory &) {
      return;
    }
    f_Out.Capacity = half;
    f_Out.Start = 0;
    f_Out.End = left;
  } else {
    f_Out.LowWaterFlushes = 0;
  }
}

int32_t TAsyncWriter2SocketThreadSafe::InCapacity() const
{
  std::lock_guard<std::mutex> g(f_Lock);
  return f_In.Capacity;
}

int32_t TAsyncWriter2SocketThreadSafe::InUsed() const
{
  std::lock_guard<std::mutex> g(f_Lock);
  return f_In.End;
}

int32_t TAsyncWriter2SocketThreadSafe::OutCapacity() const
{
  return f_Out.Capacity;
}

int32_t TAsyncWriter2SocketThreadSafe::HeadGap() const
{
  return f_Out.Start;
}

int32_t TAsyncWriter2SocketThreadSafe::OutPending() const
{
  return f_Out.End - f_Out.Start;
}

int32_t TAsyncWriter2SocketThreadSafe::FreeTail() const
{
  return f_Out.Capacity - f_Out.End;
}

int32_t TAsyncWriter2SocketThreadSafe::LowWaterFlushes() const
{
  return f_Out.LowWaterFlushes;
}

int64_t TAsyncWriter2SocketThreadSafe::Capacity() const
{
  std::lock_guard<std::mutex> g(f_Lock);
  return int64_t(f_In.Capacity) + f_Out.Capacity;
}
