#include "qen_async_writer2_socket.h"

#include <cstdlib>
#include <cstring>
#include <limits>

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

}  // namespace AsyncWriter2

namespace {

// Stores Count bytes; 1 to 8 bytes with moves of fixed width.
inline void PutBytes(char *dest, const void *src, int32_t count)
{
  switch (count) {
    case 1: std::memcpy(dest, src, 1); break;
    case 2: std::memcpy(dest, src, 2); break;
    case 3: std::memcpy(dest, src, 3); break;
    case 4: std::memcpy(dest, src, 4); break;
    case 5: std::memcpy(dest, src, 5); break;
    case 6: std::memcpy(dest, src, 6); break;
    case 7: std::memcpy(dest, src, 7); break;
    case 8: std::memcpy(dest, src, 8); break;
    default: std::memcpy(dest, src, size_t(count)); break;
  }
}

char *AllocBlock(int32_t size)
{
  auto *p = static_cast<char *>(std::malloc(size_t(size)));
  if (p == nullptr) throw EOutOfMemory("Out of memory");
  return p;
}

}  // namespace

TAsyncWriter2SocketThreadSafe::TAsyncWriter2SocketThreadSafe(int32_t Capacity)
{
  f_Capacity = AsyncWriter2::InitialCapacity(Capacity);
  f_InitialCapacity = f_Capacity;
  f_Buffer = AllocBlock(f_Capacity);
  Reset();
}

TAsyncWriter2SocketThreadSafe::~TAsyncWriter2SocketThreadSafe()
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  std::free(f_Buffer);
  f_Buffer = nullptr;
}

void TAsyncWriter2SocketThreadSafe::Reset()
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  f_DataStart = f_DataEnd = f_Buffer;
  f_FreeTail = f_Capacity;
  f_HeadGap = 0;
  f_Pending.store(0, std::memory_order_relaxed);
  f_PendingAfterSend.store(0, std::memory_order_relaxed);
  f_Partial.store(false, std::memory_order_relaxed);
  f_LowWaterFlushes = 0;
}

void TAsyncWriter2SocketThreadSafe::MakeRoom(int32_t Count)
{
  if (f_FreeTail >= Count) return;
  int32_t pending = f_Pending.load(std::memory_order_relaxed);
  if (int64_t(f_HeadGap) + f_FreeTail >= Count) {
    std::memmove(f_Buffer, f_DataStart, size_t(pending));
    f_DataStart = f_Buffer;
    f_DataEnd = f_Buffer + pending;
    f_FreeTail += f_HeadGap;
    f_HeadGap = 0;
    return;
  }
  int32_t cap = AsyncWriter2::GrownCapacity(f_Capacity, Count);
  char *block = AllocBlock(cap);
  std::memcpy(block, f_DataStart, size_t(pending));
  std::free(f_Buffer);
  f_Buffer = block;
  f_Capacity = cap;
  f_DataStart = block;
  f_DataEnd = block + pending;
  f_HeadGap = 0;
  f_FreeTail = cap - pending;
  f_LowWaterFlushes = 0;
}

void TAsyncWriter2SocketThreadSafe::Write(const void *Data, int32_t Count)
{
  if (Count < 1) return;
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  MakeRoom(Count);
  PutBytes(f_DataEnd, Data, Count);
  f_DataEnd += Count;
  f_FreeTail -= Count;
  f_Pending.store(f_Pending.load(std::memory_order_relaxed) + Count, std::memory_order_relaxed);
}

bool TAsyncWriter2SocketThreadSafe::Flush()
{
  if (f_Pending.load(std::memory_order_relaxed) <= 0) {
    f_Partial.store(false, std::memory_order_relaxed);
    return true;
  }
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  int32_t pending = f_Pending.load(std::memory_order_relaxed);
  if (pending <= 0) {  // emptied by Reset meanwhile
    f_Partial.store(false, std::memory_order_relaxed);
    return true;
  }
  int32_t sent = 0;
  int err = SockSendNB(f_Socket, f_DataStart, pending, 0, sent);
  f_LastError.store(err, std::memory_order_relaxed);
  if (err != 0) {
    f_ErrorText = SocketErrorText(err, SocketSystemErrorTextU(err));
    return false;
  }
  f_Partial.store(sent < pending, std::memory_order_relaxed);
  if (sent > 0) {
    int32_t left = pending - sent;
    f_Pending.store(left, std::memory_order_relaxed);
    f_PendingAfterSend.store(left, std::memory_order_relaxed);
    if (left == 0) {
      f_HeadGap = 0;
      f_FreeTail = f_Capacity;
      f_DataStart = f_DataEnd = f_Buffer;
    } else {
      f_DataStart += sent;
      f_HeadGap += sent;
    }
    if (f_OnSent) f_OnSent(this, sent);
    ApplyShrinkRule();
  }
  return true;
}

void TAsyncWriter2SocketThreadSafe::ApplyShrinkRule()
{
  int32_t half = int32_t(AsyncWriter2::RoundUp128(f_Capacity / 2));
  int32_t left = f_Pending.load(std::memory_order_relaxed);
  if (left < half && f_InitialCapacity < half) {
    if (++f_LowWaterFlushes < 120) return;
    f_LowWaterFlushes = 0;
    // Giving memory back is optional: without a new block the old one stays.
    auto *block = static_cast<char *>(std::malloc(size_t(half)));
    if (block == nullptr) return;
    std::memcpy(block, f_DataStart, size_t(left));
    std::free(f_Buffer);
    f_Buffer = block;
    f_Capacity = half;
    f_DataStart = block;
    f_DataEnd = block + left;
    f_HeadGap = 0;
    f_FreeTail = half - left;
  } else {
    f_LowWaterFlushes = 0;
  }
}

int32_t TAsyncWriter2SocketThreadSafe::Capacity() const
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  return f_Capacity;
}

int32_t TAsyncWriter2SocketThreadSafe::HeadGap() const
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  return f_HeadGap;
}

int32_t TAsyncWriter2SocketThreadSafe::FreeTail() const
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  return f_FreeTail;
}

int32_t TAsyncWriter2SocketThreadSafe::LowWaterFlushes() const
{
  std::lock_guard<std::recursive_mutex> g(f_Lock);
  return f_LowWaterFlushes;
}
