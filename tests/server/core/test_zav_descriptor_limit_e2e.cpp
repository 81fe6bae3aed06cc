// The descriptor limit end to end: the real server started with chosen
// descriptor limits. A low soft limit is raised to what the settings need;
// a hard limit below that lowers the total limit, and a burst of far more
// connection attempts than fit is answered at once, each attempt served
// (the handshake answered) or refused (closed), none left waiting in the
// kernel's queue, none ended with an internal error, and the listener's
// refusals reported in few lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "qen_zav_svc_fdlimit.h"
#include "zav_e2e.h"
#include "zav_loopback.h"

namespace {

// Soft and hard "Max open files" of a process, -1 when unreadable.
void ProcessNoFileLimits(pid_t pid, int64_t &soft, int64_t &hard)
{
  soft = hard = -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    fields >> soft >> hard;
  }
}

// The harness's configuration with the given total limit: one client
// binding and the command binding, no manager link, the defaults.
TZAVDescriptorNeedParams HarnessParams(int32_t maxTotal)
{
  TZAVDescriptorNeedParams p;
  p.MaxTotalConnections = maxTotal;
  p.ListeningSockets = 2;
  return p;
}

int64_t HarnessNeed(int32_t maxTotal) { return ZAVDescriptorNeed(HarnessParams(maxTotal)); }

std::string Lines(const std::string &text, const std::string &needle)
{
  std::string found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) found += line + "\n";
  return found;
}

size_t Count(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Raises this process's soft limit so that the test's own connections fit.
void RaiseOwnLimit(rlim_t want)
{
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= want) return;
  r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= want ? want : r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// One connection attempt of the burst: from 127.0.0.<Source>, so that the
// per-address rate test of the server does not count them all together.
struct Attempt {
  int Fd = -1;
  std::string In;
  bool Closed = false;
};

}  // namespace

TEST(DescriptorLimitE2E, LowSoftLimitIsRaisedToTheNeed)
{
  // A hard limit above the need, no higher than this process's own (a
  // container may not let even root raise it).
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  const int64_t hardLimit = own.rlim_max == RLIM_INFINITY ? 65536 : std::min<int64_t>(int64_t(own.rlim_max), 65536);
  if (hardLimit < HarnessNeed(2000) + 10) GTEST_SKIP() << "hard descriptor limit " << hardLimit << " too low";
  ZavServerOptions o;
  o.ServerExtra = "MaxTotalConnections=2000\n";
  o.NoFileSoft = 256;
  o.NoFileHard = hardLimit;
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());
  int64_t soft = 0, hard = 0;
  ProcessNoFileLimits(srv.Pid(), soft, hard);
  EXPECT_EQ(soft, HarnessNeed(2000));
  EXPECT_EQ(hard, hardLimit);
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(Lines(srv.Output(), "WARNING: Descriptor limit"), "");
}

