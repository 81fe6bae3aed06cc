// The heartbeat pass driven by hand with an injected tick: tick, second and
// 3-second counting, the networks' five slots, the batches of the server
// queue and the order in which changed lists are posted for saving.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_timer.h"
#include "zav_core_fixture.h"
#include "zav_fake_ctx_env.h"

namespace {

struct CountCase {
  const char *Name;
  std::vector<TQenTick32> Steps;  // ms added before each pass
  int32_t Seconds;                // seconds counted in all
  int32_t SubSecond;              // sub-second ticks left
  int32_t ThreeSecondTicks;       // 3-second ticks left
  bool MarkInLastPass;
  TQenTick32 BaseMoved;           // how far the tick base moved
};

class HeartbeatCounting : public ::testing::TestWithParam<CountCase> {};

TEST_P(HeartbeatCounting, CountsTicksSecondsAndMarks)
{
  const CountCase &c = GetParam();
  FakeTickScope tick(50000);
  TCoreService core;
  TZAVService &s = *core.Svc;
  const TQenTick32 base = s.f_TickBase;
  for (TQenTick32 step : c.Steps) {
    g_FakeTick += step;
    s.Pinger();
  }
  EXPECT_EQ(s.f_Seconds.load(), c.Seconds);
  EXPECT_EQ(s.f_SubSecondTicks, c.SubSecond);
  EXPECT_EQ(s.f_ThreeSecondTicks, c.ThreeSecondTicks);
  EXPECT_EQ(s.f_ThreeSecondMark, c.MarkInLastPass);
  EXPECT_EQ(s.f_TickBase - base, c.BaseMoved);
  EXPECT_EQ(s.f_Now, g_FakeTick);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatCounting,
    ::testing::Values(
        // woken 30 ms after a boundary: nothing counted, the base stays
        CountCase{"InterruptAfter30ms", {30}, 0, 0, 0, false, 0},
        // 250 ms: two ticks, the base moves 200 ms, 50 ms count later
        CountCase{"TwoTicksAndARest", {250}, 0, 2, 2, false, 200},
        CountCase{"RestCountsLater", {250, 60}, 0, 3, 3, false, 300},
        CountCase{"TenTicksOneSecond", {1000}, 1, 0, 10, false, 1000},
        CountCase{"TenSingleTicks", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 1, 0, 10, false, 1000},
        CountCase{"ThirtyTicksMarkOnce", {3000}, 3, 0, 0, true, 3000},
        CountCase{"ThirtyFiveTicksMarkOnceFiveLeft", {3500}, 3, 5, 5, true, 3500},
        CountCase{"MarkOnlyInItsPass", {3000, 100}, 3, 1, 1, false, 3100}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST(HeartbeatWait, NextWaitFollowsTheGridOfTheBase)
{
  struct {
    TQenTick32 Base, Now;
    int32_t Wait;
    TQenTick32 NewBase;
  } cases[] = {
      {1000, 1000, 100, 1000},  // on the boundary: a full step
      {1000, 1030, 70, 1000},   // 30 ms in
      {1000, 1250, 50, 1200},   // two boundaries passed: not made up
      {1000, 990, 10, 1000},    // base ahead
      {0xFFFFFFF0u, 0x0000001Eu, 54, 0x0000001Eu - 46},  // across the wrap
  };
  for (const auto &c : cases) {
    TQenTick32 base = c.Base;
    EXPECT_EQ(TZAVTimer::NextWait(base, c.Now), c.Wait) << c.Base << " " << c.Now;
    EXPECT_EQ(base, c.NewBase) << c.Base << " " << c.Now;
  }
}

TEST(HeartbeatNetworks, SevenNetworksSpreadOverFiveSlots)
{
  TCoreService core("N0\nN1\nN2\nN3\nN4\nN5\nN6\n");
  core.LoadNetworks();
  ASSERT_EQ(core.Svc->f_NetworkCount, 7);
  EXPECT_EQ(core.Svc->NetIndexWidth, 1);
  const TQenTick32 t = 123456;
  core.Svc->OnTimerStarted(t);
  // Due when now - next tick >= 500: networks 0 and 5 at T+500, 1 and 6 at
  // T+400, 2 at T+300, 3 at T+200, 4 at T+100.
  const TQenTick32 firstDue[] = {500, 400, 300, 200, 100, 500, 400};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(core.Net(i)->f_NextTick + 500, t + firstDue[i]) << i;
}

TEST(HeartbeatSaves, ChangedListsArePostedInTheirOrderThenFlushDone)
{
  FakeTickScope tick(1000);
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  // Marked in the reverse order, plus a flushdata request carried over
  // from a pass that failed.
  for (TZAVServNetworkCommand code : {snc_OwnerInfoChanged, snc_NoticesListChanged, snc_RightsListChanged,
                                      snc_ModesListChanged, snc_AdminsListChanged, snc_BlocksListChanged,
                                      snc_MutesListChanged})
    s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(code));
  s.f_tmAfterSaves.emplace_back();
  s.Pinger();
  std::vector<TZAVSVCWriteArray> lines;
  EXPECT_EQ(DrainMainQueue(s, &lines),
            (std::vector<int>{smq_SaveMutes, smq_SaveBlocks, smq_SaveAdmins, smq_SaveModes, smq_SaveRights,
                              smq_SaveNotices, smq_SaveOwner, smq_FlushDone}));
  // Empty lists render no line; the owner file always has its one line.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(lines[size_t(i)].empty()) << i;
  ASSERT_EQ(lines[6].size(), 1u);
  EXPECT_EQ(lines[6][0].rfind("CALLSIGN|", 0), 0u);
  // Acted on: the next pass posts nothing.
  s.Pinger();
  EXPECT_TRUE(DrainMainQueue(s).empty());
}

TEST(HeartbeatSaves, AFlushDataRequestMarksTheSixListsButNotTheOwner)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelFlushData));
  s.Pinger();
  EXPECT_EQ(DrainMainQueue(s), (std::vector<int>{smq_SaveMutes, smq_SaveBlocks, smq_SaveAdmins, smq_SaveModes,
                                                 smq_SaveRights, smq_SaveNotices, smq_FlushDone}));
}

