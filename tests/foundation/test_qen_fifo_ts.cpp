/*
 * Unit tests for the block-based pointer FIFOs, in both the locked and the unlocked form, for the
 * UTF-16 string queue, and for a multi-threaded stress run. Items are small integers cast to
 * pointers with P and read back with V, so order and identity can be compared directly. Memory
 * usage is checked against BlockBytes times the number of blocks held. This shows when a block is
 * added, when one is released, and that a drained queue keeps one block. TRecordingFifo logs each
 * item handed to FreeItem, which shows what Clear and destruction dispose of and in what order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qen_fifo_ts.h"
#include "qen_thread.h"

namespace {

void *P(uintptr_t v)
{
  return reinterpret_cast<void *>(v);
}

uintptr_t V(void *p)
{
  return reinterpret_cast<uintptr_t>(p);
}

// Expected bytes for one block, as GetMemoryUsage reports it. For 16 slots this is 32 + 8 * 16 =
// 160, the literal that later tests use.
int32_t BlockBytes(int32_t blockSize)
{
  return 32 + 8 * blockSize;
}

// A queue class in the shape the server's queues have: it owns records and
// disposes of the leftovers through FreeItem, calling Clear in its own
// destructor.
template <class Base>
class TRecordingFifo : public Base {
 public:
  explicit TRecordingFifo(int32_t blockSize, std::vector<uintptr_t> *freed)
      : Base(blockSize), f_Freed(freed) {}
  // Clear is called here rather than left to the base destructor: once the base destructor runs,
  // virtual calls no longer reach this FreeItem override.
  ~TRecordingFifo() override { this->Clear(); }

 protected:
  // Records the freeing order so tests can check that items go oldest first.
  void FreeItem(void *item) noexcept override { f_Freed->push_back(V(item)); }

 private:
  std::vector<uintptr_t> *f_Freed;
};

} // namespace

// ---- Behaviour shared by the locked and the unlocked FIFO ----

template <class T>
class FifoCommon : public ::testing::Test {};
using FifoTypes = ::testing::Types<TFifoThreadSafe, TFifoThreadUnSafe>;
TYPED_TEST_SUITE(FifoCommon, FifoTypes);

TYPED_TEST(FifoCommon, SmallBlockSizeBecomes16)
{
  // Negative, zero and small sizes all clamp up to 16, and each still allocates exactly one block.
  for (int32_t requested : {-5, 0, 8, 15, 16}) {
    TypeParam f(requested);
    EXPECT_EQ(f.BlockSize(), 16) << requested;
    EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(16)) << requested;
  }
}

TYPED_TEST(FifoCommon, SingleBlockWorksAsRingBeforeSecondBlockIsNeeded)
{
  TypeParam f(16);
  for (uintptr_t i = 1; i <= 16; ++i)
    f.Push(P(i));
  void *item = nullptr;
  ASSERT_TRUE(f.Pop(item));
  EXPECT_EQ(V(item), 1u);
  // After 16 pushes and one pop, slot 0 is free again, so item 17 reuses it without a new block.
  f.Push(P(17)); // wraps to slot 0 of the same block
  EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(16));
  f.Push(P(18)); // the block is full again: a second block
  EXPECT_EQ(f.GetMemoryUsage(), 2 * BlockBytes(16));
  // The count is 16 pushed, minus 1 popped, plus 2 more, giving 17.
  EXPECT_EQ(f.Count(), 17);

  for (uintptr_t want = 2; want <= 18; ++want) {
    ASSERT_TRUE(f.Pop(item));
    EXPECT_EQ(V(item), want);
  }
  EXPECT_EQ(f.Count(), 0);
  EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(16)); // a drained queue keeps one block
}

TYPED_TEST(FifoCommon, PopOnEmptyLeavesArgumentUntouched)
{
  TypeParam f(16);
  // Sentinel value that proves a failed Pop writes nothing to its argument.
  void *item = P(0xABCD);
  EXPECT_FALSE(f.Pop(item));
  EXPECT_EQ(V(item), 0xABCDu);
  f.Push(P(1));
  ASSERT_TRUE(f.Pop(item));
  EXPECT_FALSE(f.Pop(item));
  EXPECT_EQ(V(item), 1u);
}

// Random pushes and pops against a model, across many block boundaries.
TYPED_TEST(FifoCommon, KeepsOrderAgainstModel)
{
  TypeParam f(16);
  std::deque<uintptr_t> model;
  // A fixed seed makes any failing step reproducible.
  std::mt19937 rng(12345);
  uintptr_t next = 1;
  for (int step = 0; step < 20000; ++step) {
    // Phases that grow and shrink the queue over several blocks.
    bool growing = (step / 500) % 2 == 0;
    // Phases of 500 steps alternate between 70% and 30% pushes, so the queue repeatedly crosses
    // block boundaries in both directions.
    if (rng() % 100 < (growing ? 70u : 30u)) {
      f.Push(P(next));
      model.push_back(next++);
    } else {
      void *item = nullptr;
      bool got = f.Pop(item);
      ASSERT_EQ(got, !model.empty()) << step;
      if (got) {
        ASSERT_EQ(V(item), model.front()) << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(f.Count(), static_cast<int32_t>(model.size()));
    // Blocks before the tail are never empty, so the blocks held are bounded.
    ASSERT_LE(f.GetMemoryUsage(), (static_cast<int32_t>(model.size()) / 16 + 2) * BlockBytes(16));
  }
  void *item;
  while (!model.empty()) {
    ASSERT_TRUE(f.Pop(item));
    ASSERT_EQ(V(item), model.front());
    model.pop_front();
  }
  EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(16));
}

TYPED_TEST(FifoCommon, ClearPassesEveryItemOldestFirstAndKeepsOneBlock)
{
  std::vector<uintptr_t> freed;
  {
    TRecordingFifo<TypeParam> f(16, &freed);
    void *item;
    // The head block's ring starts at slot 4 and wraps.
    for (uintptr_t i = 1000; i < 1005; ++i)
      f.Push(P(i));
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(f.Pop(item));
    for (uintptr_t i = 1; i <= 199; ++i)
      f.Push(P(i));
    // Item 1004 sits at slot 4, and the next 15 pushes fill the head block. The remaining 184
    // items need 12 more blocks, for 13 in total.
    EXPECT_EQ(f.GetMemoryUsage(), 13 * BlockBytes(16));

    f.Clear();
    ASSERT_EQ(freed.size(), 200u);
    // The oldest item, 1004, is freed first, followed by 1 through 199 in order.
    EXPECT_EQ(freed[0], 1004u);
    for (uintptr_t i = 1; i < 200; ++i)
      ASSERT_EQ(freed[i], i);
    EXPECT_EQ(f.Count(), 0);
    EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(16));
    EXPECT_FALSE(f.Pop(item));

    // Still usable after the clear, and the leftovers go at destruction.
    for (uintptr_t i = 301; i <= 340; ++i)
      f.Push(P(i));
    ASSERT_TRUE(f.Pop(item));
    EXPECT_EQ(V(item), 301u);
    // Forget what the first Clear freed, so that only the destructor's leftovers are counted.
    freed.clear();
  }
  // 40 items were pushed and one was popped, so the destructor frees 39, from 302 to 340.
  ASSERT_EQ(freed.size(), 39u);
  EXPECT_EQ(freed.front(), 302u);
  EXPECT_EQ(freed.back(), 340u);
}

// ---- Locked FIFO ----

TEST(FifoThreadSafe, BlockSizeIsClampedTo16Through4096)
{
  struct Case {
    int32_t requested, expected;
  } cases[] = {{8, 16}, {17, 17}, {4096, 4096}, {4097, 4096}, {10000, 4096}};
  for (const Case &c : cases) {
    TFifoThreadSafe f(c.requested);
    EXPECT_EQ(f.BlockSize(), c.expected) << c.requested;
    EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(c.expected)) << c.requested;
  }
}

TEST(FifoThreadSafe, PopManyTakesFromTheHeadBlockOnly)
{
  TFifoThreadSafe f(16);
  for (uintptr_t i = 1; i <= 17; ++i)
    f.Push(P(i));
  // 17 items at 16 per block occupy two blocks, 2 * 160 bytes.
  EXPECT_EQ(f.GetMemoryUsage(), 320);

  void *dest[100] = {};
  // The request is for 100 items, but PopMany stops at the end of the head block, returns 16 and
  // releases that block.
  ASSERT_EQ(f.PopMany(dest, 100), 16);
  for (uintptr_t i = 0; i < 16; ++i)
    EXPECT_EQ(V(dest[i]), i + 1);
  EXPECT_EQ(f.GetMemoryUsage(), 160);
  EXPECT_EQ(f.Count(), 1);

  ASSERT_EQ(f.PopMany(dest, 100), 1);
  EXPECT_EQ(V(dest[0]), 17u);
  EXPECT_EQ(f.PopMany(dest, 100), 0);
  EXPECT_EQ(f.GetMemoryUsage(), 160);
}

TEST(FifoThreadSafe, PopManyBatchesAndNonPositiveCounts)
{
  TFifoThreadSafe f(16);
  for (uintptr_t i = 1; i <= 10; ++i)
    f.Push(P(i));
  // The sevens show that zero or negative counts leave the destination untouched.
  void *dest[4] = {P(7), P(7), P(7), P(7)};
  EXPECT_EQ(f.PopMany(dest, 0), 0);
  EXPECT_EQ(f.PopMany(dest, -3), 0);
  EXPECT_EQ(V(dest[0]), 7u);
  EXPECT_EQ(f.Count(), 10);

  std::vector<uintptr_t> got;
  int32_t n;
  while ((n = f.PopMany(dest, 4)) > 0) {
    EXPECT_LE(n, 4);
    for (int32_t i = 0; i < n; ++i)
      got.push_back(V(dest[i]));
  }
  ASSERT_EQ(got.size(), 10u);
  for (uintptr_t i = 0; i < 10; ++i)
    EXPECT_EQ(got[i], i + 1);
  // The emptied only block starts over at slot 0: 16 pushes still fit in it.
  for (uintptr_t i = 1; i <= 16; ++i)
    f.Push(P(i));
  // 160 bytes means one block, so all 16 pushes fitted without a second block.
  EXPECT_EQ(f.GetMemoryUsage(), 160);
}

namespace {

constexpr int kProducers = 4;
constexpr int kConsumers = 3;
// 4 producers times 40000 items gives 160000 items in total.
constexpr uintptr_t kPerProducer = 40000;

// Items carry the producer's number in the high bits and a sequence number
// in the low bits.
uintptr_t Encode(uintptr_t producer, uintptr_t seq)
{
  // For example, producer 2 with sequence 5 encodes as (2 << 32) | 5.
  return (producer << 32) | seq;
}

class TProducer : public TQenThread {
 public:
  TProducer(TFifoThreadSafe &f, uintptr_t id) : f_Fifo(f), f_Id(id) {}

 protected:
  void Execute() override
  {
    // Sequences start at 1, so a zero entry in the consumer's last array means nothing has been
    // seen yet from that producer.
    for (uintptr_t s = 1; s <= kPerProducer; ++s)
      f_Fifo.Push(P(Encode(f_Id, s)));
  }

 private:
  TFifoThreadSafe &f_Fifo;
  uintptr_t f_Id;
};

class TConsumer : public TQenThread {
 public:
  TConsumer(TFifoThreadSafe &f, std::atomic<uintptr_t> &total, bool batches)
      : f_Fifo(f), f_Total(total), f_Batches(batches) {}

  std::vector<uintptr_t> Seen;  // every item taken, in order
  bool OrderOk = true;          // each producer's items came in sequence order

 protected:
  void Execute() override
  {
    const uintptr_t all = kProducers * kPerProducer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uintptr_t last[kProducers] = {};
    void *batch[32];
    // The shared total ends the loop once all consumers together have taken every item. The
    // 60-second deadline keeps a lost item from hanging the test.
    while (f_Total.load() < all && std::chrono::steady_clock::now() < deadline) {
      int32_t n = 0;
      if (f_Batches) {
        n = f_Fifo.PopMany(batch, 32);
      } else if (f_Fifo.Count() > 0 && f_Fifo.Pop(batch[0])) {
        n = 1;
      }
      for (int32_t i = 0; i < n; ++i) {
        uintptr_t v = V(batch[i]);
        uintptr_t p = v >> 32, s = v & 0xFFFFFFFFu;
        // Within one consumer, each producer's items must arrive in strictly rising sequence
        // order. A repeat or an out-of-range producer number clears OrderOk.
        if (p >= kProducers || s <= last[p])
          OrderOk = false;
        else
          last[p] = s;
        Seen.push_back(v);
      }
      f_Total.fetch_add(static_cast<uintptr_t>(n));
    }
  }

 private:
  TFifoThreadSafe &f_Fifo;
  std::atomic<uintptr_t> &f_Total;
  bool f_Batches;
};

} // namespace

TEST(FifoThreadSafe, ManyProducersAndConsumersLoseNothing)
{
  TFifoThreadSafe f(64);
  std::atomic<uintptr_t> total{0};
  std::vector<std::unique_ptr<TConsumer>> consumers;
  std::vector<std::unique_ptr<TProducer>> producers;
  for (int i = 0; i < kConsumers; ++i)
    consumers.push_back(std::make_unique<TConsumer>(f, total, i % 2 == 0));
  for (int i = 0; i < kProducers; ++i)
    producers.push_back(std::make_unique<TProducer>(f, static_cast<uintptr_t>(i)));
  // Consumers start before producers, so they run against an empty queue that is still growing.
  for (auto &c : consumers)
    c->Start();
  for (auto &p : producers)
    p->Start();
  for (auto &p : producers)
    p->Join();
  for (auto &c : consumers)
    c->Join();

  std::vector<uint8_t> seen(kProducers * kPerProducer, 0);
  size_t count = 0;
  for (auto &c : consumers) {
    EXPECT_TRUE(c->OrderOk);
    for (uintptr_t v : c->Seen) {
      uintptr_t p = v >> 32, s = v & 0xFFFFFFFFu;
      ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
      ASSERT_TRUE(s >= 1 && s <= kPerProducer);
      // Each (producer, sequence) pair gets its own slot; for example, producer 1 with sequence 1
      // maps to index 40000.
      size_t idx = p * kPerProducer + (s - 1);
      EXPECT_EQ(seen[idx], 0) << "item taken twice";
      seen[idx] = 1;
      ++count;
    }
  }
  EXPECT_EQ(count, static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(f.Count(), 0);
  // The drained queue holds one 64-slot block, 32 + 512 = 544 bytes.
  EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(64));
}

// ---- String FIFO ----

TEST(FifoStringThreadSafeU, StringsComeBackEqualAndInOrder)
{
  // The set covers an empty string, a character stored as a surrogate pair, and a string long
  // enough to span many pointer slots.
  std::vector<std::u16string> texts = {u"first line", u"", u"caf\u00e9 \U0001F600",
                                       std::u16string(1000, u'x')};
  TFifoStringThreadSafeU f(16);
  for (int round = 0; round < 10; ++round)
    for (const auto &t : texts)
      f.PushString(t);
  EXPECT_EQ(f.Count(), 40);
  EXPECT_EQ(texts[2], u"caf\u00e9 \U0001F600"); // the caller keeps its own

  std::u16string s = u"untouched";
  for (int round = 0; round < 10; ++round)
    for (const auto &t : texts) {
      ASSERT_TRUE(f.PopString(s));
      EXPECT_EQ(s, t);
    }
  s = u"untouched";
  // On an empty queue PopString returns false and leaves the caller's string as it was.
  EXPECT_FALSE(f.PopString(s));
  EXPECT_EQ(s, u"untouched");

  // Strings left queued are released by the destructor (a leak checker
  // reports them otherwise).
  auto g = std::make_unique<TFifoStringThreadSafeU>(16);
  for (int i = 0; i < 50; ++i)
    g->PushString(u"left behind");
  // Destroys the queue while 50 strings are still queued.
  g.reset();
}

// ---- Unlocked FIFO ----

TEST(FifoThreadUnSafe, BlockSizeIsClampedTo16Through32767)
{
  struct Case {
    int32_t requested, expected;
  } cases[] = {{8, 16}, {10000, 10000}, {32767, 32767}, {32768, 32767}, {100000, 32767}};
  for (const Case &c : cases) {
    TFifoThreadUnSafe f(c.requested);
    EXPECT_EQ(f.BlockSize(), c.expected) << c.requested;
  }
}

TEST(FifoThreadUnSafe, LargestBlockKeepsItsRingIntact)
{
  // With the largest block the 16-bit positions run to their limit.
  TFifoThreadUnSafe f(100000);
  // 65544 items, which need two full 32767-slot blocks plus ten more, so three blocks.
  const uintptr_t n = 2 * 32767 + 10;
  void *item;
  // A round of 100 pushes and pops first, so the large run does not start on a never-used queue.
  for (uintptr_t i = 1; i <= 100; ++i)
    f.Push(P(i));
  for (uintptr_t i = 1; i <= 100; ++i)
    ASSERT_TRUE(f.Pop(item));
  for (uintptr_t i = 1; i <= n; ++i)
    f.Push(P(i));
  EXPECT_EQ(f.Count(), static_cast<int32_t>(n));
  EXPECT_EQ(f.GetMemoryUsage(), 3 * BlockBytes(32767));
  for (uintptr_t i = 1; i <= n; ++i) {
    ASSERT_TRUE(f.Pop(item));
    ASSERT_EQ(V(item), i);
  }
  EXPECT_FALSE(f.Pop(item));
  EXPECT_EQ(f.GetMemoryUsage(), BlockBytes(32767));
}

TEST(FifoThreadUnSafe, PeekShowsTheOldestWithoutTakingIt)
{
  TFifoThreadUnSafe f(16);
  void *item = P(99);
  // Peek on an empty queue returns false and writes nothing.
  EXPECT_FALSE(f.Peek(item));
  EXPECT_EQ(V(item), 99u);

  for (uintptr_t i = 1; i <= 17; ++i)
    f.Push(P(i));
  for (uintptr_t want = 1; want <= 17; ++want) {
    ASSERT_TRUE(f.Peek(item));
    EXPECT_EQ(V(item), want);
    ASSERT_TRUE(f.Peek(item));
    EXPECT_EQ(V(item), want);
    // With 17 items, want - 1 have been popped so far, so 18 - want remain, and two Peeks did not
    // change that.
    EXPECT_EQ(f.Count(), static_cast<int32_t>(18 - want));
    ASSERT_TRUE(f.Pop(item));
    EXPECT_EQ(V(item), want);
  }
  EXPECT_FALSE(f.Peek(item));
}

TEST(FifoThreadUnSafe, MemoryUsageCountsEveryBlockFromHeadToTail)
{
  TFifoThreadUnSafe f(16);
  for (uintptr_t i = 1; i <= 16 * 5 + 1; ++i)
    f.Push(P(i));
  // 81 items fill five blocks and start a sixth, giving 6 * 160 = 960 bytes. Popping the first 16
  // releases the head block.
  EXPECT_EQ(f.GetMemoryUsage(), 6 * 160);
  void *item;
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(f.Pop(item));
  EXPECT_EQ(f.GetMemoryUsage(), 5 * 160);
}
