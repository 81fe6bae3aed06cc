// Signals of a server role (see the header).
#include "qen_zav_svc_signals.h"

#include <atomic>

namespace {

// Two slots so that attaching never rewrites a target a handler may be
// reading; the switch is one atomic store of the pointer.
TZAVSignalTarget g_Targets[2];
int g_NextSlot = 0;  // main thread only
std::atomic<const TZAVSignalTarget *> g_Target{nullptr};

static_assert(std::atomic<const TZAVSignalTarget *>::is_always_lock_free);

// No flags (no SA_RESTART). The stop handlers block the other stop signal
// while they run: when SIGINT and SIGTERM are pending together the kernel
// would otherwise run the second handler inside the first, before the
// first has recorded its reason.
void SetHandler(int sig, void (*handler)(int), bool blockStops = false)
{
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (blockStops) {
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
  }
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void ZAVSignalsAttach(const TZAVSignalTarget &target)
{
  TZAVSignalTarget &slot = g_Targets[g_NextSlot];
  g_NextSlot ^= 1;
  slot = target;
  g_Target.store(&slot);
}

void ZAVSignalsDetach() { g_Target.store(nullptr); }

void StopSignalHandler(int sig)
{
  const TZAVSignalTarget *t = g_Target.load();
  if (t != nullptr && t->Stop != nullptr)
    t->Stop(t->Data, sig);
}

void ReopenLogSignalHandler(int sig)
{
  const TZAVSignalTarget *t = g_Target.load();
  if (t != nullptr && t->Reopen != nullptr)
    t->Reopen(t->Data);
}

void IgnoreSignalHandler(int sig) {}

void ZAVServerSignalSet(sigset_t &set)
{
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGPIPE);
}

void ZAVBlockServerSignals(sigset_t &old)
{
  sigset_t set;
  ZAVServerSignalSet(set);
  pthread_sigmask(SIG_BLOCK, &set, &old);
}

void ZAVRestoreSignalMask(const sigset_t &old) { pthread_sigmask(SIG_SETMASK, &old, nullptr); }

void ZAVInstallServerSignals(bool daemon, int reopenSignal)
{
  SetHandler(reopenSignal == SIGUSR2 ? SIGUSR2 : SIGUSR1, ReopenLogSignalHandler);
  if (daemon)
    SetHandler(SIGHUP, IgnoreSignalHandler);
  SetHandler(SIGINT, StopSignalHandler, true);
  SetHandler(SIGTERM, StopSignalHandler, true);
  SetHandler(SIGPIPE, IgnoreSignalHandler);
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
}