// Hard limits below the need: 200 leaves room for some clients (the
// admission refuses the rest with its usual cause); 40 leaves none, so the
// listener refuses every connection itself, out of the descriptors it
// keeps free for the rest of the server.
TEST(DescriptorLimitE2E, BurstBeyondALowHardLimitIsAnsweredPromptly)
{
  constexpr int kAttempts = 400;
  constexpr int kConfigured = 1000;
  RaiseOwnLimit(kAttempts + 200);
  struct Case {
    int64_t hard;
    bool someServed;
  };
  for (const Case c : {Case{200, true}, Case{40, false}}) {
    SCOPED_TRACE(c.hard);
    ZavServerOptions o;
    o.ServerExtra =
        "MaxTotalConnections=" + std::to_string(kConfigured) +
        "\nMaxConnectionsPerAddress=0\nMaxConnectionsPerAddressPerMeasureTime=600\n"
        "MaxConnectionsPerAddressMeasureTime=5\nMaxWaitConnections=1000\n";
    o.SystemExtra = "LogClientLevel=1\n";
    o.NoFileSoft = c.hard;
    o.NoFileHard = c.hard;
    ZavServer srv(o);
    ASSERT_TRUE(srv.StartDebug());
    int64_t soft = 0, hard = 0;
    ProcessNoFileLimits(srv.Pid(), soft, hard);
    EXPECT_EQ(soft, c.hard);
    EXPECT_EQ(hard, c.hard);
    const int32_t fitted = std::max(ZAVFittingMaxTotalConnections(HarnessParams(kConfigured), c.hard), 1);
    EXPECT_TRUE(srv.WaitForOutput("WARNING: Descriptor limit " + std::to_string(c.hard) + " is below the " +
                                  std::to_string(HarnessNeed(kConfigured)) +
                                  " descriptors the configuration can use: MaxTotalConnections lowered from " +
                                  std::to_string(kConfigured) + " to " + std::to_string(fitted) + "\n"));

    // The burst: every attempt connects (the kernel completes it) and sends
    // its handshake line at once.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Attempt> attempts(kAttempts);
    for (int i = 0; i < kAttempts; ++i) {
      Attempt &a = attempts[size_t(i)];
      a.Fd = LoopbackConnectFrom(10 + i / 100, srv.ClientPort());
      ASSERT_GE(a.Fd, 0) << "connect " << i << ": " << strerror(errno);
      const std::string n = std::to_string(i);
      const std::string line = "CT:<EA>c" + n + "@example.org</EA> <VX>2014004</VX> <PW>pw</PW> <ON>C" + n +
                               "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>Lobby</NT>\r\n";
      send(a.Fd, line.data(), line.size(), MSG_NOSIGNAL);
    }
    // Each is answered: the handshake answer (two lines) or a close.
    const auto answered = [](const Attempt &a) { return a.Closed || std::count(a.In.begin(), a.In.end(), '\n') >= 2; };
    const auto deadline = start + std::chrono::seconds(15);
    std::vector<pollfd> polls;
    for (;;) {
      polls.clear();
      for (const Attempt &a : attempts)
        if (!answered(a)) polls.push_back({a.Fd, POLLIN, 0});
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (polls.empty() || left <= 0) break;
      if (poll(polls.data(), polls.size(), int(left)) <= 0) continue;
      for (Attempt &a : attempts) {
        if (answered(a)) continue;
        char buf[4096];
        const ssize_t k = recv(a.Fd, buf, sizeof buf, MSG_DONTWAIT);
        if (k > 0)
          a.In.append(buf, size_t(k));
        else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
          a.Closed = true;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int served = 0, refused = 0, waiting = 0;
    for (const Attempt &a : attempts) {
      if (!answered(a))
        ++waiting;
      else if (a.In.empty())
        ++refused;
      else
        ++served;
    }
    SCOPED_TRACE("served " + std::to_string(served) + ", refused " + std::to_string(refused) + ", waiting " +
                 std::to_string(waiting) + " after " + std::to_string(seconds) + " s");
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(served + refused, kAttempts);
    // The admission takes client contexts while there are at most the
    // total limit and its slack.
    EXPECT_LE(served, fitted + 3 + 1);
    if (c.someServed)
      EXPECT_GE(served, 1);
    else
      EXPECT_EQ(served, 0);
    for (Attempt &a : attempts) close(a.Fd);

    EXPECT_EQ(srv.Stop(), 0);
    const std::string out = srv.Output();
    EXPECT_EQ(Count(out, "DISCONNECT_INTERNAL_ERROR"), 0u) << Lines(out, "DISCONNECT_INTERNAL_ERROR");
    // The listener's refusals: one line at once, then at most one per 5
    // seconds, the rest told when it stops listening.
    const std::string head = "ERROR: Listener: accept: " +
                             Utf16ToUtf8(SocketErrorText(EMFILE, SysErrorMessageU(EMFILE))) + "; connections refused: ";
    const std::string reports = Lines(out, head);
    EXPECT_EQ(Count(out, "ERROR: Listener: "), Count(reports, head)) << Lines(out, "ERROR: Listener: ");
    EXPECT_LE(Count(reports, head), size_t(2 + seconds / 5)) << reports;
    int64_t listenerRefused = 0;
    for (size_t at = reports.find(head); at != std::string::npos; at = reports.find(head, at + 1))
      listenerRefused += std::stoll(reports.substr(at + head.size()));
    if (!c.someServed) {
      // Every attempt was refused by the listener (and so were the
      // harness's readiness probes).
      EXPECT_GE(listenerRefused, kAttempts);
    }
    // The rest were refused by the admission with its usual cause.
    EXPECT_GE(int64_t(Count(out, "DISCONNECT_LIMIT_CONNECTS_PER_SERVER")) + listenerRefused, refused)
        << Lines(out, "DISCONNECT_");
  }
}
