// The network object, its run and the admission of clients, against a fake
// server and recording client contexts (no sockets, no threads).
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
#include "qen_zav_svc_network.h"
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
// Object

TEST_F(NetworkTest, PrefixesFollowIndexAndWidth)
{
  Make(MakeRec(u"  Room A  "));
  struct Case {
    int32_t width, index;
    const char16_t *prefix, *named;
  } cases[] = {
      {1, 0, u"Net #0: ", u"Net #0 \"Room A\": "},
      {1, 9, u"Net #9: ", u"Net #9 \"Room A\": "},
      {2, 3, u"Net #03: ", u"Net #03 \"Room A\": "},
      {3, 42, u"Net #042: ", u"Net #042 \"Room A\": "},
  };
  const int32_t saved = TZAVServNetwork::NetIndexWidth;
  for (const Case &c : cases) {
    TZAVServNetwork::NetIndexWidth = c.width;
    Net->SetNetworkIndex(c.index);
    EXPECT_EQ(Net->f_NetLogPrefix, c.prefix);
    EXPECT_EQ(Net->f_LogPrefixName, c.named);
  }
  TZAVServNetwork::NetIndexWidth = saved;
  Net->SetNetworkIndex(5);
  EXPECT_EQ(Net->f_ManagerLineHeads[0], "ZC:05");
  EXPECT_EQ(Net->f_ManagerLineHeads[1], "ZD:05");
  EXPECT_EQ(Net->f_ManagerLineHeads[2], "ZT:05");
}

TEST_F(NetworkTest, ConstructionSetsNameLinesAndDefaults)
{
  auto rec = MakeRec(u" Net01 ");
  rec.Options.SpeechLimit = false;
  rec.Options.MaxSpeechTime = 120000;
  rec.Options.OwnerEMail = {u"boss@example.org", u"boss@example.org", u"other@example.org"};
  Make(rec);
  EXPECT_EQ(Net->f_Name, u"Net01");
  EXPECT_EQ(Net->f_NameUTF8, "Net01");
  EXPECT_EQ(Net->f_NameAnsi, "Net01");
  EXPECT_EQ(Net->f_MaxTxTimeSec, 0);
  EXPECT_TRUE(Net->f_MaxTxTimeText.empty());
  EXPECT_EQ(Net->f_Owners.Count(), 2);
  EXPECT_TRUE(Net->IsNetOwnerByHash(ZAVSourceIdFromString("boss@example.org")));
  EXPECT_FALSE(Net->IsNetOwnerByHash(ZAVSourceIdFromString("nobody@example.org")));
  Svc.OwnerId = ZAVSourceIdFromString("root@example.org");
  EXPECT_TRUE(Net->IsNetOrServerOwnerByHash(Svc.OwnerId));
  EXPECT_EQ(Net->f_RelayMask, 0xFFFFF7FFu);
  EXPECT_EQ(Net->f_NetLine, "05Net01" + std::string("00") + "18" + Svc.ParrotId + "\r\n");
  EXPECT_EQ(Net->f_SilenceLong[0], 0x02);
  EXPECT_EQ(Net->f_SilenceLong[3], 0x20);
  EXPECT_EQ(Net->f_SilenceLong[3 + 65 * 4 + 64], 0x92);
  EXPECT_EQ(Net->f_SilenceShort[0], 0x81);
  EXPECT_EQ(Net->f_CacheFreeCount, 32);
  EXPECT_EQ(Net->f_CacheListFreeArray[0], 31);
  EXPECT_EQ(Net->f_CacheListFreeArray[31], 0);
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\n\r\n");
  EXPECT_EQ(Net->f_NoticeMsgExt, Net->f_NoticeMsg);

  auto limited = MakeRec(u"N2");
  limited.Options.MaxSpeechTime = 120999;
  Make(limited);
  EXPECT_EQ(Net->f_MaxTxTimeSec, 120);
  EXPECT_EQ(Net->f_MaxTxTimeText, "120");
}

