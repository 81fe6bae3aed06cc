// Fakes for the tests of a network: a recording fake server (the narrow
// TZAVNetService view), a client environment whose network questions go to
// the real network, recording client contexts and a fixture with one
// network and the steps a client goes through (handshake, answer sent,
// tick). Shared by the network's tests and the transmitting tests and
// benchmark.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qen_exception.h"
#include "qen_strbld.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"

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

inline int g_Destroyed = 0;
inline int32_t g_NextId = 1000;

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

inline TZAVServNetworkRec MakeRec(const std::u16string &name)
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

