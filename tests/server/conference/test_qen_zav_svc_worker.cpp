// The worker thread with recording contexts over socket pairs: the queue
// codes, stepping on socket events and requests, removal, rebalancing and
// the end of the thread; and, on the heartbeat's side, when a worker may
// end. Waits poll with a deadline; nothing asserts a duration.
#include "qen_zav_svc_worker.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/zav_core_fixture.h"
#include "qen_exception.h"
#include "qen_zav_svc_setup_t.h"
#include "zav_test_support.h"

namespace {

bool WaitFor(const std::function<bool()> &pred, int ms = 10000)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

class RecordingWorker : public TZAVSVCWorker {
 public:
  RecordingWorker(const TZAVServiceConfig *cfg, bool hot, int32_t index) : TZAVSVCWorker(nullptr, cfg, hot, index)
  {
    f_OnLogError = [this](const std::u16string &t) {
      std::lock_guard<std::mutex> g(lock);
      errors.push_back(t);
    };
  }
  ~RecordingWorker() override
  {
    TerminateAndWake();
    Join();
  }

  std::vector<std::string> Posts()
  {
    std::lock_guard<std::mutex> g(lock);
    return posts;
  }
  std::vector<std::u16string> Errors()
  {
    std::lock_guard<std::mutex> g(lock);
    return errors;
  }
  int Count(const std::string &what)
  {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (auto &p : posts) n += p == what;
    return n;
  }

  TZAVSVCWrkCtx *accepted = nullptr;
  TZAVSVCWorker *receiver = nullptr;

 protected:
  void Add(const std::string &s)
  {
    std::lock_guard<std::mutex> g(lock);
    posts.push_back(s);
  }
  void PostWorkerIdle() override { Add("idle"); }
  void PostWillAcceptContext(TZAVSVCWorker *r, TZAVSVCWrkCtx *ctx) override
  {
    accepted = ctx;
    receiver = r;
    Add("accept");
  }
  void PostWillRejectContext(TZAVSVCWorker *r) override
  {
    receiver = r;
    Add("reject");
  }
  void PostMemoryReportReady() override { Add("memrep"); }
  void PostWorkerTerminated() override { Add("terminated"); }

 private:
  std::mutex lock;
  std::vector<std::string> posts;
  std::vector<std::u16string> errors;
};

// A context that reads what arrives and reacts to a few bytes:
// 'X' ends it with an error result, 'T' makes the step raise.
class FakeCtx : public TZAVSVCWrkCtx {
 public:
  explicit FakeCtx(int fd) : TZAVSVCWrkCtx(nullptr, fd, std::string("\x7F\x00\x00\x01", 4), 1) { AdoptSocket(); }
  TZAVSVCContextKind vKind() const noexcept override { return zwk_Client; }

  std::atomic<int> attaches{0}, steps{0}, signalledSteps{0}, stops{0}, parameters{0};
  std::atomic<bool> timedOut{false};
  std::atomic<TZAVSVCWorker *> stoppedBy{nullptr};
  TZAVSVCStepResult parametersResult = zssr_Wait;
  std::string received;  // worker thread until stopped
  std::mutex recvLock;

  std::string Received()
  {
    std::lock_guard<std::mutex> g(recvLock);
    return received;
  }

