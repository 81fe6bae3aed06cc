#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qen_exception.h"
#include "qen_types.h"
#include "qen_waiter2_socket.h"
#include "zav_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Every (resource data, events, pass) the event handler saw, in order.
struct Seen {
  void *data;
  uint8_t events;
  int32_t pass;
};

struct Recorder {
  std::vector<Seen> seen;
  int starts = 0;
  TWaiter2WaitParams Params(int32_t timeout, int32_t passes = 1)
  {
    TWaiter2WaitParams p;
    p.OnStart = [this](TWaiter2EventContext &) { ++starts; };
    p.OnEvent = [this](TWaiter2EventContext &c) { seen.push_back({c.Resource->Data, c.Events, c.Pass}); };
    p.TimeoutMs = timeout;
    p.Passes = passes;
    return p;
  }
};

void *Tag(int n)
{
  return reinterpret_cast<void *>(intptr_t(n));
}

}  // namespace

TEST(Waiter, ResourceLimitsAndTable)
{
  TWaiter2Socket none(-5);
  EXPECT_EQ(none.MaxResources(), 0);
  try {
    none.Register(nullptr, 0);
    FAIL() << "no exception";
  } catch (const EWaiterNoFreeResources &e) {
    EXPECT_EQ(e.Message(), u"No free wait resources");
  }
  EXPECT_EQ(none.LastIndex(), 0);  // only the pipe

  TWaiter2Socket two(2);
  SocketPair a, b, c;
  PWaiter2Resource r1 = two.Register(Tag(1), a.fd[0]);
  PWaiter2Resource r2 = two.Register(Tag(2), b.fd[0]);
  EXPECT_THROW(two.Register(Tag(3), c.fd[0]), EWaiterNoFreeResources);
  EXPECT_EQ(two.LastIndex(), 2);
  EXPECT_EQ(two.RegisterCount(), 3);  // the pipe's registration included
  EXPECT_EQ(two.MemoryCount(), 3);
  EXPECT_EQ(two.GetMemoryUsage(), 3 * two.GetResourceSize());
  EXPECT_EQ(two.GetResourceSize(), int32_t(sizeof(TWaiter2EpollResource)));
  EXPECT_EQ(r1->Index, 1);
  EXPECT_EQ(r2->Index, 2);
  EXPECT_EQ(two.Items(0), two.PipeResource());

  two.Unregister(r1);
  EXPECT_EQ(r2->Index, 1);
  EXPECT_EQ(two.Items(1), r2);
  EXPECT_EQ(two.MemoryCount(), 2);
  two.Unregister(r2);
  EXPECT_EQ(two.LastIndex(), 0);
  EXPECT_NO_THROW(two.Close());

  TWaiter2Socket huge(2000000);
  EXPECT_EQ(huge.MaxResources(), 1000000);
}

TEST(Waiter, CloseReportsRegistrationsLeft)
{
  TWaiter2Socket w(4);
  SocketPair p;
  w.Register(nullptr, p.fd[0]);
  try {
    w.Close();
    FAIL() << "no exception";
  } catch (const EWaiterException &) {
    FAIL() << "the base exception class is expected";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"Resource count: 1");
  }
  EXPECT_EQ(w.MemoryCount(), 0);  // every record was freed first
}

TEST(Waiter, SleepTimesOutOrWakesOnceForManyInterrupts)
{
  TWaiter2Socket w(0);
  auto t = Clock::now();
  EXPECT_EQ(w.Sleep(50), wr_Timeout);
  EXPECT_GE(MsSince(t), 45);

  w.Interrupt();
  w.Interrupt();
  w.Interrupt();
  t = Clock::now();
  EXPECT_EQ(w.Sleep(5000), wr_Interrupt);
  EXPECT_LT(MsSince(t), 1000);
  EXPECT_EQ(w.Sleep(20), wr_Timeout);

  w.Interrupt();
  w.ClearInterrupt();
  EXPECT_EQ(w.Sleep(0), wr_Timeout);
}

TEST(Waiter, OnlyTheFirstOfABurstOfInterruptsWrites)
{
  TWaiter2Socket w(0);
  EXPECT_FALSE(w.Signalled());
  for (int i = 0; i < 5; ++i) w.Interrupt();
  EXPECT_TRUE(w.Signalled());
  EXPECT_EQ(w.PipeWrites(), 1u);
  EXPECT_EQ(w.Sleep(5000), wr_Interrupt);
  EXPECT_FALSE(w.Signalled());
  // After the drain the next interrupt writes again and wakes again.
  w.Interrupt();
  EXPECT_EQ(w.PipeWrites(), 2u);
  EXPECT_EQ(w.Sleep(5000), wr_Interrupt);
  EXPECT_EQ(w.Sleep(0), wr_Timeout);
}

