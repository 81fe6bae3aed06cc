// End-to-end harness (see the header).
#include "zav_e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qen_fileutils.h"
#include "zav_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Steady-clock deadline, so waits measure elapsed time even if the wall clock is changed
// meanwhile.
Clock::time_point Deadline(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

// Milliseconds left, clamped to 0 once the deadline has passed; callers treat 0 as expired, and
// poll() given 0 returns at once.
int RemainingMs(Clock::time_point deadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Fixed 10 ms pause between checks, so a 15000 ms wait checks a condition about 1500 times.
void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Whole file as bytes; a missing or unreadable file gives an empty string because nothing can be
// read from the stream.
std::string ReadWhole(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Forks and execs the server binary with Args; its standard output and
// error go to OutPath (appended), standard input is /dev/null. Descriptor
// limits other than 0 are set on the child before the exec.
pid_t Spawn(const std::vector<std::string> &args, const std::string &outPath, int64_t noFileSoft = 0,
            int64_t noFileHard = 0)
{
  // The binary path goes first as argv[0]; argv points into the strings of all, which must stay
  // alive until execv.
  std::vector<std::string> all;
  all.push_back(ZAV_SERVER_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent returns the child's pid, or -1 when fork fails, so callers test pid > 0.
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  // Child: default signal handling and an empty mask for the program.
  sigset_t none;
  // The mask and the handlers are inherited from the test process; resetting them lets the server
  // see SIGTERM and the other signals with their default handling.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s)
    signal(s, SIG_DFL);
  // Each failing step has its own exit code: 126 for open, 125 for setrlimit and 127 for execv.
  // _exit skips the parent's atexit handlers and stdio flushing in the child.
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int in = open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0)
    _exit(126);
  // Standard output and error share one appended file, so console lines and any sanitizer report
  // land together in order.
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // A limit of 0 keeps the current value. For example, soft 2048 with hard 1024 is clamped to
  // 1024, because setrlimit rejects a soft limit above the hard one.
  if (noFileSoft > 0 || noFileHard > 0) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    if (noFileHard > 0)
      r.rlim_max = rlim_t(noFileHard);
    if (noFileSoft > 0)
      r.rlim_cur = rlim_t(noFileSoft);
    if (r.rlim_cur > r.rlim_max)
      r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
      _exit(125);
  }
  // execv does not search PATH and returns only on failure.
  execv(argv[0], argv.data());
  _exit(127);
}

// Waits for Pid; true with Status once it ended. Status: the exit status,
// or -1 with Sig set when a signal ended it.
bool WaitChild(pid_t pid, int timeoutMs, int &status, int &sig)
{
  // waitpid with WNOHANG inside a loop lets the timeout apply. With a timeout of 0 there is
  // exactly one check, which is how Running probes the child.
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(ws)) {
        status = WEXITSTATUS(ws);
        sig = 0;
      } else {
        status = -1;
        sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
      }
      return true;
    }
    // A waitpid error other than EINTR, such as a child already reaped, counts as ended with
    // status -1, so callers never wait on it forever.
    if (r < 0 && errno != EINTR) {
      status = -1;
      sig = 0;
      return true;
    }
    if (RemainingMs(deadline) == 0)
      return false;
    PollPause();
  }
}

// A process that is not our child: gone when it does not exist or is a zombie.
bool ProcessAlive(pid_t pid)
{
  // Signal 0 only probes whether the process exists; it fails when there is no such process or no
  // permission to signal it.
  if (pid <= 0 || kill(pid, 0) != 0)
    return false;
  // The state letter follows the last ')' and a space in /proc stat. rfind is used because the
  // command name itself may contain ')'. A zombie 'Z' counts as gone, and an unreadable stat file
  // counts as alive.
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren != std::string::npos && paren + 2 < stat.size())
    return stat[paren + 2] != 'Z';
  return true;
}