TEST_F(NetworkTest, EffectiveManagersFallBackToStandalone)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.ManagerMode = smm_ZAV;
  rec.Options.ManagersMask = 0x5;
  Make(rec);  // Make passes an empty mask of active managers
  EXPECT_EQ(Net->f_EffManagerMode, smm_Standalone);
  EXPECT_TRUE(Svc.Logged("WARNING: no active managers for the net(room); switching net(room) manager mode to STANDALONE"));
  Net->_set_EffectiveManagersMask(0xF);
  EXPECT_EQ(Net->f_EffectiveManagersMask, 0x5);
  EXPECT_EQ(Net->f_EffectiveManagersCount, 2);
  EXPECT_EQ(Net->f_EffManagerMode, smm_ZAV);
}

TEST_F(NetworkTest, NoticeMessages)
{
  Make();
  EXPECT_TRUE(Net->NetNoticeAddFromData("hello", ""));
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\nhello\r\n");
  EXPECT_EQ(Net->f_NoticeMsgExt, Net->f_NoticeMsg);
  EXPECT_FALSE(Net->NetNoticeAddFromData("hello", ""));
  EXPECT_TRUE(Net->NetNoticeAddFromData("hello", "h\xC3\xA9llo"));
  EXPECT_EQ(Net->f_NoticeMsgExt, std::string("\x8A") + "1\r\nh\xC3\xA9llo\r\n");
  EXPECT_TRUE(Net->NetNoticeClear());
  EXPECT_FALSE(Net->NetNoticeClear());
  EXPECT_EQ(Net->f_NoticeMsg, std::string("\x0B") + "1\r\n\r\n");
}

TEST_F(NetworkTest, MemoryReportListsEveryItem)
{
  Make();
  Net->_CmdMemoryReport();
  ASSERT_EQ(Svc.Report.size(), 43u);  // no parrot
  EXPECT_EQ(Svc.Report.front().rfind("Net #0:  f_VisualBias=", 0), 0u);
  EXPECT_EQ(Svc.Report.back(), "Net #0:  Len(f_CacheListSortArray)=32");
}

// ---------------------------------------------------------------------------
// Admission

TEST_F(NetworkTest, StandaloneClientIsAnsweredQuarantinedAndListed)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.QuarantineTime = 1000;
  Make(rec);
  TFakeClient *a = NewClient("a@example.org", "AAA");
  Post(snc_HandshakeClient, a);
  Run();
  EXPECT_EQ(Net->f_ApprovedHold.IndexOf(a), 0);
  EXPECT_TRUE(a->f_InIndex);
  EXPECT_FALSE(a->Answer.empty());
  EXPECT_FALSE(a->Closed);
  EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 1);

  Post(snc_AttachNetwork, a);
  Run();
  EXPECT_EQ(Net->f_QuarantineHold.IndexOf(a), 0);
  Tick();  // 500 ms: still in quarantine
  EXPECT_EQ(Net->f_QuarantineHold.IndexOf(a), 0);
  EXPECT_EQ(Net->ListedCount(), 0);
  Tick();  // 1000 ms: newbie, injected, listed
  EXPECT_EQ(Net->f_QuarantineHold.Count(), 0);
  EXPECT_EQ(Net->f_NewbieHold.Count(), 0);
  ASSERT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(a->f_ListPos, 1);
  EXPECT_EQ(a->Status() & zcs_Newbie, 0u);
  const std::string list = std::string("\x03\x00\x00", 3) + "1\r\n" + a->f_ListLineV0;
  EXPECT_NE(a->Out.find(list), std::string::npos);
  // The networks list follows the client list in the same pass.
  EXPECT_GT(a->Out.find(Svc.List.NetworkListText()), a->Out.find(list));
  EXPECT_EQ(Svc.Counts, std::vector<int32_t>{1});
}

TEST_F(NetworkTest, TwoClientsSeeEachOther)
{
  Make();
  TFakeClient *a = Join("a@example.org", "AAA");
  TFakeClient *b = Join("b@example.org", "BBB");
  ASSERT_EQ(Net->ListedCount(), 2);
  EXPECT_EQ(Net->f_VisualBias.Get(0), a);
  EXPECT_EQ(Net->f_VisualBias.Get(1), b);
  const std::string list = std::string("\x03\x00\x00", 3) + "2\r\n" + a->f_ListLineV0 + b->f_ListLineV0;
  EXPECT_EQ(Net->f_ClientsV0, list);
  EXPECT_NE(a->Out.find(list), std::string::npos);
  EXPECT_NE(b->Out.find(list), std::string::npos);
  EXPECT_EQ(a->f_ListV0Offset, 6);
  EXPECT_EQ(b->f_ListV0Offset, 6 + int32_t(a->f_ListLineV0.size()));
}

