// Load client: holds thousands of clients on the real server and measures
// what they cost it, beside a bare fan-out that does the same relay work.
// Not a test: it prints figures (see docs/benchmarks.md).
//
//   zav_load [--scenario NAME] [--clients N] [--seconds S] [--rate F]
//            [--per-thread N] [--server PATH] [--rows PATTERNS] [--runs N]
//            [--quiet S] [--cpus LIST] [--list]
//
// The program starts ZAVServerConsole (the one of its own build directory,
// or ZAV_SERVER_BINARY, or --server) on a scratch configuration in /tmp,
// raises its own descriptor limit so that it can hold the clients, runs the
// scenario over loopback TCP and stops the server again. Clients connect
// from 127.0.0.10 and up, 250 per address, so the per-address limits of the
// server do not apply. The server's memory comes from /proc/<pid>/status
// (VmRSS), its CPU time from /proc/<pid>/task/*/schedstat (all threads,
// nanoseconds) and the split into user and system time from
// /proc/<pid>/stat.
//
// The bare fan-out is the least any relay over TCP can do: one thread, one
// epoll set, one recv per talker's frame and one send of the same 328 bytes
// per listener of the talker's group. It runs as a child process of the
// load client (forked, so its CPU is read from /proc like the server's) and
// is driven by the same client code; only the first line differs (a hello
// naming the group instead of the server's handshake).
//
// A scenario is one entry of the table at the end of this file: a name, a
// line about it and a function that drives the pieces below (the relay
// processes, the client pool, the talkers) and prints its figures.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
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
#include "zav_loopback.h"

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

// The talker's frame: "TX1" CR LF and 325 sound bytes that begin with
//   sequence number (8 bytes), mark (8), send time (8, steady clock ns),
//   group (4)
// and are relayed unchanged behind the relay's 3-byte header. The mark
// tells them from the server's own sound (silence at the end of a
// transmission or in a gap).
constexpr char kFrameCommand[] = "TX1\r\n";
constexpr size_t kFrameCommandBytes = 5;
constexpr size_t kFrameBytes = kFrameCommandBytes + size_t(ZAVGsmLongBytes);  // 330 from the talker
constexpr char kFrameMark[8] = {'Z', 'A', 'V', 'L', 'O', 'A', 'D', '!'};
constexpr size_t kSeqAt = 0, kMarkAt = 8, kTimeAt = 16, kGroupAt = 24;

// Flood rows: every talker sends this many frames in one write, this many
// times, this far apart (30 s of sound in one second: inside the server's
// pacing allowance of a fresh transmission).
constexpr int kFloodFrames = 50;
constexpr int kFloodBursts = 3;
constexpr int64_t kFloodPeriodNs = kSecondNs / 2;

struct TLoadOptions {
  std::string Scenario = "one-network";
  int Clients = 10000;
  int Seconds = 0;  // 0: the scenario's default
  double Rate = 5;  // frames per second of a talker
  int PerThread = 500;
  int Quiet = -1;   // seconds; -1: the scenario's default
  int Runs = 1;     // measurements of each relay row
  std::string Server;
  std::string Rows;  // comma-separated patterns of row names
  std::vector<int> Cpus;  // the relay processes' CPUs; empty: not pinned
};

int RemoveEntry(const char *path, const struct stat *, int, FTW *)
{
  remove(path);
  return 0;
}

// The relay processes running and the server's scratch directories, for
// Die: a failed run leaves neither behind. (A relay process also ends when
// the load client does, by its parent-death signal.)
std::vector<pid_t> g_Children;
std::vector<std::string> g_ScratchDirs;

template <typename T>
void Forget(std::vector<T> &list, const T &item)
{
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

[[noreturn]] void Die(const std::string &what)
{
  std::fprintf(stderr, "zav_load: %s\n", what.c_str());
  for (pid_t pid : g_Children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const std::string &dir : g_ScratchDirs) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  std::exit(1);
}

// Set by SIGINT and SIGTERM; the client pool's loop ends the run with Die.
volatile sig_atomic_t g_Interrupted = 0;

void OnInterrupt(int) { g_Interrupted = 1; }

// In a relay process after fork: it ends with the load client.
void EndWithParent(pid_t parent)
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
}

// Pins the calling process (and the threads it starts later) to Cpus.
void PinTo(const std::vector<int> &cpus)
{
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::fprintf(stderr, "zav_load: sched_setaffinity: %s\n", strerror(errno));
    _exit(126);
  }
}

// Adds Fd to the epoll set Epoll (EPOLL_CTL_ADD) or changes its events
// (EPOLL_CTL_MOD); Key comes back in data.u32 with each of its events.
void EpollWatch(int epoll, int op, int fd, uint32_t events, uint32_t key)
{
  epoll_event ev{};
  ev.events = events;
  ev.data.u32 = key;
  epoll_ctl(epoll, op, fd, &ev);
}

// ===========================================================================
// The relay processes: their CPU and memory read from /proc

// A process's figures read from /proc.
struct TProcessSample {
  int64_t RssKiB = 0;
  int64_t CpuUserNs = 0;    // utime, clock-tick resolution
  int64_t CpuSystemNs = 0;  // stime, clock-tick resolution
  int64_t CpuNs = 0;        // run time of all threads, nanoseconds
  int Threads = 0;
};

TProcessSample SampleProcess(pid_t pid)
{
  TProcessSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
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
  // The first field of each thread's schedstat: its time on a CPU.
  if (DIR *d = opendir((dir + "/task").c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/task/" + e->d_name + "/schedstat");
      int64_t ns = 0;
      if (f >> ns) s.CpuNs += ns;
    }
    closedir(d);
  }
  return s;
}