// One blocking loopback connect attempt; the socket is closed right away whatever the result.
bool CanConnect(int port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in a = LoopbackAddr(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Checks the condition, then checks again every 10 ms until the deadline. One last check at the
// deadline counts a condition that became true during the final pause, so a timeout of 0 still
// checks twice.
bool ZavWaitForImpl(bool (*cond)(void *), void *data, int timeoutMs)
{
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    if (cond(data))
      return true;
    if (RemainingMs(deadline) == 0)
      return cond(data);
    PollPause();
  }
}

// Runs the binary to its end with output captured in a fresh temp file. The file is closed at once
// because the child opens it by name. On timeout the child is killed and reaped for up to 5 s, and
// the result reports Status -1 and Signal SIGKILL. The file is removed after its contents are
// read.
ZavRunResult RunZavConsole(const std::vector<std::string> &args, int timeoutMs)
{
  ZavRunResult result;
  char name[] = "/tmp/zav_e2e_run_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0)
    return result;
  close(fd);
  const pid_t pid = Spawn(args, name);
  if (pid > 0) {
    if (!WaitChild(pid, timeoutMs, result.Status, result.Signal)) {
      kill(pid, SIGKILL);
      int st = 0, sg = 0;
      WaitChild(pid, 5000, st, sg);
      result.Status = -1;
      result.Signal = SIGKILL;
    }
  }
  result.Output = ReadWhole(name);
  unlink(name);
  return result;
}

// ---------------------------------------------------------------------------

ZavServer::ZavServer(const ZavServerOptions &options)
{
  // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl then names the created directory.
  char tmpl[] = "/tmp/zav_e2e_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    throw std::runtime_error("ZavServer: cannot make a scratch directory");
  f_Dir = tmpl;
  f_Options = options;
  // The command port is drawn again until it differs from the client port.
  f_ClientPort = ClosedPort();
  do {
    f_CommandPort = ClosedPort();
  } while (f_CommandPort == f_ClientPort);
  WriteConfig(options);
}

ZavServer::~ZavServer()
{
  // Stopping first means the output file is complete before it is scanned for sanitizer marks.
  // Only the first mark found adds a failure. Dump runs on any failure of the current test,
  // including earlier ones.
  Stop();
  // A sanitizer build of the server reports on its standard error, which
  // the foreground server sends to its output: a report fails the test.
  const std::string said = Output();
  for (const char *mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           ": runtime error: "})
    if (said.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the server reported \"" << mark << "\"";
      break;
    }
  if (::testing::Test::HasFailure())
    Dump();
  if (!f_Dir.empty())
    DeleteTreeIO(f_Dir);
}

// Each extra string is appended inside its own section, so it adds or repeats keys there.
// MoreSections comes last and must bring its own section headers.
void ZavServer::WriteConfig(const ZavServerOptions &o)
{
  const std::string cp = std::to_string(f_ClientPort);
  std::string ini;
  ini += "[Server]\n";
  ini += "PresentServerAddress=127.0.0.1\n";
  ini += "PresentServerPort=" + cp + "\n";
  ini += "IPVersion=4\n";
  ini += "ServerOwnerEMail=owner@example.org\n";
  ini += "ListenServerPorts=" + cp + "/4\n";
  ini += o.ServerExtra;
  ini += "[System]\n";
  ini += "DataDir=" + f_Dir + "\n";
  ini += "TempDir=" + f_Dir + "\n";
  ini += "NetworksFileName=" + NetworksPath() + "\n";
  ini += "PidFile=" + PidPath() + "\n";
  ini += "LogFile=" + LogPath() + "\n";
  ini += o.SystemExtra;
  ini += "[Command]\n";
  ini += std::string("CommandEnabled=") + (o.CommandEnabled ? "yes" : "no") + "\n";
  ini += "CommandPort=" + std::to_string(f_CommandPort) + "\n";
  ini += "CommandIPVersion=4\n";
  ini += o.CommandExtra;
  ini += o.MoreSections;
  WriteFile(ConfigPath(), ini);
  WriteFile(NetworksPath(), o.NetworksText);
}

bool ZavServer::StartWith(const std::vector<std::string> &args, bool waitReady, int timeoutMs)
{
  // Refuses to start while an earlier process of this object still runs.
  if (f_Pid > 0 && Running())
    return false;
  f_IsDaemon = false;
  // A free port picked for this server can be taken by a parallel test
  // before the server binds it: then the server is started again on new
  // ports (a few times), so no test ever talks to another test's server.
  for (int attempt = 0;; ++attempt) {
    f_Pid = Spawn(args, OutputPath(), f_Options.NoFileSoft, f_Options.NoFileHard);
    // A failed spawn is marked as already reaped, so it is never waited on.
    f_Reaped = f_Pid <= 0;
    if (f_Pid <= 0)
      return false;
    if (!waitReady)
      return true;
    bool taken = false;
    if (WaitClientPort(timeoutMs, &taken))
      return true;
    if (!taken || attempt >= 2)
      return false;
    Stop();
    f_ClientPort = ClosedPort();
    do {
      f_CommandPort = ClosedPort();
    } while (f_CommandPort == f_ClientPort);
    WriteConfig(f_Options);
    unlink(OutputPath().c_str());
    unlink(LogPath().c_str());
  }
}

// Foreground start whose console output is the captured output file.
bool ZavServer::StartDebug(int timeoutMs) { return StartWith({"-1", "debug", ConfigPath()}, true, timeoutMs); }

bool ZavServer::StartRun(int timeoutMs) { return StartWith({"run", ConfigPath()}, true, timeoutMs); }