TEST_F(NetworkTest, RefusalsAnswerAndHoldTheClient)
{
  struct Case {
    const char *name;
    int32_t maxClients;
    bool uniqCallsign;
    const char *email2, *call2;
    TZAVSVCDisconnectCause cause;
  } cases[] = {
      {"duplicate ID", 65533, false, "a@example.org", "OTHER", zsdc_ServerDuplicate},
      {"duplicate callsign", 65533, true, "b@example.org", "AAA", zsdc_ServerDuplicate},
      {"network full", 1, false, "b@example.org", "BBB", zsdc_NetMaxClients},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = MakeRec(u"Net01");
    rec.Options.MaxClients = c.maxClients;
    rec.Options.UniqCallsign = c.uniqCallsign;
    Make(rec);
    TFakeClient *first = Join("a@example.org", "AAA");
    TFakeClient *second = NewClient(c.email2, c.call2);
    Post(snc_HandshakeClient, second);
    Run();
    EXPECT_TRUE(second->Closed);
    EXPECT_NE(second->Answer.find(c.cause == zsdc_ServerDuplicate ? "DUPL" : "BLOCK"), std::string::npos)
        << second->Answer;
    EXPECT_EQ(second->GetDisconnectCause(), c.cause);
    EXPECT_EQ(Net->f_DelHold.IndexOf(second), 0);
    EXPECT_NE(second->Status() & zcs_Leaving, 0u);
    // The first client keeps its place in the indexes.
    EXPECT_EQ(Net->f_EMailHash.FindObject(first->f_Id), first);
    Leave(second);
    Tick();
    EXPECT_EQ(Net->f_EMailHash.FindObject(first->f_Id), first);
    EXPECT_EQ(Net->ListedCount(), 1);
    Leave(first);
    Tick();
    EXPECT_EQ(Net->f_EMailHash.Count(), 0);
  }
  EXPECT_EQ(g_Destroyed, 6);
}

TEST_F(NetworkTest, ManagerModeWaitsInAttachHold)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.ManagerMode = smm_Light;
  Make(rec);
  Net->_set_EffectiveManagersMask(1);
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Run();
  EXPECT_EQ(Net->f_AttachHold.IndexOf(a), 0);
  EXPECT_EQ(Svc.ManagerRequests, 1);
  EXPECT_TRUE(a->Answer.empty());
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(NetworkTest, DisconnectFromEveryPlaceDisposesOfTheClient)
{
  enum Where { Attach, Approved, Quarantine, Newbie, Visible, Deleted };
  for (Where where : {Attach, Approved, Quarantine, Newbie, Visible, Deleted}) {
    SCOPED_TRACE(int(where));
    g_Destroyed = 0;
    auto rec = MakeRec(u"Net01");
    if (where == Attach) rec.Options.ManagerMode = smm_Notify;
    Make(rec);
    if (where == Attach) Net->_set_EffectiveManagersMask(1);
    // Another client stays through it all (none in manager mode: it would
    // wait for its managers too).
    TFakeClient *other = where == Attach ? nullptr : Join("other@example.org", "OTH");
    if (where == Quarantine) Net->f_Options.QuarantineTime = 60000;
    // Refused as a duplicate of the other client, it waits in the delete hold.
    TFakeClient *c = where == Deleted ? NewClient("other@example.org", "CCC") : NewClient("c@example.org", "CCC");
    Post(snc_HandshakeClient, c);
    Run();
    if (where == Deleted) {
      ASSERT_EQ(Net->f_DelHold.IndexOf(c), 0);
    }
    if (where == Quarantine || where == Newbie || where == Visible) {
      Post(snc_AttachNetwork, c);
      Run();
    }
    if (where == Visible) Tick();
    if (where == Newbie) {
      ASSERT_EQ(Net->f_NewbieHold.IndexOf(c), 0);
    }
    // It holds the transmitter and a cache slot when it goes.
    if (where == Visible) {
      Net->f_TxHolder = c;
      c->StatusOr(zcs_Transmitter);
      Net->f_RelayMask |= zcs_Member;
      ASSERT_GE(Net->_ActivateCacheContext(c), 0);
      ASSERT_EQ(Net->f_CacheFreeCount, 31);
    }
    const int before = g_Destroyed;
    Leave(c);
    Tick();
    EXPECT_EQ(g_Destroyed, before + 1);
    EXPECT_EQ(Net->f_TxHolder, nullptr);
    EXPECT_EQ(Net->f_RelayMask, 0xFFFFF7FFu);
    EXPECT_EQ(Net->f_CacheFreeCount, 32);
    EXPECT_EQ(Net->f_CacheSortCount, 0);
    for (auto *hold : {&Net->f_AttachHold, &Net->f_ApprovedHold, &Net->f_QuarantineHold, &Net->f_NewbieHold,
                       &Net->f_DelHold, &Net->f_ExtraDispHold, &Net->f_DispHold})
      EXPECT_EQ(hold->IndexOf(c), -1);
    EXPECT_EQ(Net->f_VisualOper.IndexOfObject(c), -1);
    if (other) {
      EXPECT_EQ(Net->f_EMailHash.Count(), 1);
      EXPECT_EQ(Net->ListedCount(), 1);
      EXPECT_EQ(Net->f_VisualBias.Get(0), other);
      EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 1);
    } else {
      EXPECT_EQ(Net->f_EMailHash.Count(), 0);
    }
    Net.reset();
  }
}

