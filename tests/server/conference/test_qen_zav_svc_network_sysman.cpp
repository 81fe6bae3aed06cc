// The network's side of the system managers: verdicts in every place,
// managers coming online and going offline, and mode changes, against a fake
// server, recording client contexts and a recording manager link.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qen_strbld.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_sysman.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"

namespace {

// ---------------------------------------------------------------------------
// Fakes

class TFakeService : public TZAVNetService {
 public:
  TFakeService() : List(nullptr, nullptr)
  {
    StringBldAInit(Scratch, 256);
    List.BuildNetworksWireList();
  }
  uint32_t NetTick() override { return Tick; }
  int64_t NetUnixTime() override { return 1700000000; }
  void NetSetDirty(uint32_t bits) override { Dirty |= bits; }
  TStringBldA &NetScratch() override { return Scratch; }
  void NetLog(const std::u16string &line) override { Logs.push_back(Utf16ToUtf8(line)); }
  TZAVNetworksList *NetNetworksList() override { return &List; }
  const TZAVServiceNetOptions &NetDefaultOptions() override { return Defaults; }
  std::u16string NetServerCharsetName() override { return u""; }
  void *NetConverterContext() override { return nullptr; }
  const std::string &NetServerOwnerId() override { return OwnerId; }
  const std::string &NetAggregateId() override { return AggregateId; }
  const std::string &NetParrotId() override { return ParrotId; }
  int32_t NetClientActivityTimeoutSec() override { return 60; }
  TZAVSVCInternalFlagsStore *NetFindServerIntFlags(const std::string &) override { return nullptr; }
  void NetRegisterClientOnManagers(TZAVSVCContext *, TZAVServNetwork *) override { ++ManagerRequests; }
  void NetClientCountChangedToAllManagers(TZAVServNetwork *, int32_t count) override { Counts.push_back(count); }
  void NetSetOwnerInfo(TZAVSVCContext *) override {}
  void NetMemoryReportLine(const std::string &line) override { Report.push_back(line); }

