// The service thread with a real main-thread loop: log lines handed over
// under load from several threads, the whole start and stop reaching the
// end of the loop, the stop request taken once, the log reopen, and the
// main queue's guard against unknown work.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "zav_core_fixture.h"

namespace {

// What the main thread's hooks see.
struct TMainSide {
  TZAVService *Svc = nullptr;
  std::vector<std::u16string> Lines;
  int32_t HandOvers = 0;
  int32_t Largest = 0;
  int32_t Reopens = 0;
  size_t LinesAtReopen = 0;

  static void Drain(void *data)
  {
    auto *m = static_cast<TMainSide *>(data);
    int32_t n = 0;
    std::u16string line;
    while (n < 128 && m->Svc->PopLogLine(line)) {
      m->Lines.push_back(line);
      ++n;
    }
    ++m->HandOvers;
    if (n > m->Largest) m->Largest = n;
  }
  static void Reopen(void *data)
  {
    auto *m = static_cast<TMainSide *>(data);
    ++m->Reopens;
    m->LinesAtReopen = m->Lines.size();
  }
  size_t Count(const std::u16string &text) const
  {
    size_t n = 0;
    for (const auto &l : Lines)
      if (l == text) ++n;
    return n;
  }
  bool Has(const std::u16string &part) const
  {
    for (const auto &l : Lines)
      if (l.find(part) != std::u16string::npos) return true;
    return false;
  }
};

class ServiceThread : public ::testing::Test {
 protected:
  void SetUp() override
  {
    main.Svc = core.Svc.get();
    core.Svc->f_OnLog = &TMainSide::Drain;
    core.Svc->f_OnLogData = &main;
    core.Svc->f_OnReopenLog = &TMainSide::Reopen;
    core.Svc->f_OnReopenLogData = &main;
  }
  // Serves hand-overs until Cond holds (or the deadline passes).
  bool ServeUntil(const std::function<bool()> &cond, int deadlineMs = 4000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      core.Svc->WaitServiceThread(20);
    }
    return true;
  }
  // The whole start: service thread, networks, heartbeat active.
  void StartService()
  {
    core.Svc->Start();
    core.Svc->MainQueue_Start();
    ASSERT_TRUE(ServeUntil([this] { return core.Svc->f_Timer->Active(); }));
  }
  // Runs the stop to the end of the service thread (hand-overs are served
  // all the way: the service thread may hand lines over until its end).
  bool StopAndWait(int deadlineMs = 8000)
  {
    core.Svc->MainQueue_Abort(u"TEST");
    const bool ended = ServeUntil([this] { return core.Svc->WaitServiceThread(0); }, deadlineMs);
    core.Svc->Join();
    std::u16string l;
    while (core.Svc->PopLogLine(l)) main.Lines.push_back(l);
    return ended;
  }
  TCoreService core;
  TMainSide main;
};