  void vExecAttach(TZAVSVCWorkerStepRec &step) override
  {
    ++attaches;
    step.Handle = f_Socket;
    step.WaitEvents = zwe_Read;
  }
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &step) override
  {
    ++steps;
    if (step.FiredEvents == 0) ++signalledSteps;
    ClearSignalAndFlags(0xFFFF);
    char buf[256];
    ssize_t n = recv(f_Socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return zssr_Delete;
    if (n > 0) {
      std::string s(buf, size_t(n));
      {
        std::lock_guard<std::mutex> g(recvLock);
        received += s;
      }
      if (s.find('T') != std::string::npos) throw Exception(u"boom");
      if (s.find('X') != std::string::npos) return zssr_DeleteError;
    }
    step.WaitEvents = zwe_Read;
    return zssr_Wait;
  }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &step) override
  {
    ++parameters;
    step.Handle = f_Socket;
    step.WaitEvents = zwe_Read;
    return parametersResult;
  }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return timedOut.load(); }
  void vExecStop(TZAVSVCWorker *worker) override
  {
    stoppedBy.store(worker);
    vCloseSocket();
    ++stops;
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    cfg.ConnectionsPerThread = 8;
    cfg.WorkerThreadCacheTime = 60;
  }
  // A context over a fresh socket pair; the test keeps the peer end.
  FakeCtx *NewCtx()
  {
    pairs.push_back(std::make_unique<SocketPair>());
    SocketPair &p = *pairs.back();
    ctxs.push_back(std::make_unique<FakeCtx>(p.fd[0]));
    p.fd[0] = -1;
    return ctxs.back().get();
  }
  int Peer(size_t i) { return pairs[i]->fd[1]; }
  void SendTo(size_t i, const std::string &s) { ASSERT_EQ(send(Peer(i), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // What the heartbeat does at the end of its pass.
  static void HeartbeatWake(TZAVSVCWorker &w)
  {
    if (w.f_WakeMark.exchange(false)) w.Wake();
  }

  TZAVServiceConfig cfg;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::unique_ptr<FakeCtx>> ctxs;
};

TEST_F(WorkerTest, LogNamesPadToThreeDigits)
{
  EXPECT_EQ(TZAVSVCWorker::MakeLogName(0), u"Worker[000]: ");
  EXPECT_EQ(TZAVSVCWorker::MakeLogName(12), u"Worker[012]: ");
  EXPECT_EQ(TZAVSVCWorker::MakeLogName(1000), u"Worker[1000]: ");
  RecordingWorker w(&cfg, false, 3);
  EXPECT_EQ(w.f_LogName, u"Worker[003]: ");
  w.SetIndex(4);
  EXPECT_EQ(w.f_LogName, u"Worker[004]: ");
  EXPECT_EQ(w.f_Capacity, 8);
  EXPECT_EQ(w.f_FreeSlots, 8);
  EXPECT_EQ(w.f_IncomingCount, 0);
  EXPECT_EQ(w.f_IdleTime, 60000u);
}

TEST_F(WorkerTest, SleepingWorkerTakesAContextAndStepsItOnEvents)
{
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  FakeCtx *c = NewCtx();
  w.QueueAddContext(c);
  EXPECT_TRUE(w.f_WakeMark.load());
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return c->attaches.load() == 1; }));
  EXPECT_EQ(c->GetWorker(), &w);
  SendTo(0, "hello");
  ASSERT_TRUE(WaitFor([&] { return c->Received() == "hello"; }));
  // An error result removes it: unregistered, stopped once, cause set.
  SendTo(0, "X");
  ASSERT_TRUE(WaitFor([&] { return c->stops.load() == 1; }));
  EXPECT_EQ(c->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(c->stoppedBy.load(), &w);
  EXPECT_TRUE(c->f_Stopped);
  w.TerminateAndWake();
  w.Join();
  EXPECT_EQ(c->stops.load(), 1);
  EXPECT_EQ(w.Posts().back(), "terminated");
}

TEST_F(WorkerTest, RequestFlagsGetAStepAtTheNextPass)
{
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  FakeCtx *c = NewCtx();
  w.QueueAddContext(c);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return c->attaches.load() == 1; }));
  c->SetFlags(zwcf_OutputQueued);
  c->WakeWorker();
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return c->signalledSteps.load() >= 1; }));
}

TEST_F(WorkerTest, StepThatRaisesRemovesOnlyThatContext)
{
  RecordingWorker w(&cfg, false, 1);
  w.Start();
  FakeCtx *a = NewCtx();
  FakeCtx *b = NewCtx();
  w.QueueAddContext(a);
  w.QueueAddContext(b);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return a->attaches.load() == 1 && b->attaches.load() == 1; }));
  SendTo(0, "T");
  ASSERT_TRUE(WaitFor([&] { return a->stops.load() == 1; }));
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_DisconnectWithoutAuth);  // no cause invented
  SendTo(1, "still here");
  ASSERT_TRUE(WaitFor([&] { return b->Received() == "still here"; }));
  EXPECT_EQ(b->stops.load(), 0);
  auto errors = w.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], u"Worker[001]: TZAVSVCWorker._trProcessStep: Exception: boom");
}

TEST_F(WorkerTest, TimeoutIsCheckedOncePerSecond)
{
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  FakeCtx *c = NewCtx();
  w.QueueAddContext(c);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return c->attaches.load() == 1; }));
  c->timedOut.store(true);
  ASSERT_TRUE(WaitFor([&] { return c->stops.load() == 1; }));
  EXPECT_EQ(c->GetDisconnectCause(), zsdc_ClientTimeout);
}

