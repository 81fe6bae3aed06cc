// The server object's own operations: settings and where relative paths
// resolve, the accept callbacks before the start, the logging operations,
// the selection of manager links for password changes (also while the
// links are torn down), and the answer of
// waiting flushdata requests.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "qen_ansi_unicode_converter.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_sysman.h"
#include "zav_core_fixture.h"
#include "zav_fake_ctx_env.h"

namespace {

TEST(ServerObject, ListFilesResolveAgainstTheDataDirOthersAgainstTheProgramDir)
{
  TCoreService core("Net0\n", false);
  core.Config.DataDir = U16(core.Dir.Path());
  core.Config.MutesFileName = u"sub/mutes.dat";
  core.Config.NetworksFileName = u"networks.cfg";
  core.Config.DataChangeScript = u"  ";
  core.Create();
  TZAVService &s = *core.Svc;
  EXPECT_EQ(s.MutesFileName, U16(core.Dir.Path() + "/sub/mutes.dat"));
  EXPECT_EQ(s.NetworksFileName, s.f_ProgramDir + u"/networks.cfg");
  EXPECT_EQ(s.ConfigFileName, U16(core.Dir.Path() + "/server.ini"));  // absolute: kept
  EXPECT_TRUE(s.DataChangeScript.empty());  // blank: no hook program
  s.SetDataChangeScript(u"hook.sh");
  EXPECT_EQ(s.DataChangeScript, s.f_ProgramDir + u"/hook.sh");
  // Settings through their clamps, stored with their millisecond forms.
  s.SetMaxSpeechTime(0);
  EXPECT_EQ(s.MaxSpeechTime, 300);
  EXPECT_EQ(s.MaxSpeechTimeMs, 300000);
  s.SetManagerSecondaryAuthTime(500);
  EXPECT_EQ(s.ManagerSecondaryAuthTime, 300000);
  s.SetClientHandshakeTimeout(3);
  EXPECT_EQ(s.ClientHandshakeTimeoutMs, 3000);
}

TEST(ServerObject, ConstructionSetsTheIdsAndTheProcessId)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  uint8_t digest[16];
  EXPECT_EQ(s.f_OneSpaceId, ZAVSourceIdFromStringEx(" ", digest));
  EXPECT_EQ(s.f_TwoSpaceId, ZAVSourceIdFromStringEx("  ", digest));
  EXPECT_EQ(s.f_ServerOwnerId, ZAVSourceIdFromStringEx("owner@example.org", digest));
  EXPECT_EQ(s.f_PidText, U16(std::to_string(::getpid())));
  EXPECT_TRUE(s.f_Timer != nullptr);
  EXPECT_EQ(s.StopStage.load(), zss_Running);
}

TEST(ServerObject, AcceptedSocketsAreClosedBeforeTheStart)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  SocketPair p;
  s.OnClientAccept(p.fd[0], std::string("\x7f\x00\x00\x01", 4), 40000);
  p.fd[0] = -1;
  char c;
  EXPECT_TRUE(WaitFor([&] { return ::recv(p.fd[1], &c, 1, MSG_DONTWAIT) == 0; }));
  EXPECT_EQ(s.f_ServQueue.Count(), 0);
}

TEST(ServerObject, LogOperationsAddTheirLevels)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.DoLog(u"a");
  s.DoLogError(u"b");
  s.DoLogDebug(u"c");
  s.OnTimerError(u"d");
  // Text from the command channel cannot start a new log line.
  s.ChannelLogText(nullptr, u"x\r\nERROR: forged\\");
  EXPECT_EQ(DrainLog(s), (std::vector<std::u16string>{u"a", u"ERROR: b", u"DEBUG: c", u"ERROR: Timer: d",
                                                      u"x\\x0D\\x0AERROR: forged\\x5C"}));
}

