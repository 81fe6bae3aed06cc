// The descriptor need of the settings and the fitting of the limit (see the
// header).
#include "qen_zav_svc_fdlimit.h"

#include <algorithm>

#include "qen_exception.h"
#include "qen_snps_listen_thread.h"
#include "qen_types.h"
#include "qen_unixutils.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_svc_server_id.h"

// Negative settings count as 0, and ConnectionsPerThread counts as at least 1. With the defaults
// 1000, 3, 16 and 500, no managers and no listening sockets: clients is 1004, workers is
// ceil(1020/500)+2 = 5, and the need is 15+1004+16+15+64 = 1114.
int64_t ZAVDescriptorNeed(const TZAVDescriptorNeedParams &params)
{
  const int64_t clients =
      int64_t(std::max(params.MaxTotalConnections, 0)) + std::max(params.LimitConnectionsOverhead, 0) + 1;
  const int64_t commands = std::max(params.MaxCommandConnections, 0);
  const int64_t perThread = std::max(params.ConnectionsPerThread, 1);
  const int64_t workers = (clients + commands + perThread - 1) / perThread + ZAVDescriptorsSpareWorkers;
  return ZAVDescriptorsFixed + int64_t(std::max(params.ListeningSockets, 0)) + clients + commands +
         ZAVDescriptorsPerWaiter * workers + ZAVDescriptorsPerManager * int64_t(std::max(params.ManagerLinks, 0)) +
         ZAVDescriptorReserve;
}

int32_t ZAVFittingMaxTotalConnections(const TZAVDescriptorNeedParams &params, int64_t limit)
{
  // The need grows with MaxTotalConnections: the largest value that fits is
  // found by halving.
  TZAVDescriptorNeedParams p = params;
  int32_t lo = 0, hi = std::max(params.MaxTotalConnections, 0);
  while (lo < hi) {
    // The midpoint rounds up, so Lo always moves when Mid fits and the loop ends. Lo starts at 0,
    // which is what is returned when even 1 does not fit.
    const int32_t mid = lo + (hi - lo + 1) / 2;
    p.MaxTotalConnections = mid;
    if (ZAVDescriptorNeed(p) <= limit)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

TZAVDescriptorLimitFit ZAVFitDescriptorLimit(const TZAVDescriptorNeedParams &params)
{
  TZAVDescriptorLimitFit fit;
  fit.Need = ZAVDescriptorNeed(params);
  fit.MaxTotalConnections = params.MaxTotalConnections;
  fit.RaiseError = GetNoFileLimits(fit.SoftBefore, fit.Hard);
  // With unknown limits every limit becomes INT64_MAX, so Soft is never below Need and nothing is
  // lowered.
  if (fit.RaiseError != 0) {
    // Nothing is known about the limit: the settings stay as they are.
    fit.SoftBefore = fit.Hard = fit.Soft = INT64_MAX;
    return fit;
  }
  fit.Soft = fit.SoftBefore;
  const int64_t wanted = std::min(fit.Need, fit.Hard);
  // The soft limit is only ever raised, never lowered. A failed raise keeps the old soft limit,
  // and its errno is kept for the warning.
  if (wanted > fit.SoftBefore) {
    fit.RaiseError = SetNoFileSoftLimit(wanted);
    if (fit.RaiseError == 0) fit.Soft = wanted;
  }
  if (fit.Soft < fit.Need) {
    // The result is at least 1, even when not even 1 fits. Lowered is set only when the result is
    // below the configured value.
    fit.MaxTotalConnections = std::max(ZAVFittingMaxTotalConnections(params, fit.Soft), 1);
    fit.Lowered = fit.MaxTotalConnections < params.MaxTotalConnections;
  }
  return fit;
}

std::u16string ZAVDescriptorLimitWarning(const TZAVDescriptorLimitFit &fit, int32_t configured)
{
  if (!fit.Lowered) return std::u16string();
  std::u16string line = u"WARNING: Descriptor limit " + Int64ToStrU(fit.Soft);
  if (fit.RaiseError != 0) line += u" (raising it failed: " + SysErrorMessageU(fit.RaiseError) + u")";
  line += u" is below the " + Int64ToStrU(fit.Need) +
          u" descriptors the configuration can use: MaxTotalConnections lowered from " + Int64ToStrU(configured) +
          u" to " + Int64ToStrU(fit.MaxTotalConnections);
  return line;
}

std::u16string ZAVFitServiceDescriptorLimit(TZAVService &service)
{
  TZAVDescriptorNeedParams p;
  p.MaxTotalConnections = service.MaxTotalConnections;
  p.LimitConnectionsOverhead = service.LimitConnectionsOverhead;
  p.MaxCommandConnections = service.MaxCommandConnections;
  p.ConnectionsPerThread = ClampConnectionsPerThread(service.ConnectionsPerThread);
  p.ManagerLinks = service.f_ManagerCount;
  // Without a listener no listening sockets are counted.
  if (TSynapseListenerThread *listener = service.Listener())
    p.ListeningSockets = int32_t(listener->GetBindings().size());
  const TZAVDescriptorLimitFit fit = ZAVFitDescriptorLimit(p);
  if (!fit.Lowered) return std::u16string();
  // Only the service's own setting changes, and only when the fit lowered it.
  service.MaxTotalConnections = fit.MaxTotalConnections;
  return ZAVDescriptorLimitWarning(fit, p.MaxTotalConnections);
}
