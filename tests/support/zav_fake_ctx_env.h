// A fake server and fake networks for client-context tests: settings the
// test sets, networks as plain records, and every post and log line
// recorded. A fake network is handed to the context as an opaque
// TZAVServNetwork pointer and never dereferenced as one.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qen_syscharset.h"
#include "qen_zav_svc_context.h"

// Plain record standing in for a network; the TFakeCtxEnv Net* overrides cast the opaque pointer
// back with Of and answer from these fields, so a test shapes a network just by setting them.
struct TFakeNet {
  std::u16string Name;
  std::string NameA, NameUTF8;
  TZAVSVCNetworkOptions Options;
  TZAVSystemManagerMode Mode = smm_Standalone;
  int32_t Mask = 0;
  std::string NoticeA, NoticeUTF8;
  int32_t MaxTx = 300;
  std::set<std::string> Owners;                 // client IDs
  // Being a key alone makes the client an admin to NetFindAdmin; the bool is only what that call
  // reports through its differs output.
  std::map<std::string, bool> Admins;           // client ID -> entry differs
  std::set<std::string> Blocked, Muted;         // client IDs
  // NetGetRights reports mayConnect false for ids in NotListed and mayTalk false for ids in
  // NotMarked, so a client in neither set gets both rights.
  std::set<std::string> NotListed, NotMarked;   // client IDs
  // Indexed directly by the TZAVClientPrivilege value in NetAlwaysAllow, so it covers privilege
  // values 0 to 3.
  std::array<bool, 4> AlwaysAllow{{false, false, false, false}};

  // Of is only meaningful on a pointer that came from Ptr; the two casts round-trip the same
  // address.
  TZAVServNetwork *Ptr() { return reinterpret_cast<TZAVServNetwork *>(this); }
  static TFakeNet *Of(TZAVServNetwork *n) { return reinterpret_cast<TFakeNet *>(n); }
};

// One recorded EnvPostClientCommand call, with its fields in the call's argument order.
struct TFakePost {
  TZAVSVCContext *Client = nullptr;
  int32_t Command = 0;
  std::string S1, S2;
  int32_t A1 = 0;
};

// Every answer comes from a public field, which a test sets before the context asks; calls that
// report something append to Lines, Unregistered, HandshakeErrors or Posts, in call order.
class TFakeCtxEnv : public TZAVSVCContextEnv {
 public:
  // The codes the fake hands out for the parrot's posts.
  static constexpr int32_t kTx = 1000, kRx = 1001, kSound = 1002, kMessage = 1003, kRebuild = 1004;

  // Returned unchanged by EnvTick, so time moves only when a test changes it.
  uint32_t Tick = 1000;
  int32_t LogLevel = 2;
  std::vector<std::u16string> Lines;
  std::vector<TFakeNet *> Nets;
  TFakeNet *Default = nullptr;
  std::string CountryA, CountryUTF8;
  std::u16string CountryU;
  bool DisableDUPL = false;
  std::string PresentAddr = "present.example", PresentPort = "10024";
  std::string BackupAddr, BackupPort;
  bool ServerInfo = true;
  std::string KPKey = "123456";
  int64_t Uptime = 77;
  std::string OwnerId;
  std::u16string PrivHash;
  bool OwnerDiffers = false;
  bool Started = true;
  std::vector<std::string> Unregistered;  // "index|text|id"
  std::vector<std::string> HandshakeErrors;
  std::vector<TFakePost> Posts;

