// A server object for the core's unit tests: a scratch directory with a
// networks file, a configuration pointing every file there, and helpers to
// load the networks and to drive the heartbeat by hand (the heartbeat
// thread itself stays inactive unless a test starts the service).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "qen_utf8.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_server_id.h"
#include "qen_zav_svc_timer.h"
#include "zav_test_support.h"

inline std::u16string U16(const std::string &s) { return Utf8ToUtf16(s); }

struct TCoreService {
  ScratchDir Dir{"zav_core"};
  TZAVServiceConfig Config;
  std::unique_ptr<TZAVService> Svc;

  explicit TCoreService(const std::string &networks = "Net0\nNet1\n", bool create = true)
  {
    Dir.Write("networks.cfg", networks);
    Config.DataDir = U16(Dir.Path());
    Config.TempDir = U16(Dir.Path());
    Config.NetworksFileName = U16(Dir.Path() + "/networks.cfg");
    Config.AdminsFileName = u"admins.dat";
    Config.MutesFileName = u"mutes.dat";
    Config.BlocksFileName = u"blocks.dat";
    Config.ModesFileName = u"modes.dat";
    Config.RightsFileName = u"rights.dat";
    Config.NoticesFileName = u"notices.dat";
    Config.OwnerFileName = u"owner.dat";
    Config.IntFlagsFileName = U16(Dir.Path() + "/intflags.cfg");
    Config.ServerParams.ServerOwnerEMail = u"owner@example.org";
    Config.ServerParams.PresentServerAddress = u"127.0.0.1";
    Config.ServerParams.PresentServerPort = u"10024";
    Config.ServerCharsetName = u"BIN";
    if (create) Create();
  }

  void Create() { Svc = std::make_unique<TZAVService>(U16(Dir.Path() + "/server.ini"), Config); }

  // The networks of the networks file, as the start creates them.
  void LoadNetworks()
  {
    GetConfigNetOptions(Svc->f_NetDefaults, Config);
    Svc->_tr_ReadNetworks(Svc->f_NetDefaults);
  }

  TZAVServNetwork *Net(int i) const { return Svc->f_Networks[size_t(i)]; }

  std::string File(const std::string &name) const { return Dir.Path() + "/" + name; }
};

// Polls Cond every 5 ms until it holds or DeadlineMs passed.
inline bool WaitFor(const std::function<bool()> &cond, int deadlineMs = 5000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The main-queue codes waiting in the queue, oldest first (the records are
// taken out and freed).
inline std::vector<int> DrainMainQueue(TZAVService &svc, std::vector<TZAVSVCWriteArray> *lines = nullptr)
{
  std::vector<int> codes;
  TZAVSVCMainQueueRec *batch[32];
  int32_t n;
  while ((n = svc.f_MainQueue.PopRecords(batch, 32)) > 0)
    for (int32_t i = 0; i < n; ++i) {
      codes.push_back(batch[i]->f_Code);
      if (lines) lines->push_back(batch[i]->f_Lines);
      delete batch[i];
    }
  return codes;
}

// Every waiting log line, oldest first.
inline std::vector<std::u16string> DrainLog(TZAVService &svc)
{
  std::vector<std::u16string> lines;
  std::u16string l;
  while (svc.PopLogLine(l)) lines.push_back(l);
  return lines;
}

// An accepted socket as the listener would post it, from Peer (an IPv4
// address as four bytes).
struct TAccepted {
  SocketPair Pair;
  TZAVSVCNetQueueRecord Rec{snc_ServConnectClient};
  explicit TAccepted(const std::string &peer, int32_t port = 40000)
  {
    Rec.f_Text1 = peer;
    Rec.f_Arg1 = Pair.fd[0];
    Rec.f_Arg2 = port;
  }
  // The server owns the descriptor from here on.
  void Given() { Pair.fd[0] = -1; }
  // Whether the server closed its end (the peer reads end of stream).
  bool ClosedByServer()
  {
    char c;
    return WaitFor([&] { return ::recv(Pair.fd[1], &c, 1, MSG_DONTWAIT) == 0; }, 2000);
  }
};

// A connected loopback TCP pair: Server is the accepted end (what the
// listener hands over), Client the peer. The command channel checks the
// peer socket's owner, which needs a real TCP connection.
struct TTcpPair {
  int fd[2] = {-1, -1};  // [0] accepted end, [1] peer
  int PeerPort = 0;
  TTcpPair()
  {
    int port = 0;
    const int l = ListenLoopback(4, port);
    if (l < 0) return;
    fd[1] = ConnectLoopback(port);
    fd[0] = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    if (fd[1] >= 0) PeerPort = LocalPort(fd[1]);
  }
  ~TTcpPair()
  {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  TTcpPair(const TTcpPair &) = delete;
  TTcpPair &operator=(const TTcpPair &) = delete;
  void Close(int i)
  {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};
