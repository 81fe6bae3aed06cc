#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "qen_exception.h"
#include "qen_utf8.h"
#include "qen_zav_svc_fdlimit.h"

namespace {

TZAVDescriptorNeedParams Params(int32_t maxTotal, int32_t overhead, int32_t commands, int32_t perThread,
                                int32_t managers, int32_t listening)
{
  TZAVDescriptorNeedParams p;
  p.MaxTotalConnections = maxTotal;
  p.LimitConnectionsOverhead = overhead;
  p.MaxCommandConnections = commands;
  p.ConnectionsPerThread = perThread;
  p.ManagerLinks = managers;
  p.ListeningSockets = listening;
  return p;
}

// Runs Body in a child process (the limits it sets must not reach the test
// runner); its exit status, -1 when it did not exit normally.
int InChild(const std::function<int()> &body)
{
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DescriptorNeed, CountsEveryHolderOfDescriptors)
{
  struct Case {
    TZAVDescriptorNeedParams p;
    int64_t need;
  };
  const Case cases[] = {
      // 1004 clients and 16 command connections on 3 + 2 workers.
      {Params(1000, 3, 16, 500, 0, 3), 15 + 3 + 1004 + 16 + 3 * 5 + 64},
      // One context per worker: a waiter for each.
      {Params(10, 0, 0, 1, 0, 0), 15 + 11 + 3 * 13 + 64},
      // The largest settings: four manager links, sixty listening sockets.
      {Params(1000000, 10, 16, 5000, 4, 60), 15 + 60 + 1000011 + 16 + 3 * (201 + 2) + 4 * 4 + 64},
      // Contexts filling their workers exactly need no further one.
      {Params(496, 3, 0, 500, 1, 2), 15 + 2 + 500 + 3 * 3 + 4 + 64},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.p.MaxTotalConnections);
    EXPECT_EQ(ZAVDescriptorNeed(c.p), c.need);
  }
}

TEST(DescriptorNeed, FittingFindsTheLargestTotalThatFits)
{
  for (const TZAVDescriptorNeedParams &base :
       {Params(100000, 3, 16, 500, 2, 3), Params(5000, 10, 16, 1, 0, 60), Params(1000, 0, 0, 7, 4, 1)}) {
    TZAVDescriptorNeedParams p = base;
    p.MaxTotalConnections = 1;
    const int64_t needOfOne = ZAVDescriptorNeed(p);
    const int64_t needOfAll = ZAVDescriptorNeed(base);
    for (int64_t limit : {int64_t(0), needOfOne - 1, needOfOne, needOfOne + 1, int64_t(1024), int64_t(4099),
                          needOfAll - 1, needOfAll, needOfAll + 1000}) {
      SCOPED_TRACE(std::to_string(base.MaxTotalConnections) + " in " + std::to_string(limit));
      const int32_t fit = ZAVFittingMaxTotalConnections(base, limit);
      if (limit < needOfOne) {
        EXPECT_EQ(fit, 0);
        continue;
      }
      ASSERT_GE(fit, 1);
      ASSERT_LE(fit, base.MaxTotalConnections);
      p.MaxTotalConnections = fit;
      EXPECT_LE(ZAVDescriptorNeed(p), limit);
      if (fit < base.MaxTotalConnections) {
        p.MaxTotalConnections = fit + 1;
        EXPECT_GT(ZAVDescriptorNeed(p), limit);
      } else {
        EXPECT_GE(limit, needOfAll);
      }
    }
  }
}

TEST(DescriptorNeed, WarningLine)
{
  TZAVDescriptorLimitFit fit;
  fit.Need = 100710;
  fit.Soft = 1024;
  fit.MaxTotalConnections = 911;
  fit.Lowered = true;
  EXPECT_EQ(ZAVDescriptorLimitWarning(fit, 100000),
            u"WARNING: Descriptor limit 1024 is below the 100710 descriptors the configuration can use: "
            u"MaxTotalConnections lowered from 100000 to 911");
  fit.RaiseError = EPERM;
  EXPECT_EQ(ZAVDescriptorLimitWarning(fit, 100000),
            u"WARNING: Descriptor limit 1024 (raising it failed: " + SysErrorMessageU(EPERM) +
                u") is below the 100710 descriptors the configuration can use: MaxTotalConnections lowered from "
                u"100000 to 911");
  fit.Lowered = false;
  EXPECT_EQ(ZAVDescriptorLimitWarning(fit, 100000), u"");
}

// The soft limit is raised to the need, up to the hard limit; a higher soft
// limit stays; only a limit below the need lowers the total. Each case runs
// in a child with the limits set there (explicitly, so that running as
// root, who could raise the hard limit, changes nothing).
TEST(DescriptorNeed, FittingTheProcessLimit)
{
  const TZAVDescriptorNeedParams p = Params(1000, 3, 16, 500, 0, 2);
  const int64_t need = ZAVDescriptorNeed(p);
  struct Case {
    const char *what;
    int64_t soft, hard;
    int64_t wantSoft;
    bool lowered;
  };
  const Case cases[] = {
      {"raised to the need", 256, need + 500, need, false},
      {"raised to the hard limit", 256, need - 100, need - 100, true},
      {"a higher soft limit stays", need + 10, need + 20, need + 10, false},
      {"the soft limit at the hard one", 300, 300, 300, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int status = InChild([&]() -> int {
      rlimit r{rlim_t(c.soft), rlim_t(c.hard)};
      if (setrlimit(RLIMIT_NOFILE, &r) != 0) return 10;
      const TZAVDescriptorLimitFit fit = ZAVFitDescriptorLimit(p);
      rlimit now{};
      getrlimit(RLIMIT_NOFILE, &now);
      if (int64_t(now.rlim_cur) != c.wantSoft || int64_t(now.rlim_max) != c.hard) return 11;
      if (fit.Need != need || fit.SoftBefore != c.soft || fit.Soft != c.wantSoft || fit.Hard != c.hard ||
          fit.RaiseError != 0)
        return 12;
      if (fit.Lowered != c.lowered) return 13;
      const int32_t wantMax = c.lowered ? ZAVFittingMaxTotalConnections(p, c.wantSoft) : p.MaxTotalConnections;
      if (fit.MaxTotalConnections != wantMax) return 14;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}