TEST_F(WorkerTest, ReleaseWithoutContextsIsRefused)
{
  RecordingWorker giver(&cfg, false, 0);
  RecordingWorker receiver(&cfg, false, 1);
  giver.Start();
  giver.QueueReleaseContext(&receiver);
  HeartbeatWake(giver);
  ASSERT_TRUE(WaitFor([&] { return giver.Count("reject") == 1; }));
  EXPECT_EQ(giver.receiver, &receiver);
  EXPECT_EQ(giver.Count("accept"), 0);
}

TEST_F(WorkerTest, ReleasedContextMovesToAnotherWorker)
{
  RecordingWorker giver(&cfg, false, 0);
  RecordingWorker receiver(&cfg, false, 1);
  giver.Start();
  receiver.Start();
  FakeCtx *a = NewCtx();
  FakeCtx *b = NewCtx();
  giver.QueueAddContext(a);
  giver.QueueAddContext(b);
  HeartbeatWake(giver);
  ASSERT_TRUE(WaitFor([&] { return a->attaches.load() == 1 && b->attaches.load() == 1; }));
  giver.QueueReleaseContext(&receiver);
  HeartbeatWake(giver);
  ASSERT_TRUE(WaitFor([&] { return giver.Count("accept") == 1; }));
  EXPECT_EQ(giver.accepted, b);  // the most recently registered one
  EXPECT_EQ(b->f_WaiterItem, nullptr);
  EXPECT_FALSE(b->f_Stopped);
  receiver.QueueAddContextExec(b);
  HeartbeatWake(receiver);
  ASSERT_TRUE(WaitFor([&] { return b->parameters.load() == 1; }));
  EXPECT_EQ(b->attaches.load(), 1);
  EXPECT_EQ(b->GetWorker(), &receiver);
  SendTo(1, "moved");
  ASSERT_TRUE(WaitFor([&] { return b->Received() == "moved"; }));
  SendTo(0, "stays");
  ASSERT_TRUE(WaitFor([&] { return a->Received() == "stays"; }));
}

TEST_F(WorkerTest, RequestMadeWhileAContextChangesWorkersIsCarriedOut)
{
  RecordingWorker giver(&cfg, false, 0);
  RecordingWorker receiver(&cfg, false, 1);
  giver.Start();
  receiver.Start();
  FakeCtx *a = NewCtx();
  giver.QueueAddContext(a);
  HeartbeatWake(giver);
  ASSERT_TRUE(WaitFor([&] { return a->attaches.load() == 1; }));
  giver.QueueReleaseContext(&receiver);
  HeartbeatWake(giver);
  ASSERT_TRUE(WaitFor([&] { return giver.Count("accept") == 1; }));
  // In transit: the request reaches neither worker's ready set, so the
  // receiver must find it when it registers the context.
  a->SetFlags(zwcf_OutputQueued);
  a->WakeWorker();
  HeartbeatWake(giver);
  receiver.QueueAddContextExec(a);
  HeartbeatWake(receiver);
  ASSERT_TRUE(WaitFor([&] { return a->signalledSteps.load() == 1; }));
  EXPECT_EQ(a->GetSignalFlags(), 0u);
  // And afterwards requests reach the new worker.
  a->SetFlags(zwcf_OutputQueued);
  a->WakeWorker();
  HeartbeatWake(receiver);
  ASSERT_TRUE(WaitFor([&] { return a->signalledSteps.load() == 2; }));
}

TEST_F(WorkerTest, ContextInTransitOutlivesTheWorkerThatGaveItAway)
{
  // The giver ends and goes (as the heartbeat destroys it after its last
  // record) while the context it gave away waits for the receiver: the
  // context must not name it any more, and a request made meanwhile is
  // carried out by the receiver.
  auto giver = std::make_unique<RecordingWorker>(&cfg, false, 0);
  RecordingWorker receiver(&cfg, false, 1);
  giver->Start();
  receiver.Start();
  FakeCtx *a = NewCtx();
  giver->QueueAddContext(a);
  HeartbeatWake(*giver);
  ASSERT_TRUE(WaitFor([&] { return a->attaches.load() == 1; }));
  giver->QueueReleaseContext(&receiver);
  HeartbeatWake(*giver);
  ASSERT_TRUE(WaitFor([&] { return giver->Count("accept") == 1; }));
  ASSERT_EQ(a->GetWorker(), nullptr);
  giver->TerminateAndWake();
  giver->Join();
  EXPECT_EQ(giver->Posts().back(), "terminated");
  giver.reset();
  a->SetFlags(zwcf_OutputQueued);
  a->WakeWorker();
  receiver.QueueAddContextExec(a);
  HeartbeatWake(receiver);
  ASSERT_TRUE(WaitFor([&] { return a->signalledSteps.load() == 1; }));
  EXPECT_EQ(a->GetWorker(), &receiver);
  EXPECT_EQ(a->stops.load(), 0);
}

