// Fakes for the tests of a network: the fake server and client environment
// of zav_fake_network_core.h, recording client contexts and a fixture with
// one network and the steps a client goes through (handshake, answer sent,
// tick). Shared by the network's tests and the transmitting tests; the
// benchmark takes the core only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"
#include "qen_strbld.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_context_parrot.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_tx.h"
#include "qen_zav_svc_networks_list.h"
#include "qen_zav_svc_server_types.h"
#include "zav_fake_network_core.h"

// ---------------------------------------------------------------------------
// Fakes

inline int g_Destroyed = 0;
class TFakeClient;
// Every fake client alive: a network never frees the clients it still holds
// when it is destroyed (the server's stop removes them first), so the
// fixture frees what a test left behind.
inline std::set<TFakeClient *> g_LiveClients;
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
    g_LiveClients.insert(this);
  }
  ~TFakeClient() override
  {
    ++g_Destroyed;
    g_LiveClients.erase(this);
  }

  void vSendBytes(const char *data, int32_t len) override
  {
    if (FailWrites) throw Exception("write refused");
    Out.append(data, size_t(len));
  }
  void vQueueBytes(const char *data, int32_t len) override
  {
    if (FailQueues) throw Exception("write refused");
    Out.append(data, size_t(len));
  }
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
  // The messages received since the last call, split by their layouts.
  std::vector<std::string> Take()
  {
    std::vector<std::string> msgs;
    std::string_view rest(Out);
    while (!rest.empty()) {
      const int32_t n = ZAVServerMessageSize(rest);
      if (n <= 0) {
        ADD_FAILURE() << "unparsable output, kind " << int(uint8_t(rest[0]));
        break;
      }
      msgs.emplace_back(rest.substr(0, size_t(n)));
      rest.remove_prefix(size_t(n));
    }
    Out.clear();
    return msgs;
  }

  std::string Out, Answer;
  bool Closed = false;
  // Sent bytes (vSendBytes) and queued bytes (vQueueBytes) fail apart.
  bool FailWrites = false;
  bool FailQueues = false;
};

// A network of the fake server and its clients.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { g_Destroyed = 0; }
  ~NetworkTest() override
  {
    Net.reset();
    while (!g_LiveClients.empty()) Svc.Contexts.Destroy(*g_LiveClients.begin());
  }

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
    auto *c = new TFakeClient(&Env, Net.get(), email, call, extra);
    Svc.Contexts.Add(c);
    return c;
  }

  void Post(TZAVServNetworkCommand code, TZAVSVCContext *client, int32_t a1 = 0)
  {
    auto *rec = new TZAVSVCNetQueueRecord(code);
    rec->f_SourceId = client != nullptr ? client->f_ContextId : 0;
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