// Producers post a round number and interrupt; the consumer sleeps until
// woken and takes what was posted. A wake-up is lost when the consumer
// sleeps out its timeout while a producer has posted and finished its
// interrupt: then nothing may be left unseen, or the pipe must still hold a
// byte (Sleep(0) wakes at once). No producer is inside Interrupt at that
// moment (each has stored "done" after it), so this holds exactly.
TEST(Waiter, NoWakeUpIsLostWhenInterruptsRaceTheDrain)
{
  constexpr int kProducers = 3;
  constexpr int64_t kRounds = 4000;
  TWaiter2Socket w(0);
  std::atomic<int64_t> posted[kProducers] = {}, done[kProducers] = {}, seen[kProducers] = {};
  std::atomic<bool> stop{false};
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int64_t r = 1; r <= kRounds && !stop.load(); ++r) {
        posted[p].store(r);
        w.Interrupt();
        done[p].store(r);
        while (seen[p].load() < r && !stop.load()) {
          if (Clock::now() > deadline) {
            stop.store(true);
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  int lost = 0;
  int64_t wakes = 0;
  for (;;) {
    bool all = true;
    for (int p = 0; p < kProducers; ++p) {
      const int64_t v = posted[p].load();
      if (v > seen[p].load()) seen[p].store(v);
      if (seen[p].load() < kRounds) all = false;
    }
    if (all || stop.load()) break;
    const TWaiterResult r = w.Sleep(2000);
    if (r == wr_Interrupt) ++wakes;
    if (r != wr_Timeout) continue;
    bool quiet = true, pending = false;
    for (int p = 0; p < kProducers; ++p) {
      const int64_t v = posted[p].load();
      if (done[p].load() != v) quiet = false;
      if (v > seen[p].load()) pending = true;
    }
    if (quiet && pending && w.Sleep(0) != wr_Interrupt) {
      ++lost;
      stop.store(true);
      break;
    }
  }
  stop.store(true);
  for (auto &t : producers) t.join();
  EXPECT_EQ(lost, 0) << "a wake-up was lost after " << wakes << " wake-ups";
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p].load(), kRounds) << "producer " << p;
  // Interrupts that found a wake-up pending wrote nothing.
  EXPECT_LE(w.PipeWrites(), uint64_t(kProducers * kRounds));
}

TEST(Waiter, InterruptFromAnotherThread)
{
  TWaiter2Socket w(0);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.Interrupt();
  });
  auto t = Clock::now();
  EXPECT_EQ(w.Sleep(-1), wr_Interrupt);
  EXPECT_LT(MsSince(t), 5000);
  other.join();
}

namespace {
TWaiter2Socket *g_SignalWaiter = nullptr;
void InterruptHandler(int)
{
  g_SignalWaiter->Interrupt();
}
}  // namespace

TEST(Waiter, InterruptFromSignalHandler)
{
  TWaiter2Socket w(0);
  g_SignalWaiter = &w;
  struct sigaction sa {}, old {};
  sa.sa_handler = InterruptHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR and must go on
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  pthread_t self = pthread_self();
  std::thread other([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(self, SIGUSR1);
  });
  auto t = Clock::now();
  TWaiterResult r = w.Sleep(5000);
  other.join();
  sigaction(SIGUSR1, &old, nullptr);
  g_SignalWaiter = nullptr;
  EXPECT_EQ(r, wr_Interrupt);
  EXPECT_LT(MsSince(t), 4000);
}

TEST(Waiter, TimeoutLimit)
{
  TWaiter2Socket w(0);
  TWaiter2WaitParams p;
  p.TimeoutMs = 86390001;
  try {
    w.Wait(p);
    FAIL() << "no exception";
  } catch (const EWaiterTooLargeTime &e) {
    EXPECT_EQ(e.Message(), u"Timeout is too large: 86390001");
  }
  p.TimeoutMs = -2;
  try {
    w.Wait(p);
    FAIL() << "no exception";
  } catch (const EWaiterTooLargeTime &e) {
    EXPECT_EQ(e.Message(), u"Timeout is too large: 4294967294");
  }
  // The largest timeout is allowed (a pending interrupt ends it at once).
  w.Interrupt();
  p.TimeoutMs = 86390000;
  EXPECT_EQ(w.Wait(p), wr_Interrupt);
  w.Interrupt();
  p.TimeoutMs = -1;
  EXPECT_EQ(w.Wait(p), wr_Interrupt);
}

