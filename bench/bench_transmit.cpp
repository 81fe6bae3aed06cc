// The cost of relaying sound: one talker, N listeners.
//
// BM_RelayInProcess/N: the network's relay of one long frame to N listeners
// on the calling thread, the listeners' output buffers being plain
// preallocated byte arrays; CPU time per delivered frame without sockets.
//
// BM_LoopbackRelay/N: the real server (ZAVServerConsole, started by the
// benchmark on a scratch configuration) with one talker and N listeners
// connected over loopback TCP. Each iteration sends one long frame and ends
// when every listener has received it. Reported: the iteration time (until
// the last listener has the frame), the delivery latency per listener
// (median, 99th percentile, maximum), and the server's CPU time per
// delivered frame (all its threads, from /proc).
//
// Run: build-*/bench/bench_transmit [--benchmark_filter=...]; the server
// binary is taken from ZAV_SERVER_BINARY when set.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "qen_zav_svc_context.h"
#include "qen_zav_svc_network.h"
#include "qen_zav_svc_network_tx.h"
#include "qen_zav_svc_server_types.h"
#include "zav_fake_network_core.h"
#include "zav_loopback.h"

#ifndef ZAV_SERVER_BINARY
#define ZAV_SERVER_BINARY "ZAVServerConsole"
#endif

