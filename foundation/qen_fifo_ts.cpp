#include "qen_fifo_ts.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace {

// Items are freed by Clear in batches of this many (taken from the head
// block first, then handed to FreeItem).
constexpr int32_t ClearBatch = 64;

// Bytes one block is accounted with by GetMemoryUsage.
inline int32_t BlockBytes(int32_t blockSize)
{
  return 32 + 8 * blockSize;
}

inline void **Slots(TFifoBlock *b)
{
  return reinterpret_cast<void **>(reinterpret_cast<char *>(b) + offsetof(TFifoBlock, Items));
}

TFifoBlock *NewBlock(int32_t blockSize)
{
  size_t size = offsetof(TFifoBlock, Items) + sizeof(void *) * static_cast<size_t>(blockSize);
  auto *b = static_cast<TFifoBlock *>(::operator new(size));
  b->Next = nullptr;
  b->WritePos = 0;
  b->ReadPos = 0;
  b->Count = 0;
  return b;
}

void FreeBlock(TFifoBlock *b) noexcept
{
  ::operator delete(b);
}

// Stores Item in the tail block, opening a new tail block when it is full.
// The allocation happens before anything changes, so a failure leaves the
// chain as it was.
void ChainPush(TFifoBlock *&tail, int32_t blockSize, void *item)
{
  if (tail->Count == blockSize) {
    TFifoBlock *b = NewBlock(blockSize);
    tail->Next = b;
    tail = b;
  }
  TFifoBlock *t = tail;
  Slots(t)[t->WritePos] = item;
  int32_t w = t->WritePos + 1;
  t->WritePos = static_cast<int16_t>(w == blockSize ? 0 : w);
  t->Count = static_cast<int16_t>(t->Count + 1);
}

// Takes the item at the head block's read position (the block holds one).
void *TakeOne(TFifoBlock *head, int32_t blockSize)
{
  void *item = Slots(head)[head->ReadPos];
  int32_t r = head->ReadPos + 1;
  head->ReadPos = static_cast<int16_t>(r == blockSize ? 0 : r);
  head->Count = static_cast<int16_t>(head->Count - 1);
  return item;
}

// Takes up to N items from the head block into Dest[0..]; returns how many.
int32_t TakeMany(TFifoBlock *head, int32_t blockSize, void **dest, int32_t n)
{
  int32_t taken = 0;
  while (taken < n && head->Count > 0)
    dest[taken++] = TakeOne(head, blockSize);
  return taken;
}

// After items were taken: an emptied head block that is not the tail is
// unlinked and returned for the caller to free (after unlocking); an emptied
// only block gets its positions reset when ResetOnly is set.
TFifoBlock *UnlinkEmptyHead(TFifoBlock *&head, TFifoBlock *tail, bool resetOnly)
{
  if (head->Count != 0)
    return nullptr;
  if (head != tail) {
    TFifoBlock *spent = head;
    head = head->Next;
    return spent;
  }
  if (resetOnly) {
    head->WritePos = 0;
    head->ReadPos = 0;
  }
  return nullptr;
}

// Empties the chain, oldest items first, in batches of ClearBatch: each
// batch goes to OnBatch(items, k). The head blocks it empties (all but the
// last) come back as a list linked through Next, for the caller to free.
template <class TOnBatch>
TFifoBlock *DrainChain(TFifoBlock *&head, TFifoBlock *tail, int32_t blockSize, TOnBatch onBatch)
{
  TFifoBlock *spentList = nullptr;
  void *batch[ClearBatch];
  while (head->Count > 0) {
    int32_t k = TakeMany(head, blockSize, batch, ClearBatch);
    onBatch(batch, k);
    if (TFifoBlock *spent = UnlinkEmptyHead(head, tail, false)) {
      spent->Next = spentList;
      spentList = spent;
    }
  }
  return spentList;
}

void FreeBlockList(TFifoBlock *b) noexcept
{
  while (b) {
    TFifoBlock *next = b->Next;
    FreeBlock(b);
    b = next;
  }
}

int32_t CountBlocks(const TFifoBlock *b)
{
  int32_t n = 0;
  for (; b; b = b->Next)
    ++n;
  return n;
}

} // namespace

// ---- TFifoThreadSafe ----

TFifoThreadSafe::TFifoThreadSafe(int32_t blockSize)
{
  f_BlockSize = std::clamp(blockSize, MinBlockSize, MaxBlockSize);
  f_Head = f_Tail = NewBlock(f_BlockSize);
}

