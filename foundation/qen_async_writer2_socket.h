// Output buffer of a non-blocking socket that several threads write into and
// one thread (the socket's owner) flushes: callers append bytes at any time;
// Flush makes one non-blocking send of everything pending and keeps what the
// kernel did not take for the next flush.
//
// The block grows as needed (the new capacity is S + S div 2 rounded up to a
// multiple of 128, S being the capacity plus the bytes to add; computed in 64
// bits, and a capacity beyond the 32-bit range fails as EOutOfMemory instead
// of wrapping). Sent bytes at the front are reclaimed by moving the pending
// bytes down only when the tail is too short. A buffer that grew and then
// stays less than half used for 120 flushes in a row shrinks by half, never
// to its initial capacity or below. In the steady state nothing is
// allocated.
//
// One re-entrant lock guards the buffer; it is held for one operation:
// Write, Reset, and Flush from the send to the end of the OnSent handler
// (the bytes handed to the kernel must not move while a writer appends, so
// the send itself runs under the lock; it never blocks). Pending, Partial,
// PendingAfterSend and LastError are atomic and may be read by any thread
// without the lock; Pending is the number of bytes waiting now, so a peer
// that stops reading shows a growing Pending.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Capacity rules shared by both output buffers.
namespace AsyncWriter2 {
// Capacity below 256 becomes 256, then rounded up to a multiple of 128.
int32_t InitialCapacity(int32_t Capacity);
// The grown capacity for Capacity + Need bytes; raises EOutOfMemory when it
// does not fit in 31 bits.
int32_t GrownCapacity(int32_t Capacity, int64_t Need);
// Value rounded up to a multiple of 128.
int64_t RoundUp128(int64_t Value);
}  // namespace AsyncWriter2

class TAsyncWriter2SocketThreadSafe {
 public:
  using TOnSent = std::function<void(TAsyncWriter2SocketThreadSafe *Sender, int32_t Sent)>;

  // Capacity as AsyncWriter2::InitialCapacity; then Reset. The owner then
  // sets the socket and OnSent before sharing the writer.
  explicit TAsyncWriter2SocketThreadSafe(int32_t Capacity);
  TAsyncWriter2SocketThreadSafe(const TAsyncWriter2SocketThreadSafe &) = delete;
  TAsyncWriter2SocketThreadSafe &operator=(const TAsyncWriter2SocketThreadSafe &) = delete;
  ~TAsyncWriter2SocketThreadSafe();

  // Empties the buffer (capacity kept, LastError kept); the owner calls it
  // when the connection is closed or opened anew.
  void Reset();
  // Appends Count bytes; Count below 1 does nothing.
  void Write(const void *Data, int32_t Count);
  // One non-blocking send of everything pending. True when the send did not
  // fail (also when nothing was pending or nothing was taken); false with
  // LastError and ErrorText set when it failed (the bytes stay pending).
  // Partial: the send took fewer bytes than were pending. OnSent runs after
  // a send that moved bytes, under the lock; it must not block.
  bool Flush();

  int Socket() const { return f_Socket; }
  void SetSocket(int Socket) { f_Socket = Socket; }
  void SetOnSent(TOnSent OnSent) { f_OnSent = std::move(OnSent); }

  int32_t Pending() const { return f_Pending.load(std::memory_order_relaxed); }
  int32_t PendingAfterSend() const { return f_PendingAfterSend.load(std::memory_order_relaxed); }
  bool Partial() const { return f_Partial.load(std::memory_order_relaxed); }
  int32_t LastError() const { return f_LastError.load(std::memory_order_relaxed); }
  // The text of the last send error (owner's thread, after Flush gave false).
  const std::u16string &ErrorText() const { return f_ErrorText; }

  // Bookkeeping, read under the lock.
  int32_t Capacity() const;
  int32_t HeadGap() const;
  int32_t FreeTail() const;
  int32_t LowWaterFlushes() const;
  int32_t InitialCapacity() const { return f_InitialCapacity; }

 private:
  void MakeRoom(int32_t Count);
  void ApplyShrinkRule();

  mutable std::recursive_mutex f_Lock;
  char *f_Buffer = nullptr;
  char *f_DataStart = nullptr;
  char *f_DataEnd = nullptr;
  int32_t f_HeadGap = 0;
  int32_t f_Capacity = 0;
  int32_t f_FreeTail = 0;
  std::atomic<int32_t> f_Pending{0};
  std::atomic<int32_t> f_PendingAfterSend{0};
  int32_t f_LowWaterFlushes = 0;
  int32_t f_InitialCapacity = 0;
  std::atomic<bool> f_Partial{false};
  int f_Socket = -1;
  std::atomic<int32_t> f_LastError{0};
  std::u16string f_ErrorText;
  TOnSent f_OnSent;
};
