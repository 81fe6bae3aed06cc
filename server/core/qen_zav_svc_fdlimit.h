// The descriptors the server's settings can use, and fitting the process's
// descriptor limit to them at the start of the service.
//
// The need counts every descriptor the server may hold at once (see
// docs/descriptor-limits.md):
//
//   clients  = MaxTotalConnections + LimitConnectionsOverhead + 1
//              (the admission takes client contexts while all contexts
//              number at most MaxTotalConnections + LimitConnectionsOverhead)
//   contexts = clients + MaxCommandConnections
//   workers  = ceil(contexts / ConnectionsPerThread) + 2
//              (a worker that is ending, and one context promised to a
//              worker while it still holds a slot on another)
//   need     = 15                     standard input, output and error, the
//                                     log file, the PID file, the waiters of
//                                     the service thread, the heartbeat and
//                                     the listener (3 each: the event queue
//                                     and the wake-up pipe), the listener's
//                                     reserved descriptor
//            + listening sockets
//            + clients + MaxCommandConnections
//            + 3 x workers            (their waiters)
//            + 4 x manager links      (a waiter and a socket each)
//            + 64                     reserve: list files being read or
//                                     written, the hook program, the log
//                                     reopening, name look-ups, accepted
//                                     connections the admission has not
//                                     judged yet
//
// At the start the soft limit is raised to the need, up to the hard limit
// (a soft limit that is higher already stays). When the limit in force is
// below the need, the server's own copy of MaxTotalConnections (not the
// configuration file) is lowered to the largest value whose need fits, so
// that the admission refuses the excess with its usual cause, and one
// "WARNING: " line says so. The listener keeps the last ZAVListenerDescriptorGuard
// descriptors below the limit free by refusing connections that would take
// them, so the rest of the reserve is always there for the other threads.
#pragma once

#include <cstdint>
#include <string>

class TZAVService;

inline constexpr int32_t ZAVDescriptorsFixed = 15;
inline constexpr int32_t ZAVDescriptorsPerWaiter = 3;
inline constexpr int32_t ZAVDescriptorsPerManager = 4;
inline constexpr int32_t ZAVDescriptorsSpareWorkers = 2;
inline constexpr int32_t ZAVDescriptorReserve = 64;
inline constexpr int32_t ZAVListenerDescriptorGuard = 32;

// What the need is computed from (the server's settings in force).
struct TZAVDescriptorNeedParams {
  int32_t MaxTotalConnections = 1000;
  int32_t LimitConnectionsOverhead = 3;
  int32_t MaxCommandConnections = 16;
  int32_t ConnectionsPerThread = 500;
  int32_t ManagerLinks = 0;
  int32_t ListeningSockets = 0;
};

// The descriptors the settings can use at once (the formula above).
int64_t ZAVDescriptorNeed(const TZAVDescriptorNeedParams &params);

// The largest MaxTotalConnections from 1 to Params.MaxTotalConnections whose
// need is at most Limit (the other settings as they are); 0 when not even
// 1 fits.
int32_t ZAVFittingMaxTotalConnections(const TZAVDescriptorNeedParams &params, int64_t limit);

// What fitting the limit found and did.
struct TZAVDescriptorLimitFit {
  int64_t Need = 0;
  int64_t SoftBefore = 0;  // the soft limit found
  int64_t Hard = 0;        // the hard limit
  int64_t Soft = 0;        // the soft limit in force afterwards
  int32_t RaiseError = 0;  // errno of a failed raise (or of reading the limits), else 0
  // MaxTotalConnections to use: the configured one, or the lowered one.
  int32_t MaxTotalConnections = 0;
  bool Lowered = false;
};

// Raises the process's soft descriptor limit to the need, up to the hard
// limit, and finds the MaxTotalConnections that fits the limit in force.
TZAVDescriptorLimitFit ZAVFitDescriptorLimit(const TZAVDescriptorNeedParams &params);

// The warning line of a fit that lowered MaxTotalConnections, empty
// otherwise: "WARNING: Descriptor limit <limit> is below the <need>
// descriptors the configuration can use: MaxTotalConnections lowered from
// <configured> to <fitted>"; a raise that failed shows its error text
// after the limit, in parentheses.
std::u16string ZAVDescriptorLimitWarning(const TZAVDescriptorLimitFit &fit, int32_t configured);

// For the start of the service (service thread, before the heartbeat is
// active): fits the limit to Service's settings, its listening bindings
// and manager links, lowers Service's MaxTotalConnections when needed and
// returns the warning line (empty when there is none).
std::u16string ZAVFitServiceDescriptorLimit(TZAVService &service);
