// Output buffer of a non-blocking socket that several threads write into:
// callers append bytes at any time; a flush makes one non-blocking send of
// everything pending and keeps what the kernel did not take for the next
// flush. Which threads may flush a client's socket, and when, is the
// server's rule in docs/threads.md ("Who sends on a socket"); this class
// makes sure their sends never overlap (the flush claim below).
//
// Two blocks, so that no lock is held across a send:
// - the incoming block, where Write appends under the mutex (any thread);
// - the outgoing block, which belongs to the flushing thread: the bytes
//   handed to the kernel and what it left of them.
// Flush takes the mutex only to move what is pending to the outgoing side,
// and only when the incoming block holds bytes (a flush of what the kernel
// left last time takes no lock): when the outgoing block is empty the two
// blocks swap; otherwise the incoming bytes are copied behind the outgoing
// remainder (moving the remainder down first when the tail is too short).
// It releases the mutex,
// makes one send of the whole outgoing block, and updates the counters and
// runs OnSent without the mutex. Bytes leave in the order they were written.
// No system call runs under the mutex but the allocation of a growing
// incoming block; the outgoing block is grown by the flushing thread outside
// the mutex.
//
// Each block grows as needed: the new capacity is S + S div 2 rounded up to
// a multiple of 128, S being its capacity plus the bytes to add (computed in
// 64 bits; beyond the 32-bit range Write fails as EOutOfMemory instead of
// wrapping, and so does a Write that would make the total pending exceed
// that range). Both blocks start with the initial capacity and are reused,
// so the steady state allocates nothing.
//
// Shrinking: each block keeps its own count of consecutive sends from it
// (as the outgoing block) that moved bytes and left it less than half used;
// on the 120th such send in a row the block shrinks to half its capacity
// (rounded up to a multiple of 128), never to the initial capacity or below.
// A send that leaves the block half used or more, or any growth of the
// block, restarts its count; a send that moves nothing or fails leaves it
// alone. As the blocks swap roles, each one is checked on the flushes where
// it is the outgoing block.
//
// Limit: the owner may set a hard bound on the unsent output (SetLimit, any
// thread, 0 for none). A write that would take Pending past it stores
// nothing and answers awr_Overflow, once; from then on the writer refuses
// every write (awr_Refused, tested before the mutex is taken, so a flood of
// writes to a connection that is being ended costs almost nothing). The
// owner ends the connection; Release then gives the memory back. The test
// is one comparison inside the locked append: Pending counts both blocks,
// so a block never holds more than the limit of unsent bytes, and a block
// grows to at most the limit rounded up to a multiple of 128: with a limit
// the writer holds at most twice that (the growth rule above applies below
// it).
//
// Flushing from another thread: a thread that has just written may send
// the bytes itself instead of handing the flush to the owner (FlushDirect).
// Sends are never concurrent: a flush holds the writer's flush claim (one
// atomic byte) for its move and its send, and lets it go on every way out,
// a raising one included; a flush that finds the claim taken sends
// nothing. When the owner's Flush finds it taken, it marks the claim as
// wanted and returns; the direct flusher finds the mark when it lets go and
// answers adf_Owner, so the owner is asked to flush again. A direct flush
// that leaves bytes (the kernel took part, the send failed) answers
// adf_Owner too: the owner waits for the socket to take more and handles
// the error, as after its own flush; while the last send was partial,
// FlushDirect sends nothing and answers adf_Owner at once. A FlushDirect
// that raises may have lost the owner's mark: its caller asks the owner
// to flush. Release and Reset take the claim (waiting for a send in
// progress to end): once Release returns no other thread touches the
// socket and the owner may close it; Reset gives the claim back when the
// blocks are empty, so a reused writer never has two sends at once.
//
// Threads: Write and SetLimit from any thread. Flush, Reset and Release
// from the socket's owner only (one thread at a time); FlushDirect from
// any thread. Pending, Partial, PendingAfterSend, LastError, Limit and the
// refusal state are atomic and may be read by any thread.
// Pending is one count of the unsent bytes: a write raises it once its
// bytes are in the incoming block (under the mutex), a send lowers it once
// the kernel has taken them, and a move between the blocks leaves it
// alone. So any thread reads it exact: never 0 while written bytes have
// not reached the kernel, and never the moved bytes twice; a peer that
// stops reading shows a growing Pending. A write compares it with the
// limit under the mutex; a send only lowers it, so the test is never too
// lenient.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