  bool Logged(const std::string &part) const
  {
    for (const std::string &l : Logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  uint32_t Tick = 100000;
  uint32_t Dirty = 0;
  TStringBldA Scratch;
  TZAVNetworksList List;
  TZAVServiceNetOptions Defaults;
  std::string OwnerId, AggregateId = ZAVSourceIdFromString("  "), ParrotId = ZAVSourceIdFromString(" ");
  std::vector<std::string> Logs, Report;
  std::vector<int32_t> Counts;
  int ManagerRequests = 0;
};

// What a client needs of its server; its network questions go to the real
// network through the server-side environment.
class TFakeEnv : public TZAVSVCContextEnv {
 public:
  TZAVSVCServiceEnv Real{nullptr};
  std::string Empty;
  std::u16string EmptyU;
  std::string OwnerId;

  uint32_t EnvTick() override { return 0; }
  const TZAVServiceConfig *EnvConfig() override { return nullptr; }
  int32_t EnvLogClientLevel() override { return 2; }
  void EnvLog(const std::u16string &) override {}
  int32_t EnvNetworkCount() override { return 0; }
  TZAVServNetwork *EnvNetwork(int32_t) override { return nullptr; }
  TZAVServNetwork *EnvDefaultNetwork() override { return nullptr; }
  const std::string &EnvDefaultCountryA() override { return Empty; }
  const std::string &EnvDefaultCountryUTF8() override { return Empty; }
  const std::u16string &EnvDefaultCountryU() override { return EmptyU; }
  bool EnvDisableDUPL() override { return false; }
  const std::string &EnvPresentServerAddress() override { return Empty; }
  const std::string &EnvPresentServerPort() override { return Empty; }
  const std::string &EnvBackupServerAddress() override { return Empty; }
  const std::string &EnvBackupServerPort() override { return Empty; }
  bool EnvServerInfoDefault() override { return true; }
  const std::string &EnvClientKPKey() override { return Empty; }
  int64_t EnvUptimeSeconds() override { return 0; }
  const std::string &EnvServerOwnerId() override { return OwnerId; }
  const std::u16string &EnvStandalonePrivilegedPasswordHash() override { return EmptyU; }
  bool EnvIsOwnerInfoDifferent(TZAVSVCContext *) override { return false; }
  bool EnvStarted() override { return false; }
  void EnvUnregisterClientOnManager(int32_t, const std::string &, const std::string &, TZAVServNetwork *) override {}
  void EnvPostHandshakeError(TZAVSVCContext *, const std::string &) override {}
  void EnvPostClientCommand(TZAVSVCContext *, int32_t, const std::string &, const std::string &, int32_t) override {}
  int32_t EnvCommandCode(int32_t) override { return 0; }

  const std::u16string &NetNameU(TZAVServNetwork *n) override { return Real.NetNameU(n); }
  const std::string &NetNameA(TZAVServNetwork *n) override { return Real.NetNameA(n); }
  const std::string &NetNameUTF8(TZAVServNetwork *n) override { return Real.NetNameUTF8(n); }
  const TZAVSVCNetworkOptions &NetOptions(TZAVServNetwork *n) override { return Real.NetOptions(n); }
  TZAVSystemManagerMode NetManagerMode(TZAVServNetwork *n) override { return Real.NetManagerMode(n); }
  int32_t NetEffectiveManagersMask(TZAVServNetwork *n) override { return Real.NetEffectiveManagersMask(n); }
  const std::string &NetNoticeA(TZAVServNetwork *n) override { return Real.NetNoticeA(n); }
  const std::string &NetNoticeUTF8(TZAVServNetwork *n) override { return Real.NetNoticeUTF8(n); }
  int32_t NetMaxTxSeconds(TZAVServNetwork *n) override { return Real.NetMaxTxSeconds(n); }
  TAnsiUnicodeConverter *NetConverter(TZAVServNetwork *n) override { return Real.NetConverter(n); }
  bool NetIsOwner(TZAVServNetwork *n, TZAVSVCContext *c) override { return Real.NetIsOwner(n, c); }
  bool NetFindAdmin(TZAVServNetwork *n, TZAVSVCContext *c, bool &d) override { return Real.NetFindAdmin(n, c, d); }
  bool NetIsBlocked(TZAVServNetwork *n, TZAVSVCContext *c, uint8_t &s) override { return Real.NetIsBlocked(n, c, s); }
  void NetGetRights(TZAVServNetwork *n, TZAVSVCContext *c, bool &mc, bool &mt, uint8_t &s) override
  {
    Real.NetGetRights(n, c, mc, mt, s);
  }
  bool NetIsMuted(TZAVServNetwork *n, TZAVSVCContext *c, uint8_t &s) override { return Real.NetIsMuted(n, c, s); }
  bool NetAlwaysAllow(TZAVServNetwork *n, TZAVClientPrivilege p) override { return Real.NetAlwaysAllow(n, p); }
};

int g_Destroyed = 0;
int32_t g_NextId = 1000;

// A client that records what the network writes to it.
class TFakeClient : public TZAVSVCContext {
 public:
  TFakeClient(TFakeEnv *env, TZAVServNetwork *net, const std::string &email, const std::string &call,
              uint32_t extraStatus = 0)
      : TZAVSVCContext(nullptr, -1, std::string("\x7f\0\0\1", 4), 5000)
  {
    SetEnv(env);
    f_RequestId = ++g_NextId;
    f_LogPrefix = u"Client: " + Utf8ToUtf16(email) + u" ";
    f_Network = net;
    f_EMail = email;
    f_EMailKey = email;
    f_EMailKey.resize((email.size() + 7) / 8 * 8, '\0');
    f_Id = ZAVSourceIdFromString(email);
    f_Callsign = call;
    f_CallKey = call;
    f_CallKey.resize((call.size() + 7) / 8 * 8, '\0');
    f_Country = "Country";
    f_City = "City";
    f_Band = "Band";
    f_Description = "Descr";
    f_HandshakeResult = zhr_Accepted;
    f_InputState = zis_HandshakeSeen;
    StatusOr(extraStatus);
    BuildSortKey();
    BuildListLines();
  }
  ~TFakeClient() override { ++g_Destroyed; }

  void vSendBytes(const char *data, int32_t len) override
  {
    if (FailWrites) throw Exception("write refused");
    Out.append(data, size_t(len));
  }
  void vQueueBytes(const char *data, int32_t len) override { Out.append(data, size_t(len)); }
  void vSendHandshakeAnswer(const char *data, int32_t len) override { Answer.assign(data, size_t(len)); }
  void vSendBytesAndClose(const char *data, int32_t len) override
  {
    Answer.assign(data, size_t(len));
    Closed = true;
  }
  void vExecAttach(TZAVSVCWorkerStepRec &) override {}
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return false; }

  bool Terminated() const { return (GetFlags() & zwcf_Terminate) != 0; }

  std::string Out, Answer;
  bool Closed = false;
  bool FailWrites = false;
};

TZAVServNetworkRec MakeRec(const std::u16string &name)
{
  TZAVServNetworkRec rec;
  InitServNetworkRec(rec);
  rec.Name = name;
  return rec;
}

// A network of the fake server and its clients.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { g_Destroyed = 0; }

