#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qen_async_writer2_socket.h"
#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

std::string Pattern(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7) & 0xFF);
  return s;
}

// Flushes (waiting for writability after partial sends) and drains the peer
// until everything pending has arrived; returns what arrived.
template <typename W>
std::string FlushAll(W &w, SocketPair &p)
{
  std::string got;
  for (int i = 0; i < 100000 && w.Pending() > 0; ++i) {
    EXPECT_TRUE(w.Flush());
    got += p.Drain();
  }
  got += p.Drain();
  return got;
}

using PatternByte = char (*)(int64_t);

// Bytes [Pos, Pos + N) of a continuous pattern.
void PatternFrame(std::string &frame, int64_t pos, int64_t n, PatternByte byteAt)
{
  frame.resize(size_t(n));
  for (int64_t i = 0; i < n; ++i) frame[size_t(i)] = byteAt(pos + i);
}

// Reads Fd on a thread of its own until Total bytes of the pattern arrived
// or the deadline passed, checking every byte; Ready (when given) holds the
// first read back, for at most five seconds.
class PatternReader {
 public:
  PatternReader(int fd, int64_t total, PatternByte byteAt, std::chrono::steady_clock::time_point deadline,
                std::function<bool()> ready = {})
      : f_Thread([=, this] {
          const auto start = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (ready && !ready() && std::chrono::steady_clock::now() < start) std::this_thread::yield();
          char buf[16384];
          int64_t pos = 0;
          while (pos < total && std::chrono::steady_clock::now() < deadline) {
            pollfd pf{fd, POLLIN, 0};
            poll(&pf, 1, 50);
            ssize_t r = read(fd, buf, sizeof buf);
            for (ssize_t i = 0; i < r; ++i, ++pos)
              if (buf[i] != byteAt(pos) && FirstBad.load() < 0) FirstBad.store(pos);
            Received.store(pos);
          }
        })
  {
  }
  ~PatternReader() { Join(); }
  void Join()
  {
    if (f_Thread.joinable()) f_Thread.join();
  }

  std::atomic<int64_t> Received{0};
  std::atomic<int64_t> FirstBad{-1};

 private:
  std::thread f_Thread;
};

}  // namespace

TEST(AsyncWriterCapacity, CreationAndGrowthRules)
{
  struct Case {
    int32_t asked, capacity;
  };
  for (Case c : {Case{0, 256}, Case{-5, 256}, Case{256, 256}, Case{257, 384}, Case{1000, 1024}, Case{1025, 1152}}) {
    TAsyncWriter2SocketThreadSafe w(c.asked);
    // Both blocks start with the initial capacity.
    EXPECT_EQ(w.InCapacity(), c.capacity) << c.asked;
    EXPECT_EQ(w.OutCapacity(), c.capacity) << c.asked;
    EXPECT_EQ(w.Capacity(), 2 * int64_t(c.capacity));
    EXPECT_EQ(w.InitialCapacity(), c.capacity);
    EXPECT_EQ(w.FreeTail(), c.capacity);
  }
  EXPECT_EQ(AsyncWriter2::GrownCapacity(256, 1), 512);
  EXPECT_EQ(AsyncWriter2::GrownCapacity(256, 107), 640);
  EXPECT_EQ(AsyncWriter2::GrownCapacity(1024, 1), 1664);
  // Beyond the 32-bit range the growth fails instead of wrapping.
  EXPECT_THROW(AsyncWriter2::GrownCapacity(1500000000, 1), EOutOfMemory);
  EXPECT_THROW(AsyncWriter2::GrownCapacity(INT32_MAX - 127, INT32_MAX), EOutOfMemory);
}