// Capacity rules and block handling shared by both output buffers.
namespace AsyncWriter2 {
// Capacity below 256 becomes 256, then rounded up to a multiple of 128.
int32_t InitialCapacity(int32_t Capacity);
// The grown capacity for Capacity + Need bytes; raises EOutOfMemory when it
// does not fit in 31 bits.
int32_t GrownCapacity(int32_t Capacity, int64_t Need);
// Value rounded up to a multiple of 128.
int64_t RoundUp128(int64_t Value);

// A block of Size bytes (malloc); raises EOutOfMemory when there is none.
char *AllocBlock(int32_t Size);
// A new block of Capacity bytes that holds the Count bytes at From at its
// start; the old block (which may hold From) is then freed. Raises
// EOutOfMemory, leaving the old block as it was, when there is none.
char *MoveToNewBlock(char *Old, const char *From, int32_t Count, int32_t Capacity);

// Stores Count bytes; 1 to 8 bytes with moves of fixed width.
inline void PutBytes(char *Dest, const void *Src, int32_t Count)
{
  switch (Count) {
    case 1: std::memcpy(Dest, Src, 1); break;
    case 2: std::memcpy(Dest, Src, 2); break;
    case 3: std::memcpy(Dest, Src, 3); break;
    case 4: std::memcpy(Dest, Src, 4); break;
    case 5: std::memcpy(Dest, Src, 5); break;
    case 6: std::memcpy(Dest, Src, 6); break;
    case 7: std::memcpy(Dest, Src, 7); break;
    case 8: std::memcpy(Dest, Src, 8); break;
    default: std::memcpy(Dest, Src, size_t(Count)); break;
  }
}
}  // namespace AsyncWriter2

// What became of one Write.
enum TAsyncWriteResult : uint8_t {
  awr_Written = 0,   // the bytes are pending (or there were none)
  awr_Overflow = 1,  // they would have taken the unsent output past the limit:
                     // nothing stored, and every later write is refused
  awr_Refused = 2,   // the writer refuses writes (after an overflow or Release)
};

// What became of one FlushDirect.
enum TAsyncDirectFlushResult : uint8_t {
  adf_Sent = 0,    // everything taken was sent
  adf_Owner = 1,   // the owner must flush: the claim was taken, the owner
                   // asked for it meanwhile, the kernel took only part of
                   // the bytes or the send failed
  adf_Closed = 2,  // released: the connection is ending
};

class TAsyncWriter2SocketThreadSafe {
 public:
  using TOnSent = std::function<void(TAsyncWriter2SocketThreadSafe *Sender, int32_t Sent)>;

  // Capacity as AsyncWriter2::InitialCapacity, for each of the two blocks;
  // then Reset. The owner then sets the socket and OnSent before sharing
  // the writer.
  explicit TAsyncWriter2SocketThreadSafe(int32_t Capacity);
  TAsyncWriter2SocketThreadSafe(const TAsyncWriter2SocketThreadSafe &) = delete;
  TAsyncWriter2SocketThreadSafe &operator=(const TAsyncWriter2SocketThreadSafe &) = delete;
  ~TAsyncWriter2SocketThreadSafe();

  // Empties both blocks (capacities kept, LastError and limit kept) and
  // accepts writes again; the owner calls it on its own thread when the
  // connection is opened anew.
  void Reset();
  // The connection has ended (owner's thread): empties both blocks, gives
  // back what they grew beyond the initial capacity and refuses every later
  // write until Reset. Overflowed keeps its value.
  void Release();
  // Appends Count bytes; Count below 1 does nothing. Any thread. Raises
  // EOutOfMemory only when memory or the 32-bit range runs out.
  TAsyncWriteResult Write(const void *Data, int32_t Count);
  // The hard bound on Pending in bytes; 0 or less: none. Any thread; a new
  // limit applies to the writes that follow.
  void SetLimit(int32_t Limit) { f_Limit.store(Limit > 0 ? Limit : 0, std::memory_order_relaxed); }
  int32_t Limit() const { return f_Limit.load(std::memory_order_relaxed); }
  // A write found the limit passed (until Reset).
  bool Overflowed() const { return f_Overflowed.load(std::memory_order_acquire); }
  // Writes are refused (after an overflow or Release, until Reset).
  bool Refusing() const { return f_Refusing.load(std::memory_order_acquire); }
  // One non-blocking send of everything pending (the owner's thread). True
  // when the send did not fail (also when nothing was pending or nothing
  // was taken); false with LastError and ErrorText set when it failed (the
  // bytes stay pending). Partial: the send took fewer bytes than were
  // pending when it began (or, when the outgoing block could not grow for
  // them, newer bytes had to wait in the incoming block). OnSent runs after
  // a send that moved bytes, on the flushing thread and without the mutex
  // (it may Write).
  bool Flush();
  // The same send from any thread, when no other flush runs (see above).
  TAsyncDirectFlushResult FlushDirect();