TEST_F(WorkerTest, ContextsAWorkerLetGoOfNameNoWorker)
{
  // Removed by its step, refused for want of room, stopped at the end: each
  // outlives the worker (its end report is still on its way), and requests
  // made to it afterwards must reach nothing.
  cfg.ConnectionsPerThread = 2;
  auto w = std::make_unique<RecordingWorker>(&cfg, false, 0);
  w->Start();
  FakeCtx *removed = NewCtx();
  FakeCtx *kept = NewCtx();
  FakeCtx *refused = NewCtx();
  w->QueueAddContext(removed);
  w->QueueAddContext(kept);
  w->QueueAddContext(refused);
  HeartbeatWake(*w);
  ASSERT_TRUE(WaitFor([&] { return kept->attaches.load() == 1 && refused->stops.load() == 1; }));
  SendTo(0, "X");
  ASSERT_TRUE(WaitFor([&] { return removed->stops.load() == 1; }));
  w->TerminateAndWake();
  w->Join();
  ASSERT_EQ(kept->stops.load(), 1);
  FakeCtx *const all[] = {removed, kept, refused};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i]->stoppedBy.load(), w.get()) << i;
    ASSERT_EQ(all[i]->GetWorker(), nullptr) << i;
  }
  w.reset();
  for (FakeCtx *c : all) {
    c->SetFlags(zwcf_OutputQueued);
    c->WakeWorker();
    c->ClientTerminateSignal(zsdc_ServerStopped);
  }
}

TEST_F(WorkerTest, RequestsRacingTheRegistrationAreNeverLost)
{
  // Each request is made while the worker may be registering its context:
  // it either finds the worker (and marks the context) or the worker finds
  // it. The last wake then steps every context that was marked; one that
  // nobody marked would never be stepped.
  cfg.ConnectionsPerThread = 300;
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  std::vector<FakeCtx *> cs;
  for (int i = 0; i < 250; ++i) {
    FakeCtx *c = NewCtx();
    cs.push_back(c);
    w.QueueAddContext(c);
    HeartbeatWake(w);
    if (i % 3 == 1) std::this_thread::yield();
    c->SetFlags(zwcf_OutputQueued);  // no wake of its own
  }
  ASSERT_TRUE(WaitFor([&] { return cs.back()->attaches.load() == 1; }));
  w.f_WakeMark.store(true);
  HeartbeatWake(w);
  int missing = 0;
  ASSERT_TRUE(WaitFor([&] {
    missing = 0;
    for (FakeCtx *c : cs) missing += c->signalledSteps.load() == 0;
    return missing == 0;
  })) << missing << " contexts never stepped for their request";
}

TEST_F(WorkerTest, ContextArrivingTimedOutIsSignalledAndRemoved)
{
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  FakeCtx *c = NewCtx();
  c->parametersResult = zssr_DeleteTimeout;
  // Its step then ends it, as a socket context whose reader timed out does.
  c->SetDisconnectCause(zsdc_DisconnectWithoutAuth);
  w.QueueAddContextExec(c);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return c->parameters.load() == 1 && c->signalledSteps.load() >= 1; }));
  EXPECT_EQ(c->GetDisconnectCause(), zsdc_ClientTimeout);
  SendTo(0, "X");
  ASSERT_TRUE(WaitFor([&] { return c->stops.load() == 1; }));
  EXPECT_EQ(c->GetDisconnectCause(), zsdc_ClientTimeout);
}

TEST_F(WorkerTest, EndStopsEveryContextOnceAndReportsLast)
{
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  std::vector<FakeCtx *> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(NewCtx());
    w.QueueAddContext(cs.back());
  }
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] {
    for (auto *c : cs)
      if (c->attaches.load() != 1) return false;
    return true;
  }));
  cs[0]->SetDisconnectCause(zsdc_AdminBlock);
  w.TerminateAndWake();
  w.Join();
  for (auto *c : cs) EXPECT_EQ(c->stops.load(), 1);
  EXPECT_EQ(cs[0]->GetDisconnectCause(), zsdc_AdminBlock);
  EXPECT_EQ(cs[1]->GetDisconnectCause(), zsdc_ServerStopped);
  EXPECT_EQ(cs[2]->GetDisconnectCause(), zsdc_ServerStopped);
  auto posts = w.Posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back(), "terminated");
  EXPECT_EQ(w.Count("terminated"), 1);
}