TEST_F(NetworkTest, DeparturesAreListedAsDifference)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  TFakeClient *c = Join("c@example.org", "C1");
  Leave(b);
  TFakeClient *d = NewClient("d@example.org", "D1");
  Post(snc_HandshakeClient, d);
  Post(snc_AttachNetwork, d);
  Run();
  Tick();
  const std::string diff = std::string("\x84\x00\x00", 3) + "000002\r\n" + "0001-1\r\n" + "0002+" + d->f_ListLineV1U;
  EXPECT_EQ(Net->f_ClientsV1DU, diff);
  ASSERT_EQ(Net->ListedCount(), 3);
  EXPECT_EQ(Net->f_VisualBias.Get(0), a);
  EXPECT_EQ(Net->f_VisualBias.Get(1), c);
  EXPECT_EQ(Net->f_VisualBias.Get(2), d);
  EXPECT_EQ(c->f_ListPos, 2);
  EXPECT_EQ(d->f_ListPos, 3);
}

// ---------------------------------------------------------------------------
// Run

TEST_F(NetworkTest, FailingCommandEndsOnlyItself)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  auto *bad = new TZAVSVCNetQueueRecord(snc_ChannelThreads);
  Net->NetQueue_Add(bad);
  Post(snc_HandshakeClient, a);
  Run();
  EXPECT_TRUE(Svc.Logged("ERROR: Net #0 \"Net01\": TZAVServNetwork.NetHeartBeat: Exception: Unknown network command: 23"));
  EXPECT_EQ(Net->f_ApprovedHold.IndexOf(a), 0);
  EXPECT_NE(Svc.Dirty & zsd_RepeatPass, 0u);
  EXPECT_EQ(Net->f_NetQueueCount, 0);
}

TEST_F(NetworkTest, QueueKeepsRecordsBeyondItsUsualSize)
{
  Make();
  for (int i = 0; i < 140; ++i) Net->NetQueue_FastOff();
  Net->NetQueue_FastOn();
  EXPECT_EQ(Net->f_NetQueueCount, 141);
  EXPECT_TRUE(Svc.Logged("Network command queue holds more than 132 records"));
  Run();
  EXPECT_TRUE(Net->f_Fast);  // the last record ran
}

TEST_F(NetworkTest, RebuildNowListsBeforeTheRestOfTheBatch)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  Run();
  ASSERT_EQ(Net->f_NewbieHold.IndexOf(a), 0);
  // Without a tick nothing is listed...
  Run();
  EXPECT_EQ(Net->ListedCount(), 0);
  // ...unless a rebuild is asked for; the record after it sees the list.
  Net->NetQueue_RebuildClientListNow();
  Post(snc_VisibleStatus, a, 2);
  Run();
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(a->Status() & zcs_VisibleMask, 2u);
  EXPECT_EQ(Net->f_Pending & znp_StatusChanged, znp_StatusChanged);
}

