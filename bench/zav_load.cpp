// Load client: holds thousands of clients on the real server and measures
// what they cost it. Not a test: it prints figures (see docs/benchmarks.md).
//
//   zav_load [--scenario NAME] [--clients N] [--seconds S] [--rate F]
//            [--per-thread N] [--server PATH] [--list]
//
// The program starts ZAVServerConsole (the one of its own build directory,
// or ZAV_SERVER_BINARY, or --server) on a scratch configuration in /tmp,
// raises its own descriptor limit so that it can hold the clients, runs the
// scenario over loopback TCP and stops the server again. Clients connect
// from 127.0.0.10 and up, 250 per address, so the per-address limits of the
// server do not apply. The server's memory comes from /proc/<pid>/status
// (VmRSS), its CPU time from /proc/<pid>/stat (utime + stime).
//
// A scenario is one entry of the table at the end of this file: a name, a
// line about it and a function that drives the pieces below (the server
// process, the client pool, the talker) and prints its figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qen_zav_svc_network_tx.h"

#ifndef ZAV_SERVER_BINARY
#define ZAV_SERVER_BINARY "ZAVServerConsole"
#endif

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr int64_t kSecondNs = 1000000000;
constexpr int kClientsPerAddress = 250;
constexpr int kFirstSourceAddress = 10;  // 127.0.0.10
// Each client says it is alive this often (the server's activity time-out
// is at most 30 s).
constexpr int64_t kKeepAliveNs = 10 * kSecondNs;
// Marks the talker's frames: sound data after the 8-byte sequence number.
constexpr char kFrameMark[8] = {'Z', 'A', 'V', 'L', 'O', 'A', 'D', '!'};

struct TLoadOptions {
  std::string Scenario = "one-network";
  int Clients = 10000;
  int Seconds = 30;
  double Rate = 5;  // frames per second of the talker
  int PerThread = 500;
  std::string Server;
};

[[noreturn]] void Die(const std::string &what)
{
  std::fprintf(stderr, "zav_load: %s\n", what.c_str());
  std::exit(1);
}

// ===========================================================================
// The server process

int RemoveEntry(const char *path, const struct stat *, int, FTW *)
{
  remove(path);
  return 0;
}

int FreePort()
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The server's figures read from /proc.
struct TServerSample {
  int64_t RssKiB = 0;
  int64_t CpuUserNs = 0;
  int64_t CpuSystemNs = 0;
  int Threads = 0;
  int64_t CpuNs() const { return CpuUserNs + CpuSystemNs; }
};

class TServerProcess {
 public:
  ~TServerProcess() { Stop(); }

  // Server settings beyond the scratch configuration's own, "Key=Value" in
  // [Server] or [System]; the networks file's lines.
  std::map<std::string, std::string> ServerSettings;
  std::map<std::string, std::string> SystemSettings;
  std::vector<std::string> Networks = {"Bench"};

  void Start(const std::string &binary)
  {
    char tmpl[] = "/tmp/zav_load_XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp failed");
    f_Dir = tmpl;
    f_Port = FreePort();
    const std::string cp = std::to_string(f_Port);
    std::string nets;
    for (const std::string &n : Networks) nets += n + "\n";
    Write(f_Dir + "/networks.cfg", nets);
    std::string ini = "[Server]\nServerOwnerEMail=owner@example.org\nPresentServerAddress=127.0.0.1\n"
                      "PresentServerPort=" + cp + "\nIPVersion=4\nListenServerPorts=" + cp + "/4\n";
    for (const auto &[k, v] : ServerSettings) ini += k + "=" + v + "\n";
    ini += "[System]\nDataDir=" + f_Dir + "\nTempDir=" + f_Dir + "\nNetworksFileName=" + f_Dir +
           "/networks.cfg\nLogFile=" + f_Dir + "/server.log\n";
    for (const auto &[k, v] : SystemSettings) ini += k + "=" + v + "\n";
    ini += "[Command]\nCommandEnabled=no\n";
    Write(f_Dir + "/server.ini", ini);
    const std::string iniPath = f_Dir + "/server.ini", out = f_Dir + "/console.out";
    f_Pid = fork();
    if (f_Pid < 0) Die("fork failed");
    if (f_Pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o >= 0) {
        dup2(o, 1);
        dup2(o, 2);
      }
      execl(binary.c_str(), binary.c_str(), "-1", "debug", iniPath.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // Ready when it says it listens.
    for (int i = 0;; ++i) {
      if (Output().find("Start listening: Client:") != std::string::npos) break;
      int status = 0;
      if (i > 400 || waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
        f_Pid = -1;
        Die("the server did not start (" + binary + "):\n" + Output());
      }
      usleep(50000);
    }
  }