  uint32_t EnvTick() override { return Tick; }
  const TZAVServiceConfig *EnvConfig() override { return nullptr; }
  int32_t EnvLogClientLevel() override { return LogLevel; }
  void EnvLog(const std::u16string &line) override { Lines.push_back(line); }
  int32_t EnvNetworkCount() override { return int32_t(Nets.size()); }
  // Indexes Nets without a range check, so i must lie in 0 to EnvNetworkCount() - 1.
  TZAVServNetwork *EnvNetwork(int32_t i) override { return Nets[size_t(i)]->Ptr(); }
  // Null until a test sets Default; AddNet does not set it.
  TZAVServNetwork *EnvDefaultNetwork() override { return Default ? Default->Ptr() : nullptr; }
  const std::string &EnvDefaultCountryA() override { return CountryA; }
  const std::string &EnvDefaultCountryUTF8() override { return CountryUTF8; }
  const std::u16string &EnvDefaultCountryU() override { return CountryU; }
  bool EnvDisableDUPL() override { return DisableDUPL; }
  const std::string &EnvPresentServerAddress() override { return PresentAddr; }
  const std::string &EnvPresentServerPort() override { return PresentPort; }
  const std::string &EnvBackupServerAddress() override { return BackupAddr; }
  const std::string &EnvBackupServerPort() override { return BackupPort; }
  bool EnvServerInfoDefault() override { return ServerInfo; }
  const std::string &EnvClientKPKey() override { return KPKey; }
  int64_t EnvUptimeSeconds() override { return Uptime; }
  const std::string &EnvServerOwnerId() override { return OwnerId; }
  const std::u16string &EnvStandalonePrivilegedPasswordHash() override { return PrivHash; }
  bool EnvIsOwnerInfoDifferent(TZAVSVCContext *) override { return OwnerDiffers; }
  bool EnvStarted() override { return Started; }
  void EnvUnregisterClientOnManager(int32_t index, const std::string &text, const std::string &id,
                                    TZAVServNetwork *) override
  {
    Unregistered.push_back(std::to_string(index) + "|" + text + "|" + id);
  }
  void EnvPostHandshakeError(TZAVSVCContext *, const std::string &answer) override
  {
    HandshakeErrors.push_back(answer);
  }
  void EnvPostClientCommand(TZAVSVCContext *client, int32_t command, const std::string &s1, const std::string &s2,
                            int32_t a1) override
  {
    Posts.push_back({client, command, s1, s2, a1});
  }
  int32_t EnvCommandCode(int32_t which) override
  {
    // Maps which 0 to 4 onto kTx to kRebuild in order, e.g. which 2 gives kSound (1002); any other
    // which is outside the array.
    static const int32_t codes[] = {kTx, kRx, kSound, kMessage, kRebuild};
    return codes[which];
  }

  const std::u16string &NetNameU(TZAVServNetwork *n) override { return TFakeNet::Of(n)->Name; }
  const std::string &NetNameA(TZAVServNetwork *n) override { return TFakeNet::Of(n)->NameA; }
  const std::string &NetNameUTF8(TZAVServNetwork *n) override { return TFakeNet::Of(n)->NameUTF8; }
  const TZAVSVCNetworkOptions &NetOptions(TZAVServNetwork *n) override
  {
    // A null network gets this default-constructed options object; the other Net* methods need a
    // network made by AddNet.
    static const TZAVSVCNetworkOptions none;
    return n ? TFakeNet::Of(n)->Options : none;
  }
  TZAVSystemManagerMode NetManagerMode(TZAVServNetwork *n) override { return TFakeNet::Of(n)->Mode; }
  int32_t NetEffectiveManagersMask(TZAVServNetwork *n) override { return TFakeNet::Of(n)->Mask; }
  const std::string &NetNoticeA(TZAVServNetwork *n) override { return TFakeNet::Of(n)->NoticeA; }
  const std::string &NetNoticeUTF8(TZAVServNetwork *n) override { return TFakeNet::Of(n)->NoticeUTF8; }
  int32_t NetMaxTxSeconds(TZAVServNetwork *n) override { return TFakeNet::Of(n)->MaxTx; }
  TAnsiUnicodeConverter *NetConverter(TZAVServNetwork *) override { return nullptr; }
  // Membership is checked by the context's f_Id, so two contexts with the same id get the same
  // answer.
  bool NetIsOwner(TZAVServNetwork *n, TZAVSVCContext *c) override { return TFakeNet::Of(n)->Owners.count(c->f_Id) > 0; }
  bool NetFindAdmin(TZAVServNetwork *n, TZAVSVCContext *c, bool &differs) override
  {
    auto it = TFakeNet::Of(n)->Admins.find(c->f_Id);
    // differs is true only when the id is found and its flag is set; the return value reports
    // whether it was found.
    differs = it != TFakeNet::Of(n)->Admins.end() && it->second;
    return it != TFakeNet::Of(n)->Admins.end();
  }
  bool NetIsBlocked(TZAVServNetwork *n, TZAVSVCContext *c, uint8_t &state) override
  {
    // The fake always reports state 0; only the bool answer varies.
    state = 0;
    return TFakeNet::Of(n)->Blocked.count(c->f_Id) > 0;
  }
  void NetGetRights(TZAVServNetwork *n, TZAVSVCContext *c, bool &mayConnect, bool &mayTalk, uint8_t &state) override
  {
    state = 0;
    mayConnect = TFakeNet::Of(n)->NotListed.count(c->f_Id) == 0;
    mayTalk = TFakeNet::Of(n)->NotMarked.count(c->f_Id) == 0;
  }
  bool NetIsMuted(TZAVServNetwork *n, TZAVSVCContext *c, uint8_t &state) override
  {
    state = 0;
    return TFakeNet::Of(n)->Muted.count(c->f_Id) > 0;
  }
  bool NetAlwaysAllow(TZAVServNetwork *n, TZAVClientPrivilege p) override { return TFakeNet::Of(n)->AlwaysAllow[p]; }

