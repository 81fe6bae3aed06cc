// Where the heartbeat's dispatcher sends each kind of server-queue record:
// into the target network's queue, into the queue of the network the source
// client is in, into every network's queue, into a pass-flag bit, or to a
// service handler that leaves the networks alone.
#include <gtest/gtest.h>

#include "qen_zav_proto.h"
#include "zav_core_fixture.h"
#include "zav_fake_ctx_env.h"

namespace {

enum TRoute { rTarget, rSource, rEveryNetwork, rFlag, rService };

struct RouteCase {
  TZAVServNetworkCommand Code;
  TRoute Route;
  uint32_t Flag = 0;
};

std::string CaseName(const RouteCase &c) { return "Code" + std::to_string(int(c.Code)); }

class DispatchRoute : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override
  {
    core = std::make_unique<TCoreService>("Net0\nNet1\nNet2\n");
    core->LoadNetworks();
    client = std::make_unique<TRecordingCtx>(&env);
    client->f_Network = core->Net(1);
    core->Svc->f_tmContexts.Add(client.get());
  }
  void TearDown() override
  {
    // Records routed into the networks still name the test's client: the
    // networks free them without running them.
    client->f_Network = nullptr;
    core.reset();
  }
  std::vector<int32_t> Counts() const
  {
    std::vector<int32_t> n;
    for (int i = 0; i < 3; ++i) n.push_back(core->Net(i)->f_NetQueueCount);
    return n;
  }
  TFakeCtxEnv env;
  std::unique_ptr<TCoreService> core;
  std::unique_ptr<TRecordingCtx> client;
};