TEST(AsyncWriterThreadSafe, GrowsAppendsAndCompactsKeepingTheByteStream)
{
  TAsyncWriter2SocketThreadSafe w(256);
  SocketPair p(4096);
  w.SetSocket(p.fd[0]);

  // Writes go to the incoming block, which grows by the rule.
  std::string a = Pattern(256, 1);
  w.Write(a.data(), 256);
  EXPECT_EQ(w.InCapacity(), 256);
  EXPECT_EQ(w.InUsed(), 256);
  w.Write("b", 1);  // (257 + 128) rounded up
  EXPECT_EQ(w.InCapacity(), 512);
  EXPECT_EQ(w.Pending(), 257);
  EXPECT_EQ(w.OutPending(), 0);

  // Much more than the kernel takes at once. The flush swaps the blocks:
  // the grown one goes out, and what the kernel left stays in it behind a
  // gap of sent bytes.
  std::string big = Pattern(300000, 2);
  w.Write(big.data(), int32_t(big.size()));
  int32_t grown = w.InCapacity();
  EXPECT_EQ(grown, AsyncWriter2::GrownCapacity(512, int64_t(big.size())));
  std::string expected = a + "b" + big;
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Partial());
  EXPECT_EQ(w.OutCapacity(), grown);
  EXPECT_EQ(w.InCapacity(), 256);
  EXPECT_EQ(w.InUsed(), 0);
  ASSERT_GT(w.HeadGap(), 0);
  EXPECT_EQ(w.OutPending(), w.Pending());
  EXPECT_EQ(w.HeadGap() + w.OutPending() + w.FreeTail(), w.OutCapacity());

  // Until the kernel takes nothing more (nobody reads), so that the layout
  // below is what the flushes leave.
  for (int i = 0; i < 1000; ++i) {
    int32_t before = w.Pending();
    ASSERT_TRUE(w.Flush());
    if (w.Pending() == before) break;
  }
  int32_t cap = w.OutCapacity();
  int32_t gap = w.HeadGap();
  ASSERT_GT(w.FreeTail(), 0);

  // Bytes written meanwhile count as pending at once, and the next flush
  // appends them behind the remainder when the tail has room.
  int32_t n = w.FreeTail();
  std::string c = Pattern(size_t(n), 3);
  int32_t before = w.Pending();
  w.Write(c.data(), n);
  expected += c;
  EXPECT_EQ(w.Pending(), before + n);
  EXPECT_EQ(w.InUsed(), n);
  ASSERT_TRUE(w.Flush());
  EXPECT_TRUE(w.Partial());
  EXPECT_EQ(w.InUsed(), 0);
  EXPECT_EQ(w.OutCapacity(), cap);
  EXPECT_EQ(w.HeadGap(), gap);
  EXPECT_EQ(w.FreeTail(), 0);
  EXPECT_EQ(w.OutPending(), w.Pending());

  // A write that fits only with the gap reclaimed: the remainder moves
  // down, no growth.
  w.Write("c", 1);
  expected += "c";
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.OutCapacity(), cap);
  EXPECT_EQ(w.HeadGap(), 0);
  EXPECT_EQ(w.FreeTail(), gap - 1);

  // One byte more than the free room: the outgoing block grows by the rule.
  n = w.FreeTail() + 1;
  std::string d = Pattern(size_t(n), 4);
  w.Write(d.data(), n);
  expected += d;
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.OutCapacity(), AsyncWriter2::GrownCapacity(cap, n));
  EXPECT_EQ(w.HeadGap(), 0);
  EXPECT_EQ(w.OutPending(), w.Pending());
  EXPECT_EQ(w.HeadGap() + w.OutPending() + w.FreeTail(), w.OutCapacity());

  std::string got = p.Drain();
  got += FlushAll(w, p);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(AsyncWriterThreadSafe, SmallWritesOfEverySize)
{
  TAsyncWriter2SocketThreadSafe w(256);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  std::string expected;
  for (int round = 0; round < 30; ++round)
    for (int32_t n = 0; n <= 20; ++n) {
      std::string s = Pattern(size_t(n), unsigned(round + n));
      w.Write(s.data(), n);
      expected += s;
    }
  w.Write("ignored", -1);
  EXPECT_TRUE(FlushAll(w, p) == expected);
}

TEST(AsyncWriterThreadSafe, FlushOutcomes)
{
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p(4096);
  w.SetSocket(p.fd[0]);
  int calls = 0;
  int32_t lastSent = -1, leftSeen = -1;
  w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *s, int32_t sent) {
    ++calls;
    lastSent = sent;
    leftSeen = s->PendingAfterSend();
  });

  // Nothing pending: true, Partial cleared, no send and no handler.
  EXPECT_TRUE(w.Flush());
  EXPECT_FALSE(w.Partial());
  EXPECT_EQ(calls, 0);

  w.Write("hello", 5);
  EXPECT_TRUE(w.Flush());
  EXPECT_FALSE(w.Partial());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lastSent, 5);
  EXPECT_EQ(leftSeen, 0);
  EXPECT_EQ(w.LastError(), 0);
  EXPECT_EQ(p.Drain(), "hello");

  // Fill the kernel until it takes nothing: true, Partial, no handler.
  std::string big = Pattern(200000, 5);
  w.Write(big.data(), int32_t(big.size()));
  EXPECT_TRUE(w.Flush());
  EXPECT_TRUE(w.Partial());
  EXPECT_EQ(w.PendingAfterSend(), w.Pending());
  int before = calls;
  int32_t pendingBefore = w.Pending();
  for (int i = 0; i < 1000; ++i) {
    before = calls;
    pendingBefore = w.Pending();
    ASSERT_TRUE(w.Flush());
    EXPECT_TRUE(w.Partial());
    if (w.Pending() == pendingBefore) break;
  }
  EXPECT_EQ(w.Pending(), pendingBefore);  // the kernel took nothing
  EXPECT_EQ(calls, before);               // and no handler ran

  // The peer is gone: false with the error; the bytes stay pending.
  close(p.fd[1]);
  p.fd[1] = -1;
  int32_t pending = w.Pending();
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.LastError(), EPIPE);
  EXPECT_EQ(w.ErrorText(), SocketErrorText(EPIPE, SysErrorMessageU(EPIPE)));
  EXPECT_EQ(w.Pending(), pending);
  EXPECT_TRUE(w.Partial());

  // Reset empties both blocks and keeps the error number.
  w.Write("more", 4);
  EXPECT_EQ(w.InUsed(), 4);
  w.Reset();
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_EQ(w.InUsed(), 0);
  EXPECT_EQ(w.OutPending(), 0);
  EXPECT_EQ(w.HeadGap(), 0);
  EXPECT_FALSE(w.Partial());
  EXPECT_EQ(w.LastError(), EPIPE);
  EXPECT_EQ(w.FreeTail(), w.OutCapacity());
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(calls, before);
}