ZavRunResult ZavServer::StartDaemon(int timeoutMs)
{
  // The console command exits once the daemon is launched. The daemon is not our child, so
  // f_Reaped stays true and Running uses ProcessAlive instead of waitpid. An empty or bad pid file
  // makes atoi return 0 and the result becomes -2.
  ZavRunResult r = RunZavConsole({"daemon", ConfigPath()}, timeoutMs);
  if (r.Status != 0)
    return r;
  f_IsDaemon = true;
  f_Reaped = true;
  const std::string pidText = ReadFile(PidPath());
  f_Pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  if (f_Pid <= 0 || !WaitClientPort(timeoutMs))
    r.Status = -2;  // started, but not ready
  return r;
}

// Returns -1 on a listening error, 0 while not ready, and 1 once the expected "Start listening"
// lines appear and the client port accepts a connection.
int ZavServer::ListeningState()
{
  // The server names each binding it listens on, on its console (debug) or
  // in its log (run, daemon), wherever the configuration puts the log now.
  std::string logPath = LogPath();
  const std::string ini = ReadWhole(ConfigPath());
  // Only keys at the start of a line count, and the last one wins. For example,
  // "LogFile=/a\nLogFile=/b\n" yields /b, while a key that merely ends in "LogFile=" is skipped.
  for (size_t at = ini.find("LogFile="); at != std::string::npos; at = ini.find("LogFile=", at + 1)) {
    if (at != 0 && ini[at - 1] != '\n') continue;
    // 8 is the length of "LogFile="; a last line with no newline is taken to the end of the file.
    const size_t from = at + 8, end = ini.find('\n', from);
    logPath = ini.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
  const std::string said = ReadWhole(OutputPath()) + ReadWhole(logPath);
  if (said.find("ERROR: Listening: Client: ") != std::string::npos ||
      (f_Options.CommandEnabled && said.find("ERROR: Listening: Command: ") != std::string::npos))
    return -1;
  if (said.find("Start listening: Client: 0.0.0.0:" + std::to_string(f_ClientPort)) == std::string::npos)
    return 0;
  if (f_Options.CommandEnabled &&
      said.find("Start listening: Command: 127.0.0.1:" + std::to_string(f_CommandPort)) == std::string::npos)
    return 0;
  return CanConnect(f_ClientPort) ? 1 : 0;
}

// Gives up early when the server exits. *portTaken is set only on a listening error and is
// otherwise left untouched, so the caller must initialise it.
bool ZavServer::WaitClientPort(int timeoutMs, bool *portTaken)
{
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    if (!Running())
      return false;
    const int state = ListeningState();
    if (state > 0)
      return true;
    if (state < 0) {
      if (portTaken != nullptr)
        *portTaken = true;
      return false;
    }
    if (RemainingMs(deadline) == 0)
      return false;
    PollPause();
  }
}

// Once the child is reaped its status is cached and waitpid is never called on it again, since a
// pid can be reaped only once.
bool ZavServer::Running()
{
  if (f_Pid <= 0)
    return false;
  if (f_IsDaemon)
    return ProcessAlive(f_Pid);
  if (f_Reaped)
    return false;
  int st = 0, sg = 0;
  if (WaitChild(f_Pid, 0, st, sg)) {
    f_Reaped = true;
    f_LastStatus = st;
    return false;
  }
  return true;
}

bool ZavServer::Signal(int sig) { return f_Pid > 0 && kill(f_Pid, sig) == 0; }

// Returns -1 for daemons, for a server never started and on timeout, so -1 alone cannot tell a
// timeout from death by signal.
int ZavServer::WaitExit(int timeoutMs)
{
  if (f_IsDaemon || f_Pid <= 0)
    return -1;
  if (f_Reaped)
    return f_LastStatus;
  int st = 0, sg = 0;
  if (!WaitChild(f_Pid, timeoutMs, st, sg))
    return -1;
  f_Reaped = true;
  f_LastStatus = st;
  return st;
}

// Sends SIGTERM and waits timeoutMs, then SIGKILL with a further 5 s wait; a killed child reports
// -1. A daemon's pid is cleared, while a child's pid is kept so later calls return the cached
// status.
int ZavServer::Stop(int timeoutMs)
{
  if (f_Pid <= 0)
    return f_LastStatus;
  if (f_IsDaemon) {
    if (ProcessAlive(f_Pid)) {
      kill(f_Pid, SIGTERM);
      if (!ZavWaitFor([this] { return !ProcessAlive(f_Pid); }, timeoutMs)) {
        kill(f_Pid, SIGKILL);
        ZavWaitFor([this] { return !ProcessAlive(f_Pid); }, 5000);
      }
    }
    f_Pid = -1;
    return -1;
  }
  if (!f_Reaped) {
    kill(f_Pid, SIGTERM);
    int st = 0, sg = 0;
    if (!WaitChild(f_Pid, timeoutMs, st, sg)) {
      kill(f_Pid, SIGKILL);
      WaitChild(f_Pid, 5000, st, sg);
      st = -1;
    }
    f_Reaped = true;
    f_LastStatus = st;
  }
  return f_LastStatus;
}

