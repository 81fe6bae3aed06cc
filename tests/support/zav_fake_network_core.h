// The gtest-free part of the network fakes: a recording fake server (the
// narrow TZAVNetService view) and a client environment whose network
// questions go to the real network. Used by the network's tests (through
// zav_fake_network.h) and by the transmitting benchmark, which has no gtest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qen_strbld.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_ctx_registry.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"

// A server that records what its networks tell it.
class TFakeService : public TZAVNetService {
 public:
  // The list is built with null arguments and given its wire list at once, so it exists before a
  // network asks for it.
  TFakeService() : List(nullptr, nullptr)
  {
    StringBldAInit(Scratch, 256);
    List.BuildNetworksWireList();
  }
  // Networks read time only from here; the NetworkTest fixture advances it by 500 for each tick.
  uint32_t NetTick() override { return Tick; }
  int64_t NetUnixTime() override { return Unix; }
  // Bits pile up by OR and are never cleared here; a test resets Dirty by assigning it.
  void NetSetDirty(uint32_t bits) override { Dirty |= bits; }
  TStringBldA &NetScratch() override { return Scratch; }
  void NetLog(const std::u16string &line) override
  {
    // Stored as UTF-8 so Logged can match them with plain std::string searches; with RecordLogs
    // false every line is dropped.
    if (RecordLogs) Logs.push_back(Utf16ToUtf8(line));
  }
  TZAVNetworksList *NetNetworksList() override { return &List; }
  const TZAVServiceNetOptions &NetDefaultOptions() override { return Defaults; }
  std::u16string NetServerCharsetName() override { return u""; }
  void *NetConverterContext() override { return nullptr; }
  const std::string &NetServerOwnerId() override { return OwnerId; }
  const std::string &NetAggregateId() override { return AggregateId; }
  const std::string &NetParrotId() override { return ParrotId; }
  int32_t NetClientActivityTimeoutSec() override { return ActivitySec; }
  // No server has internal flags here, whatever the id.
  TZAVSVCInternalFlagsStore *NetFindServerIntFlags(const std::string &) override { return nullptr; }
  // Only counts the requests; no manager is contacted.
  void NetRegisterClientOnManagers(TZAVSVCContext *, TZAVServNetwork *) override { ++ManagerRequests; }
  // Each count a network reports is appended, so the vector is the history of changes in order.
  void NetClientCountChangedToAllManagers(TZAVServNetwork *, int32_t count) override { Counts.push_back(count); }
  void NetSetOwnerInfo(TZAVSVCContext *) override {}
  void NetMemoryReportLine(const std::string &line) override { Report.push_back(line); }
  TZAVSVCContextRegistry &NetContexts() override { return Contexts; }

  // True when any recorded line contains the fragment; always false when nothing was recorded.
  bool Logged(const std::string &part) const
  {
    for (const std::string &l : Logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  uint32_t Tick = 100000;
  int64_t Unix = 1700000000;  // the tests move it
  uint32_t Dirty = 0;
  int32_t ActivitySec = 60;
  // Off where nobody reads the lines and they would only pile up (benchmark).
  bool RecordLogs = true;
  TStringBldA Scratch;
  TZAVNetworksList List;
  TZAVServiceNetOptions Defaults;
  // OwnerId stays empty; the other two ids are derived from fixed strings of blanks by
  // ZAVSourceIdFromString.
  std::string OwnerId, AggregateId = ZAVSourceIdFromString("  "), ParrotId = ZAVSourceIdFromString(" ");
  std::vector<std::string> Logs, Report;
  std::vector<int32_t> Counts;
  int ManagerRequests = 0;
  // The fake clients a test posts for must be registered here.
  TZAVSVCContextRegistry Contexts;
};

// What a client needs of its server; its network questions go to the real
// network through the server-side environment.
class TFakeEnv : public TZAVSVCContextEnv {
 public:
  // Built with a null server, it answers every Net* question forwarded below from the real
  // network's own state.
  TZAVSVCServiceEnv Real{nullptr};
  std::string Empty;
  std::u16string EmptyU;
  std::string OwnerId;
  int32_t LogClientLevel = 2;

  // Fixed at 0 and separate from TFakeService::Tick, so client-side time does not move with the
  // fixture's ticks.
  uint32_t EnvTick() override { return 0; }
  const TZAVServiceConfig *EnvConfig() override { return nullptr; }
  int32_t EnvLogClientLevel() override { return LogClientLevel; }
  void EnvLog(const std::u16string &) override {}
  // From the client's side there are no networks and no default network; the network under test is
  // set on the client directly.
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
  // The client's reports to managers, handshake errors and posted commands are discarded, not
  // recorded.
  void EnvUnregisterClientOnManager(int32_t, const std::string &, const std::string &, TZAVServNetwork *) override {}
  void EnvPostHandshakeError(TZAVSVCContext *, const std::string &) override {}
  void EnvPostClientCommand(TZAVSVCContext *, int32_t, const std::string &, const std::string &, int32_t) override {}
  int32_t EnvCommandCode(int32_t) override { return 0; }

  // Every network question from here down goes to Real unchanged, so clients see what the real
  // network holds.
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

// InitServNetworkRec supplies the defaults first; only the name is then changed.
inline TZAVServNetworkRec MakeRec(const std::u16string &name = u"Net01")
{
  TZAVServNetworkRec rec;
  InitServNetworkRec(rec);
  rec.Name = name;
  return rec;
}