TEST(AsyncWriterThreadSafe, PeerThatStopsReadingShowsGrowingBacklog)
{
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p(4096);
  w.SetSocket(p.fd[0]);
  std::atomic<bool> done{false};
  std::atomic<int32_t> maxSeen{0};
  // It reads once more after the writes ended: the loop may be over before
  // this thread got the CPU at all.
  std::thread monitor([&] {
    for (bool last = false; !last;) {
      last = done.load();
      int32_t v = w.Pending();  // read without the lock, from another thread
      if (v > maxSeen.load()) maxSeen.store(v);
      std::this_thread::yield();
    }
  });
  std::string chunk = Pattern(1000, 6);
  int32_t previous = -1;
  int growing = 0;
  for (int i = 0; i < 2000; ++i) {
    w.Write(chunk.data(), int32_t(chunk.size()));
    ASSERT_TRUE(w.Flush());
    if (w.Partial() && previous >= 0 && w.Pending() > previous) ++growing;
    if (w.Partial()) previous = w.Pending();
  }
  done.store(true);
  monitor.join();
  // Once the kernel is full every write adds to the backlog, although no
  // send moves bytes any more.
  EXPECT_GT(growing, 1000);
  EXPECT_GT(w.Pending(), 1000000);
  EXPECT_LT(w.PendingAfterSend(), w.Pending());
  EXPECT_GT(maxSeen.load(), 500000);
}

TEST(AsyncWriterThreadSafe, PendingReadElsewhereNeverCountsMovedBytesTwice)
{
  // The writer counts what it is about to write before writing, the owner
  // counts what it sent after the send: what another thread reads as
  // Pending in between can never exceed written - sent, also while the
  // owner moves the incoming bytes over (a move in every flush here).
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  std::atomic<int64_t> written{0}, sent{0};
  w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *, int32_t n) { sent.fetch_add(n); });
  std::atomic<bool> done{false};
  std::atomic<int64_t> worst{0};
  std::thread monitor([&] {
    while (!done.load()) {
      const int64_t s = sent.load();
      const int64_t v = w.Pending();
      const int64_t over = v - (written.load() - s);
      if (over > worst.load()) worst.store(over);
    }
  });
  std::thread writer([&] {
    const std::string frame = Pattern(328, 7);
    for (int i = 0; i < 200000; ++i) {
      written.fetch_add(328);
      w.Write(frame.data(), 328);
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!done.load()) p.Drain();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent.load() < 200000 * 328 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(w.Flush());
    if (w.Partial()) {
      pollfd pf{p.fd[0], POLLOUT, 0};
      poll(&pf, 1, 10);
    }
  }
  writer.join();
  done.store(true);
  monitor.join();
  reader.join();
  EXPECT_EQ(sent.load(), 200000 * 328);
  EXPECT_EQ(worst.load(), 0) << "bytes counted twice";
}

TEST(AsyncWriterThreadSafe, SeveralWriterThreadsAndPartialSends)
{
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  constexpr size_t kRec = 16;
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p(4096);
  w.SetSocket(p.fd[0]);

  std::atomic<int> writersLeft{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      char rec[kRec];
      for (int i = 0; i < kRecords; ++i) {
        uint32_t id = uint32_t(t), seq = uint32_t(i);
        std::memcpy(rec, &id, 4);
        std::memcpy(rec + 4, &seq, 4);
        for (size_t k = 8; k < kRec; ++k) rec[k] = char(t * 31 + i + int(k));
        w.Write(rec, int32_t(kRec));
      }
      writersLeft.fetch_sub(1);
    });

  std::string got;
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[8192];
    while (got.size() < size_t(kThreads) * kRecords * kRec && std::chrono::steady_clock::now() < deadline) {
      pollfd pf{p.fd[1], POLLIN, 0};
      poll(&pf, 1, 50);
      ssize_t r = read(p.fd[1], buf, sizeof buf);
      if (r > 0) got.append(buf, size_t(r));
    }
  });

  // The owner: flushes, and after a partial send waits until writable.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int partials = 0;
  while ((writersLeft.load() > 0 || w.Pending() > 0) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(w.Flush());
    if (w.Partial()) {
      ++partials;
      pollfd pf{p.fd[0], POLLOUT, 0};
      poll(&pf, 1, 50);
    }
  }
  for (auto &t : writers) t.join();
  reader.join();
  EXPECT_GT(partials, 0);

  ASSERT_EQ(got.size(), size_t(kThreads) * kRecords * kRec);
  std::vector<int> next(kThreads, 0);
  for (size_t off = 0; off < got.size(); off += kRec) {
    uint32_t id, seq;
    std::memcpy(&id, got.data() + off, 4);
    std::memcpy(&seq, got.data() + off + 4, 4);
    ASSERT_LT(id, uint32_t(kThreads));
    ASSERT_EQ(seq, uint32_t(next[id])) << "records of one thread out of order";
    for (size_t k = 8; k < kRec; ++k) ASSERT_EQ(got[off + k], char(int(id) * 31 + int(seq) + int(k)));
    ++next[id];
  }
}