TEST(ServerObject, PasswordsGoToTheOnlyManagerWithThatAddress)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSvcSysmanParams p;
  p.ManagerAddress = u"zav.example.org";
  p.ManagerAuthEMail = u"a@example.org";
  // Links that are never started: the requests only queue.
  for (int i : {0, 2}) {
    s.f_Managers[size_t(i)] = new TZAVSvcSysMan(&s, i, p);
    s.f_ManagerPresent[size_t(i)] = true;
  }
  EXPECT_EQ(s.SetManagerPasswordByIndex(1, u"pw"), 1);
  EXPECT_EQ(s.SetManagerPasswordByIndex(2, u"pw"), 0);
  EXPECT_EQ(s.SetManagerEmailByIndex(3, u"e@x"), 1);
  // Two links share the address, in any letter case: nobody gets it.
  EXPECT_EQ(s.SetManagerPasswordByAddress(u"ZAV.Example.ORG", u"pw"), 2);
  EXPECT_EQ(s.SetManagerPasswordByAddress(u"other.example.org", u"pw"), 1);
  EXPECT_EQ(s.SetManagerPasswordByAddressEmail(u"zav.example.org", u"b@example.org", u"pw"), 1);
  delete s.f_Managers[2];
  s.f_Managers[2] = nullptr;
  s.f_ManagerPresent[2] = false;
  EXPECT_EQ(s.SetManagerPasswordByAddress(u"ZAV.EXAMPLE.ORG", u"pw"), 0);
  EXPECT_EQ(s.SetManagerPasswordByAddressEmail(u"zav.example.org", u"A@EXAMPLE.ORG", u"pw"), 0);
}

TEST(ServerObject, ManagerSettersDuringTheTeardownOfTheLinks)
{
  // A command connection's worker sets passwords and addresses while the
  // heartbeat ends the links one by one (their end reports): a setter
  // either reaches a link that still stands or finds its slot empty. The
  // sanitizer builds check it: a setter reading a slot while the heartbeat
  // empties it, or calling into a link already deleted, is reported.
  TCoreService core;
  TZAVService &s = *core.Svc;
  TZAVSvcSysmanParams p;
  p.ManagerAddress = u"zav.example.org";
  p.ManagerAuthEMail = u"a@example.org";
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Links that are never started: the requests only queue.
    for (int i = 0; i < ZAVManagerCount; ++i) {
      s.f_Managers[size_t(i)] = new TZAVSvcSysMan(&s, i, p);
      s.f_ManagerPresent[size_t(i)] = true;
      ++s.f_ManagerSlotCount;
      s.f_ManagerThreadCount.fetch_add(1);
    }
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread setter([&] {
      while (!done.load()) {
        const int i = calls.fetch_add(1) % ZAVManagerCount;
        const int32_t results[] = {
            s.SetManagerPasswordByIndex(i, u"pw"),
            s.SetManagerEmailByIndex(i, u"e@example.org"),
            s.SetManagerPasswordByAddress(u"zav.example.org", u"pw"),
            s.SetManagerPasswordByAddressEmail(u"zav.example.org", u"a@example.org", u"pw"),
        };
        for (int32_t r : results)
          if (r < 0 || r > 2) ADD_FAILURE() << "result " << r;
      }
    });
    ASSERT_TRUE(WaitFor([&] { return calls.load() > 0; }));
    for (int i = ZAVManagerCount - 1; i >= 0; --i) {
      TZAVSVCNetQueueRecord ended(snc_ManagerThreadStartStop);
      ended.f_Arg1 = i;
      ended.f_Arg2 = 0;
      s._tm_Queue_ManagerThreadStartStop(&ended);
    }
    done.store(true);
    setter.join();
    EXPECT_EQ(s.f_ManagerThreadCount.load(), 0);
    EXPECT_EQ(s.SetManagerPasswordByIndex(0, u"pw"), 1);
    EXPECT_EQ(s.SetManagerPasswordByAddress(u"zav.example.org", u"pw"), 1);
  }
}