TEST(HeartbeatQueue, ABatchTakesAtMost32Records)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  for (int i = 0; i < 40; ++i) s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelManagersList));
  s._tm_ProcessServQueue();
  EXPECT_EQ(s.f_ServQueue.Count(), 8);
  s._tm_ProcessServQueue();
  EXPECT_EQ(s.f_ServQueue.Count(), 0);
}

TEST(HeartbeatQueue, ListUpdatesDoNotWakeTheHeartbeatButOtherPostsDo)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TWaiter2Socket &w = *s.f_HeartbeatWaiter;
  // The idle heartbeat thread sleeps on the same waiter; stop it first so
  // the test alone observes the wake-ups.
  s.f_Timer->TerminateAndWake();
  s.f_Timer->Join();
  w.ClearInterrupt();
  s.ServQueue_UpdateMutesList({}, 0);
  EXPECT_EQ(w.Sleep(0), wr_Timeout);
  s.ServQueue_ChannelThreads(nullptr);
  EXPECT_EQ(w.Sleep(0), wr_Interrupt);
}

TEST(HeartbeatQueue, AFailingRecordEndsOnlyItself)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  // An end report of a manager that does not exist raises; the list-changed
  // mark behind it must still be taken.
  auto *bad = new TZAVSVCNetQueueRecord(snc_ManagerThreadStartStop);
  bad->f_Arg1 = 2;
  s.ServQueue_Post(TZAVSVCNetQueueRecordPtr(bad));
  s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_MutesListChanged));
  s.Pinger();
  EXPECT_EQ(DrainMainQueue(s), (std::vector<int>{smq_SaveMutes}));
  const auto log = DrainLog(s);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find(u"ERROR: Timer: TZAVService.Pinger: "), std::u16string::npos);
  EXPECT_NE(log[0].find(u"Stopped manager is not enabled"), std::u16string::npos);
}

}  // namespace