TEST(AsyncWriterThreadSafe, ShrinksByHalfAfterLongLowWater)
{
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  std::string fill = Pattern(1024, 7), more = Pattern(1700, 8);
  w.Write(fill.data(), 1024);
  w.Write(more.data(), 1700);  // (2724 + 1362) rounded up
  ASSERT_EQ(w.InCapacity(), 4096);
  ASSERT_TRUE(w.Flush());
  ASSERT_EQ(w.OutCapacity(), 4096);
  EXPECT_EQ(w.LowWaterFlushes(), 1);
  p.Drain();

  // Every flush swaps the emptied blocks, so the grown block is the
  // outgoing one on every other flush; only those flushes count for it.
  // The other block is at its initial capacity and never counts.
  int bigFlushes = 1;
  for (int i = 0; bigFlushes < 119 && i < 1000; ++i) {
    w.Write("0123456789", 10);
    ASSERT_TRUE(w.Flush());
    p.Drain();
    if (w.OutCapacity() == 4096) {
      ++bigFlushes;
      EXPECT_EQ(w.LowWaterFlushes(), bigFlushes);
    } else {
      EXPECT_EQ(w.OutCapacity(), 1024);
      EXPECT_EQ(w.LowWaterFlushes(), 0);
    }
  }
  ASSERT_EQ(bigFlushes, 119);
  EXPECT_EQ(w.Capacity(), 4096 + 1024);

  // The next flush goes out of the other block; the one after is the 120th
  // from the grown block in a row and halves it.
  w.Write("0123456789", 10);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.OutCapacity(), 1024);
  w.Write("0123456789", 10);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.OutCapacity(), 2048);
  EXPECT_EQ(w.LowWaterFlushes(), 0);
  EXPECT_EQ(w.Capacity(), 2048 + 1024);
  p.Drain();

  // Never down to the initial capacity.
  for (int i = 0; i < 600; ++i) {
    w.Write("abc", 3);
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(w.LowWaterFlushes(), 0);
    p.Drain();
  }
  EXPECT_EQ(w.Capacity(), 2048 + 1024);

  // The bytes still arrive intact after the shrink.
  std::string tail = Pattern(3000, 9);
  w.Write(tail.data(), 3000);
  EXPECT_TRUE(FlushAll(w, p) == tail);
}

TEST(AsyncWriterThreadSafe, OnSentRunsWithoutTheLock)
{
  // The handler runs on the flushing thread after the send, outside the
  // writer's mutex: it may write into the same writer.
  TAsyncWriter2SocketThreadSafe w(256);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  std::vector<int32_t> sents;
  std::vector<int32_t> leftSeen;
  w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *s, int32_t sent) {
    sents.push_back(sent);
    leftSeen.push_back(s->PendingAfterSend());
    if (sents.size() == 1) s->Write("second", 6);
  });
  w.Write("first", 5);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.Pending(), 6);  // written by the handler, for the next flush
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_EQ(p.Drain(), "firstsecond");
  EXPECT_EQ(sents, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(leftSeen, (std::vector<int32_t>{0, 0}));
}

TEST(AsyncWriterThreadSafe, WriterThreadWhileTheOwnerFlushes)
{
  // One thread appends frames of many sizes (a continuous byte pattern)
  // while the owner flushes into a small socket buffer and a reader checks
  // every byte as it arrives. The owner never holds the writer's mutex
  // during its send, so the writer keeps appending through partial sends.
  constexpr int64_t kTotal = 3 * 1024 * 1024;
  auto byteAt = [](int64_t i) { return char((i * 7 + (i >> 9)) & 0xFF); };
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p(8192);
  w.SetSocket(p.fd[0]);
  std::atomic<int64_t> sentTotal{0};
  w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *, int32_t sent) { sentTotal.fetch_add(sent); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::string frame;
    int64_t pos = 0;
    for (int k = 0; pos < kTotal; ++k) {
      // 1 to 8 bytes, sound-frame sizes and now and then a large block.
      int64_t n = (k % 50 == 49) ? 20000 : (k % 3 == 0) ? 1 + k % 8 : (k % 3 == 1) ? 65 : 325;
      if (n > kTotal - pos) n = kTotal - pos;
      PatternFrame(frame, pos, n, byteAt);
      w.Write(frame.data(), int32_t(n));
      pos += n;
      // Keep the backlog bounded, as a sender of timed frames would be.
      while (w.Pending() > 256 * 1024 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    writerDone.store(true);
  });

  PatternReader reader(p.fd[1], kTotal, byteAt, deadline);

  int partials = 0;
  while ((!writerDone.load() || w.Pending() > 0) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(w.Flush()) << Utf16ToUtf8(w.ErrorText());
    if (w.Partial()) {
      ++partials;
      pollfd pf{p.fd[0], POLLOUT, 0};
      poll(&pf, 1, 50);
    } else if (w.Pending() == 0) {
      std::this_thread::yield();
    }
  }
  writer.join();
  reader.Join();
  EXPECT_GT(partials, 0);
  EXPECT_EQ(reader.Received.load(), kTotal);
  EXPECT_EQ(reader.FirstBad.load(), -1) << "first wrong byte";
  EXPECT_EQ(sentTotal.load(), kTotal);
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_EQ(w.InUsed(), 0);
  EXPECT_EQ(w.OutPending(), 0);
}