TEST(Waiter, SleepRefusesUserResources)
{
  TWaiter2Socket w(1);
  SocketPair p;
  PWaiter2Resource r = w.Register(nullptr, p.fd[0]);
  try {
    w.Sleep(0);
    FAIL() << "no exception";
  } catch (const EWaiterTooManyResources &e) {
    EXPECT_EQ(e.Message(), u"Too many resources");
  }
  w.Unregister(r);
  EXPECT_EQ(w.Sleep(0), wr_Timeout);
}

TEST(Waiter, ReadAndWriteSidesInOrder)
{
  TWaiter2Socket w(4);
  SocketPair p;
  PWaiter2Resource r = w.Register(Tag(7), p.fd[0]);
  Recorder rec;

  // Nothing requested: nothing fires although the socket is writable.
  auto params = rec.Params(0);
  EXPECT_EQ(w.Wait(params), wr_Timeout);
  EXPECT_EQ(rec.starts, 0);

  w.SetEvents(r, wev_Read);
  EXPECT_EQ(r->Events, wev_Read);
  EXPECT_EQ(w.Wait(params), wr_Timeout);

  ASSERT_EQ(write(p.fd[1], "x", 1), 1);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].data, Tag(7));
  EXPECT_EQ(rec.seen[0].events, wev_Read);
  EXPECT_EQ(rec.starts, 1);

  // Level-triggered: it keeps firing while the byte is unread; with both
  // sides the read side comes first.
  rec.seen.clear();
  w.SetEvents(r, wev_Read | wev_Write);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].events, wev_Read);
  EXPECT_EQ(rec.seen[1].events, wev_Write);

  // Back to read only: the writable side is gone.
  auto *er = static_cast<TWaiter2EpollResource *>(r);
  w.SetEvents(r, wev_Read);
  EXPECT_TRUE(er->ReadAdded);
  EXPECT_FALSE(er->WriteAdded);
  char c;
  ASSERT_EQ(read(p.fd[0], &c, 1), 1);
  rec.seen.clear();
  EXPECT_EQ(w.Wait(params), wr_Timeout);

  // Write only; then nothing at all.
  w.SetEvents(r, wev_Write);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].events, wev_Write);
  w.SetEvents(r, 0);
  EXPECT_FALSE(er->ReadAdded);
  EXPECT_FALSE(er->WriteAdded);
  EXPECT_EQ(er->EpollMask, 0u);
  ASSERT_EQ(write(p.fd[1], "y", 1), 1);
  EXPECT_EQ(w.Wait(params), wr_Timeout);
  w.Unregister(r);
}

TEST(Waiter, PassesDeletedAndShiftedResources)
{
  TWaiter2Socket w(8);
  SocketPair a, b, c;
  PWaiter2Resource ra = w.Register(Tag(1), a.fd[0]);
  PWaiter2Resource rb = w.Register(Tag(2), b.fd[0]);
  PWaiter2Resource rc = w.Register(Tag(3), c.fd[0]);
  for (auto *r : {ra, rb, rc}) w.SetEvents(r, wev_Read);
  for (auto *p : {&a, &b, &c}) ASSERT_EQ(write(p->fd[1], "z", 1), 1);

  // Two passes: every ready resource twice, pass 1 first.
  Recorder rec;
  auto params = rec.Params(0, 2);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rec.seen[i].pass, 1);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(rec.seen[i].pass, 0);
  EXPECT_EQ(rec.starts, 1);

  // A resource marked deleted receives nothing although it is ready.
  rb->Deleted = 1;
  rec.seen.clear();
  params = rec.Params(0, 1);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 2u);
  for (const auto &s : rec.seen) EXPECT_NE(s.data, Tag(2));

  // Marking inside the handler stops the resource's later side and passes.
  rb->Deleted = 0;
  w.SetEvents(rb, wev_Read | wev_Write);
  rec.seen.clear();
  params = rec.Params(0, 2);
  params.OnEvent = [&](TWaiter2EventContext &ctx) {
    rec.seen.push_back({ctx.Resource->Data, ctx.Events, ctx.Pass});
    if (ctx.Resource == rb) ctx.Resource->Deleted = 1;
  };
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  int bCount = 0;
  for (const auto &s : rec.seen)
    if (s.data == Tag(2)) ++bCount;
  EXPECT_EQ(bCount, 1);
  rb->Deleted = 0;
  w.SetEvents(rb, wev_Read);

  // Removing the middle one shifts the others; their events keep their data.
  w.Unregister(rb);
  EXPECT_EQ(ra->Index, 1);
  EXPECT_EQ(rc->Index, 2);
  EXPECT_EQ(w.Items(2), rc);
  ASSERT_EQ(write(c.fd[1], "q", 1), 1);
  rec.seen.clear();
  params = rec.Params(0, 1);
  EXPECT_EQ(w.Wait(params), wr_Descriptor);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].data == Tag(1) || rec.seen[0].data == Tag(3), true);
  EXPECT_NE(rec.seen[0].data, rec.seen[1].data);
  w.Unregister(ra);
  w.Unregister(rc);
}