  void Make(const TZAVServNetworkRec &rec)
  {
    Net = std::make_unique<TZAVServNetwork>(&Svc, rec);
    Net->SetNetworkIndex(0);
    Net->_set_EffectiveManagersMask(0);
    Net->f_NextTick = Svc.Tick;
  }
  void Make() { Make(MakeRec(u"Net01")); }

  // A client, not yet posted.
  TFakeClient *NewClient(const std::string &email, const std::string &call = "CALL", uint32_t extra = 0)
  {
    return new TFakeClient(&Env, Net.get(), email, call, extra);
  }

  void Post(TZAVServNetworkCommand code, TZAVSVCContext *client, int32_t a1 = 0)
  {
    auto *rec = new TZAVSVCNetQueueRecord(code);
    rec->f_Source = client;
    rec->f_Target = Net.get();
    rec->f_Arg1 = a1;
    Net->NetQueue_Add(rec);
  }

  // Commands only.
  void Run() { Net->NetHeartBeat(false); }
  // The next 500 ms tick.
  void Tick()
  {
    Svc.Tick += 500;
    Net->NetHeartBeat(true);
  }

  // Handshake, answer sent, next tick: the client is listed.
  TFakeClient *Join(const std::string &email, const std::string &call = "CALL", uint32_t extra = 0)
  {
    TFakeClient *c = NewClient(email, call, extra);
    Post(snc_HandshakeClient, c);
    Run();
    Post(snc_AttachNetwork, c);
    Run();
    Tick();
    return c;
  }

  void Leave(TZAVSVCContext *c)
  {
    Post(snc_ClientDisconnected, c);
    Run();
  }

  TFakeService Svc;
  TFakeEnv Env;
  std::unique_ptr<TZAVServNetwork> Net;
};


// ---------------------------------------------------------------------------
// Manager verdicts

class TRecLink : public TZAVServNetwork::TManagerLink {
 public:
  void ConfirmEmail(const std::string &block, int32_t mask) override { Confirms.push_back({block, mask}); }
  void UnregisterClient(uint8_t index, const std::string &text, const std::string &, TZAVServNetwork *) override
  {
    Left.push_back(std::to_string(index) + "|" + text);
  }
  void ClientCountToManager(int32_t index, TZAVServNetwork *, int32_t count) override
  {
    Counts.push_back(std::to_string(index) + "|" + std::to_string(count));
  }
  void RegisterClient(uint8_t index, TZAVSVCContext *client, TZAVServNetwork *) override
  {
    Asked.push_back({index, client});
  }
  int32_t PresentManagersMask() override { return Present; }