  // A network with the given 8-bit and UTF-8 name.
  TFakeNet *AddNet(const std::string &nameUTF8, const std::string &nameA = std::string())
  {
    // Heap-allocated and owned by Nets until the destructor; an empty nameA copies the UTF-8
    // bytes, and Name is derived from the UTF-8 bytes.
    auto *n = new TFakeNet;
    n->NameUTF8 = nameUTF8;
    n->NameA = nameA.empty() ? nameUTF8 : nameA;
    n->Name = BytesToUnicode(nameUTF8);
    Nets.push_back(n);
    return n;
  }
  ~TFakeCtxEnv() override
  {
    // Deletes every network added through AddNet or pushed onto Nets, so a test must not delete
    // them itself.
    for (auto *n : Nets) delete n;
  }
};

// A client context that records what is sent to it.
class TRecordingCtx : public TZAVSVCContext {
 public:
  // The base gets null and -1 with the given peer address and port; SetEnv follows, so all Env and
  // Net questions go to the supplied environment.
  explicit TRecordingCtx(TZAVSVCContextEnv *env, const std::string &peerAddr = std::string("\x7f\x00\x00\x01", 4),
                         int32_t port = 40000)
      : TZAVSVCContext(nullptr, -1, peerAddr, port)
  {
    SetEnv(env);
  }
  // Each buffer appends what its own virtual receives, so repeated calls concatenate and a test
  // can check which path the bytes took.
  std::string Sent, Queued, Answer, Closing;
  void vSendBytes(const char *p, int32_t n) override { Sent.append(p, size_t(n)); }
  void vQueueBytes(const char *p, int32_t n) override { Queued.append(p, size_t(n)); }
  void vSendHandshakeAnswer(const char *p, int32_t n) override { Answer.append(p, size_t(n)); }
  void vSendBytesAndClose(const char *p, int32_t n) override { Closing.append(p, size_t(n)); }
  // Counts aborts rather than closing anything, so a test can assert how many times the context
  // gave up.
  void vAbortConnection() override { ++Aborts; }
  void vExecAttach(TZAVSVCWorkerStepRec &) override {}
  // The worker step, parameter and timeout hooks do nothing, so only the handshake path runs.
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return false; }
  int Aborts = 0;

  // Runs the handshake parser over Line (the bytes after "CT:").
  void Handshake(const std::string &line);
  // Owns the bytes f_Line points into; it must stay unchanged until the parse that reads them has
  // finished.
  std::string LineCopy;
};

void M2_ZAV_Process_ClientConnect(TZAVSVCContext *ctx);  // qen_zav_svc_handshake.h

inline void TRecordingCtx::Handshake(const std::string &line)
{
  // The line is copied first so f_Line points into storage this context owns rather than the
  // caller's argument.
  LineCopy = line;
  f_Line = LineCopy.data();
  f_LineLen = int32_t(LineCopy.size());
  M2_ZAV_Process_ClientConnect(this);
}