// ---- Flushes from another thread than the owner's ----

TEST(AsyncWriterDirectFlush, Outcomes)
{
  {
    SCOPED_TRACE("everything sent");
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p;
    w.SetSocket(p.fd[0]);
    w.Write("frame one", 9);
    w.Write("frame two", 9);
    EXPECT_EQ(w.FlushDirect(), adf_Sent);
    EXPECT_EQ(w.Pending(), 0);
    EXPECT_EQ(p.Drain(), "frame oneframe two");
    // Nothing pending: nothing to do, and nothing for the owner either.
    EXPECT_EQ(w.FlushDirect(), adf_Sent);
  }
  {
    SCOPED_TRACE("the owner flushes while the direct flush holds the claim");
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p;
    w.SetSocket(p.fd[0]);
    bool ownerFlushed = false;
    w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *s, int32_t) {
      if (ownerFlushed) return;
      ownerFlushed = true;
      s->Write("answer", 6);
      // The owner's flush finds the claim taken: it sends nothing now...
      EXPECT_TRUE(s->Flush());
      EXPECT_EQ(s->Pending(), 6);
    });
    w.Write("frame", 5);
    // ...and the direct flush hands the buffer back to it.
    EXPECT_EQ(w.FlushDirect(), adf_Owner);
    EXPECT_EQ(p.Drain(), "frame");
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(p.Drain(), "answer");
    // The mark went with the direct flush that found it.
    w.Write("more", 4);
    EXPECT_EQ(w.FlushDirect(), adf_Sent);
    EXPECT_EQ(p.Drain(), "more");
  }
  {
    SCOPED_TRACE("the kernel takes part");
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p(4096);
    w.SetSocket(p.fd[0]);
    const std::string big = Pattern(300000, 3);
    w.Write(big.data(), int32_t(big.size()));
    EXPECT_EQ(w.FlushDirect(), adf_Owner);
    EXPECT_TRUE(w.Partial());
    const int32_t left = w.Pending();
    EXPECT_GT(left, 0);
    // From then on the owner sends (it waits until the socket takes more);
    // a direct flush leaves the bytes to it.
    std::string got = p.Drain();
    EXPECT_EQ(w.FlushDirect(), adf_Owner);
    EXPECT_EQ(w.Pending(), left);
    got += FlushAll(w, p);
    EXPECT_TRUE(got == big);
  }
  {
    SCOPED_TRACE("the send fails");
    TAsyncWriter2SocketThreadSafe w(256);
    w.SetSocket(-1);
    w.Write("lost", 4);
    EXPECT_EQ(w.FlushDirect(), adf_Owner);
    EXPECT_EQ(w.LastError(), EBADF);
    EXPECT_EQ(w.Pending(), 4);
  }
  {
    SCOPED_TRACE("released, then reset");
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p;
    w.SetSocket(p.fd[0]);
    w.Write("gone", 4);
    w.Release();
    EXPECT_EQ(w.FlushDirect(), adf_Closed);
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(p.Drain(), "");
    w.Reset();
    w.Write("again", 5);
    EXPECT_EQ(w.FlushDirect(), adf_Sent);
    EXPECT_EQ(p.Drain(), "again");
  }
}

TEST(AsyncWriterDirectFlush, ReleaseAndResetWaitForADirectSendInProgress)
{
  // The owner closes the socket after Release, and a reused writer starts
  // anew with Reset: a send of another thread must not still be running on
  // the descriptor then.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "Reset" : "Release");
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p;
    w.SetSocket(p.fd[0]);
    std::atomic<bool> inSend{false}, letGo{false}, done{false};
    w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *, int32_t) {
      inSend.store(true);
      while (!letGo.load()) std::this_thread::yield();
    });
    w.Write("frame", 5);
    TAsyncDirectFlushResult result = adf_Owner;
    std::thread direct([&] { result = w.FlushDirect(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!inSend.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(inSend.load());
    std::thread owner([&] {
      if (reset)
        w.Reset();
      else
        w.Release();
      done.store(true);
    });
    bool early = false;
    const auto watch = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < watch && !early) {
      early = done.load();
      std::this_thread::yield();
    }
    letGo.store(true);
    direct.join();
    owner.join();
    EXPECT_FALSE(early) << "returned while a direct send ran";
    EXPECT_EQ(result, adf_Sent);
    EXPECT_EQ(p.Drain(), "frame");
    w.SetOnSent(nullptr);
    w.Write("late", 4);
    if (reset) {
      // The claim is free again, and only one send runs at a time.
      EXPECT_EQ(w.FlushDirect(), adf_Sent);
      EXPECT_EQ(p.Drain(), "late");
    } else {
      EXPECT_EQ(w.FlushDirect(), adf_Closed);
    }
  }
}