TEST_F(ServiceThread, LogLinesFromSeveralThreadsArriveOnceAndInOrder)
{
  StartService();
  const size_t startLines = main.Lines.size();
  constexpr int kThreads = 4, kLines = 2500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) core.Svc->Log(U16("T" + std::to_string(t) + ":" + std::to_string(i)));
    });
  const bool all =
      ServeUntil([&] { return main.Lines.size() >= startLines + size_t(kThreads * kLines); }, 20000);
  for (auto &p : producers) p.join();
  ASSERT_TRUE(all) << main.Lines.size();
  std::map<int, int> next;
  for (size_t k = startLines; k < main.Lines.size(); ++k) {
    const std::string s = Utf16ToUtf8(main.Lines[k]);
    const size_t colon = s.find(':');
    const int t = std::stoi(s.substr(1, colon - 1));
    const int i = std::stoi(s.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_LE(main.Largest, 128);
  EXPECT_TRUE(StopAndWait());
}

TEST_F(ServiceThread, StartAndStopReachTheEndOfTheLoop)
{
  StartService();
  EXPECT_TRUE(core.Svc->f_Started.load());
  EXPECT_EQ(core.Svc->f_NetworkCount, 2);
  // A second request during the stop changes nothing.
  core.Svc->MainQueue_Abort(u"FIRST");
  core.Svc->MainQueue_Abort(u"SECOND");
  ASSERT_TRUE(StopAndWait());
  EXPECT_EQ(core.Svc->StopReason(), u"FIRST");
  EXPECT_EQ(main.Count(u"Aborting ..."), 1u);
  EXPECT_FALSE(main.Has(u"Can not termimate server on time:"));
  EXPECT_EQ(core.Svc->StopStage.load(), zss_WaitThreads);
  EXPECT_TRUE(core.Svc->f_Timer->Ended());
  EXPECT_TRUE(core.Svc->Listener()->Ended());
  // The networks go only after the heartbeat ended.
  EXPECT_EQ(core.Svc->f_NetworkCount, 0);
  // Refused once the service thread was told to terminate.
  core.Svc->MainQueue_ReopenLog();
  EXPECT_EQ(core.Svc->f_MainQueue.Count(), 0);
}

TEST_F(ServiceThread, ASignalBecomesTheStopRequestWithItsName)
{
  StartService();
  core.Svc->SignalStopRequest(SIGTERM);
  core.Svc->SignalStopRequest(SIGINT);
  ASSERT_TRUE(ServeUntil([this] { return core.Svc->WaitServiceThread(0); }));
  core.Svc->Join();
  EXPECT_EQ(core.Svc->StopReason(), u"SIGTERM");
}

TEST_F(ServiceThread, AMainThreadWaitingWithoutLimitServesHandOversUntilASignalEndsTheService)
{
  StartService();
  const size_t before = main.Lines.size();
  // The signal arrives while the main thread sleeps in its wait: the
  // handler's wake of the service thread alone carries the stop through,
  // and the main thread still writes the lines handed over meanwhile.
  std::thread signaller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core.Svc->SignalStopRequest(SIGTERM);
  });
  const bool ended = core.Svc->WaitServiceThread(-1);
  signaller.join();
  ASSERT_TRUE(ended);
  core.Svc->Join();
  EXPECT_EQ(core.Svc->StopReason(), u"SIGTERM");
  EXPECT_GT(main.Lines.size(), before);
  EXPECT_TRUE(main.Has(u"Aborting ..."));
}

TEST_F(ServiceThread, ReopenWritesItsLineBeforeTheLogIsReopened)
{
  core.Svc->LogReopenLog = true;
  StartService();
  core.Svc->MainQueue_ReopenLog();
  ASSERT_TRUE(ServeUntil([this] { return main.Reopens == 1; }));
  ASSERT_GE(main.LinesAtReopen, 1u);
  EXPECT_EQ(main.Lines[main.LinesAtReopen - 1], u"Reopen log file");
  EXPECT_TRUE(StopAndWait());
}

TEST_F(ServiceThread, AnUnknownWorkItemIsLoggedAndTheBatchGoesOn)
{
  StartService();
  auto *bad = new TZAVSVCMainQueueRec;
  bad->f_Code = TZAVSVCMainQueueCommand(30);
  core.Svc->f_MainQueue.Push(bad);
  core.Svc->MainQueue_ReopenLog();
  ASSERT_TRUE(ServeUntil([this] { return main.Reopens == 1; }));
  EXPECT_TRUE(main.Has(u"ERROR: Main thread: Unknown cmd: 30"));
  EXPECT_TRUE(StopAndWait());
}

TEST(ServiceThreadNoHook, LinesAreDroppedWithoutALogHook)
{
  TCoreService core;
  core.Svc->Start();
  core.Svc->MainQueue_Start();
  EXPECT_TRUE(WaitFor([&] { return core.Svc->f_Timer->Active(); }));
  for (int i = 0; i < 500; ++i) core.Svc->Log(u"x");
  EXPECT_TRUE(WaitFor([&] { return core.Svc->f_Fifo.Count() == 0; }));
  core.Svc->MainQueue_Abort(u"TEST");
  EXPECT_TRUE(WaitFor([&] { return core.Svc->WaitServiceThread(10); }, 8000));
  core.Svc->Join();
}

TEST(ServiceContextIds, CountFromOne)
{
  TCoreService core;
  EXPECT_EQ(core.Svc->NextContextId(), 1);
  EXPECT_EQ(core.Svc->NextContextId(), 2);
}

}  // namespace