TFifoThreadSafe::~TFifoThreadSafe()
{
  Clear();
  FreeBlock(f_Head);
}

void TFifoThreadSafe::FreeItem(void *) noexcept
{
}

void TFifoThreadSafe::Push(void *item)
{
  std::lock_guard<std::mutex> g(f_Lock);
  ChainPush(f_Tail, f_BlockSize, item);
  f_Count.store(f_Count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool TFifoThreadSafe::Pop(void *&item)
{
  TFifoBlock *spent;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    if (f_Head->Count == 0)
      return false;
    item = TakeOne(f_Head, f_BlockSize);
    f_Count.store(f_Count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    spent = UnlinkEmptyHead(f_Head, f_Tail, true);
  }
  if (spent)
    FreeBlock(spent);
  return true;
}

int32_t TFifoThreadSafe::PopMany(void **dest, int32_t n)
{
  if (n <= 0)
    return 0;
  int32_t taken;
  TFifoBlock *spent;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    taken = TakeMany(f_Head, f_BlockSize, dest, n);
    if (taken == 0)
      return 0;
    f_Count.store(f_Count.load(std::memory_order_relaxed) - taken, std::memory_order_relaxed);
    spent = UnlinkEmptyHead(f_Head, f_Tail, true);
  }
  if (spent)
    FreeBlock(spent);
  return taken;
}

void TFifoThreadSafe::Clear()
{
  TFifoBlock *spentList;
  {
    std::lock_guard<std::mutex> g(f_Lock);
    spentList = DrainChain(f_Head, f_Tail, f_BlockSize, [this](void **items, int32_t k) {
      f_Count.store(f_Count.load(std::memory_order_relaxed) - k, std::memory_order_relaxed);
      for (int32_t i = 0; i < k; ++i)
        FreeItem(items[i]);
    });
  }
  FreeBlockList(spentList);
}

int32_t TFifoThreadSafe::GetMemoryUsage()
{
  std::lock_guard<std::mutex> g(f_Lock);
  return CountBlocks(f_Head) * BlockBytes(f_BlockSize);
}

// ---- TFifoStringThreadSafeU ----

TFifoStringThreadSafeU::~TFifoStringThreadSafeU()
{
  Clear();
}

void TFifoStringThreadSafeU::PushString(std::u16string s)
{
  auto *p = new std::u16string(std::move(s));
  try {
    Push(p);
  } catch (...) {
    delete p;
    throw;
  }
}

bool TFifoStringThreadSafeU::PopString(std::u16string &s)
{
  void *item;
  if (!Pop(item))
    return false;
  auto *p = static_cast<std::u16string *>(item);
  s = std::move(*p);
  delete p;
  return true;
}

void TFifoStringThreadSafeU::FreeItem(void *item) noexcept
{
  delete static_cast<std::u16string *>(item);
}

// ---- TFifoThreadUnSafe ----

TFifoThreadUnSafe::TFifoThreadUnSafe(int32_t blockSize)
{
  f_BlockSize = std::clamp(blockSize, MinBlockSize, MaxBlockSize);
  f_Head = f_Tail = NewBlock(f_BlockSize);
}

TFifoThreadUnSafe::~TFifoThreadUnSafe()
{
  Clear();
  FreeBlock(f_Head);
}

void TFifoThreadUnSafe::FreeItem(void *) noexcept
{
}

void TFifoThreadUnSafe::Push(void *item)
{
  ChainPush(f_Tail, f_BlockSize, item);
  ++f_Count;
}

bool TFifoThreadUnSafe::Pop(void *&item)
{
  if (f_Head->Count == 0)
    return false;
  item = TakeOne(f_Head, f_BlockSize);
  --f_Count;
  if (TFifoBlock *spent = UnlinkEmptyHead(f_Head, f_Tail, true))
    FreeBlock(spent);
  return true;
}

bool TFifoThreadUnSafe::Peek(void *&item) const
{
  if (f_Head->Count == 0)
    return false;
  item = Slots(f_Head)[f_Head->ReadPos];
  return true;
}

void TFifoThreadUnSafe::Clear()
{
  FreeBlockList(DrainChain(f_Head, f_Tail, f_BlockSize, [this](void **items, int32_t k) {
    f_Count -= k;
    for (int32_t i = 0; i < k; ++i)
      FreeItem(items[i]);
  }));
}

int32_t TFifoThreadUnSafe::GetMemoryUsage() const
{
  return CountBlocks(f_Head) * BlockBytes(f_BlockSize);
}