TEST(AsyncWriterDirectFlush, AFlushThatRaisesLetsTheClaimGo)
{
  // A flush may raise after its send (OnSent, or the error text it could
  // not allocate). The claim must not stay taken: Release, called before
  // every close, would wait for it forever, and no flush would send again.
  struct Case {
    const char *name;
    bool direct;
  };
  for (const Case c : {Case{"the owner's flush", false}, Case{"a direct flush", true}}) {
    SCOPED_TRACE(c.name);
    TAsyncWriter2SocketThreadSafe w(256);
    SocketPair p;
    w.SetSocket(p.fd[0]);
    bool raise = true;
    w.SetOnSent([&](TAsyncWriter2SocketThreadSafe *, int32_t) {
      if (raise) throw EOutOfMemory("Out of memory");
    });
    w.Write("frame", 5);
    if (c.direct)
      EXPECT_THROW(w.FlushDirect(), EOutOfMemory);
    else
      EXPECT_THROW(w.Flush(), EOutOfMemory);
    EXPECT_EQ(p.Drain(), "frame");
    raise = false;
    // The claim is free: a direct flush takes it and sends.
    w.Write("next", 4);
    ASSERT_EQ(int(w.FlushDirect()), int(adf_Sent)) << "the claim stayed taken";
    EXPECT_EQ(p.Drain(), "next");
    w.Release();
    EXPECT_EQ(w.FlushDirect(), adf_Closed);
  }
}