TEST(Waiter, InterruptWithDescriptorEventDeliversBoth)
{
  TWaiter2Socket w(1);
  SocketPair p;
  PWaiter2Resource r = w.Register(Tag(5), p.fd[0]);
  w.SetEvents(r, wev_Read);
  ASSERT_EQ(write(p.fd[1], "k", 1), 1);
  w.Interrupt();
  Recorder rec;
  auto params = rec.Params(1000);
  EXPECT_EQ(w.Wait(params), wr_Interrupt);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].data, Tag(5));
  // The pipe was drained: the next wait reports only the descriptor.
  rec.seen.clear();
  EXPECT_EQ(w.Wait(params), wr_Descriptor);

  // Without an event handler, events are only examined for the pipe.
  TWaiter2WaitParams bare;
  bare.TimeoutMs = 0;
  EXPECT_EQ(w.Wait(bare), wr_Descriptor);
  w.Unregister(r);
}

TEST(Waiter, HangUpAndErrorsReachEveryRegisteredSide)
{
  // The peer closes: a read-only registration fires as readable, a
  // write-only registration fires as writable (the owner's write finds the
  // error).
  {
    TWaiter2Socket w(2);
    SocketPair rd, wr;
    PWaiter2Resource r1 = w.Register(Tag(1), rd.fd[0]);
    PWaiter2Resource r2 = w.Register(Tag(2), wr.fd[0]);
    w.SetEvents(r1, wev_Read);
    // Fill wr's buffers so that it is not writable any more.
    std::string chunk(65536, 'x');
    while (send(wr.fd[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    w.SetEvents(r2, wev_Write);
    Recorder rec;
    auto params = rec.Params(0);
    EXPECT_EQ(w.Wait(params), wr_Timeout);
    rd.Close(1);
    wr.Close(1);
    params = rec.Params(1000);
    EXPECT_EQ(w.Wait(params), wr_Descriptor);
    ASSERT_EQ(rec.seen.size(), 2u);
    for (const auto &s : rec.seen) EXPECT_EQ(s.events, s.data == Tag(1) ? wev_Read : wev_Write);
    w.Unregister(r1);
    w.Unregister(r2);
  }
  // A refused non-blocking connect reaches its owner as a connect event.
  {
    sockaddr_in a = LoopbackAddr(ClosedPort());
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
      TWaiter2Socket w(1);
      PWaiter2Resource r = w.Register(Tag(9), s);
      w.SetEvents(r, wev_Connect);
      Recorder rec;
      auto params = rec.Params(5000);
      EXPECT_EQ(w.Wait(params), wr_Descriptor);
      ASSERT_EQ(rec.seen.size(), 1u);
      EXPECT_EQ(rec.seen[0].events, wev_Connect);
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
      EXPECT_EQ(err, ECONNREFUSED);
      w.Unregister(r);
    } else {
      EXPECT_EQ(errno, ECONNREFUSED);  // refused at once: nothing to wait for
    }
    close(s);
  }
}

TEST(Waiter, FailedWaitReportsError)
{
  TWaiter2Socket w(0);
  // Put a descriptor that is no epoll instance in the place of the kernel
  // object: the wait fails and says why.
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(dup3(other, w.EpollFd(), O_CLOEXEC), w.EpollFd());
  close(other);
  TWaiter2WaitParams p;
  p.TimeoutMs = 0;
  EXPECT_EQ(w.Wait(p), wr_Error);
  EXPECT_EQ(w.LastError(), EINVAL);
}

TEST(Waiter, DescriptorsAreCloseOnExec)
{
  TWaiter2Socket w(0);
  EXPECT_NE(fcntl(w.EpollFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(w.PipeReadFd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(w.PipeReadFd(), F_GETFL) & O_NONBLOCK, 0);
}