  int Socket() const { return f_Socket; }
  void SetSocket(int Socket) { f_Socket = Socket; }
  void SetOnSent(TOnSent OnSent) { f_OnSent = std::move(OnSent); }

  // Bytes written and not yet taken by the kernel (both blocks).
  int32_t Pending() const { return f_Unsent.load(std::memory_order_acquire); }
  // Pending as the last send that moved bytes left it.
  int32_t PendingAfterSend() const { return f_PendingAfterSend.load(std::memory_order_relaxed); }
  bool Partial() const { return f_Partial.load(std::memory_order_relaxed); }
  int32_t LastError() const { return f_LastError.load(std::memory_order_relaxed); }
  // The text of the last send error (owner's thread, after Flush gave false).
  const std::u16string &ErrorText() const { return f_ErrorText; }
  int32_t InitialCapacity() const { return f_InitialCapacity; }

  // Bookkeeping. The incoming side is read under the mutex; the outgoing
  // side belongs to the flushing thread and is read there.
  int32_t InCapacity() const;      // capacity of the incoming block
  int32_t InUsed() const;          // bytes written and not yet moved to the outgoing side
  int32_t OutCapacity() const;     // capacity of the outgoing block
  int32_t HeadGap() const;         // sent bytes before the outgoing remainder
  int32_t OutPending() const;      // bytes of the outgoing block not yet sent
  int32_t FreeTail() const;        // free bytes behind the outgoing remainder
  int32_t LowWaterFlushes() const; // the shrink count of the outgoing block
  // Bytes held by both blocks (flushing thread).
  int64_t Capacity() const;

 private:
  // One block: bytes [Start, End) are pending; the incoming block keeps
  // Start at 0.
  struct TBlock {
    char *Data = nullptr;
    int32_t Capacity = 0;
    int32_t Start = 0;
    int32_t End = 0;
    int32_t LowWaterFlushes = 0;
  };

  // Under the mutex: moves the incoming bytes to the outgoing side when the
  // outgoing block has room for them; false when it must grow first.
  bool TakeIncoming();
  // Under the mutex: empties both blocks and zeroes the counts (Reset and
  // Release).
  void EmptyBlocks();
  // Takes the claim for good, waiting for a flush in progress to end
  // (Reset and Release).
  void CloseClaim();
  // Flushing thread, without the mutex: grows the outgoing block for its
  // remainder plus Need bytes. False when that is impossible.
  bool GrowOutgoing(int32_t Need);
  // A grown capacity, at most the limit rounded up to a multiple of 128
  // (never below Content, the bytes the block must hold).
  int32_t CapToLimit(int32_t Grown, int64_t Content) const;
  void ApplyShrinkRule();
  // The move and the send of Flush, the claim held.
  bool FlushClaimed();

  // The flush claim: held by the thread that flushes, wanted by an owner
  // that found it held, closed by Release until Reset.
  static constexpr uint8_t kClaimHeld = 1;
  static constexpr uint8_t kClaimWanted = 2;
  static constexpr uint8_t kClaimClosed = 4;
  std::atomic<uint8_t> f_Claim{0};
  // The claim a flush took, let go when the flush ends however it ends
  // (Let: now, answering what the claim held). Only the owner marks or
  // closes the claim, never while it holds it, so a plain store does.
  class TClaimHold {
   public:
    explicit TClaimHold(std::atomic<uint8_t> &claim) noexcept : f_Claim(claim) {}
    ~TClaimHold()
    {
      if (!f_Let) f_Claim.store(0, std::memory_order_release);
    }
    TClaimHold(const TClaimHold &) = delete;
    TClaimHold &operator=(const TClaimHold &) = delete;
    uint8_t Let() noexcept
    {
      f_Let = true;
      return f_Claim.exchange(0, std::memory_order_acq_rel);
    }

   private:
    std::atomic<uint8_t> &f_Claim;
    bool f_Let = false;
  };

  mutable std::mutex f_Lock;
  TBlock f_In;   // guarded by f_Lock
  TBlock f_Out;  // flushing thread; swapped with f_In under f_Lock
  // The unsent bytes of both blocks (see Pending).
  std::atomic<int32_t> f_Unsent{0};
  std::atomic<int32_t> f_PendingAfterSend{0};
  std::atomic<int32_t> f_Limit{0};
  // Set under f_Lock; read without it for the cheap refusal.
  std::atomic<bool> f_Refusing{false};
  std::atomic<bool> f_Overflowed{false};
  int32_t f_InitialCapacity = 0;
  std::atomic<bool> f_Partial{false};
  int f_Socket = -1;
  std::atomic<int32_t> f_LastError{0};
  std::u16string f_ErrorText;
  TOnSent f_OnSent;
};