TEST(AsyncWriterDirectFlush, DirectAndOwnerFlushesKeepTheByteStream)
{
  // One thread writes frames and flushes them itself; the owner flushes
  // only when a direct flush handed the buffer back to it, waiting for the
  // socket after partial sends. Every byte must arrive, in order: no send
  // runs twice at once and no hand-back is lost.
  constexpr int64_t kTotal = 2 * 1024 * 1024;
  auto byteAt = [](int64_t i) { return char((i * 13 + (i >> 11)) & 0xFF); };
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p(8192);
  w.SetSocket(p.fd[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<bool> ownerAsked{false}, writerDone{false};
  std::atomic<int32_t> handBacks{0};

  std::thread writer([&] {
    std::string frame;
    int64_t pos = 0;
    for (int k = 0; pos < kTotal; ++k) {
      int64_t n = (k % 40 == 39) ? 9000 : (k % 2 == 0) ? 328 : 1 + k % 7;
      if (n > kTotal - pos) n = kTotal - pos;
      PatternFrame(frame, pos, n, byteAt);
      w.Write(frame.data(), int32_t(n));
      pos += n;
      if (k % 3 == 2 && w.FlushDirect() == adf_Owner) {
        handBacks.fetch_add(1);
        ownerAsked.store(true);
      }
      while (w.Pending() > 128 * 1024 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    if (w.FlushDirect() == adf_Owner) ownerAsked.store(true);
    writerDone.store(true);
  });

  // Not before the socket was full once, so that the owner has work.
  PatternReader reader(p.fd[1], kTotal, byteAt, deadline, [&] { return handBacks.load() > 0; });

  while (reader.Received.load() < kTotal && std::chrono::steady_clock::now() < deadline) {
    if (!ownerAsked.exchange(false)) {
      std::this_thread::yield();
      continue;
    }
    do {
      ASSERT_TRUE(w.Flush()) << Utf16ToUtf8(w.ErrorText());
      if (w.Partial()) {
        pollfd pf{p.fd[0], POLLOUT, 0};
        poll(&pf, 1, 50);
      }
    } while (w.Partial() && std::chrono::steady_clock::now() < deadline);
  }
  writer.join();
  reader.Join();
  EXPECT_TRUE(writerDone.load());
  EXPECT_GT(handBacks.load(), 0);
  EXPECT_EQ(reader.Received.load(), kTotal);
  EXPECT_EQ(reader.FirstBad.load(), -1) << "first wrong byte";
  EXPECT_EQ(w.Pending(), 0);
}

namespace {

// The bytes each send on the watched descriptor handed to the kernel,
// counted as soon as the kernel has them (before the writer sees the
// result): what is written minus this is what is unsent at least.
std::atomic<int> g_WatchedSocket{-1};
std::atomic<int64_t> g_HandedToKernel{0};

}  // namespace

extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags)
{
  const long r = syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
  if (r > 0 && fd == g_WatchedSocket.load()) g_HandedToKernel.fetch_add(r);
  return ssize_t(r);
}

TEST(AsyncWriterDirectFlush, PendingNeverMissesBytesADirectFlushMoves)
{
  // A thread writes and flushes its frames itself while another reads
  // Pending, as a worker does before it closes a connection whose last
  // bytes must go first. At no moment may Pending read less than what was
  // written and has not reached the kernel (0 above all: the worker would
  // close and drop the rest), also while a flush moves the bytes from one
  // block to the other.
  TAsyncWriter2SocketThreadSafe w(1024);
  SocketPair p;
  w.SetSocket(p.fd[0]);
  g_HandedToKernel.store(0);
  g_WatchedSocket.store(p.fd[0]);
  std::atomic<int64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0}, missed{0};
  std::thread monitor([&] {
    while (!done.load()) {
      const int64_t before = written.load();
      const int64_t pending = w.Pending();
      const int64_t unsent = before - g_HandedToKernel.load();
      reads.fetch_add(1, std::memory_order_relaxed);
      if (pending < unsent) missed.fetch_add(1);
    }
  });
  std::thread reader([&] {
    while (!done.load()) p.Drain();
  });
  const std::string frame = Pattern(328, 9);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t rounds = 0;
  bool ok = true;
  while (ok && std::chrono::steady_clock::now() < deadline && missed.load() == 0) {
    for (int i = 0; ok && i < 1000; ++i, ++rounds) {
      ok = w.Write(frame.data(), int32_t(frame.size())) == awr_Written;
      written.fetch_add(int64_t(frame.size()));
      if (w.FlushDirect() != adf_Owner) continue;
      // What the kernel did not take the owner sends, as in the server.
      while (ok && w.Pending() > 0) {
        ok = w.Flush();
        pollfd pf{p.fd[0], POLLOUT, 0};
        if (w.Partial()) poll(&pf, 1, 50);
      }
    }
  }
  done.store(true);
  monitor.join();
  reader.join();
  g_WatchedSocket.store(-1);
  EXPECT_TRUE(ok) << Utf16ToUtf8(w.ErrorText());
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missed.load(), 0) << "Pending read short of the unsent bytes (" << rounds << " rounds, " << reads.load()
                              << " reads)";
  EXPECT_EQ(w.Pending(), 0);
}

// ---- The limit on unsent output ----

namespace {

// A writer of initial capacity Capacity with a limit of Limit bytes on its
// unsent output, sending to a socket pair with a small send buffer.
struct LimitedWriter {
  TAsyncWriter2SocketThreadSafe w;
  SocketPair p{4096};
  LimitedWriter(int32_t Capacity, int32_t Limit) : w(Capacity)
  {
    w.SetSocket(p.fd[0]);
    w.SetLimit(Limit);
  }
};

}  // namespace

TEST(AsyncWriterLimit, RefusesTheWriteThatWouldPassItAndEveryLaterOne)
{
  struct Case {
    const char *name;
    int32_t limit;
    std::vector<int32_t> writes;
    std::vector<TAsyncWriteResult> results;
    int32_t pending;  // after the writes
  };
  const Case cases[] = {
      {"exactly the limit", 1000, {600, 400}, {awr_Written, awr_Written}, 1000},
      {"one byte past it", 1000, {600, 400, 1, 1}, {awr_Written, awr_Written, awr_Overflow, awr_Refused}, 1000},
      {"a large write past it", 1000, {10, 5000, 10}, {awr_Written, awr_Overflow, awr_Refused}, 10},
      {"an empty write is no write", 1000, {1000, 0}, {awr_Written, awr_Written}, 1000},
      {"no limit", 0, {300000, 300000}, {awr_Written, awr_Written}, 600000},
  };
  for (const Case &k : cases) {
    TAsyncWriter2SocketThreadSafe w(256);
    w.SetLimit(k.limit);
    std::vector<TAsyncWriteResult> got;
    for (int32_t n : k.writes) {
      const std::string bytes = Pattern(size_t(n), 1);
      got.push_back(w.Write(bytes.data(), n));
    }
    EXPECT_EQ(got, k.results) << k.name;
    EXPECT_EQ(w.Pending(), k.pending) << k.name;
    EXPECT_EQ(w.InUsed(), k.pending) << k.name;
    const bool over = std::find(k.results.begin(), k.results.end(), awr_Overflow) != k.results.end();
    EXPECT_EQ(w.Overflowed(), over) << k.name;
    EXPECT_EQ(w.Refusing(), over) << k.name;
  }
}

TEST(AsyncWriterLimit, CountsWhatTheKernelLeftAndWhatItTook)
{
  LimitedWriter lw(256, 300000);
  auto &[w, p] = lw;
  // Nobody reads: what the kernel does not take stays in the outgoing
  // block and still counts.
  const std::string big = Pattern(250000, 2);
  ASSERT_EQ(w.Write(big.data(), int32_t(big.size())), awr_Written);
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Partial());
  const int32_t left = w.Pending();
  ASSERT_EQ(w.OutPending(), left);
  ASSERT_GT(left, 200000);
  const std::string more = Pattern(size_t(300000 - left + 1), 3);
  EXPECT_EQ(w.Write(more.data(), int32_t(more.size())), awr_Overflow);
  EXPECT_EQ(w.Pending(), left);
  EXPECT_EQ(w.InUsed(), 0);

  // What the kernel took no longer counts: a reader makes room again.
  LimitedWriter lr(256, 300000);
  auto &[r, q] = lr;
  ASSERT_EQ(r.Write(big.data(), int32_t(big.size())), awr_Written);
  std::string got = FlushAll(r, q);
  ASSERT_EQ(got.size(), big.size());
  ASSERT_EQ(r.Write(big.data(), int32_t(big.size())), awr_Written);
  EXPECT_FALSE(r.Overflowed());
  EXPECT_TRUE(FlushAll(r, q) == big);
}

