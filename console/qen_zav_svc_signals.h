// The signals of a server role. SIGINT and SIGTERM request the stop, the
// reopen signal (SIGUSR1 or SIGUSR2) a log reopen; SIGPIPE (and SIGHUP for a
// daemon) get a handler that does nothing; SIGCHLD is ignored.
//
// A handler only passes its request to the attached target, whose two
// routines must be async-signal-safe (the server object records the request
// in atomics and interrupts its service waiter; the service thread carries
// it out). With no target attached a handler does nothing.
//
// The server's threads are kept from receiving these signals: the main
// thread blocks them before it creates the server object, whose threads
// inherit the blocked set, and unblocks them for itself afterwards.
#pragma once

#include <signal.h>

#include <cstdint>

// The routines a handler calls: Stop with the signal number, Reopen.
struct TZAVSignalTarget {
  void (*Stop)(void *data, int sig) noexcept = nullptr;
  void (*Reopen)(void *data) noexcept = nullptr;
  void *Data = nullptr;
};

// Attaches the target (copied); Detach makes the handlers do nothing again.
void ZAVSignalsAttach(const TZAVSignalTarget &target);
void ZAVSignalsDetach();

void StopSignalHandler(int sig);
void ReopenLogSignalHandler(int sig);
void IgnoreSignalHandler(int sig);

// The set of signals the server's threads must not receive.
void ZAVServerSignalSet(sigset_t &set);
// Blocks them in the calling thread (Old: the mask before).
void ZAVBlockServerSignals(sigset_t &old);
// Restores Old in the calling thread.
void ZAVRestoreSignalMask(const sigset_t &old);

// Installs the handlers of a server role (no flags; the stop handlers block
// SIGINT and SIGTERM while they run, the others nothing): Daemon also
// catches SIGHUP; ReopenSignal is SIGUSR1 or SIGUSR2.
void ZAVInstallServerSignals(bool daemon, int reopenSignal);