namespace {

TEST(HeartbeatMoves, TheCountdownEndsWithOneMoveBackInTheFirstPassWithANewSecond)
{
  FakeTickScope tick(7000);
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TFakeCtxEnv env;
  TRecordingCtx client(&env);
  client.f_Network = core.Net(1);
  client.f_MoveHome = core.Net(0);
  client.f_MoveCountdown = 1;
  s.f_tmContexts.Add(&client);
  s.f_tmTempMovedContexts.Add(&client);
  g_FakeTick += 500;  // no new second yet: the countdown stands
  s.Pinger();
  EXPECT_EQ(client.f_MoveCountdown, 1);
  EXPECT_GE(s.f_tmTempMovedContexts.IndexOf(&client), 0);
  // The first new second posts the move back, which the same pass's batch
  // runs: the client leaves the countdown list and is not counted again.
  g_FakeTick += 500;
  s.Pinger();
  EXPECT_EQ(client.f_MoveCountdown, 0);
  EXPECT_LT(s.f_tmTempMovedContexts.IndexOf(&client), 0);
  EXPECT_EQ(s.f_ServQueue.Count(), 0);
  client.f_Network = nullptr;
  client.f_MoveHome = nullptr;
}

}  // namespace

namespace {

// A listener that a network's periodic work reaches with its keep-alive
// (status 0, nobody transmits): it runs OnSend at that moment.
class TProbeCtx : public TRecordingCtx {
 public:
  explicit TProbeCtx(TZAVSVCContextEnv *env) : TRecordingCtx(env) {}
  void vSendBytes(const char *p, int32_t n) override
  {
    TRecordingCtx::vSendBytes(p, n);
    if (OnSend) OnSend();
  }
  std::function<void()> OnSend;
};

// Three networks (Net2 is run first, Net0 last) with a probe listener each
// in the visible set; the tick stands at a boundary.
class HeartbeatOrder : public ::testing::Test {
 protected:
  static constexpr TQenTick32 kNow = 20000;
  HeartbeatOrder() : tick(kNow), core("Net0\nNet1\nNet2\n")
  {
    core.LoadNetworks();
    core.Svc->f_TickBase = kNow;  // no tick counted: the networks' own ticks decide
    for (int i = 0; i < 3; ++i) {
      probes[i] = std::make_unique<TProbeCtx>(&env);
      probes[i]->f_Network = core.Net(i);
      probes[i]->f_Status.store(0);  // a plain listener
      core.Net(i)->f_VisualOper.Add(std::string(8, char('a' + i)), probes[i].get());
      SetDue(i, false);
    }
  }
  ~HeartbeatOrder() override
  {
    for (int i = 0; i < 3; ++i) {
      core.Net(i)->f_VisualOper.Delete(0);
      probes[i]->f_Network = nullptr;
    }
  }
  void SetDue(int i, bool due) { core.Net(i)->f_NextTick = due ? kNow - 500 : kNow; }
  // A command for Net I that sets its client log level.
  static TZAVSVCNetQueueRecordPtr LevelRecord(TZAVServNetwork *net, int32_t level)
  {
    auto rec = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelNetworkLogLevel);
    rec->f_Target = net;
    rec->f_Arg1 = level;
    return rec;
  }
  int32_t Level(int i) const { return core.Net(i)->f_Options.LogClientLevel; }

  FakeTickScope tick;
  TCoreService core;
  TFakeCtxEnv env;
  std::unique_ptr<TProbeCtx> probes[3];
};

TEST_F(HeartbeatOrder, CommandsRunBeforeThePeriodicWorkOfOtherNetworks)
{
  // Net1 is due; Net0 (run after it in network order) holds a command.
  SetDue(1, true);
  core.Svc->ServQueue_Post(LevelRecord(core.Net(0), 7));
  int32_t seen = -1;
  probes[1]->OnSend = [&] { seen = Level(0); };
  core.Svc->Pinger();
  EXPECT_EQ(seen, 7);  // Net0's command ran before Net1's keep-alive
  EXPECT_EQ(probes[1]->Sent, std::string(1, '\0'));
  EXPECT_TRUE(probes[0]->Sent.empty());  // not due
}