// Re-reads the whole file on every call, so WaitForOutput also matches text written before it was
// called.
std::string ZavServer::Output() const { return ReadWhole(OutputPath()); }

std::string ZavServer::Log() const { return ReadWhole(LogPath()); }

bool ZavServer::WaitForOutput(const std::string &needle, int timeoutMs) const
{
  return ZavWaitFor([&] { return Output().find(needle) != std::string::npos; }, timeoutMs);
}

bool ZavServer::WaitForLog(const std::string &needle, int timeoutMs) const
{
  return ZavWaitFor([&] { return Log().find(needle) != std::string::npos; }, timeoutMs);
}

void ZavServer::Dump() const
{
  std::fprintf(stderr, "---- server output (%s) ----\n%s\n---- server log (%s) ----\n%s\n---- end ----\n",
               OutputPath().c_str(), Output().c_str(), LogPath().c_str(), Log().c_str());
}

// ---------------------------------------------------------------------------

ZavTcpClient::~ZavTcpClient() { Close(); }

// Also clears the end-of-file flag and any buffered bytes, so a reused client starts fresh.
void ZavTcpClient::Close()
{
  if (f_Fd >= 0)
    close(f_Fd);
  f_Fd = -1;
  f_Eof = false;
  f_Pending.clear();
}

bool ZavTcpClient::Connect(int port, int timeoutMs)
{
  Close();
  const auto deadline = Deadline(timeoutMs);
  // Retries every 10 ms with a fresh socket each time, since the listener may not be up yet.
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    sockaddr_in a = LoopbackAddr(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
      f_Fd = fd;
      return true;
    }
    close(fd);
    if (RemainingMs(deadline) == 0)
      return false;
    PollPause();
  }
}

bool ZavTcpClient::Send(const std::string &bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process; partial sends are resumed.
    const ssize_t n = send(f_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ZavTcpClient::SendLine(const std::string &line) { return Send(line + "\r\n"); }

// One poll and at most one recv of up to 4096 bytes. Returns false on timeout, error or end of
// stream; after the end is seen, every later call fails at once.
bool ZavTcpClient::Fill(int timeoutMs)
{
  if (f_Fd < 0 || f_Eof)
    return false;
  pollfd p{f_Fd, POLLIN, 0};
  const int r = poll(&p, 1, timeoutMs);
  if (r <= 0)
    return false;
  char buf[4096];
  const ssize_t n = recv(f_Fd, buf, sizeof(buf), 0);
  if (n <= 0) {
    f_Eof = true;
    return false;
  }
  f_Pending.append(buf, static_cast<size_t>(n));
  return true;
}

// Splits at LF and drops one trailing CR. For example, pending "OK\r\nNEXT" gives "OK" and leaves
// "NEXT". A final piece with no LF before end of stream is never returned.
bool ZavTcpClient::ReadLine(std::string &line, int timeoutMs)
{
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    const size_t lf = f_Pending.find('\n');
    if (lf != std::string::npos) {
      line = f_Pending.substr(0, lf);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      f_Pending.erase(0, lf + 1);
      return true;
    }
    if (!Fill(RemainingMs(deadline)))
      return false;
  }
}

// On failure the bytes already received stay buffered for the next read.
bool ZavTcpClient::ReadBytes(std::string &bytes, size_t n, int timeoutMs)
{
  const auto deadline = Deadline(timeoutMs);
  while (f_Pending.size() < n) {
    if (!Fill(RemainingMs(deadline)))
      return false;
  }
  bytes = f_Pending.substr(0, n);
  f_Pending.erase(0, n);
  return true;
}

// Waits up to timeoutMs only when nothing is buffered, then drains whatever is readable at once;
// the result may be empty.
std::string ZavTcpClient::ReadAvailable(int timeoutMs)
{
  if (f_Pending.empty())
    Fill(timeoutMs);
  while (Fill(0)) {
  }
  std::string out;
  out.swap(f_Pending);
  return out;
}

// Discards incoming data while waiting for the peer to close. A Fill that hits end of stream loops
// back once and returns true.
bool ZavTcpClient::WaitClosed(int timeoutMs)
{
  const auto deadline = Deadline(timeoutMs);
  for (;;) {
    if (f_Eof)
      return true;
    f_Pending.clear();
    if (!Fill(RemainingMs(deadline)) && !f_Eof)
      return false;
  }
}