TEST_P(DispatchRoute, GoesWhereTheTableSays)
{
  const RouteCase &c = GetParam();
  TZAVService &s = *core->Svc;
  auto *rec = new TZAVSVCNetQueueRecord(c.Code);
  rec->f_Target = core->Net(2);
  rec->f_SourceId = client->f_ContextId;
  rec->f_Arg1 = 3;  // a server manager mode different from the current one
  s.ServQueue_Post(TZAVSVCNetQueueRecordPtr(rec));
  const std::vector<int32_t> before = Counts();
  s.f_PassFlags = 0;
  s._tm_ProcessServQueue();
  const std::vector<int32_t> after = Counts();
  switch (c.Route) {
    case rTarget:
      EXPECT_EQ(after, (std::vector<int32_t>{0, 0, 1}));
      EXPECT_EQ(core->Net(2)->f_NetQueue.back(), rec);
      break;
    case rSource:
      EXPECT_EQ(after, (std::vector<int32_t>{0, 1, 0}));
      EXPECT_EQ(core->Net(1)->f_NetQueue.back(), rec);
      break;
    case rEveryNetwork:
      EXPECT_EQ(after, (std::vector<int32_t>{1, 1, 1}));
      for (int i = 0; i < 3; ++i) EXPECT_NE(core->Net(i)->f_NetQueue.back(), rec);
      break;
    case rFlag:
      EXPECT_EQ(after, before);
      EXPECT_EQ(s.f_PassFlags, c.Flag);
      break;
    case rService:
      EXPECT_EQ(after, before);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatchRoute,
    ::testing::Values(
        RouteCase{snc_AdminsListChanged, rFlag, zpf_Admins}, RouteCase{snc_MutesListChanged, rFlag, zpf_Mutes},
        RouteCase{snc_BlocksListChanged, rFlag, zpf_Blocks}, RouteCase{snc_RightsListChanged, rFlag, zpf_Rights},
        RouteCase{snc_ModesListChanged, rFlag, zpf_Modes}, RouteCase{snc_NoticesListChanged, rFlag, zpf_Notices},
        RouteCase{snc_OwnerInfoChanged, rFlag, zpf_Owner},
        RouteCase{snc_ChannelMute, rTarget}, RouteCase{snc_ChannelBlock, rTarget}, RouteCase{snc_ChannelAdmin, rTarget},
        RouteCase{snc_ChannelRight, rTarget}, RouteCase{snc_ChannelRightMark, rTarget},
        RouteCase{snc_ChannelRightNoticeSet, rTarget}, RouteCase{snc_ChannelConnectListedOnly, rTarget},
        RouteCase{snc_ChannelTalkMarkedOnly, rTarget}, RouteCase{snc_ChannelListNet, rService},
        RouteCase{snc_ChannelListServer, rService}, RouteCase{snc_ChannelThreads, rService},
        RouteCase{snc_ChannelFlushData, rFlag, zpf_AllLists},
        RouteCase{snc_ChannelListAnswer, rSource}, RouteCase{snc_ChannelServerManagerMode, rEveryNetwork},
        RouteCase{snc_ChannelNetworkManagerMode, rTarget}, RouteCase{snc_ChannelNetworkLogLevel, rTarget},
        RouteCase{snc_ContextMoveClient, rService}, RouteCase{snc_MoveClientAutoBack, rService},
        RouteCase{snc_ChannelCommandAnswer, rService}, RouteCase{snc_ChannelLogText, rSource},
        RouteCase{snc_ChannelDisconnectManagerIdx, rService},
        RouteCase{snc_ChannelDisconnectManagerAddrPort, rService},
        RouteCase{snc_ChannelInternalFlags, rTarget}, RouteCase{snc_ChannelManagerLogLevel, rService},
        RouteCase{snc_ChannelManagersList, rService}, RouteCase{snc_ChannelManagerAuthEnableDisable, rService},
        RouteCase{snc_ChannelSendHugeSound, rTarget}, RouteCase{snc_FastOn, rEveryNetwork},
        RouteCase{snc_FastOff, rEveryNetwork}, RouteCase{snc_ManagerAnswer, rTarget},
        RouteCase{snc_ManagerConfirmEmail, rService}, RouteCase{snc_ManagerOnOffLine, rEveryNetwork},
        RouteCase{snc_ServWorkerStartHot, rService}, RouteCase{snc_ServWorkerRejectedContex, rService},
        RouteCase{snc_ServWorkerIdle, rService}, RouteCase{snc_ServWorkerTerminated, rService},
        RouteCase{snc_ServStopDisconnectAll, rService}, RouteCase{snc_ApplyNetIntFlags, rSource},
        RouteCase{snc_ChannelMemoryReportRequest, rService}, RouteCase{snc_MemoryReportAnswerLine, rService},
        RouteCase{snc_MemoryReportAnswerReadyEvent, rService}, RouteCase{snc_ServAbortAllWorkers, rService},
        RouteCase{snc_AttachNetwork, rSource}, RouteCase{snc_CheckKP, rSource}, RouteCase{snc_VisibleStatus, rSource},
        RouteCase{snc_RxRequest, rSource}, RouteCase{snc_TxRequest, rSource}, RouteCase{snc_TxSoundLong, rSource},
        RouteCase{snc_TxSoundShort, rSource}, RouteCase{snc_MessageV0, rSource}, RouteCase{snc_MessageV1, rSource},
        RouteCase{snc_MuteClient, rSource}, RouteCase{snc_UnmuteClient, rSource}, RouteCase{snc_BlockClient, rSource},
        RouteCase{snc_UnblockClient, rSource}, RouteCase{snc_MakeAdmin, rSource}, RouteCase{snc_DeleteAdmin, rSource},
        RouteCase{snc_RightsEnableConnectListedOnly, rSource}, RouteCase{snc_RightsDisableConnectListedOnly, rSource},
        RouteCase{snc_RightsEnableTalkMarkedOnly, rSource}, RouteCase{snc_RightsDisableTalkMarkedOnly, rSource},
        RouteCase{snc_RightsAddClient, rSource}, RouteCase{snc_RightsDeleteClient, rSource},
        RouteCase{snc_RightsCopyToNet, rSource}, RouteCase{snc_RightsMarkClient, rSource},
        RouteCase{snc_RightsUnmarkClient, rSource}, RouteCase{snc_NetworkNotice, rSource},
        RouteCase{snc_NetworkNoticeExt, rSource}, RouteCase{snc_NetServerStopDisconnectAll, rSource},
        RouteCase{snc_NetOwnerDisconnectAll, rSource}, RouteCase{snc_RebuildClientListNow, rSource},
        RouteCase{snc_ChannelReread, rService}, RouteCase{snc_RereadDone, rService}),
    [](const auto &info) { return CaseName(info.param); });

TEST(DispatchListUpdate, EachNetworkGetsItsOwnPartAndTheRewriteMarksTheList)
{
  TCoreService core("Net0\nNet1\n");
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  std::vector<int64_t> modes{0x100, 0x001};
  s.ServQueue_UpdateModesList(modes, 1);
  s.f_PassFlags = 0;
  s._tm_ProcessServQueue();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(core.Net(i)->f_NetQueueCount, 1);
    EXPECT_EQ(core.Net(i)->f_NetQueue[0]->f_Code, snc_UpdateModesList);
    EXPECT_EQ(core.Net(i)->f_NetQueue[0]->ModesValue(), modes[size_t(i)]);
    EXPECT_EQ(core.Net(i)->f_NetQueue[0]->f_Arg1, 1);
  }
  EXPECT_EQ(s.f_PassFlags, zpf_Modes);

  // Without the rewrite mark the file is not marked.
  s.ServQueue_UpdateModesList(modes, 0);
  s.f_PassFlags = 0;
  s._tm_ProcessServQueue();
  EXPECT_EQ(s.f_PassFlags, 0u);
}