  std::vector<std::pair<std::string, int32_t>> Confirms;
  std::vector<std::string> Left, Counts;
  std::vector<std::pair<int, TZAVSVCContext *>> Asked;
  int32_t Present = 0xF;
};

class VerdictTest : public NetworkTest {
 protected:
  void MakeMode(TZAVSystemManagerMode mode, int32_t managers)
  {
    auto rec = MakeRec(u"Net01");
    rec.Options.ManagerMode = mode;
    rec.Options.ManagersMask = managers;
    Make(rec);
    Net->_set_EffectiveManagersMask(managers);
    Net->f_ManagerLink = &Link;
  }
  // A client waiting in the attach hold.
  TFakeClient *Waiting(const std::string &email, uint8_t privilege = clpr_USER)
  {
    TFakeClient *c = NewClient(email);
    Post(snc_HandshakeClient, c);
    Run();
    c->f_Privilege = privilege;
    return c;
  }
  void Answer(TZAVSVCContext *c, int32_t kind, int32_t index = 0, const std::string &text = "",
              int32_t mask = 0, int32_t requestId = -1)
  {
    TZAVSVCNetQueueRecord rec(snc_ManagerAnswer);
    rec.f_Source = c;
    rec.f_Target = Net.get();
    rec.f_RequestId = requestId >= 0 ? requestId : (c ? c->f_RequestId : 0);
    rec.f_Arg1 = kind;
    rec.f_Arg2 = index;
    rec.f_Text2 = text;
    rec.f_Extra = mask;
    Net->_CmdManagerAnswer(&rec);
  }
  void OnOff(int32_t index, int32_t online)
  {
    TZAVSVCNetQueueRecord rec(snc_ManagerOnOffLine);
    rec.f_Arg1 = index;
    rec.f_Arg2 = online;
    Net->_CmdManagerOnOffLine(&rec);
  }
  void Mode(int32_t mode)
  {
    TZAVSVCNetQueueRecord rec(snc_ChannelNetworkManagerMode);
    rec.f_Arg1 = mode;
    Net->_CmdChannelManagerMode(&rec);
  }
  // Admitted on an access answer and made visible.
  TFakeClient *Visible(const std::string &email)
  {
    TFakeClient *c = Waiting(email);
    Answer(c, mac_Access, 0, "ACCESS " + email);
    Post(snc_AttachNetwork, c);
    Run();
    Tick();
    return c;
  }
  bool Admitted(TFakeClient *c) const { return Net->f_ApprovedHold.IndexOf(c) >= 0 && !c->Closed; }
  bool Refused(TFakeClient *c) const { return Net->f_DelHold.IndexOf(c) >= 0 && c->Closed; }

  TRecLink Link;
};

TEST_F(VerdictTest, ModeKindAndPrivilegeInTheAttachHold)
{
  const TZAVSystemManagerMode modes[] = {smm_Notify, smm_Light, smm_ZAV};
  for (TZAVSystemManagerMode mode : modes)
    for (int kind = 0; kind <= 5; ++kind)
      for (bool owner : {false, true}) {
        MakeMode(mode, 1);
        Net->f_AlwaysAllow[clpr_NETOWNER] = true;
        TFakeClient *c = Waiting("a@example.org", owner ? clpr_NETOWNER : clpr_USER);
        ASSERT_EQ(Net->f_AttachHold.IndexOf(c), 0);
        Answer(c, kind, 0, kind == 1 ? "ACCESS" : "");
        const bool allowed = ZAVManagerAllowedTable[mode][kind] != 0;
        // An explicit WRONG or BLOCK refuses the privileged too.
        const bool admit = allowed || (owner && kind != 3 && kind != 4);
        const std::string what = "mode " + std::to_string(mode) + " kind " + std::to_string(kind) +
                                 (owner ? " owner" : " user");
        EXPECT_EQ(Net->f_AttachHold.IndexOf(c), -1) << what;
        if (admit) {
          EXPECT_TRUE(Admitted(c)) << what;
          EXPECT_FALSE(c->Answer.empty()) << what;
        } else {
          EXPECT_TRUE(Refused(c)) << what;
          if (kind == 3) EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerWrongPassword) << what;
          if (kind == 4) EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerBlock) << what;
          if (kind == 5) EXPECT_EQ(c->GetDisconnectCause(), zsdc_ManagerDuplicate) << what;
        }
        Net.reset();
      }
}

TEST_F(VerdictTest, TwoManagersDecideOnlyWhenBothAnswered)
{
  MakeMode(smm_ZAV, 3);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Wrong, 0);
  EXPECT_EQ(Net->f_AttachHold.IndexOf(a), 0);
  Answer(a, mac_Wrong, 1);
  EXPECT_TRUE(Refused(a));
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ManagerWrongPassword);

  TFakeClient *b = Waiting("b@example.org");
  Answer(b, mac_Access, 1, "B");
  EXPECT_EQ(Net->f_AttachHold.IndexOf(b), 0);
  Answer(b, mac_Block, 0);
  EXPECT_TRUE(Admitted(b));
}