TEST_F(HeartbeatOrder, WhatArrivesDuringPeriodicWorkGoesBeforeTheNextNetworksTurn)
{
  // Net2 and Net1 are due; Net2's keep-alive brings a command for Net0 into
  // the server queue (as a frame arriving meanwhile would).
  SetDue(2, true);
  SetDue(1, true);
  probes[2]->OnSend = [&] { core.Svc->ServQueue_Post(LevelRecord(core.Net(0), 9)); };
  int32_t seen = -1;
  probes[1]->OnSend = [&] { seen = Level(0); };
  core.Svc->Pinger();
  EXPECT_EQ(seen, 9);
  EXPECT_EQ(core.Svc->f_ServQueue.Count(), 0);
}

TEST_F(HeartbeatOrder, ARecordForANetworkPastItsTurnRunsInTheSamePass)
{
  // Net1's periodic work hands Net2 a command directly; Net2 had no turn
  // left in the pass.
  SetDue(1, true);
  probes[1]->OnSend = [&] { core.Net(2)->NetQueue_Add(LevelRecord(core.Net(2), 5).release()); };
  core.Svc->Pinger();
  EXPECT_EQ(Level(2), 5);
  EXPECT_EQ(core.Net(2)->f_NetQueueCount, 0);
}

TEST(HeartbeatQueue, RecordsBeyondOneBatchAreWorkedOffInTheSamePinger)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  for (int i = 0; i < 100; ++i) s.ServQueue_Post(std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelManagersList));
  s.Pinger();
  EXPECT_EQ(s.f_ServQueue.Count(), 0);
}

// Which boundary the heartbeat sleeps to: the next one while there is work
// on it, else the earlier of the next whole second and the first boundary
// at which a network is due.
TEST(HeartbeatWait, TheHeartbeatSleepsThroughBoundariesWithoutWork)
{
  constexpr TQenTick32 kBase = 50000;  // the last boundary counted
  struct {
    const char *Name;
    int32_t SubSecond;          // sub-second ticks counted
    int32_t NextTicks[2];       // the networks' next ticks, from the base
    bool ParrotWaits, Retry;
    int32_t Expected;           // from the base; the next boundary is 100
  } cases[] = {
      {"NetworkDueBeforeTheSecond", 3, {0, 100}, false, false, 500},
      {"SecondBeforeAnyNetwork", 8, {0, 100}, false, false, 200},
      {"NetworkDueAtTheNextBoundary", 3, {-400, 100}, false, false, 100},
      {"OffGridTickRoundsUpToTheGrid", 0, {150, 300}, false, false, 700},
      {"NothingDueWithinTheSecond", 0, {600, 700}, false, false, 1000},
      {"ParrotWaitingForTheTransmitter", 3, {0, 100}, true, false, 100},
      {"SaveRetryPending", 3, {0, 100}, false, true, 100},
  };
  for (const auto &c : cases) {
    FakeTickScope tick(kBase);
    TCoreService core("Net0\nNet1|ParrotEnable=Yes\n");
    core.LoadNetworks();
    TZAVService &s = *core.Svc;
    s.f_TickBase = kBase;
    s.f_SubSecondTicks = c.SubSecond;
    for (int i = 0; i < 2; ++i) core.Net(i)->f_NextTick = kBase + TQenTick32(c.NextTicks[i]);
    s._tm_CollectDueNetworks(kBase);
    ASSERT_NE(core.Net(1)->f_Parrot, nullptr);
    if (c.ParrotWaits) core.Net(1)->f_Parrot->f_State = zps_Waiting;
    if (c.Retry) s.f_SaveRetryBits.store(zpf_Mutes);
    EXPECT_EQ(int32_t(s._tm_NextPassTick(kBase + 100) - kBase), c.Expected) << c.Name;
    core.Net(1)->f_Parrot->f_State = zps_Idle;
    s.f_SaveRetryBits.store(0);
  }
  EXPECT_EQ(TZAVTimer::ExtraWait(1000, 900), 0);
  EXPECT_EQ(TZAVTimer::ExtraWait(1000, 1400), 400);
  EXPECT_EQ(TZAVTimer::ExtraWait(1000, 5000), TZAVTimer::MaxExtraWaitMs);
}

}  // namespace
