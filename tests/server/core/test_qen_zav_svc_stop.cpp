// The whole stop with work in flight: clients connected (before and after
// their handshake), workers running and a manager link thread, driven by
// the real threads; every stage must be passed and the service thread must
// end without hitting its time limit. Run it under the sanitizer builds
// too (docs/testing.md).
#include <cerrno>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "qen_zav_svc_sysman.h"
#include "qen_zav_svc_worker.h"
#include "zav_core_fixture.h"

namespace {

struct TMainLog {
  TZAVService *Svc = nullptr;
  std::vector<std::u16string> Lines;
  static void Drain(void *data)
  {
    auto *m = static_cast<TMainLog *>(data);
    std::u16string l;
    int n = 0;
    while (n < 128 && m->Svc->PopLogLine(l)) {
      m->Lines.push_back(l);
      ++n;
    }
  }
  bool Has(const std::u16string &part) const
  {
    for (const auto &l : Lines)
      if (l.find(part) != std::u16string::npos) return true;
    return false;
  }
};

bool Serve(TZAVService &s, const std::function<bool()> &cond, int deadlineMs = 6000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    s.WaitServiceThread(20);
  }
  return true;
}

int Connect(int port)
{
  const int fd = ConnectLoopback(port);
  return fd;
}

TEST(Stop, WithClientsWorkersAndAManagerLinkInFlight)
{
  const int clientPort = ClosedPort();
  const int managerPort = ClosedPort();
  ASSERT_GT(clientPort, 0);
  TCoreService core("Lobby|ManagerMode=ZAV; ManagersMask=1\nNet01\n", false);
  core.Config.Managers[0].ManagerEnabled = true;
  core.Config.Managers[0].ManagerAddress = u"127.0.0.1";
  core.Config.Managers[0].ManagerPort = managerPort;
  core.Config.Managers[0].ManagerAuthEMail = u"server@example.org";
  core.Config.Managers[0].ManagerAuthPassword = u"secret";
  core.Create();
  TZAVService &s = *core.Svc;
  TMainLog log;
  log.Svc = &s;
  s.f_OnLog = &TMainLog::Drain;
  s.f_OnLogData = &log;
  s.AddListenLoopbackBinding(u"Client", U16(std::to_string(clientPort)), ipver_4, s.ClientAcceptEvent());
  s.Start();
  s.MainQueue_Start();
  ASSERT_TRUE(Serve(s, [&] { return s.Listener()->Listening(); }));
  ASSERT_NE(s.f_Managers[0], nullptr);

  // Clients: some send their handshake, some stay silent.
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    const int fd = Connect(clientPort);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const std::string hs = "CT:<NN>Land</NN><CT>Town</CT><BC>PC Only</BC><ON>Call" + std::to_string(i) +
                             "</ON><EA>c" + std::to_string(i) + "@example.org</EA><PW>x</PW><NT>Net01</NT>"
                             "<VX>2014004</VX>\r\n";
      ASSERT_EQ(::send(fd, hs.data(), hs.size(), MSG_NOSIGNAL), ssize_t(hs.size()));
    }
    fds.push_back(fd);
  }
  ASSERT_TRUE(Serve(s, [&] { return s.TotalContexts.load() >= 6 + 0 && s.f_tmWorkers.Count() >= 1; }));

  s.MainQueue_Abort(u"TEST");
  ASSERT_TRUE(Serve(s, [&] { return s.WaitServiceThread(0); }, 8000));
  s.Join();
  TMainLog::Drain(&log);
  while (s.PopLogLine(log.Lines.emplace_back())) {
  }

  EXPECT_FALSE(log.Has(u"Can not termimate server on time:"));
  EXPECT_TRUE(log.Has(u"Aborting ..."));
  EXPECT_EQ(s.StopStage.load(), zss_WaitThreads);
  EXPECT_EQ(s.TotalContexts.load(), 0);
  EXPECT_EQ(s.ClientContexts.load(), 0);
  EXPECT_EQ(s.f_tmWorkers.Count(), 0);
  EXPECT_EQ(s.f_Managers[0], nullptr);
  EXPECT_EQ(s.f_ManagerThreadCount.load(), 0);
  EXPECT_FALSE(s.HasLiveThreads());
  // Every client saw its connection closed.
  for (int fd : fds) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    // An orderly close, or a reset when the server closed with input of the
    // client still unread.
    const int err = n < 0 ? errno : 0;
    EXPECT_TRUE(n == 0 || err == ECONNRESET) << "recv: " << n << " errno " << err;
    ::close(fd);
  }
}

TEST(Stop, WithNothingInFlightPassesStraightThrough)
{
  TCoreService core;
  TZAVService &s = *core.Svc;
  TMainLog log;
  log.Svc = &s;
  s.f_OnLog = &TMainLog::Drain;
  s.f_OnLogData = &log;
  s.Start();
  s.MainQueue_Start();
  ASSERT_TRUE(Serve(s, [&] { return s.f_Started.load(); }));
  s.MainQueue_Abort(u"TEST");
  ASSERT_TRUE(Serve(s, [&] { return s.WaitServiceThread(0); }));
  s.Join();
  EXPECT_EQ(s.StopStage.load(), zss_WaitThreads);
  EXPECT_FALSE(log.Has(u"Can not termimate"));
}

}  // namespace