TEST(ServerObject, FlushDataIsAnsweredAfterItsSavesWithTheirOutcome)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  s.f_RunHooksInline = true;
  struct {
    const char *Target;
    const char *Answer;
  } cases[] = {{"mutes.dat", "+OK\r\n"}, {"not-a-dir/mutes.dat", "-ERROR\r\n"}};
  core.Dir.Write("not-a-dir", "x");
  for (const auto &c : cases) {
    s.MutesFileName = U16(core.File(c.Target));
    MainQueuePostText(s.f_MainQueue, smq_SaveMutes, {});
    MainQueuePostCommand(s.f_MainQueue, smq_FlushDone, std::u16string(), 0, 42);
    s._tr_ProcessMainQueue();
    TZAVSVCNetQueueRecord *rec = nullptr;
    ASSERT_EQ(s.f_ServQueue.PopRecords(&rec, 1), 1);
    EXPECT_EQ(rec->f_Code, snc_ChannelCommandAnswer);
    EXPECT_EQ(rec->f_RequestId, 42);
    EXPECT_EQ(rec->f_Text1, c.Answer) << c.Target;
    delete rec;
    // A failed save is marked for a later try, not lost.
    if (std::string(c.Answer) == "-ERROR\r\n") {
      EXPECT_EQ(s.f_SaveRetryBits.load(), zpf_Mutes);
    }
  }
}

TEST(ServerObject, ClientsAreRegisteredOnTheNetworksManagersOnce)
{
  TCoreService core;
  core.LoadNetworks();
  TZAVService &s = *core.Svc;
  TZAVSvcSysmanParams p;
  for (int i : {0, 1, 3}) {
    s.f_Managers[size_t(i)] = new TZAVSvcSysMan(&s, i, p);
    s.f_ManagerPresent[size_t(i)] = true;
  }
  TFakeCtxEnv env;
  TRecordingCtx client(&env);
  TZAVServNetwork *net = core.Net(0);
  client.f_Network = net;
  auto askedIndexes = [&] {
    std::vector<int32_t> idx;
    TZAVSVCNetQueueRecord *batch[16];
    const int32_t n = s.f_ServQueue.PopRecords(batch, 16);
    for (int32_t i = 0; i < n; ++i) {
      // A link that is not operating answers at once: no manager.
      EXPECT_EQ(batch[i]->f_Code, snc_ManagerAnswer);
      EXPECT_EQ(batch[i]->ManagerAnswerKind(), mac_NoManager);
      idx.push_back(batch[i]->ManagerAnswerIndex());
      delete batch[i];
    }
    return idx;
  };
  net->f_EffectiveManagersMask = 0;
  s.RegisterClientOnManagers(&client, net);
  EXPECT_TRUE(askedIndexes().empty());
  // Managers 1 and 3 of the network (2 has no thread); in index order.
  net->f_EffectiveManagersMask = 2 | 4 | 8;
  client.f_Managers[3].f_State = 2;  // already registered there
  s.RegisterClientOnManagers(&client, net);
  EXPECT_EQ(askedIndexes(), (std::vector<int32_t>{1}));
  EXPECT_EQ(client.f_Managers[1].f_RequestPending, 1);
  // Pending: not asked again.
  s.RegisterClientOnManagers(&client, net);
  EXPECT_TRUE(askedIndexes().empty());
  client.f_Network = nullptr;
}

}  // namespace

TEST(ServerObject, NetworksOfOneCharacterSetShareOneConverter)
{
  TCoreService core("Latin1|CharsetName=ISO-8859-1\nAlsoLatin1|CharsetName=ISO-8859-1\nPlain\n");
  core.LoadNetworks();
  ASSERT_EQ(core.Svc->f_NetworkCount, 3);
  TAnsiUnicodeConverter *latin1 = core.Net(0)->Converter();
  ASSERT_NE(latin1, nullptr);
  EXPECT_EQ(core.Net(1)->Converter(), latin1);
  // The third uses the server's set ("BIN"): a converter of its own kind.
  ASSERT_NE(core.Net(2)->Converter(), nullptr);
  EXPECT_NE(core.Net(2)->Converter(), latin1);
  EXPECT_EQ(core.Svc->f_trCharsetConverters.Count(), 2);
  EXPECT_EQ(latin1->UnicodeToAnsi(u"\u00e9"), std::string("\xe9"));
}