TEST_F(NetworkTest, TickCommandsWaitForTheNextPeriodicWork)
{
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  Tick();  // the periodic work runs before the commands
  EXPECT_EQ(Net->ListedCount(), 0);
  EXPECT_EQ(Net->f_NewbieHold.IndexOf(a), 0);
  Tick();
  EXPECT_EQ(Net->ListedCount(), 1);
}

TEST_F(NetworkTest, KeepAlivesAndSilenceByStatus)
{
  Make();
  TFakeClient *plain = Join("a@example.org", "A1");
  TFakeClient *ack = Join("b@example.org", "B1", zcs_SoundAck);
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  // Nobody transmits: 0x00 to everybody.
  EXPECT_EQ(plain->Out, std::string(1, '\0'));
  EXPECT_EQ(ack->Out, std::string(1, '\0'));

  // B transmits and its sound is recent: it alone gets 0x89 (SoundAck).
  Net->f_TxHolder = ack;
  ack->StatusOr(zcs_Transmitter);
  Net->f_RelayMask |= zcs_Member;
  Net->f_LastAudioTime = Svc.Tick + 500;
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  EXPECT_EQ(plain->Out, "");
  EXPECT_EQ(ack->Out, "\x89");

  // Silent for a second: the others get silence in its name.
  Net->f_LastAudioTime = Svc.Tick + 500 - 1000;
  plain->Out.clear();
  ack->Out.clear();
  Tick();
  std::string silence(reinterpret_cast<const char *>(Net->f_SilenceLong.data()), 328);
  EXPECT_EQ(silence.substr(0, 3), std::string("\x02\x00\x02", 3));
  EXPECT_EQ(plain->Out, silence);
  EXPECT_EQ(ack->Out, "\x89");
  EXPECT_EQ(Net->f_LastAudioTime, Svc.Tick);
}

TEST_F(NetworkTest, FailedWriteEndsThatClientAlone)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = Join("b@example.org", "B1");
  a->FailWrites = true;
  b->Out.clear();
  static const char byte = 0x42;
  EXPECT_EQ(Net->SendData(nullptr, 0, 0, &byte, 1), 1);
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ServInternalError);
  EXPECT_EQ(a->f_ErrorText, "write refused");
  EXPECT_FALSE(b->Terminated());
  EXPECT_EQ(b->Out, "\x42");
  EXPECT_TRUE(Svc.Logged("ERROR: Net #0 \"Net01\": SendData: Exception: write refused"));
}

TEST_F(NetworkTest, StopDisconnectsEveryClientAndTurnsFastModeOn)
{
  Make();
  TFakeClient *a = Join("a@example.org", "A1");
  TFakeClient *b = NewClient("b@example.org", "B1");
  Post(snc_HandshakeClient, b);
  Run();
  Net->NetQueue_ServerStopDisconnectAll();
  Run();
  EXPECT_TRUE(Net->f_Fast);
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_ServerStopped);
  EXPECT_TRUE(b->Terminated());
  // In fast mode the list follows the departure at once.
  Leave(a);
  EXPECT_EQ(Net->ListedCount(), 0);
  Leave(b);
  EXPECT_EQ(g_Destroyed, 2);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// List formats

TEST_F(NetworkTest, EachListFormatGetsItsMessage)
{
  Make();
  TFakeClient *diff = Join("d@example.org", "D1", zcs_ListDIFF | zcs_UTF8);
  TFakeClient *count = Join("c@example.org", "C1", zcs_ListCOUNT);
  TFakeClient *none = Join("n@example.org", "N1", zcs_ListNOLIST);
  EXPECT_EQ(Net->f_Cntr_List_DiffUTF8, 1);
  EXPECT_EQ(Net->f_Cntr_List_Count, 1);
  EXPECT_EQ(Net->f_Cntr_List_None, 1);
  EXPECT_EQ(Net->f_Cntr_List_ZAV_Full, 0);
  // The DIFF client got the full UTF-8 list once, as a newbie.
  EXPECT_EQ(diff->Out.rfind(std::string("\x83\x00\x00", 3) + "1\r\n" + diff->f_ListLineV1U, 0), 0u);
  diff->Out.clear();
  count->Out.clear();
  none->Out.clear();
  TFakeClient *zav = Join("z@example.org", "Z1");
  // Sorted by callsign: C1 D1 N1 Z1; the new one is inserted at index 3.
  EXPECT_EQ(diff->Out.rfind(std::string("\x84\x00\x00", 3) + "000001\r\n0003+" + zav->f_ListLineV1U, 0), 0u)
      << diff->Out;
  EXPECT_EQ(count->Out.rfind(std::string("\x82") + "4\r\n", 0), 0u) << count->Out;
  EXPECT_EQ(none->Out.find('\x03'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x83'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x84'), std::string::npos);
  EXPECT_EQ(none->Out.find('\x82'), std::string::npos);
  EXPECT_EQ(zav->Out.rfind(std::string("\x03\x00\x00", 3) + "4\r\n", 0), 0u);
}

