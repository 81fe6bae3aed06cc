// Signals of a server role: handlers pass requests to the attached target
// only, the first stop signal is the one the target sees first, SIGCHLD is
// ignored and the server signals can be kept from other threads.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "qen_zav_svc_signals.h"

namespace {

std::atomic<int> g_Stops{0};
std::atomic<int> g_LastStop{0};
std::atomic<int> g_Reopens{0};

void OnStop(void *data, int sig) noexcept
{
  ++g_Stops;
  g_LastStop = sig;
}
void OnReopen(void *data) noexcept { ++g_Reopens; }

TEST(ServerSignals, HandlersReachTheTargetOnlyWhileAttached)
{
  ZAVInstallServerSignals(false, SIGUSR2);
  // Without a target the stop signal does nothing (the test goes on).
  raise(SIGTERM);
  raise(SIGUSR2);
  EXPECT_EQ(g_Stops.load(), 0);
  EXPECT_EQ(g_Reopens.load(), 0);

  TZAVSignalTarget t;
  t.Stop = &OnStop;
  t.Reopen = &OnReopen;
  ZAVSignalsAttach(t);
  raise(SIGUSR2);
  raise(SIGTERM);
  raise(SIGINT);
  raise(SIGPIPE);
  EXPECT_EQ(g_Reopens.load(), 1);
  EXPECT_EQ(g_Stops.load(), 2);
  EXPECT_EQ(g_LastStop.load(), SIGINT);

  ZAVSignalsDetach();
  raise(SIGTERM);
  EXPECT_EQ(g_Stops.load(), 2);

  struct sigaction sa {};
  sigaction(SIGCHLD, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  sigaction(SIGHUP, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);  // only a daemon catches SIGHUP
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  // A stop handler is not interrupted by the other stop signal.
  EXPECT_TRUE(sigismember(&sa.sa_mask, SIGINT));
}

TEST(ServerSignals, ThreadsStartedWhileBlockedInheritTheBlock)
{
  sigset_t old;
  ZAVBlockServerSignals(old);
  bool blocked = false;
  std::thread th([&] {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    blocked = sigismember(&now, SIGTERM) && sigismember(&now, SIGINT) && sigismember(&now, SIGUSR1) &&
              sigismember(&now, SIGUSR2);
  });
  th.join();
  ZAVRestoreSignalMask(old);
  EXPECT_TRUE(blocked);
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM));
}

}  // namespace