  void Stop()
  {
    if (f_Pid > 0) {
      kill(f_Pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200 && waitpid(f_Pid, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(f_Pid, &status, WNOHANG) == 0) {
        kill(f_Pid, SIGKILL);
        waitpid(f_Pid, &status, 0);
      }
      f_Pid = -1;
    }
    if (!f_Dir.empty()) nftw(f_Dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    f_Dir.clear();
  }

  TServerSample Sample() const
  {
    TServerSample s;
    const std::string dir = "/proc/" + std::to_string(f_Pid);
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) s.RssKiB = std::atoll(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) s.Threads = std::atoi(line.c_str() + 8);
    }
    std::ifstream stat(dir + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th of the whole line.
    const size_t paren = all.rfind(')');
    if (paren != std::string::npos) {
      std::istringstream rest(all.substr(paren + 2));
      std::string field;
      const int64_t tick = sysconf(_SC_CLK_TCK);
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) s.CpuUserNs = std::atoll(field.c_str()) * kSecondNs / tick;
        if (i == 15) s.CpuSystemNs = std::atoll(field.c_str()) * kSecondNs / tick;
      }
    }
    return s;
  }

  int Port() const { return f_Port; }
  pid_t Pid() const { return f_Pid; }
  std::string Output() const
  {
    std::ifstream in(f_Dir + "/console.out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static void Write(const std::string &path, const std::string &text)
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }

  std::string f_Dir;
  int f_Port = 0;
  pid_t f_Pid = -1;
};

// ===========================================================================
// The clients

enum TConnState : uint8_t { cs_Connecting, cs_Handshake, cs_Online, cs_Closed };

struct TConn {
  int Fd = -1;
  TConnState State = cs_Connecting;
  std::string Buf;
  std::string Network;
  int64_t LastSeq = -1;
  int64_t Frames = 0;    // sound frames received with a new sequence number
  bool Approved = false; // a transmitter approval arrived
  int64_t LastKeep = 0;  // when it last said "ST:0"
};

// Non-blocking connections served by one epoll loop: connecting, the
// handshake, then reading (and counting) what the server sends, and the
// periodic "still here" line.
class TClientPool {
 public:
  explicit TClientPool(int port) : f_Port(port)
  {
    f_Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (f_Epoll < 0) Die("epoll_create1 failed");
  }
  ~TClientPool()
  {
    for (TConn &c : f_Conns)
      if (c.Fd >= 0) close(c.Fd);
    close(f_Epoll);
  }