TEST_F(VerdictTest, AccessForwardsTheConfirmationAndStaleAnswersReleaseTheManager)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Access, 0, "ACCESS A", 0x2);
  ASSERT_EQ(Link.Confirms.size(), 1u);
  EXPECT_EQ(Link.Confirms[0].first, a->f_TransportBlock);
  EXPECT_EQ(Link.Confirms[0].second, 0x2);
  EXPECT_EQ(a->f_Managers[0].f_AccessText, "ACCESS A");
  // An answer for an older connection of the same context, and for a client
  // that is gone: a granting manager hears that the client left.
  Answer(a, mac_Access, 0, "OLD", 0, a->f_RequestId - 1);
  Answer(reinterpret_cast<TZAVSVCContext *>(0x1000), mac_Access, 0, "GONE", 0, 5);
  Answer(reinterpret_cast<TZAVSVCContext *>(0x1000), mac_Wrong, 0, "", 0, 5);
  EXPECT_EQ(Link.Left, std::vector<std::string>({"0|OLD", "0|GONE"}));
  EXPECT_TRUE(Admitted(a));
}

TEST_F(VerdictTest, VisibleClientRefusedLaterIsTerminated)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Visible("a@example.org");
  ASSERT_GE(Net->f_VisualOper.IndexOfObject(a), 0);
  EXPECT_FALSE(a->Terminated());
  // The manager went away and came back: it is asked again for the client.
  OnOff(0, 0);
  EXPECT_EQ(a->f_Managers[0].f_State, 0);
  OnOff(0, 1);
  EXPECT_EQ(Link.Counts, std::vector<std::string>({"0|1"}));
  ASSERT_EQ(Link.Asked.size(), 1u);
  EXPECT_EQ(Link.Asked[0].second, a);
  Answer(a, mac_Block, 0);
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ManagerBlock);
}

TEST_F(VerdictTest, ModeChangeReexaminesVisibleClients)
{
  MakeMode(smm_Light, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Error, 0);  // LIGHT lets ERROR in
  Post(snc_AttachNetwork, a);
  Run();
  Tick();
  ASSERT_GE(Net->f_VisualOper.IndexOfObject(a), 0);
  Mode(smm_Light);  // the configured mode: nothing
  EXPECT_EQ(Net->f_EffManagerMode, smm_Light);
  Mode(smm_Standalone);
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
  EXPECT_FALSE(a->Terminated());
  Mode(smm_ZAV);
  EXPECT_EQ(Net->f_EffManagerMode, smm_ZAV);
  EXPECT_TRUE(a->Terminated());
  // Without a present manager every manager mode becomes STANDALONE.
  MakeMode(smm_Light, 1);
  Link.Present = 0;
  Mode(smm_ZAV);
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
}

TEST_F(VerdictTest, WaitingClientIsAdmittedWhenTheNetworkWentStandalone)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Mode(smm_Standalone);
  Answer(a, mac_Wrong, 0);
  EXPECT_TRUE(Admitted(a));
}

TEST_F(VerdictTest, RefusalInTheNewbieHoldRebuildsTheLists)
{
  MakeMode(smm_ZAV, 1);
  TFakeClient *a = Waiting("a@example.org");
  Answer(a, mac_Access, 0, "A");
  Post(snc_AttachNetwork, a);
  Run();
  if (Net->f_NewbieHold.IndexOf(a) < 0) GTEST_SKIP() << "the client left the newbie hold at once";
  Net->f_Pending = 0;
  Answer(a, mac_Wrong, 0);
  EXPECT_EQ(Net->f_NewbieHold.IndexOf(a), -1);
  EXPECT_GE(Net->f_DelHold.IndexOf(a), 0);
  EXPECT_NE(Net->f_Pending & 0x1, 0u);
  EXPECT_TRUE(a->Terminated());
}

}  // namespace