TEST(AsyncWriterLimit, BlocksGrowNoFurtherThanTheLimit)
{
  // Without the limit these writes would grow the blocks by half again
  // over capacity plus write; with it each block stops at the limit
  // rounded up, so the writer holds at most twice that.
  struct Case {
    int32_t limit, chunk;
  };
  for (Case k : {Case{100000, 1000}, Case{100000, 60000}, Case{524288, 328}, Case{300, 7}}) {
    LimitedWriter lw(1024, k.limit);
    auto &w = lw.w;
    const std::string chunk = Pattern(size_t(k.chunk), 5);
    int64_t most = 0;
    for (int i = 0; i < 100000 && w.Write(chunk.data(), k.chunk) == awr_Written; ++i) {
      if (i % 3 == 2) {
        ASSERT_TRUE(w.Flush());  // nobody reads
      }
      most = std::max(most, w.Capacity());
    }
    ASSERT_TRUE(w.Overflowed()) << k.limit << "/" << k.chunk;
    const int64_t block = std::max<int64_t>(1024, AsyncWriter2::RoundUp128(k.limit));
    EXPECT_LE(most, 2 * block) << k.limit << "/" << k.chunk;
    EXPECT_LE(w.InCapacity(), block);
    EXPECT_LE(w.OutCapacity(), block);
  }
}

TEST(AsyncWriterLimit, ReleaseGivesMemoryBackAndRefusesUntilReset)
{
  LimitedWriter lw(1024, 2000000);
  auto &[w, p] = lw;
  const std::string big = Pattern(700000, 4);
  ASSERT_EQ(w.Write(big.data(), int32_t(big.size())), awr_Written);
  ASSERT_TRUE(w.Flush());
  ASSERT_EQ(w.Write(big.data(), int32_t(big.size())), awr_Written);
  ASSERT_GT(w.Capacity(), 2 * int64_t(big.size()));

  w.Release();
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_EQ(w.Capacity(), 2 * 1024);
  EXPECT_EQ(w.InUsed(), 0);
  EXPECT_EQ(w.OutPending(), 0);
  EXPECT_FALSE(w.Partial());
  EXPECT_TRUE(w.Refusing());
  EXPECT_FALSE(w.Overflowed());
  EXPECT_EQ(w.Write("x", 1), awr_Refused);
  EXPECT_EQ(w.Pending(), 0);
  EXPECT_TRUE(w.Flush());  // nothing to send

  // Reset opens it again, with the limit kept; so it does after an overflow.
  p.Drain();
  w.Reset();
  EXPECT_FALSE(w.Refusing());
  EXPECT_EQ(w.Limit(), 2000000);
  ASSERT_EQ(w.Write("abc", 3), awr_Written);
  EXPECT_EQ(FlushAll(w, p), "abc");
  w.SetLimit(10);
  EXPECT_EQ(w.Write(big.data(), 11), awr_Overflow);
  w.Reset();
  EXPECT_FALSE(w.Overflowed());
  EXPECT_EQ(w.Write("0123456789", 10), awr_Written);
}

TEST(AsyncWriterLimit, ConcurrentWritersNeverPassItAndOneSeesTheOverflow)
{
  constexpr int kThreads = 4;
  constexpr int32_t kLimit = 200000;
  LimitedWriter lw(1024, kLimit);
  auto &w = lw.w;
  std::atomic<bool> done{false};
  std::atomic<int32_t> maxSeen{0};
  std::thread monitor([&] {
    while (!done.load()) {
      const int32_t v = w.Pending();
      if (v > maxSeen.load()) maxSeen.store(v);
    }
  });
  std::atomic<int> overflows{0}, refusedAfter{0}, writtenAfter{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      const std::string frame = Pattern(328, unsigned(t));
      bool seenRefusal = false;
      for (int i = 0; i < 2000; ++i) {
        const TAsyncWriteResult r = w.Write(frame.data(), int32_t(frame.size()));
        if (r == awr_Overflow) overflows.fetch_add(1);
        if (r != awr_Written) seenRefusal = true;
        if (seenRefusal && r == awr_Refused) refusedAfter.fetch_add(1);
        if (seenRefusal && r == awr_Written) writtenAfter.fetch_add(1);
      }
    });
  // The owner flushes meanwhile; nobody reads, so the kernel fills up.
  while (!w.Refusing()) ASSERT_TRUE(w.Flush());
  for (auto &t : writers) t.join();
  done.store(true);
  monitor.join();
  EXPECT_EQ(overflows.load(), 1);
  EXPECT_EQ(writtenAfter.load(), 0);
  EXPECT_GT(refusedAfter.load(), 0);
  EXPECT_LE(maxSeen.load(), kLimit);
  EXPECT_LE(w.Pending(), kLimit);
}