void StopChild(pid_t &pid)
{
  if (pid <= 0) return;
  Forget(g_Children, pid);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

class TServerProcess {
 public:
  ~TServerProcess() { Stop(); }

  // Server settings beyond the scratch configuration's own, "Key=Value" in
  // [Server] or [System]; the networks file's lines.
  std::map<std::string, std::string> ServerSettings;
  std::map<std::string, std::string> SystemSettings;
  std::vector<std::string> Networks = {"Bench"};

  // Starts the server; another port is tried when the one chosen was taken
  // by another process meanwhile.
  void Start(const std::string &binary, const std::vector<int> &cpus)
  {
    for (int attempt = 1;; ++attempt) {
      if (TryStart(binary, cpus)) return;
      const std::string out = Output();
      Stop();
      if (attempt == 5 || out.find("Address already in use") == std::string::npos)
        Die("the server did not start (" + binary + "):\n" + out);
    }
  }

  void Stop()
  {
    StopChild(f_Pid);
    if (!f_Dir.empty()) {
      nftw(f_Dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
      Forget(g_ScratchDirs, f_Dir);
    }
    f_Dir.clear();
  }

  TProcessSample Sample() const { return SampleProcess(f_Pid); }
  int Port() const { return f_Port; }
  std::string Output() const
  {
    std::ifstream in(f_Dir + "/console.out");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  bool TryStart(const std::string &binary, const std::vector<int> &cpus)
  {
    char tmpl[] = "/tmp/zav_load_XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp failed");
    f_Dir = tmpl;
    g_ScratchDirs.push_back(f_Dir);
    f_Port = LoopbackFreePort();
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
    const pid_t parent = getpid();
    f_Pid = fork();
    if (f_Pid < 0) Die("fork failed");
    if (f_Pid == 0) {
      EndWithParent(parent);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o >= 0) {
        dup2(o, 1);
        dup2(o, 2);
      }
      PinTo(cpus);
      execl(binary.c_str(), binary.c_str(), "-1", "debug", iniPath.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    g_Children.push_back(f_Pid);
    // Ready when it says it listens; given up when it ends, when it cannot
    // listen or after 20 s.
    for (int i = 0;; ++i) {
      const std::string out = Output();
      if (out.find("Start listening: Client:") != std::string::npos) return true;
      int status = 0;
      if (waitpid(f_Pid, &status, WNOHANG) == f_Pid) {
        Forget(g_Children, f_Pid);
        f_Pid = -1;
        return false;
      }
      if (i > 400 || out.find("Address already in use") != std::string::npos) return false;
      usleep(50000);
    }
  }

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
// The bare fan-out
//
// A client says "ZF <group>" CR LF (a listener) or "ZF <group> T" CR LF (the
// group's talker) and is answered "OK" CR LF. From then on a listener's
// input is read and dropped (its keep-alive lines); the talker's input is
// cut into frames ("TX1" CR LF and 325 bytes) and lines (anything else, up
// to LF, skipped). A frame's 3-byte header (kind 0x02, position 1) is
// written over the end of its "TX1" CR LF and the 328 bytes are sent, as
// they are, to every listener of the group, one send each. What a listener
// cannot take at once waits in its own buffer until it can.

struct TFanConn {
  bool Open = false;
  bool Hello = true;
  bool Talker = false;
  int Group = -1;
  std::vector<char> In;  // hello and talker input
  size_t InUsed = 0;
  std::string Out;       // what a listener could not take yet
  size_t OutDone = 0;
};

class TFanOut {
 public:
  explicit TFanOut(int listenFd) : f_Listen(listenFd)
  {
    f_Epoll = epoll_create1(EPOLL_CLOEXEC);
    if (f_Epoll < 0) _exit(1);
    EpollWatch(f_Epoll, EPOLL_CTL_ADD, f_Listen, EPOLLIN, uint32_t(f_Listen));
  }

  [[noreturn]] void Run()
  {
    epoll_event evs[256];
    for (;;) {
      const int k = epoll_wait(f_Epoll, evs, 256, -1);
      if (k < 0 && errno != EINTR) _exit(1);
      for (int i = 0; i < k; ++i) {
        const int fd = int(evs[i].data.u32);
        if (fd == f_Listen) {
          Accept();
          continue;
        }
        if (size_t(fd) >= f_Conns.size() || !f_Conns[size_t(fd)].Open) continue;
        if (evs[i].events & EPOLLOUT) Flush(fd);
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(fd);
      }
    }
  }

 private:
  void Accept()
  {
    for (;;) {
      const int fd = accept4(f_Listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (f_Conns.size() <= size_t(fd)) f_Conns.resize(size_t(fd) + 1);
      f_Conns[size_t(fd)] = TFanConn();
      TFanConn &c = f_Conns[size_t(fd)];
      c.Open = true;
      c.In.resize(256);
      EpollWatch(f_Epoll, EPOLL_CTL_ADD, fd, EPOLLIN, uint32_t(fd));
    }
  }

  void Read(int fd)
  {
    TFanConn &c = f_Conns[size_t(fd)];
    // A listener's input (its keep-alive lines) is read and dropped.
    static char sink[16384];
    const bool dropped = !c.Hello && !c.Talker;
    const ssize_t r =
        dropped ? recv(fd, sink, sizeof sink, 0) : recv(fd, c.In.data() + c.InUsed, c.In.size() - c.InUsed, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(fd);
      return;
    }
    if (r < 0 || dropped) return;
    c.InUsed += size_t(r);
    if (c.Hello) {
      char *lf = static_cast<char *>(std::memchr(c.In.data(), '\n', c.InUsed));
      if (!lf) {
        if (c.InUsed == c.In.size()) Close(fd);
        return;
      }
      *lf = '\0';
      int group = -1;
      char role = 'L';
      if (std::sscanf(c.In.data(), "ZF %d %c", &group, &role) < 1 || group < 0) {
        Close(fd);
        return;
      }
      c.Hello = false;
      c.Group = group;
      c.Talker = role == 'T';
      const size_t rest = c.InUsed - size_t(lf + 1 - c.In.data());
      std::memmove(c.In.data(), lf + 1, rest);
      c.InUsed = rest;
      if (f_Groups.size() <= size_t(group)) f_Groups.resize(size_t(group) + 1);
      if (c.Talker) c.In.resize(65536);
      else {
        f_Groups[size_t(group)].push_back(fd);
        c.In = std::vector<char>();
        c.InUsed = 0;
      }
      Send(fd, "OK\r\n", 4);
    }
    if (c.Talker) Relay(c);
  }

  void Relay(TFanConn &t)
  {
    const std::vector<int> &listeners = f_Groups[size_t(t.Group)];
    char *const base = t.In.data();
    size_t at = 0;
    while (at < t.InUsed) {
      char *p = base + at;
      const size_t left = t.InUsed - at;
      if (left >= kFrameCommandBytes && std::memcmp(p, kFrameCommand, kFrameCommandBytes) == 0) {
        if (left < kFrameBytes) break;
        char *msg = p + kFrameCommandBytes - size_t(ZAVSoundHeaderBytes);
        msg[0] = char(zsm_SoundLong);
        msg[1] = 0;
        msg[2] = 1;
        for (int l : listeners) Send(l, msg, size_t(ZAVSoundLongSize));
        at += kFrameBytes;
        continue;
      }
      const char *lf = static_cast<const char *>(std::memchr(p, '\n', left));
      if (!lf) break;
      at += size_t(lf + 1 - p);
    }
    std::memmove(base, base + at, t.InUsed - at);
    t.InUsed -= at;
  }

  void Send(int fd, const char *data, size_t len)
  {
    TFanConn &c = f_Conns[size_t(fd)];
    if (!c.Open) return;
    if (c.Out.size() > c.OutDone) {
      c.Out.append(data, len);
      return;
    }
    ssize_t k = send(fd, data, len, MSG_NOSIGNAL);
    if (k == ssize_t(len)) return;
    if (k < 0) {
      if (errno != EAGAIN && errno != EINTR) return;  // its read sees the end
      k = 0;
    }
    c.Out.assign(data + k, len - size_t(k));
    c.OutDone = 0;
    EpollWatch(f_Epoll, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLOUT, uint32_t(fd));
  }

  void Flush(int fd)
  {
    TFanConn &c = f_Conns[size_t(fd)];
    while (c.Out.size() > c.OutDone) {
      const ssize_t k = send(fd, c.Out.data() + c.OutDone, c.Out.size() - c.OutDone, MSG_NOSIGNAL);
      if (k <= 0) {
        if (k < 0 && (errno == EAGAIN || errno == EINTR)) return;
        break;
      }
      c.OutDone += size_t(k);
    }
    c.Out.clear();
    c.OutDone = 0;
    EpollWatch(f_Epoll, EPOLL_CTL_MOD, fd, EPOLLIN, uint32_t(fd));
  }

  void Close(int fd)
  {
    TFanConn &c = f_Conns[size_t(fd)];
    if (!c.Hello && !c.Talker) {
      std::vector<int> &g = f_Groups[size_t(c.Group)];
      g.erase(std::remove(g.begin(), g.end(), fd), g.end());
    }
    c = TFanConn();
    epoll_ctl(f_Epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
  }

  int f_Listen;
  int f_Epoll = -1;
  std::vector<TFanConn> f_Conns;         // by descriptor
  std::vector<std::vector<int>> f_Groups;  // the listeners' descriptors
};

class TFanOutProcess {
 public:
  ~TFanOutProcess() { Stop(); }

  void Start(const std::vector<int> &cpus)
  {
    const int fd = ListenLoopback(4096, f_Port, true);
    if (fd < 0) Die(std::string("fan-out listen: ") + strerror(errno));
    const pid_t parent = getpid();
    f_Pid = fork();
    if (f_Pid < 0) Die("fork failed");
    if (f_Pid == 0) {
      EndWithParent(parent);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      PinTo(cpus);
      TFanOut(fd).Run();
    }
    g_Children.push_back(f_Pid);
    close(fd);
  }

  void Stop() { StopChild(f_Pid); }
  TProcessSample Sample() const { return SampleProcess(f_Pid); }
  int Port() const { return f_Port; }

 private:
  int f_Port = 0;
  pid_t f_Pid = -1;
};

// ===========================================================================
// The clients

enum TTarget : uint8_t { tg_Server, tg_FanOut };

const char *TargetName(TTarget t) { return t == tg_Server ? "server" : "fan-out"; }

enum TConnState : uint8_t { cs_Connecting, cs_Handshake, cs_Online, cs_Closed };

struct TConn {
  int Fd = -1;
  TConnState State = cs_Connecting;
  bool Talker = false;
  bool Approved = false;  // a transmitter approval arrived
  int Group = 0;
  std::string Buf;
  int64_t LastSeq = -1;
  int64_t Frames = 0;   // own group's frames received with a new sequence number
  int64_t Foreign = 0;  // frames of another group
  int64_t LastKeep = 0; // when it last said "ST:0"
};

// Where a client goes: its group and whether it is the group's talker.
struct TJoin {
  int Group;
  bool Talker;
};

// Non-blocking connections served by one epoll loop: connecting, the first
// line (the server's handshake or the fan-out's hello), then reading (and
// checking) what the relay sends, and the periodic "still here" line.
class TClientPool {
 public:
  // Groups: the server's network of each group (the fan-out knows groups
  // by number).
  TClientPool(int port, TTarget target, std::vector<std::string> groups)
      : f_Port(port), f_Target(target), f_GroupNames(std::move(groups))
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

  // Adds a client that joins Group (on the server with the list format
  // NOLIST: only sound and answers reach it); its index.
  int Add(const TJoin &join)
  {
    const int index = int(f_Conns.size());
    f_Conns.emplace_back();
    TConn &c = f_Conns.back();
    c.Group = join.Group;
    c.Talker = join.Talker;
    c.Fd = LoopbackConnectFrom(kFirstSourceAddress + index / kClientsPerAddress, f_Port, true);
    if (c.Fd < 0) Die(std::string("connect: ") + strerror(errno));
    EpollWatch(f_Epoll, EPOLL_CTL_ADD, c.Fd, EPOLLIN | EPOLLOUT, uint32_t(index));
    ++f_InProgress;
    return index;
  }

  // Connects the clients of Joins in their order, at most Window first
  // lines unanswered at once; the seconds it took. Their indices follow
  // those of the clients already there.
  double Connect(const std::vector<TJoin> &joins, int window = 500)
  {
    const int64_t t0 = NowNs();
    for (size_t added = 0; added < joins.size();) {
      while (added < joins.size() && f_InProgress < window) Add(joins[added++]);
      Pump(100);
      if (f_Closed > 0)
        Die("the " + std::string(TargetName(f_Target)) + " closed " + std::to_string(f_Closed) +
            " connections while connecting");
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
    if (g_Interrupted) Die("interrupted");
    for (int i = 0; i < k; ++i) Serve(evs[i].data.u32, evs[i].events);
    KeepAlive();
  }

  // Serves events until Ns nanoseconds have passed.
  void PumpFor(int64_t ns)
  {
    const int64_t end = NowNs() + ns;
    for (int64_t left = ns; left > 0; left = end - NowNs()) Pump(int(std::max<int64_t>(left / 1000000, 1)));
  }

  bool SendText(int index, const char *data, size_t size)
  {
    TConn &c = f_Conns[size_t(index)];
    size_t done = 0;
    while (done < size) {
      const ssize_t k = send(c.Fd, data + done, size - done, MSG_NOSIGNAL);
      if (k > 0) {
        done += size_t(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) {
        Pump(1);  // the relay reads meanwhile
        continue;
      }
      return false;
    }
    return true;
  }
  bool SendText(int index, const std::string &text) { return SendText(index, text.data(), text.size()); }

  TConn &Conn(int index) { return f_Conns[size_t(index)]; }
  int Count() const { return int(f_Conns.size()); }
  int Closed() const { return f_Closed; }
  TTarget Target() const { return f_Target; }

  // Listeners that have not yet received the frame with sequence number
  // SeqOfGroup[g] (or a later one) of their group's talker.
  int Lagging(const std::vector<int64_t> &seqOfGroup) const
  {
    int n = 0;
    for (const TConn &c : f_Conns)
      if (!c.Talker && c.LastSeq < seqOfGroup[size_t(c.Group)]) ++n;
    return n;
  }
  // Frames received by the listeners, of their own group and of others.
  int64_t Frames() const
  {
    int64_t n = 0;
    for (const TConn &c : f_Conns) n += c.Frames;
    return n;
  }
  int64_t Foreign() const
  {
    int64_t n = 0;
    for (const TConn &c : f_Conns) n += c.Foreign;
    return n;
  }

  // While set, every frame received from its group's talker appends its
  // delivery latency (from the talker's send) here.
  std::vector<int64_t> *Latencies = nullptr;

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
      c.State = cs_Handshake;
      EpollWatch(f_Epoll, EPOLL_CTL_MOD, c.Fd, EPOLLIN, index);
      const std::string line = FirstLine(index);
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
    const int64_t now = NowNs();
    if (c.State == cs_Handshake) {
      // The answer lines (the server's two, the fan-out's "OK"), then the
      // message stream.
      size_t lf = c.Buf.find('\n');
      if (lf == std::string::npos) return;
      if (f_Target == tg_Server) {
        lf = c.Buf.find('\n', lf + 1);
        if (lf == std::string::npos) return;
      }
      c.Buf.erase(0, lf + 1);
      c.State = cs_Online;
      c.LastKeep = now;
      --f_InProgress;
    }
    size_t at = 0;
    for (;;) {
      const int32_t len = ZAVServerMessageSize(std::string_view(c.Buf).substr(at));
      if (len <= 0) break;
      const char *msg = c.Buf.data() + at;
      const uint8_t kind = uint8_t(msg[0]);
      const char *sound = msg + ZAVSoundHeaderBytes;
      if (kind == zsm_SoundLong && len == ZAVSoundLongSize &&
          std::memcmp(sound + kMarkAt, kFrameMark, sizeof kFrameMark) == 0) {
        int64_t seq = 0, sent = 0;
        int32_t group = 0;
        std::memcpy(&seq, sound + kSeqAt, sizeof seq);
        std::memcpy(&sent, sound + kTimeAt, sizeof sent);
        std::memcpy(&group, sound + kGroupAt, sizeof group);
        if (group != c.Group) ++c.Foreign;
        else if (seq > c.LastSeq) {
          c.LastSeq = seq;
          ++c.Frames;
          if (Latencies) Latencies->push_back(now - sent);
        }
      } else if (kind == zsm_TxApproval) {
        c.Approved = true;
      }
      at += size_t(len);
    }
    c.Buf.erase(0, at);
  }

  std::string FirstLine(uint32_t index) const
  {
    const TConn &c = f_Conns[index];
    if (f_Target == tg_FanOut) return "ZF " + std::to_string(c.Group) + (c.Talker ? " T\r\n" : "\r\n");
    const std::string n = std::to_string(index);
    return "CT:<EA>l" + n + "@example.org</EA> <VX>2014004</VX> <PW>pw</PW> <ON>L" + n +
           "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + f_GroupNames[size_t(c.Group)] +
           "</NT> <CEF>1</CEF>\r\n";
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
  TTarget f_Target;
  std::vector<std::string> f_GroupNames;
  int f_Epoll = -1;
  std::vector<TConn> f_Conns;
  int f_InProgress = 0;
  int f_Closed = 0;
  size_t f_KeepCursor = 0;
};

// ===========================================================================
// The talkers: one client per group that (on the server) takes the
// transmitter and sends long frames carrying a sequence number, the send
// time and its group.

class TTalkers {
 public:
  // Indices: the talker of each group, by group.
  TTalkers(TClientPool &pool, std::vector<int> indices) : f_Pool(pool), f_Index(std::move(indices))
  {
    f_Seq.assign(f_Index.size(), 0);
    f_Sent.assign(f_Index.size(), 0);
    std::string frame = kFrameCommand + std::string(size_t(ZAVGsmLongBytes), 'g');
    std::memcpy(&frame[kFrameCommandBytes + kMarkAt], kFrameMark, sizeof kFrameMark);
    f_Frames.reserve(size_t(kFloodFrames) * kFrameBytes);
    for (int i = 0; i < kFloodFrames; ++i) f_Frames += frame;
  }

  int Count() const { return int(f_Index.size()); }
  const std::vector<int64_t> &Seqs() const { return f_Seq; }
  // Frames sent by each talker since the last ResetSent.
  const std::vector<int64_t> &Sent() const { return f_Sent; }
  void ResetSent() { f_Sent.assign(f_Index.size(), 0); }

  // On the server: every talker asks for the transmitter until its approval
  // comes (a newcomer's first request is not answered). The fan-out has no
  // transmitter.
  bool TakeTransmitters(int timeoutMs = 60000)
  {
    if (f_Pool.Target() != tg_Server) return true;
    for (int i : f_Index) f_Pool.Conn(i).Approved = false;
    const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
    while (NowNs() < end) {
      int waiting = 0;
      for (int i : f_Index)
        if (!f_Pool.Conn(i).Approved) {
          f_Pool.SendText(i, "TX0\r\n");
          ++waiting;
        }
      if (waiting == 0) return true;
      const int64_t until = NowNs() + 300000000;
      while (NowNs() < until) {
        f_Pool.Pump(10);
        if (std::all_of(f_Index.begin(), f_Index.end(), [&](int i) { return f_Pool.Conn(i).Approved; }))
          return true;
      }
    }
    return false;
  }

  // On the server: every talker gives the transmitter back.
  void ReleaseTransmitters()
  {
    if (f_Pool.Target() != tg_Server) return;
    for (int i : f_Index) f_Pool.SendText(i, "RX0\r\n");
  }

  // Sends Count frames of talker G in one write; the last sequence number.
  int64_t Send(int g, int count = 1)
  {
    const int64_t now = NowNs();
    for (int k = 0; k < count; ++k) {
      char *f = &f_Frames[size_t(k) * kFrameBytes + kFrameCommandBytes];
      const int64_t seq = ++f_Seq[size_t(g)];
      const int32_t group = g;
      std::memcpy(f + kSeqAt, &seq, sizeof seq);
      std::memcpy(f + kTimeAt, &now, sizeof now);
      std::memcpy(f + kGroupAt, &group, sizeof group);
    }
    f_Pool.SendText(f_Index[size_t(g)], f_Frames.data(), size_t(count) * kFrameBytes);
    f_Sent[size_t(g)] += count;
    return f_Seq[size_t(g)];
  }

  // Every talker sends frames at Rate per second for Ns nanoseconds, their
  // frames spread evenly over the period (talker g at g/G of it), serving
  // the pool meanwhile.
  void Talk(double rate, int64_t ns)
  {
    const int64_t t0 = NowNs();
    const double step = double(kSecondNs) / rate / double(Count());
    for (int64_t k = 0;;) {
      const int64_t due = t0 + int64_t(double(k) * step);
      if (due - t0 >= ns) break;
      const int64_t now = NowNs();
      if (now >= due) {
        Send(int(k % Count()));
        ++k;
        continue;
      }
      f_Pool.Pump(int(std::max<int64_t>((due - now) / 1000000, 1)));
    }
  }

  // Every talker sends Bursts bursts of Frames frames, Period apart.
  void Flood(int bursts, int frames, int64_t period)
  {
    const int64_t t0 = NowNs();
    for (int b = 0; b < bursts; ++b) {
      const int64_t due = t0 + b * period;
      for (int64_t now = NowNs(); now < due; now = NowNs())
        f_Pool.Pump(int(std::max<int64_t>((due - now) / 1000000, 1)));
      for (int g = 0; g < Count(); ++g) Send(g, frames);
    }
  }

  // Frames from every talker at Rate until every listener hears its own
  // talker; false when that does not happen within MaxRounds.
  bool WarmUp(double rate, int maxRounds = 50)
  {
    for (int round = 0; round < maxRounds; ++round) {
      for (int g = 0; g < Count(); ++g) Send(g);
      const int64_t until = NowNs() + int64_t(double(kSecondNs) / rate);
      while (NowNs() < until) f_Pool.Pump(5);
      if (f_Pool.Lagging(f_Seq) == 0) return true;
    }
    return false;
  }

 private:
  TClientPool &f_Pool;
  std::vector<int> f_Index;
  std::vector<int64_t> f_Seq;
  std::vector<int64_t> f_Sent;
  std::string f_Frames;  // kFloodFrames frames, filled in by Send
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

void PrintSample(const char *what, const TProcessSample &s)
{
  std::printf("%-34s RSS %.1f MiB, %d threads\n", what, double(s.RssKiB) / 1024.0, s.Threads);
}

// The value at fraction Q of sorted Values (0 when empty).
int64_t Percentile(const std::vector<int64_t> &values, double q)
{
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

// ===========================================================================
// Scenario one-network: N listeners and one talker

int ScenarioOneNetwork(const TLoadOptions &o)
{
  const int seconds = o.Seconds > 0 ? o.Seconds : 30;
  TServerProcess srv;
  BaseSettings(srv, o, o.Clients + 1);
  srv.Start(ServerBinary(o), o.Cpus);
  std::printf("scenario one-network: %d listeners and 1 talker on one network, %.1f frames/s for %d s, "
              "ConnectionsPerThread %d\n",
              o.Clients, o.Rate, seconds, o.PerThread);
  TClientPool pool(srv.Port(), tg_Server, {"Bench"});
  pool.PumpFor(kSecondNs);
  const TProcessSample idle = srv.Sample();
  PrintSample("server without clients:", idle);

  const double connectSeconds = pool.Connect(std::vector<TJoin>(size_t(o.Clients), TJoin{0, false}));
  std::printf("%d clients connected and joined in %.1f s\n", o.Clients, connectSeconds);
  const int talkerIndex = pool.Count();
  pool.Connect({TJoin{0, true}});
  TTalkers talker(pool, {talkerIndex});
  if (!talker.TakeTransmitters()) Die("the talker got no transmitter");
  if (!talker.WarmUp(o.Rate)) Die("not every listener hears the talker after the warm-up");
  pool.PumpFor(kSecondNs);
  const TProcessSample loaded = srv.Sample();
  PrintSample("server with the clients:", loaded);
  std::printf("%-34s %.1f KiB\n", "memory per client:", double(loaded.RssKiB - idle.RssKiB) / o.Clients);

  // The cost of holding the clients at rest (their "still here" lines, the
  // heartbeat with its keep-alive byte to every client on each tick), then
  // with the talker in a fresh transmission. The quiet cost is printed
  // beside the figures, not subtracted: while a talker transmits the ticks
  // send no keep-alive bytes.
  talker.ReleaseTransmitters();
  pool.PumpFor(kSecondNs / 2);
  const int64_t quietNs =
      o.Quiet >= 0 ? int64_t(o.Quiet) * kSecondNs : std::min<int64_t>(int64_t(seconds) * kSecondNs, 10 * kSecondNs);
  const TProcessSample q0 = srv.Sample();
  pool.PumpFor(quietNs);
  const TProcessSample q1 = srv.Sample();
  const double quietCpuPerSecond = quietNs > 0 ? double(q1.CpuNs - q0.CpuNs) / (double(quietNs) / 1e9) : 0;
  if (!talker.TakeTransmitters()) Die("the talker got no transmitter for the measurement");
  talker.ResetSent();
  const int64_t frames0 = pool.Frames();
  const TProcessSample t0 = srv.Sample();
  talker.Talk(o.Rate, int64_t(seconds) * kSecondNs);
  const TProcessSample t1 = srv.Sample();
  // The last frames still on their way.
  const int64_t until = NowNs() + 2 * kSecondNs;
  while (NowNs() < until && pool.Lagging(talker.Seqs()) > 0) pool.Pump(5);
  const int64_t sent = talker.Sent()[0];
  const int64_t delivered = pool.Frames() - frames0;
  const double talkSeconds = double(seconds);
  const double cpu = double(t1.CpuNs - t0.CpuNs);

  std::printf("%-34s %lld sent, %lld of %lld deliveries (%d clients closed by the server)\n", "frames:",
              (long long)sent, (long long)delivered, (long long)(sent * o.Clients), pool.Closed());
  std::printf("%-34s %.2f s CPU in %.0f s (user %.2f s, system %.2f s)\n", "server while talking:", cpu / 1e9,
              talkSeconds, double(t1.CpuUserNs - t0.CpuUserNs) / 1e9, double(t1.CpuSystemNs - t0.CpuSystemNs) / 1e9);
  if (quietNs > 0)
    std::printf("%-34s %.3f s CPU per second (user %.3f s, system %.3f s)\n", "server holding the clients, quiet:",
                quietCpuPerSecond / 1e9, double(q1.CpuUserNs - q0.CpuUserNs) / double(quietNs),
                double(q1.CpuSystemNs - q0.CpuSystemNs) / double(quietNs));
  if (delivered > 0) std::printf("%-34s %.2f us\n", "CPU per delivered frame:", cpu / double(delivered) / 1e3);
  srv.Stop();
  return delivered == sent * o.Clients ? 0 : 2;
}

// ===========================================================================
// Scenario relay: the server beside the bare fan-out, row by row

// G groups (networks) of one talker and L listeners each; steady talk at
// the rate, or floods.
struct TRelayRow {
  const char *Name;
  int Groups;
  int Listeners;
  bool Flood;
  int Clients() const { return Groups * (Listeners + 1); }
};

const TRelayRow kRelayRows[] = {
    {"1x10", 1, 10, false},          {"1x100", 1, 100, false},        {"1x1000", 1, 1000, false},
    {"10x10", 10, 9, false},         {"100x10", 100, 9, false},       {"500x10", 500, 9, false},
    {"1x10-flood", 1, 10, true},     {"1x100-flood", 1, 100, true},   {"1x1000-flood", 1, 1000, true},
    {"100x10-flood", 100, 9, true},
};

bool RowSelected(const TRelayRow &row, const std::string &patterns)
{
  if (patterns.empty()) return true;
  std::stringstream in(patterns);
  std::string p;
  while (std::getline(in, p, ','))
    if (!p.empty() && fnmatch(p.c_str(), row.Name, 0) == 0) return true;
  return false;
}

// One row measured on one relay.
struct TRelayResult {
  int64_t Expected = 0;   // frames sent x listeners of the group
  int64_t Delivered = 0;  // of them received
  int64_t Foreign = 0;    // frames that reached another group
  int Closed = 0;         // clients the relay closed
  int64_t CpuNs = 0;      // the relay's CPU in the measured window
  int64_t UserNs = 0, SystemNs = 0;
  int64_t WindowNs = 0;
  double QuietCpuPerSecond = 0;  // ns per s
  int64_t RssKiB = 0;
  int Threads = 0;
  double ConnectSeconds = 0;
  std::vector<int64_t> Latencies;  // sorted

  double CpuPerDeliveryUs() const { return Delivered > 0 ? double(CpuNs) / double(Delivered) / 1e3 : 0; }
  double Ms(double q) const { return double(Percentile(Latencies, q)) / 1e6; }
  bool Complete() const { return Delivered == Expected && Foreign == 0 && Closed == 0; }

  // Pools run R into these figures (after Runs runs so far): counts and
  // times add up, latencies join, the quiet cost is their mean.
  void Pool(const TRelayResult &r, int runs)
  {
    Expected += r.Expected;
    Delivered += r.Delivered;
    Foreign += r.Foreign;
    Closed += r.Closed;
    CpuNs += r.CpuNs;
    UserNs += r.UserNs;
    SystemNs += r.SystemNs;
    WindowNs += r.WindowNs;
    QuietCpuPerSecond = (QuietCpuPerSecond * runs + r.QuietCpuPerSecond) / (runs + 1);
    RssKiB = std::max(RssKiB, r.RssKiB);
    Threads = std::max(Threads, r.Threads);
    ConnectSeconds = std::max(ConnectSeconds, r.ConnectSeconds);
    const size_t mid = Latencies.size();
    Latencies.insert(Latencies.end(), r.Latencies.begin(), r.Latencies.end());
    std::inplace_merge(Latencies.begin(), Latencies.begin() + ptrdiff_t(mid), Latencies.end());
  }
};

// A ratio of two figures, 0 when the second is 0.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// "1.23", or with several runs "1.23 (1.10-1.40)": the pooled value and
// the range of the single runs' values.
std::string RatioText(double pooled, const std::vector<double> &runs)
{
  char text[64];
  if (runs.size() < 2) std::snprintf(text, sizeof text, "%.2f", pooled);
  else
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", pooled, *std::min_element(runs.begin(), runs.end()),
                  *std::max_element(runs.begin(), runs.end()));
  return text;
}

TRelayResult RunRelayRow(const TRelayRow &row, TTarget target, const TLoadOptions &o, int seconds, int quiet)
{
  std::vector<std::string> names;
  for (int g = 0; g < row.Groups; ++g) names.push_back(row.Groups == 1 ? "Bench" : "Bench" + std::to_string(g));
  TServerProcess srv;
  TFanOutProcess fan;
  int port = 0;
  if (target == tg_Server) {
    BaseSettings(srv, o, row.Clients());
    srv.Networks = names;
    srv.Start(ServerBinary(o), o.Cpus);
    port = srv.Port();
  } else {
    fan.Start(o.Cpus);
    port = fan.Port();
  }
  const auto sample = [&] { return target == tg_Server ? srv.Sample() : fan.Sample(); };

  TRelayResult res;
  TClientPool pool(port, target, names);
  std::vector<TJoin> joins;
  std::vector<int> talkerIndex;
  for (int g = 0; g < row.Groups; ++g) {
    talkerIndex.push_back(int(joins.size()));
    joins.push_back({g, true});
    for (int l = 0; l < row.Listeners; ++l) joins.push_back({g, false});
  }
  res.ConnectSeconds = pool.Connect(joins);
  TTalkers talkers(pool, talkerIndex);
  if (!talkers.TakeTransmitters()) Die(std::string(row.Name) + ": a talker got no transmitter");
  if (!talkers.WarmUp(o.Rate)) Die(std::string(row.Name) + ": not every listener hears its talker after the warm-up");

  // Holding the clients without sound, then a fresh transmission for the
  // measurement (its pacing allowance starts anew).
  talkers.ReleaseTransmitters();
  pool.PumpFor(kSecondNs / 2);
  const TProcessSample q0 = sample();
  pool.PumpFor(int64_t(quiet) * kSecondNs);
  const TProcessSample q1 = sample();
  if (quiet > 0) res.QuietCpuPerSecond = double(q1.CpuNs - q0.CpuNs) / double(quiet);
  if (!talkers.TakeTransmitters()) Die(std::string(row.Name) + ": a talker got no transmitter for the measurement");

  talkers.ResetSent();
  const int64_t frames0 = pool.Frames();
  const int64_t foreign0 = pool.Foreign();
  res.Latencies.reserve(size_t(row.Groups) * size_t(row.Listeners) *
                        size_t(row.Flood ? kFloodBursts * kFloodFrames : int(o.Rate * seconds) + 2));
  pool.Latencies = &res.Latencies;
  const TProcessSample t0 = sample();
  const int64_t w0 = NowNs();
  if (row.Flood) talkers.Flood(kFloodBursts, kFloodFrames, kFloodPeriodNs);
  else talkers.Talk(o.Rate, int64_t(seconds) * kSecondNs);
  // The window ends when the last frame has arrived everywhere (or two
  // seconds after the last send, when something is missing).
  const int64_t until = NowNs() + 2 * kSecondNs;
  while (NowNs() < until && pool.Lagging(talkers.Seqs()) > 0) pool.Pump(1);
  const TProcessSample t1 = sample();
  res.WindowNs = NowNs() - w0;
  pool.Latencies = nullptr;

  for (int64_t s : talkers.Sent()) res.Expected += s * row.Listeners;
  res.Delivered = pool.Frames() - frames0;
  res.Foreign = pool.Foreign() - foreign0;
  res.Closed = pool.Closed();
  res.CpuNs = t1.CpuNs - t0.CpuNs;
  res.UserNs = t1.CpuUserNs - t0.CpuUserNs;
  res.SystemNs = t1.CpuSystemNs - t0.CpuSystemNs;
  res.RssKiB = t1.RssKiB;
  res.Threads = t1.Threads;
  std::sort(res.Latencies.begin(), res.Latencies.end());
  return res;
}

void PrintRelayResult(const TRelayRow &row, TTarget target, const TRelayResult &r)
{
  std::printf("%-13s %-7s %lld of %lld deliveries, %lld foreign, %d closed; CPU %.3f s (user %.2f, system %.2f) "
              "in %.1f s: %.2f us per delivery; latency p50 %.2f p99 %.2f max %.2f ms; quiet %.1f ms/s; "
              "RSS %.1f MiB, %d threads; connected in %.1f s\n",
              row.Name, TargetName(target), (long long)r.Delivered, (long long)r.Expected, (long long)r.Foreign,
              r.Closed, double(r.CpuNs) / 1e9, double(r.UserNs) / 1e9, double(r.SystemNs) / 1e9,
              double(r.WindowNs) / 1e9, r.CpuPerDeliveryUs(), r.Ms(0.50), r.Ms(0.99),
              r.Latencies.empty() ? 0.0 : double(r.Latencies.back()) / 1e6, r.QuietCpuPerSecond / 1e6,
              double(r.RssKiB) / 1024.0, r.Threads, r.ConnectSeconds);
}

int ScenarioRelay(const TLoadOptions &o)
{
  const int seconds = o.Seconds > 0 ? o.Seconds : 10;
  const int quiet = o.Quiet >= 0 ? o.Quiet : 3;
  std::string cpus;
  for (int c : o.Cpus) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
  std::printf("scenario relay: the server and the bare fan-out, one after the other per row, %d run(s) each; "
              "steady rows %.1f frames/s per talker for %d s, flood rows %d bursts of %d frames %.1f s apart; "
              "quiet %d s; ConnectionsPerThread %d; relay CPUs %s\n",
              o.Runs, o.Rate, seconds, kFloodBursts, kFloodFrames, double(kFloodPeriodNs) / 1e9, quiet,
              o.PerThread, cpus.empty() ? "not pinned" : cpus.c_str());
  struct TLine {
    const TRelayRow *Row;
    TRelayResult Server, FanOut;              // pooled over the runs
    std::vector<double> Ratios, P99Ratios;  // of each run
  };
  std::vector<TLine> lines;
  for (const TRelayRow &row : kRelayRows) {
    if (!RowSelected(row, o.Rows)) continue;
    TLine line{&row, {}, {}, {}, {}};
    for (int run = 0; run < o.Runs; ++run) {
      // Every other run starts with the fan-out, so that a drift of the
      // machine's load weighs on both alike.
      TRelayResult r[2];
      for (int k = 0; k < 2; ++k) {
        const TTarget t = (k + run) % 2 == 0 ? tg_Server : tg_FanOut;
        r[t] = RunRelayRow(row, t, o, seconds, quiet);
        PrintRelayResult(row, t, r[t]);
      }
      line.Ratios.push_back(Ratio(r[tg_Server].CpuPerDeliveryUs(), r[tg_FanOut].CpuPerDeliveryUs()));
      line.P99Ratios.push_back(Ratio(r[tg_Server].Ms(0.99), r[tg_FanOut].Ms(0.99)));
      line.Server.Pool(r[tg_Server], run);
      line.FanOut.Pool(r[tg_FanOut], run);
    }
    lines.push_back(std::move(line));
  }
  if (lines.empty()) Die("no row matches " + o.Rows + " (--list shows them)");

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\nload average at the end: %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);
  std::printf("| row | networks x (talker + listeners) | deliveries | server CPU/frame | fan-out CPU/frame | ratio "
              "| server p50 / p99 | fan-out p50 / p99 | p99 ratio | server quiet |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  bool complete = true;
  for (const TLine &l : lines) {
    const TRelayResult &s = l.Server, &f = l.FanOut;
    std::string deliveries;
    if (s.Complete() && f.Complete()) deliveries = std::to_string(s.Delivered);
    else {
      complete = false;
      for (const TRelayResult *r : {&s, &f}) {
        deliveries += deliveries.empty() ? "server " : ", fan-out ";
        deliveries += std::to_string(r->Delivered) + " of " + std::to_string(r->Expected);
        if (r->Foreign) deliveries += " +" + std::to_string(r->Foreign) + " foreign";
        if (r->Closed) deliveries += " " + std::to_string(r->Closed) + " closed";
      }
    }
    const std::string ratio = RatioText(Ratio(s.CpuPerDeliveryUs(), f.CpuPerDeliveryUs()), l.Ratios);
    const std::string p99ratio = RatioText(Ratio(s.Ms(0.99), f.Ms(0.99)), l.P99Ratios);
    std::printf("| %s | %d x (1 + %d) | %s | %.1f us | %.1f us | %s | %.2f / %.2f ms | %.2f / %.2f ms | %s | "
                "%.1f ms/s |\n",
                l.Row->Name, l.Row->Groups, l.Row->Listeners, deliveries.c_str(), s.CpuPerDeliveryUs(),
                f.CpuPerDeliveryUs(), ratio.c_str(), s.Ms(0.50), s.Ms(0.99), f.Ms(0.50), f.Ms(0.99),
                p99ratio.c_str(), s.QuietCpuPerSecond / 1e6);
  }
  return complete ? 0 : 2;
}

struct TScenario {
  const char *Name;
  const char *About;
  int (*Run)(const TLoadOptions &);
};

const TScenario kScenarios[] = {
    {"one-network", "N listeners and one talker on one network: memory per client, CPU per delivered frame",
     ScenarioOneNetwork},
    {"relay", "the server beside a bare fan-out, per row: CPU per delivered frame, their ratio, latency",
     ScenarioRelay},
};

void Usage()
{
  std::printf(
      "usage: zav_load [--scenario NAME] [--clients N] [--seconds S] [--rate F] [--per-thread N] [--server PATH]\n"
      "                [--rows PATTERNS] [--runs N] [--quiet S] [--cpus LIST]\n"
      "       zav_load --list\n"
      "defaults: --scenario one-network --clients 10000 --seconds 30 (relay: 10) --rate 5 --per-thread 500\n"
      "          --quiet 10 (relay: 3) --cpus: not pinned\n"
      "relay only: --rows '*' (comma-separated patterns of row names) --runs 1\n");
}

// "0-3,6": the CPUs named.
std::vector<int> ParseCpus(const std::string &text)
{
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = -1, b = -1;
    const int n = std::sscanf(part.c_str(), "%d-%d", &a, &b);
    if (n < 1 || a < 0 || (n == 2 && b < a) || a >= CPU_SETSIZE || b >= CPU_SETSIZE)
      Die("bad --cpus " + text + " (e.g. 0-3 or 0,2,4)");
    for (int c = a; c <= (n == 2 ? b : a); ++c) cpus.push_back(c);
  }
  if (cpus.empty()) Die("bad --cpus " + text);
  return cpus;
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
    else if (a == "--rows") o.Rows = value();
    else if (a == "--quiet") o.Quiet = std::atoi(value().c_str());
    else if (a == "--runs") o.Runs = std::atoi(value().c_str());
    else if (a == "--cpus") o.Cpus = ParseCpus(value());
    else if (a == "--list") {
      for (const TScenario &s : kScenarios) std::printf("%-16s %s\n", s.Name, s.About);
      std::printf("\nrows of the scenario relay (networks x (talker + listeners)):\n");
      for (const TRelayRow &r : kRelayRows)
        std::printf("  %-14s %d x (1 + %d)%s\n", r.Name, r.Groups, r.Listeners,
                    r.Flood ? ", floods" : ", steady talk at the rate");
      return 0;
    } else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 1;
    }
  }
  if (o.Clients < 1 || o.Seconds < 0 || o.Rate <= 0 || o.PerThread < 1 || o.Runs < 1) {
    Usage();
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int clients = o.Clients + 1;
  if (o.Scenario == "relay") {
    clients = 0;
    for (const TRelayRow &r : kRelayRows)
      if (RowSelected(r, o.Rows)) clients = std::max(clients, r.Clients());
  }
  RaiseOwnLimit(clients);
  for (const TScenario &s : kScenarios)
    if (o.Scenario == s.Name) return s.Run(o);
  std::fprintf(stderr, "zav_load: unknown scenario %s (--list shows them)\n", o.Scenario.c_str());
  return 1;
}
