// Unbounded FIFO queues of pointers: the hand-over between threads.
//
// A producer pushes a pointer and then wakes the consumer through its
// waiter; the FIFO itself never signals and never waits. Items live in a
// chain of heap blocks, each a ring of BlockSize slots: pushes fill the tail
// block and open a new one when it is full, pops take from the head block
// and free it once it is empty (a drained queue keeps one block).
//
// Ownership of queued items: a queue class that holds records overrides
// FreeItem to dispose of one record; Clear passes every queued item to it,
// oldest first. C++ does not dispatch to a derived class from the base
// destructor, so every class that overrides FreeItem calls Clear() in its
// own destructor (the base destructor clears too, but only with the base's
// FreeItem, which does nothing).
//
//   TFifoThreadSafe          any number of producer and consumer threads;
//                            one mutex per FIFO, held for one operation only.
//   TFifoStringThreadSafeU   the same holding UTF-16 strings (log lines).
//   TFifoThreadUnSafe        the same structure without a lock, one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// One block of a FIFO: a header and BlockSize pointer slots used as a ring.
struct TFifoBlock {
  TFifoBlock *Next;  // the following block, null for the last
  int16_t WritePos;  // slot the next push fills
  int16_t ReadPos;   // slot the next pop takes
  int16_t Count;     // items held in this block
  void *Items[1];    // BlockSize slots (allocated past the end of the header)
};

class TFifoThreadSafe {
 public:
  static constexpr int32_t MinBlockSize = 16;
  static constexpr int32_t MaxBlockSize = 4096;

  // BlockSize below 16 becomes 16, above 4096 becomes 4096.
  explicit TFifoThreadSafe(int32_t blockSize);
  TFifoThreadSafe(const TFifoThreadSafe &) = delete;
  TFifoThreadSafe &operator=(const TFifoThreadSafe &) = delete;
  virtual ~TFifoThreadSafe();

  // Appends Item; never waits, never fails but for lack of memory.
  void Push(void *item);
  // Takes the oldest item; False (Item untouched) when the FIFO is empty.
  bool Pop(void *&item);
  // Takes up to N of the oldest items into Dest[0..], from the head block
  // only, and returns how many (0 when empty or N <= 0). A consumer that
  // wants everything calls it until it returns 0.
  int32_t PopMany(void **dest, int32_t n);
  // Removes every item and passes each, oldest first, to FreeItem (called
  // with the lock held: it must not use this FIFO).
  void Clear();
  // Bytes held in blocks: (32 + 8 x BlockSize) per block.
  int32_t GetMemoryUsage();

  // Items in the whole FIFO; read without the lock, a hint for pollers.
  int32_t Count() const noexcept { return f_Count.load(std::memory_order_relaxed); }
  int32_t BlockSize() const noexcept { return f_BlockSize; }

 protected:
  // Disposes of one queued item; the base class does nothing.
  virtual void FreeItem(void *item) noexcept;

 private:
  std::mutex f_Lock;
  TFifoBlock *f_Head;
  TFifoBlock *f_Tail;
  std::atomic<int32_t> f_Count{0};
  int32_t f_BlockSize;
};

// A locked FIFO of UTF-16 strings; the FIFO keeps its own copy of each.
class TFifoStringThreadSafeU : public TFifoThreadSafe {
 public:
  explicit TFifoStringThreadSafeU(int32_t blockSize) : TFifoThreadSafe(blockSize) {}
  ~TFifoStringThreadSafeU() override;

  // Queues a copy of S (moved in when the caller passes a temporary).
  void PushString(std::u16string s);
  // Moves the oldest string into S; False (S untouched) when empty.
  bool PopString(std::u16string &s);

 protected:
  void FreeItem(void *item) noexcept override;
};

// The same block chain without a lock, for a queue one thread fills and
// empties. Block positions are 16-bit, so BlockSize is held to 16..32767.
class TFifoThreadUnSafe {
 public:
  static constexpr int32_t MinBlockSize = 16;
  static constexpr int32_t MaxBlockSize = 32767;

  explicit TFifoThreadUnSafe(int32_t blockSize);
  TFifoThreadUnSafe(const TFifoThreadUnSafe &) = delete;
  TFifoThreadUnSafe &operator=(const TFifoThreadUnSafe &) = delete;
  virtual ~TFifoThreadUnSafe();

  void Push(void *item);
  bool Pop(void *&item);
  // The oldest item without removing it; False (Item untouched) when empty.
  bool Peek(void *&item) const;
  void Clear();
  int32_t GetMemoryUsage() const;

  int32_t Count() const noexcept { return f_Count; }
  int32_t BlockSize() const noexcept { return f_BlockSize; }

 protected:
  virtual void FreeItem(void *item) noexcept;

 private:
  TFifoBlock *f_Head;
  TFifoBlock *f_Tail;
  int32_t f_Count = 0;
  int32_t f_BlockSize;
};