TEST_F(NetworkTest, StatusChangeIsSentWithoutRebuild)
{
  Make();
  TFakeClient *diff = Join("d@example.org", "D1", zcs_ListDIFF | zcs_UTF8);
  TFakeClient *zav = Join("z@example.org", "Z1");
  diff->Out.clear();
  zav->Out.clear();
  Post(snc_VisibleStatus, zav, 1);
  Run();
  Tick();
  EXPECT_EQ(diff->Out.rfind(std::string("\x84\x00\x00", 3) + "000001\r\n0001*" + zav->f_ListLineV1U.substr(0, 2) +
                                "\r\n",
                            0),
            0u)
      << diff->Out;
  // The classic list was patched in place: status digit 1 at offset 3 of the line.
  const std::string &v0 = Net->f_ClientsV0;
  EXPECT_EQ(v0[size_t(zav->f_ListV0Offset) + 3], '1');
  EXPECT_EQ(zav->Out.rfind(v0, 0), 0u);
}

TEST_F(NetworkTest, SessionLimitEndsLongSessions)
{
  auto rec = MakeRec(u"Net01");
  rec.Options.ClientSessionMaxTime = 2;
  Make(rec);
  TFakeClient *a = Join("a@example.org", "A1");
  Tick();  // 500 ms
  Tick();  // 1000 ms
  EXPECT_FALSE(a->Terminated());
  Tick();
  Tick();  // 2000 ms
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(a->GetDisconnectCause(), zsdc_SessionTimeLimit);
}

TEST_F(NetworkTest, ParrotIsListedAndCountsAgainstMaxClients)
{
  auto rec = MakeRec(u"Echo");
  rec.Options.Parrot.ParrotEnable = true;
  rec.Options.MaxClients = 2;
  Make(rec);
  ASSERT_NE(Net->f_Parrot, nullptr);
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(Net->f_EMailHash.FindObject(Net->f_Parrot->f_Id), Net->f_Parrot);
  TFakeClient *a = Join("a@example.org", "A1");
  EXPECT_EQ(Net->ListedCount(), 2);
  EXPECT_NE(a->Out.find(Net->f_Parrot->f_ListLineV0), std::string::npos);
  TFakeClient *b = NewClient("b@example.org", "B1");
  Post(snc_HandshakeClient, b);
  Run();
  EXPECT_TRUE(b->Closed);
  EXPECT_EQ(b->GetDisconnectCause(), zsdc_NetMaxClients);
  Net->_CmdMemoryReport();
  EXPECT_EQ(Svc.Report.size(), 44u);
  // The stop leaves the parrot alone.
  Net->NetQueue_ServerStopDisconnectAll();
  Run();
  EXPECT_TRUE(a->Terminated());
  EXPECT_EQ(Net->f_Parrot->GetFlags() & zwcf_Terminate, 0);
}

}  // namespace

namespace {

TEST_F(NetworkTest, InjectionCanBeRepeated)
{
  // A run that fails after the injection leaves the client both visible
  // and in the newbie hold; the next run must neither fail nor add it twice.
  Make();
  TFakeClient *a = NewClient("a@example.org");
  Post(snc_HandshakeClient, a);
  Post(snc_AttachNetwork, a);
  Run();
  Net->_tm_Injection();
  Net->_tm_Injection();
  EXPECT_EQ(Net->f_VisualOper.Count(), 1);
  Tick();
  EXPECT_EQ(Net->ListedCount(), 1);
  EXPECT_EQ(Net->f_NewbieHold.Count(), 0);
  // Leaving from that state disposes of it once.
  Leave(a);
  Tick();
  EXPECT_EQ(g_Destroyed, 1);
}

}  // namespace