TEST(DispatchListUpdate, AnUnconsumedRecordDisposesOfItsLists)
{
  // Destroying the server with list updates still queued frees their lists
  // (checked by the sanitizer builds; here: no crash, nothing left).
  TCoreService core("Net0\n");
  core.LoadNetworks();
  auto *list = new TZAVSVCAdminRecordSortedList(false);
  auto *rec = new TZAVSVCAdminRecord;
  rec->Data.ID = "ID1";
  list->Add("ID1", rec);
  core.Svc->ServQueue_UpdateAdminsList({list}, 0);
  EXPECT_EQ(core.Svc->f_ServQueue.Count(), 1);
}

TEST(DispatchManagers, ManagerRequestsWithoutAManagerAnswerNoManager)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  for (auto code : {snc_ChannelDisconnectManagerIdx, snc_ChannelManagerLogLevel,
                    snc_ChannelManagerAuthEnableDisable}) {
    auto *rec = new TZAVSVCNetQueueRecord(code);
    rec->f_Arg1 = 2;
    s.ServQueue_Post(TZAVSVCNetQueueRecordPtr(rec));
  }
  // The answers go to command contexts that are not listed: dropped without
  // a trace, the batch goes on.
  s._tm_ProcessServQueue();
  EXPECT_EQ(s.f_ServQueue.Count(), 0);
  EXPECT_TRUE(DrainLog(s).empty());
}

// A change of a list taken while a reread of that list is under way runs
// right behind the lists the reread read, whether a command connection or
// a client's own admin command made it; sound, client traffic that changes
// no list and changes of other lists go through at once.
TEST(DispatchDuringReread, AChangeOfTheRereadListWaitsForItsListsTheRelayDoesNot)
{
  const struct {
    TZAVServNetworkCommand Code;
    bool Held;
  } cases[] = {{snc_MakeAdmin, true},      {snc_DeleteAdmin, true},  {snc_ChannelAdmin, true},
               {snc_TxSoundShort, false},  {snc_MessageV0, false},   {snc_MuteClient, false},
               {snc_ChannelMute, false},   {snc_VisibleStatus, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("code " + std::to_string(int(c.Code)));
    // The server goes first, as in the fixture above.
    TFakeCtxEnv env;
    TRecordingCtx client(&env);
    TCoreService core("Net0\nNet1\nNet2\n");
    core.LoadNetworks();
    core.Dir.Write("admins.dat", "");
    TZAVService &s = *core.Svc;
    client.f_Network = core.Net(1);
    s.f_tmContexts.Add(&client);

    auto reread = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelReread);
    reread->f_Arg1 = smq_ReReadAdmins;
    s.ServQueue_Post(std::move(reread));
    s._tm_ProcessServQueue();
    auto change = std::make_unique<TZAVSVCNetQueueRecord>(c.Code);
    change->f_SourceId = client.f_ContextId;
    change->f_Target = core.Net(1);
    s.ServQueue_Post(std::move(change));
    s._tm_ProcessServQueue();
    EXPECT_EQ(core.Net(1)->f_NetQueueCount, c.Held ? 0 : 1) << "taken while the admins file is reread";

    // The reread is handed over, reads the file and gives its lists back.
    s.f_PassFlags = 0;
    s._tm_PostSaves();
    s._tr_ProcessMainQueue();
    while (s.f_ServQueue.Count() > 0) s._tm_ProcessServQueue();
    std::vector<int> codes;
    for (const TZAVSVCNetQueueRecord *r : core.Net(1)->f_NetQueue) codes.push_back(r->f_Code);
    if (c.Held)
      EXPECT_EQ(codes, (std::vector<int>{snc_UpdateAdminsList, c.Code}));
    else
      EXPECT_EQ(codes, (std::vector<int>{c.Code, snc_UpdateAdminsList}));
    client.f_Network = nullptr;  // the networks free the records without running them
  }
}