  // Adds a client that joins Network (list format NOLIST: only sound and
  // answers reach it); its index.
  int Add(const std::string &network)
  {
    const int index = int(f_Conns.size());
    f_Conns.emplace_back();
    TConn &c = f_Conns.back();
    c.Network = network;
    c.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.Fd < 0) Die(std::string("socket: ") + strerror(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(kFirstSourceAddress + index / kClientsPerAddress));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(f_Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(c.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind(c.Fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
      Die(std::string("bind: ") + strerror(errno));
    if (connect(c.Fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      Die(std::string("connect: ") + strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = uint32_t(index);
    epoll_ctl(f_Epoll, EPOLL_CTL_ADD, c.Fd, &ev);
    ++f_InProgress;
    return index;
  }

  // Connects Count clients to Network, at most Window handshakes at once;
  // the seconds it took.
  double ConnectMany(int count, const std::string &network, int window = 500)
  {
    const int64_t t0 = NowNs();
    for (int added = 0; added < count;) {
      while (added < count && f_InProgress < window) {
        Add(network);
        ++added;
      }
      Pump(100);
      if (f_Closed > 0) Die("the server closed " + std::to_string(f_Closed) + " connections while connecting");
    }
    const int64_t deadline = NowNs() + 60 * kSecondNs;
    while (f_InProgress > 0 && NowNs() < deadline) Pump(100);
    if (f_InProgress > 0) Die(std::to_string(f_InProgress) + " handshakes unanswered");
    return double(NowNs() - t0) / 1e9;
  }

  // Waits for events at most TimeoutMs and serves them; keeps the clients
  // alive.
  void Pump(int timeoutMs)
  {
    epoll_event evs[512];
    const int k = epoll_wait(f_Epoll, evs, 512, timeoutMs);
    for (int i = 0; i < k; ++i) Serve(evs[i].data.u32, evs[i].events);
    KeepAlive();
  }

  // Serves events until Ns nanoseconds have passed.
  void PumpFor(int64_t ns)
  {
    const int64_t end = NowNs() + ns;
    for (int64_t left = ns; left > 0; left = end - NowNs()) Pump(int(std::max<int64_t>(left / 1000000, 1)));
  }

  bool SendText(int index, const std::string &text)
  {
    TConn &c = f_Conns[size_t(index)];
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t k = send(c.Fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (k > 0) {
        done += size_t(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) {
        Pump(1);  // the server reads meanwhile
        continue;
      }
      return false;
    }
    return true;
  }

  TConn &Conn(int index) { return f_Conns[size_t(index)]; }
  int Count() const { return int(f_Conns.size()); }
  int Closed() const { return f_Closed; }
  // Sound frames with this sequence number or a later one reached how many
  // of the clients in [From, To).
  int HaveSeq(int from, int to, int64_t seq) const
  {
    int n = 0;
    for (int i = from; i < to; ++i)
      if (f_Conns[size_t(i)].LastSeq >= seq) ++n;
    return n;
  }
  int64_t FramesOf(int from, int to) const
  {
    int64_t n = 0;
    for (int i = from; i < to; ++i) n += f_Conns[size_t(i)].Frames;
    return n;
  }

 private:
  void Serve(uint32_t index, uint32_t events)
  {
    TConn &c = f_Conns[index];
    if (c.State == cs_Closed) return;
    if (c.State == cs_Connecting) {
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) Die(std::string("connect: ") + strerror(err));
      const std::string n = std::to_string(index);
      const std::string line = "CT:<EA>l" + n + "@example.org</EA> <VX>2014004</VX> <PW>pw</PW> <ON>L" + n +
                               "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + c.Network +
                               "</NT> <CEF>1</CEF>\r\n";
      c.State = cs_Handshake;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = index;
      epoll_ctl(f_Epoll, EPOLL_CTL_MOD, c.Fd, &ev);
      if (send(c.Fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) Die("handshake send");
      return;
    }
    char tmp[16384];
    for (;;) {
      const ssize_t r = recv(c.Fd, tmp, sizeof tmp, 0);
      if (r > 0) {
        c.Buf.append(tmp, size_t(r));
        if (size_t(r) < sizeof tmp) break;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (c.State == cs_Handshake) --f_InProgress;
      c.State = cs_Closed;
      ++f_Closed;
      epoll_ctl(f_Epoll, EPOLL_CTL_DEL, c.Fd, nullptr);
      close(c.Fd);
      c.Fd = -1;
      return;
    }
    if (c.State == cs_Handshake) {
      // Two answer lines, then the message stream.
      size_t lf = c.Buf.find('\n');
      if (lf == std::string::npos) return;
      lf = c.Buf.find('\n', lf + 1);
      if (lf == std::string::npos) return;
      c.Buf.erase(0, lf + 1);
      c.State = cs_Online;
      c.LastKeep = NowNs();
      --f_InProgress;
    }
    size_t at = 0;
    for (;;) {
      const int32_t len = ZAVServerMessageSize(std::string_view(c.Buf).substr(at));
      if (len <= 0) break;
      const uint8_t kind = uint8_t(c.Buf[at]);
      // The talker's frames carry a mark after the sequence number (the
      // server sends sound of its own too, at the end of a transmission).
      if (kind == zsm_SoundLong && len == ZAVSoundLongSize &&
          std::memcmp(c.Buf.data() + at + ZAVSoundHeaderBytes + 8, kFrameMark, sizeof kFrameMark) == 0) {
        int64_t seq = 0;
        std::memcpy(&seq, c.Buf.data() + at + ZAVSoundHeaderBytes, sizeof seq);
        if (seq > c.LastSeq) {
          c.LastSeq = seq;
          ++c.Frames;
        }
      } else if (kind == zsm_TxApproval) {
        c.Approved = true;
      }
      at += size_t(len);
    }
    c.Buf.erase(0, at);
  }

  // Sends "ST:0" for every client whose last one is kKeepAliveNs old,
  // walking the clients in order: they joined in order, so the walk stops
  // at the first that is not due yet.
  void KeepAlive()
  {
    const int64_t now = NowNs();
    for (size_t n = 0; n < f_Conns.size(); ++n) {
      TConn &c = f_Conns[f_KeepCursor];
      if (c.State == cs_Online) {
        if (now - c.LastKeep < kKeepAliveNs) break;
        c.LastKeep = now;
        send(c.Fd, "ST:0\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      f_KeepCursor = (f_KeepCursor + 1) % f_Conns.size();
    }
  }

  int f_Port;
  int f_Epoll = -1;
  std::vector<TConn> f_Conns;
  int f_InProgress = 0;
  int f_Closed = 0;
  size_t f_KeepCursor = 0;
};

// ===========================================================================
// The talker: one client that takes the transmitter and sends long frames
// carrying a sequence number.

class TTalker {
 public:
  TTalker(TClientPool &pool, int index) : f_Pool(pool), f_Index(index)
  {
    std::memcpy(&f_Frame[5 + 8], kFrameMark, sizeof kFrameMark);
  }

  // Asks for the transmitter until the approval comes (a newcomer's first
  // request is not answered).
  bool TakeTransmitter(int timeoutMs = 30000)
  {
    TConn &c = f_Pool.Conn(f_Index);
    c.Approved = false;
    const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
    while (NowNs() < end) {
      f_Pool.SendText(f_Index, "TX0\r\n");
      const int64_t until = NowNs() + 300000000;
      while (!c.Approved && NowNs() < until) f_Pool.Pump(10);
      if (c.Approved) return true;
    }
    return false;
  }

  // Gives the transmitter back and takes it again: a fresh transmission,
  // so that its speech time starts anew.
  bool Restart()
  {
    f_Pool.SendText(f_Index, "RX0\r\n");
    return TakeTransmitter();
  }

  // Sends the next frame; its sequence number.
  int64_t Send()
  {
    ++f_Seq;
    std::memcpy(&f_Frame[5], &f_Seq, sizeof f_Seq);
    f_Pool.SendText(f_Index, f_Frame);
    return f_Seq;
  }

  // Sends frames at Rate per second for Ns nanoseconds, serving the pool
  // meanwhile; the number sent.
  int64_t Talk(double rate, int64_t ns)
  {
    const int64_t t0 = NowNs(), period = int64_t(double(kSecondNs) / rate);
    int64_t sent = 0;
    while (NowNs() - t0 < ns) {
      const int64_t next = t0 + sent * period;
      if (NowNs() >= next) {
        Send();
        ++sent;
        continue;
      }
      f_Pool.Pump(int(std::max<int64_t>((next - NowNs()) / 1000000, 1)));
    }
    return sent;
  }

  int64_t Seq() const { return f_Seq; }

 private:
  TClientPool &f_Pool;
  int f_Index;
  int64_t f_Seq = 0;
  std::string f_Frame = "TX1\r\n" + std::string(size_t(ZAVGsmLongBytes), 'g');
};

std::string ServerBinary(const TLoadOptions &o)
{
  if (!o.Server.empty()) return o.Server;
  const char *env = getenv("ZAV_SERVER_BINARY");
  return env && *env ? env : ZAV_SERVER_BINARY;
}

// The server settings every scenario starts from: room for the clients,
// no per-address limits, quiet logging, long transmissions.
void BaseSettings(TServerProcess &srv, const TLoadOptions &o, int clients)
{
  srv.ServerSettings["MaxTotalConnections"] = std::to_string(clients + 100);
  srv.ServerSettings["MaxConnectionsPerAddress"] = "0";
  srv.ServerSettings["MaxConnectionsPerAddressPerMeasureTime"] = "600";
  srv.ServerSettings["MaxConnectionsPerAddressMeasureTime"] = "5";
  srv.ServerSettings["MaxWaitConnections"] = "1000";
  srv.ServerSettings["ClientActivityTimeout"] = "30";
  srv.SystemSettings["LogClientLevel"] = "0";
  srv.ServerSettings["MaxSpeechTime"] = "1800";
  srv.SystemSettings["ConnectionsPerThread"] = std::to_string(o.PerThread);
}

void PrintSample(const char *what, const TServerSample &s)
{
  std::printf("%-34s RSS %.1f MiB, %d threads\n", what, double(s.RssKiB) / 1024.0, s.Threads);
}

// ===========================================================================
// Scenarios

// One network with N listeners and one talker at Rate frames per second.
int ScenarioOneNetwork(const TLoadOptions &o)
{
  TServerProcess srv;
  BaseSettings(srv, o, o.Clients + 1);
  srv.Start(ServerBinary(o));
  std::printf("scenario one-network: %d listeners and 1 talker on one network, %.1f frames/s for %d s, "
              "ConnectionsPerThread %d\n",
              o.Clients, o.Rate, o.Seconds, o.PerThread);
  TClientPool pool(srv.Port());
  pool.PumpFor(kSecondNs);
  const TServerSample idle = srv.Sample();
  PrintSample("server without clients:", idle);

  const double connectSeconds = pool.ConnectMany(o.Clients, "Bench");
  std::printf("%d clients connected and joined in %.1f s\n", o.Clients, connectSeconds);
  const int talkerIndex = pool.Add("Bench");
  pool.ConnectMany(0, "Bench");
  TTalker talker(pool, talkerIndex);
  if (!talker.TakeTransmitter()) Die("the talker got no transmitter");

  // Warm-up: frames at the rate until every listener hears them.
  bool allHear = false;
  for (int i = 0; i < 50 && !allHear; ++i) {
    const int64_t seq = talker.Send();
    const int64_t until = NowNs() + int64_t(double(kSecondNs) / o.Rate);
    while (NowNs() < until) pool.Pump(5);
    allHear = pool.HaveSeq(0, o.Clients, seq) == o.Clients;
  }
  if (!allHear) Die("not every listener hears the talker after the warm-up");
  pool.PumpFor(kSecondNs);
  const TServerSample loaded = srv.Sample();
  PrintSample("server with the clients:", loaded);
  std::printf("%-34s %.1f KiB\n", "memory per client:", double(loaded.RssKiB - idle.RssKiB) / o.Clients);

  // The cost of holding the clients without sound (their "still here"
  // lines, the heartbeat), then with the talker.
  const int64_t quietNs = std::min<int64_t>(int64_t(o.Seconds) * kSecondNs, 10 * kSecondNs);
  const TServerSample q0 = srv.Sample();
  pool.PumpFor(quietNs);
  const TServerSample q1 = srv.Sample();
  const double quietCpuPerSecond = double(q1.CpuNs() - q0.CpuNs()) / (double(quietNs) / 1e9);

  if (!talker.Restart()) Die("the talker got no transmitter for the measurement");
  const int64_t frames0 = pool.FramesOf(0, o.Clients);
  const TServerSample t0 = srv.Sample();
  const int64_t sent = talker.Talk(o.Rate, int64_t(o.Seconds) * kSecondNs);
  const TServerSample t1 = srv.Sample();
  // The last frames still on their way.
  const int64_t until = NowNs() + 2 * kSecondNs;
  while (NowNs() < until && pool.HaveSeq(0, o.Clients, talker.Seq()) < o.Clients) pool.Pump(5);
  const int64_t delivered = pool.FramesOf(0, o.Clients) - frames0;
  const double talkSeconds = double(o.Seconds);
  const double cpu = double(t1.CpuNs() - t0.CpuNs());
  const double net = cpu - quietCpuPerSecond * talkSeconds;

  std::printf("%-34s %lld sent, %lld of %lld deliveries (%d clients closed by the server)\n", "frames:",
              (long long)sent, (long long)delivered, (long long)(sent * o.Clients), pool.Closed());
  std::printf("%-34s %.2f s CPU in %.0f s (user %.2f s, system %.2f s)\n", "server while talking:", cpu / 1e9,
              talkSeconds, double(t1.CpuUserNs - t0.CpuUserNs) / 1e9, double(t1.CpuSystemNs - t0.CpuSystemNs) / 1e9);
  std::printf("%-34s %.3f s CPU per second\n", "server holding the clients, quiet:", quietCpuPerSecond / 1e9);
  if (delivered > 0) {
    std::printf("%-34s %.2f us\n", "CPU per delivered frame:", cpu / double(delivered) / 1e3);
    std::printf("%-34s %.2f us\n", "  less the quiet cost:", net / double(delivered) / 1e3);
  }
  srv.Stop();
  return delivered == sent * o.Clients ? 0 : 2;
}

struct TScenario {
  const char *Name;
  const char *About;
  int (*Run)(const TLoadOptions &);
};

const TScenario kScenarios[] = {
    {"one-network", "N listeners and one talker on one network: memory per client, CPU per delivered frame",
     ScenarioOneNetwork},
};

void Usage()
{
  std::printf(
      "usage: zav_load [--scenario NAME] [--clients N] [--seconds S] [--rate F] [--per-thread N] [--server PATH]\n"
      "       zav_load --list\n"
      "defaults: --scenario one-network --clients 10000 --seconds 30 --rate 5 --per-thread 500\n");
}

// Raises this process's soft descriptor limit to what Clients need.
void RaiseOwnLimit(int clients)
{
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  const rlim_t want = rlim_t(clients) + 200;
  if (r.rlim_cur >= want) return;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want)
    Die("the hard descriptor limit " + std::to_string(r.rlim_max) + " is below the " + std::to_string(want) +
        " this run needs (raise it, e.g. with prlimit, or use fewer --clients)");
  r.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) Die(std::string("setrlimit: ") + strerror(errno));
}

}  // namespace

int main(int argc, char **argv)
{
  TLoadOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "--scenario") o.Scenario = value();
    else if (a == "--clients") o.Clients = std::atoi(value().c_str());
    else if (a == "--seconds") o.Seconds = std::atoi(value().c_str());
    else if (a == "--rate") o.Rate = std::atof(value().c_str());
    else if (a == "--per-thread") o.PerThread = std::atoi(value().c_str());
    else if (a == "--server") o.Server = value();
    else if (a == "--list") {
      for (const TScenario &s : kScenarios) std::printf("%-16s %s\n", s.Name, s.About);
      return 0;
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 1;
    }
  }
  if (o.Clients < 1 || o.Seconds < 1 || o.Rate <= 0 || o.PerThread < 1) {
    Usage();
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  RaiseOwnLimit(o.Clients);
  for (const TScenario &s : kScenarios)
    if (o.Scenario == s.Name) return s.Run(o);
  std::fprintf(stderr, "zav_load: unknown scenario %s (--list shows them)\n", o.Scenario.c_str());
  return 1;
}