namespace {

// ===========================================================================
// In process: the fake server and client environment of the network tests,
// quiet (no log lines kept, clients log nothing), with bench listeners.

// A listener whose output buffer is a preallocated ring of bytes.
class TBenchClient : public TZAVSVCContext {
 public:
  TBenchClient(TFakeEnv *env, TZAVServNetwork *net, int32_t n)
      : TZAVSVCContext(nullptr, -1, std::string("\x7f\0\0\1", 4), 5000), f_Buf(1 << 16)
  {
    SetEnv(env);
    f_RequestId = 100000 + n;
    const std::string email = "l" + std::to_string(n) + "@example.org";
    f_Network = net;
    f_EMail = email;
    f_EMailKey = email;
    f_EMailKey.resize((email.size() + 7) / 8 * 8, '\0');
    f_Id = ZAVSourceIdFromString(email);
    f_Callsign = "L" + std::to_string(n);
    f_CallKey = f_Callsign;
    f_CallKey.resize((f_CallKey.size() + 7) / 8 * 8, '\0');
    f_Country = "Country";
    f_City = "City";
    f_Band = "Band";
    f_HandshakeResult = zhr_Accepted;
    f_InputState = zis_HandshakeSeen;
    BuildSortKey();
    BuildListLines();
  }
  void vSendBytes(const char *data, int32_t len) override { Put(data, len); }
  void vQueueBytes(const char *data, int32_t len) override { Put(data, len); }
  void vSendHandshakeAnswer(const char *, int32_t) override {}
  void vSendBytesAndClose(const char *, int32_t) override {}
  void vExecAttach(TZAVSVCWorkerStepRec &) override {}
  TZAVSVCStepResult vExecStep(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  TZAVSVCStepResult ExecParameters(TZAVSVCWorkerStepRec &) override { return zssr_Wait; }
  bool ExecTimeout(TZAVSVCWorkerStepRec &) override { return false; }

  int64_t Delivered = 0;

 private:
  void Put(const char *data, int32_t len)
  {
    ++Delivered;
    if (size_t(len) > f_Buf.size()) return;  // a big client list: counted only
    if (f_Used + size_t(len) > f_Buf.size()) f_Used = 0;
    std::memcpy(f_Buf.data() + f_Used, data, size_t(len));
    f_Used += size_t(len);
  }
  std::vector<char> f_Buf;
  size_t f_Used = 0;
};

void BM_RelayInProcess(benchmark::State &state)
{
  const int32_t n = int32_t(state.range(0));
  TFakeService svc;
  svc.ActivitySec = 8;
  svc.RecordLogs = false;
  TFakeEnv env;
  env.LogClientLevel = 0;
  TZAVServNetworkRec rec;
  InitServNetworkRec(rec);
  rec.Name = u"Bench";
  rec.Options.SpeechLimit = false;
  auto net = std::make_unique<TZAVServNetwork>(&svc, rec);
  net->SetNetworkIndex(0);
  net->_set_EffectiveManagersMask(0);
  net->f_NextTick = svc.Tick;
  std::vector<TBenchClient *> clients;
  const auto post = [&](TZAVServNetworkCommand code, TZAVSVCContext *c) {
    auto *r = new TZAVSVCNetQueueRecord(code);
    r->f_SourceId = c->f_ContextId;
    r->f_Target = net.get();
    net->NetQueue_Add(r);
  };
  for (int32_t i = 0; i <= n; ++i) {
    auto *c = new TBenchClient(&env, net.get(), i);
    clients.push_back(c);
    svc.Contexts.Add(c);
    post(snc_HandshakeClient, c);
    net->NetHeartBeat(false);
    post(snc_AttachNetwork, c);
    net->NetHeartBeat(false);
  }
  svc.Tick += 500;
  net->NetHeartBeat(true);
  svc.Tick += 500;
  net->NetHeartBeat(true);
  TBenchClient *talker = clients[0];
  TZAVSVCNetQueueRecord tx(snc_TxRequest);
  tx.f_SourceId = talker->f_ContextId;
  net->_CmdTxRequest(&tx);
  if (net->f_TxHolder != talker) {
    state.SkipWithError("the talker did not get the transmitter");
    return;
  }
  TZAVSVCNetQueueRecord frame(snc_TxSoundLong);
  frame.f_SourceId = talker->f_ContextId;
  frame.f_Text1.assign(size_t(ZAVSoundLongSize), 'g');
  int64_t before = 0;
  for (size_t i = 1; i < clients.size(); ++i) before += clients[i]->Delivered;
  for (auto _ : state) {
    net->f_Now += ZAVSoundLongMs;  // real time: the pacing check stays quiet
    net->_CmdTxSoundLong(&frame);
  }
  int64_t delivered = -before;
  for (size_t i = 1; i < clients.size(); ++i) delivered += clients[i]->Delivered;
  if (delivered != int64_t(state.iterations()) * n) state.SkipWithError("not every listener got every frame");
  state.counters["deliveries"] = double(delivered);
  state.counters["cpu_per_delivery"] =
      benchmark::Counter(double(delivered), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  net.reset();
  for (TBenchClient *c : clients) delete c;
}
BENCHMARK(BM_RelayInProcess)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ===========================================================================
// Over loopback, against the real server

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void WriteText(const std::string &path, const std::string &text)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool SendAll(int fd, const std::string &s)
{
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t k = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return false;
    }
    done += size_t(k);
  }
  return true;
}

// Reads until the buffer holds Lines line ends; false on time-out.
bool ReadLines(int fd, std::string &buf, int lines, int timeoutMs)
{
  const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
  while (std::count(buf.begin(), buf.end(), '\n') < lines) {
    const int64_t left = (end - NowNs()) / 1000000;
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    char tmp[4096];
    const ssize_t k = recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf.append(tmp, size_t(k));
  }
  return true;
}

// CPU time of every thread of a process, in nanoseconds.
int64_t ProcessCpuNs(pid_t pid)
{
  int64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total;
}

int RemoveEntry(const char *path, const struct stat *, int, FTW *)
{
  remove(path);
  return 0;
}

struct TPeer {
  int Fd = -1;
  std::string Buf;
  int64_t LastSeq = -1;
};

// The server with one talker and N listeners.
class TLoopbackRun {
 public:
  explicit TLoopbackRun(int32_t n) : f_N(n) {}
  ~TLoopbackRun()
  {
    for (TPeer &p : f_Peers)
      if (p.Fd >= 0) close(p.Fd);
    if (f_Talker.Fd >= 0) close(f_Talker.Fd);
    if (f_Epoll >= 0) close(f_Epoll);
    if (f_Pid > 0) {
      kill(f_Pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(f_Pid, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(f_Pid, &status, WNOHANG) == 0) {
        kill(f_Pid, SIGKILL);
        waitpid(f_Pid, &status, 0);
      }
    }
    if (!f_Dir.empty()) nftw(f_Dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Starts the server and connects everybody; the text of a failure.
  std::string Start()
  {
    char tmpl[] = "/tmp/zav_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp";
    f_Dir = tmpl;
    f_Port = LoopbackFreePort();
    const std::string cp = std::to_string(f_Port);
    WriteText(f_Dir + "/networks.cfg", "Bench\n");
    WriteText(f_Dir + "/server.ini",
              "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerAddress=127.0.0.1\nPresentServerPort=" + cp +
                  "\nIPVersion=4\nListenServerPorts=" + cp +
                  "/4\nMaxTotalConnections=5000\nMaxConnectionsPerAddress=0\n"
                  "MaxConnectionsPerAddressPerMeasureTime=600\nMaxConnectionsPerAddressMeasureTime=5\n"
                  "ClientActivityTimeout=30\nLogClientLevel=0\nMaxWaitConnections=1000\n"
                  "[System]\nDataDir=" + f_Dir + "\nTempDir=" + f_Dir + "\nNetworksFileName=" + f_Dir +
                  "/networks.cfg\nLogFile=" + f_Dir + "/server.log\n[Command]\nCommandEnabled=no\n");
    const char *bin = getenv("ZAV_SERVER_BINARY");
    const std::string binary = bin && *bin ? bin : ZAV_SERVER_BINARY;
    const std::string ini = f_Dir + "/server.ini", out = f_Dir + "/console.out";
    f_Pid = fork();
    if (f_Pid < 0) return "fork";
    if (f_Pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o >= 0) {
        dup2(o, 1);
        dup2(o, 2);
      }
      execl(binary.c_str(), binary.c_str(), "-1", "debug", ini.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Ready when the client port accepts.
    for (int i = 0;; ++i) {
      const int fd = LoopbackConnectFrom(2, f_Port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      if (i > 400) return "the server did not start (" + binary + ")";
      usleep(50000);
    }
    f_Epoll = epoll_create1(EPOLL_CLOEXEC);
    // The talker and the listeners use the list format NOLIST (CEF 1): the
    // benchmark measures the sound, not the client lists.
    std::string err = Join(f_Talker, 9, "talker");
    if (!err.empty()) return err;
    f_Peers.resize(size_t(f_N));
    for (int32_t i = 0; i < f_N; ++i) {
      err = Join(f_Peers[size_t(i)], 10 + i / 250, "l" + std::to_string(i));
      if (!err.empty()) return err;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      epoll_ctl(f_Epoll, EPOLL_CTL_ADD, f_Peers[size_t(i)].Fd, &ev);
    }
    // The talker takes the transmitter once it has joined (a newbie's grant
    // is not answered): ask until the approval comes.
    bool approved = false;
    for (int i = 0; i < 100 && !approved; ++i) {
      SendAll(f_Talker.Fd, "TX0\r\n");
      approved = WaitApproval(300);
    }
    if (!approved) return "no TX approval";
    // Warm-up: frames until every listener has joined and hears them.
    int64_t seq = 0;
    for (int i = 0; i < 200; ++i) {
      if (Deliver(++seq, 200) == f_N) break;
      if (i == 199) return "not every listener hears the talker";
    }
    // A fresh transmission for the measurement (its pacing starts at 0).
    SendAll(f_Talker.Fd, "RX0\r\n");
    SendAll(f_Talker.Fd, "TX0\r\n");
    if (!WaitApproval(5000)) return "no TX approval after the warm-up";
    f_Seq = seq;
    return std::string();
  }

  // Sends one frame and waits until every listener has it (at most
  // TimeoutMs); the number of listeners that got it. Latencies are
  // appended to Latencies when given.
  int32_t Deliver(int64_t seq, int timeoutMs, std::vector<int64_t> *latencies = nullptr)
  {
    std::string frame = "TX1\r\n" + std::string(size_t(ZAVGsmLongBytes), 'g');
    std::memcpy(&frame[5], &seq, sizeof seq);
    const int64_t t0 = NowNs();
    SendAll(f_Talker.Fd, frame);
    int32_t got = 0;
    for (TPeer &p : f_Peers)
      if (p.LastSeq >= seq) ++got;
    epoll_event evs[256];
    while (got < f_N) {
      const int64_t left = (t0 + int64_t(timeoutMs) * 1000000 - NowNs()) / 1000000;
      if (left <= 0) break;
      const int k = epoll_wait(f_Epoll, evs, 256, int(left));
      for (int e = 0; e < k; ++e) {
        TPeer &p = f_Peers[evs[e].data.u32];
        char tmp[8192];
        const ssize_t r = recv(p.Fd, tmp, sizeof tmp, 0);
        if (r <= 0) continue;
        p.Buf.append(tmp, size_t(r));
        size_t at = 0;
        for (;;) {
          const int32_t len = ZAVServerMessageSize(std::string_view(p.Buf).substr(at));
          if (len <= 0) break;
          if (uint8_t(p.Buf[at]) == zsm_SoundLong && len == ZAVSoundLongSize) {
            int64_t s = 0;
            std::memcpy(&s, p.Buf.data() + at + 3, sizeof s);
            if (s > p.LastSeq) {
              p.LastSeq = s;
              if (s == seq) {
                ++got;
                if (latencies) latencies->push_back(NowNs() - t0);
              }
            }
          }
          at += size_t(len);
        }
        p.Buf.erase(0, at);
      }
    }
    DrainTalker();
    return got;
  }

  // Every listener says it is alive (the server's activity time-out).
  void KeepAlive()
  {
    for (TPeer &p : f_Peers) SendAll(p.Fd, "ST:0\r\n");
  }

  pid_t Pid() const { return f_Pid; }
  int64_t NextSeq() { return ++f_Seq; }

 private:
  std::string Join(TPeer &p, int source, const std::string &name)
  {
    p.Fd = LoopbackConnectFrom(source, f_Port);
    if (p.Fd < 0) return "connect " + name + ": " + strerror(errno);
    const std::string line = "CT:<EA>" + name + "@example.org</EA> <VX>2014004</VX> <PW>pw</PW> <ON>" + name +
                             "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>Bench</NT> <CEF>1</CEF>\r\n";
    if (!SendAll(p.Fd, line) || !ReadLines(p.Fd, p.Buf, 2, 10000)) return "handshake of " + name;
    // What follows the two answer lines is the message stream.
    size_t lf = p.Buf.find('\n');
    lf = p.Buf.find('\n', lf + 1);
    p.Buf.erase(0, lf + 1);
    fcntl(p.Fd, F_SETFL, fcntl(p.Fd, F_GETFL) | O_NONBLOCK);
    return std::string();
  }

  bool WaitApproval(int timeoutMs)
  {
    const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
    for (;;) {
      size_t at = 0;
      for (;;) {
        const int32_t len = ZAVServerMessageSize(std::string_view(f_Talker.Buf).substr(at));
        if (len <= 0) break;
        if (uint8_t(f_Talker.Buf[at]) == zsm_TxApproval) {
          f_Talker.Buf.erase(0, at + size_t(len));
          return true;
        }
        at += size_t(len);
      }
      f_Talker.Buf.erase(0, at);
      const int64_t left = (end - NowNs()) / 1000000;
      if (left <= 0) return false;
      pollfd pf{f_Talker.Fd, POLLIN, 0};
      if (poll(&pf, 1, int(left)) <= 0) continue;
      char tmp[4096];
      const ssize_t r = recv(f_Talker.Fd, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      f_Talker.Buf.append(tmp, size_t(r));
    }
  }

  void DrainTalker()
  {
    char tmp[4096];
    while (recv(f_Talker.Fd, tmp, sizeof tmp, MSG_DONTWAIT) > 0) {
    }
  }

  int32_t f_N;
  std::string f_Dir;
  int f_Port = 0;
  pid_t f_Pid = -1;
  int f_Epoll = -1;
  TPeer f_Talker;
  std::vector<TPeer> f_Peers;
  int64_t f_Seq = 0;
};

void BM_LoopbackRelay(benchmark::State &state)
{
  const int32_t n = int32_t(state.range(0));
  TLoopbackRun run(n);
  const std::string err = run.Start();
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<int64_t> latencies;
  latencies.reserve(size_t(state.max_iterations) * size_t(n));
  const int64_t cpu0 = ProcessCpuNs(run.Pid());
  int64_t lastKeep = NowNs(), lastSend = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    // Frames at least 40 ms apart: five times real time, well inside the
    // pacing allowance for the iterations of a run.
    while (NowNs() - lastSend < 40000000) usleep(1000);
    if (NowNs() - lastKeep > 5000000000LL) {
      run.KeepAlive();
      lastKeep = NowNs();
    }
    lastSend = NowNs();
    const int64_t t0 = NowNs();
    const int32_t got = run.Deliver(run.NextSeq(), 10000, &latencies);
    state.SetIterationTime(double(NowNs() - t0) / 1e9);
    delivered += got;
    if (got != n) {
      state.SkipWithError("a listener missed a frame");
      break;
    }
  }
  const int64_t cpu = ProcessCpuNs(run.Pid()) - cpu0;
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : double(latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]) / 1000.0;
  };
  state.counters["lat_p50_us"] = pct(0.50);
  state.counters["lat_p99_us"] = pct(0.99);
  state.counters["lat_max_us"] = latencies.empty() ? 0.0 : double(latencies.back()) / 1000.0;
  state.counters["srv_cpu_ns_per_delivery"] = delivered > 0 ? double(cpu) / double(delivered) : 0.0;
  state.counters["deliveries"] = double(delivered);
}
BENCHMARK(BM_LoopbackRelay)->Arg(10)->Arg(100)->Arg(1000)->Iterations(100)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