// A client administrator's own command held behind a reread of its list is
// made as it was taken, with its maker as it was then, also when the maker
// has left by the time it runs (its disconnect is not held): the mute
// carries the maker's ID and privilege, and the unmute that the level rule
// lets the maker make lifts the entry another administrator set.
TEST(DispatchDuringReread, AHeldClientCommandKeepsItsMakerWhoHasLeftMeanwhile)
{
  const std::string maker = ZAVSourceIdFromString("maker@example.org");
  const std::string target = ZAVSourceIdFromString("target@example.org");
  const std::string other = ZAVSourceIdFromString("other@example.org");
  for (TZAVServNetworkCommand code : {snc_MuteClient, snc_UnmuteClient}) {
    SCOPED_TRACE("code " + std::to_string(int(code)));
    TFakeCtxEnv env;
    TCoreService core("Net0\nNet1\n");
    core.LoadNetworks();
    TZAVService &s = *core.Svc;
    TZAVServNetwork *net = core.Net(1);
    net->f_Options.LevelMuteBlock = true;
    // For the unmute the reread reads the entry another administrator set.
    std::string line;
    if (code == snc_UnmuteClient) {
      std::vector<std::string> f(17);
      f[0] = "Net1";
      f[1] = target;
      f[7] = "0";
      f[8] = "u1700000000";
      f[14] = "1";
      f[15] = other;
      for (const std::string &field : f) line += field + "|";
      line.back() = '\r';
      line += "\n";
    }
    core.Dir.Write("mutes.dat", line);

    auto *admin = new TRecordingCtx(&env);
    admin->f_Id = maker;
    admin->f_Privilege = clpr_ADMIN;
    admin->f_Network = net;
    s.f_tmContexts.Add(admin);
    auto reread = std::make_unique<TZAVSVCNetQueueRecord>(snc_ChannelReread);
    reread->f_Arg1 = smq_ReReadMutes;
    s.ServQueue_Post(std::move(reread));
    auto change = std::make_unique<TZAVSVCNetQueueRecord>(code);
    change->f_SourceId = admin->f_ContextId;
    (code == snc_MuteClient ? change->f_Text2 : change->f_Text1) = target;
    s.ServQueue_Post(std::move(change));
    s._tm_ProcessServQueue();
    ASSERT_EQ(net->f_NetQueueCount, 0) << "the command did not wait for the reread";
    // The maker leaves.
    admin->f_Network = nullptr;
    s.f_tmContexts.Destroy(admin);

    // The reread is handed over, reads the file and gives its lists back;
    // the command runs right behind them.
    s.f_PassFlags = 0;
    s._tm_PostSaves();
    s._tr_ProcessMainQueue();
    while (s.f_ServQueue.Count() > 0) s._tm_ProcessServQueue();
    ASSERT_GT(net->f_NetQueueCount, 0);
    s._tm_RunNetworksWithCommands(s.f_Now);
    ASSERT_EQ(net->f_NetQueueCount, 0);
    const TZAVSVCMuteBlock *e = net->f_MutesByHash.FindObject(target);
    if (code == snc_MuteClient) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Data.ByID, maker);
      EXPECT_EQ(e->Data.Privilege, clpr_ADMIN);
    } else {
      EXPECT_EQ(e, nullptr) << "the maker's unmute was refused";
    }
  }
}

}  // namespace