TEST_F(WorkerTest, QueuedItemsLeftBehindAreStillAccountedFor)
{
  FakeCtx *c = NewCtx();
  RecordingWorker other(&cfg, false, 1);
  {
    RecordingWorker w(&cfg, false, 0);  // never started
    w.QueueAddContext(c);
    w.QueueReleaseContext(&other);
  }
  // The context reaches the service once, and the promise is refused, so
  // neither a socket, an address count nor a worker slot is lost.
  EXPECT_EQ(c->stops.load(), 1);
  EXPECT_EQ(c->GetDisconnectCause(), zsdc_ServerStopped);
  EXPECT_EQ(c->f_Socket, -1);
}

TEST_F(WorkerTest, FullWorkerStopsTheContextItCannotRegister)
{
  cfg.ConnectionsPerThread = 1;
  RecordingWorker w(&cfg, false, 0);
  w.Start();
  FakeCtx *a = NewCtx();
  FakeCtx *b = NewCtx();
  w.QueueAddContext(a);
  w.QueueAddContext(b);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return a->attaches.load() == 1 && b->stops.load() == 1; }));
  EXPECT_EQ(b->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(a->stops.load(), 0);
}

TEST_F(WorkerTest, MemoryReportAndUnknownCode)
{
  RecordingWorker w(&cfg, false, 7);
  w.Start();
  w.QueueMemoryReport();
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return w.Count("memrep") == 1; }));
  ASSERT_EQ(w.WorkerMemRepArray.size(), 6u);
  const char16_t *heads[] = {u"f_WorkerQueue=", u"f_Waiter=", u"len(f_ResourcesToDelete)=", u"WorkerFast=0",
                             u"f_WSBU=", u"len(WorkerMemRepArray)=6"};
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(w.WorkerMemRepArray[i].rfind(std::u16string(u"Worker[007]: ") + heads[i], 0), 0u) << i;
  EXPECT_EQ(w.WorkerMemRepArray[2], u"Worker[007]: len(f_ResourcesToDelete)=10");

  w.QueueMemoryReportClear();
  w.f_WorkerQueue->PushItem(9, nullptr);
  w.f_WakeMark.store(true);
  HeartbeatWake(w);
  ASSERT_TRUE(WaitFor([&] { return !w.Errors().empty(); }));
  EXPECT_EQ(w.Errors()[0], u"Worker[007]: QUEUE: Unknown command code 9");
  w.TerminateAndWake();
  w.Join();
  EXPECT_TRUE(w.WorkerMemRepArray.empty());
}

TEST_F(WorkerTest, IdleWorkersReportThemselvesUnlessHot)
{
  cfg.WorkerThreadCacheTime = 0;  // the shortest idle slice
  RecordingWorker cold(&cfg, false, 0);
  RecordingWorker hot(&cfg, true, 1);
  hot.Start();
  cold.Start();
  ASSERT_TRUE(WaitFor([&] { return cold.Count("idle") >= 3; }));
  hot.TerminateAndWake();
  hot.Join();
  EXPECT_EQ(hot.Count("idle"), 0);
  EXPECT_EQ(hot.Posts(), std::vector<std::string>{"terminated"});
}

// The heartbeat's side: a worker that another one still owes a context (or
// the refusal of one) is named by that answer, so it must not end before
// the answer came, or the answer could find another worker at its address.
TEST(WorkerPoolStop, AReceiverEndsOnlyOnceTheAnswerNamingItCame)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSVCWorker *receiver = s._tm_CreateWorker(false);
  TZAVSVCWorker *giver = s._tm_CreateWorker(false);
  giver->f_FreeSlots -= 1;  // counted as holding a context: asked for it, it refuses
  s._tm_RebalanceWorkers();
  ASSERT_EQ(receiver->f_IncomingCount, 1);
  // Nothing woke the giver: the release request is still in its queue.
  s._tm_StopAllWorkers();
  EXPECT_TRUE(giver->Terminated());
  EXPECT_FALSE(receiver->Terminated());
  EXPECT_EQ(s.f_tmEndingWorkers.Count(), 2);
  // The giver's refusal comes with its end; then the receiver ends too.
  EXPECT_TRUE(WaitFor([&] {
    s.Pinger();
    return s.f_tmWorkers.Count() == 0;
  }));
  EXPECT_EQ(s.f_tmEndingWorkers.Count(), 0);
}

}  // namespace
