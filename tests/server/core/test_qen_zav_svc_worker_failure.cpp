// A worker that cannot be made: its failure refuses the one connection that
// needed it, and leaves nothing behind that later connections could be
// handed to. Each case runs in a process of its own, as it starves the
// process of a resource.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qen_zav_svc_context.h"
#include "qen_zav_svc_worker.h"
#include "zav_core_fixture.h"

namespace {

const std::string kLoopback("\x7f\x00\x00\x01", 4);

int64_t VmSizeBytes()
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
  return 0;
}

enum TStarve { st_Descriptors, st_AddressSpace };

// The first connection needs a worker while the process is starved: the
// worker's waiter gets no descriptors, or its thread no stack. Exits 0, or
// 1 with the first fault on stderr.
[[noreturn]] void StarvedWorkerScenario(TStarve starve)
{
  alarm(30);
  std::string fault;
  auto check = [&](bool ok, const char *what) {
    if (!ok && fault.empty()) fault = what;
    return ok;
  };
  {
    TCoreService core("Net0\n");
    TZAVService &s = *core.Svc;
    TAccepted first(kLoopback, 7001), second(kLoopback, 7002);
    rlimit saved{};
    const int resource = starve == st_Descriptors ? RLIMIT_NOFILE : RLIMIT_AS;
    getrlimit(resource, &saved);
    rlimit low = saved;
    if (starve == st_Descriptors) {
      // No descriptor left below the limit.
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) highest = fd;
      low.rlim_cur = rlim_t(highest) + 1;
    } else {
      // Room for small allocations, none for a thread's stack.
      low.rlim_cur = rlim_t(VmSizeBytes() + (1 << 20));
    }
    check(setrlimit(resource, &low) == 0, "setrlimit");
    std::vector<int> fillers;  // the free numbers below the highest
    while (starve == st_Descriptors) {
      const int f = open("/dev/zero", O_RDONLY | O_CLOEXEC);
      if (f < 0) break;
      fillers.push_back(f);
    }
    s._tm_Queue_ConnectClient(&first.Rec);
    first.Given();
    for (int f : fillers) close(f);
    setrlimit(resource, &saved);
    check(first.ClosedByServer(), "the first connection was not refused");
    check(s.f_tmWorkers.Count() == 0, "a worker that never ran stayed in the pool");
    check(s.f_WorkerCount.load() == 0, "the worker count kept the failed worker");
    check(s.ClientContexts.load() == 0, "a context was left");

    // Resources are back: the next connection gets a working worker.
    s._tm_Queue_ConnectClient(&second.Rec);
    second.Given();
    check(s.f_tmWorkers.Count() == 1, "no worker for the second connection");
    TZAVSVCContext *ctx = s.f_tmUndefinedContexts.Count() == 1 ? s.f_tmUndefinedContexts.Get(0) : nullptr;
    check(ctx != nullptr, "the second connection was not admitted");
    if (ctx != nullptr) {
      s.Pinger();  // wakes the worker
      check(WaitFor([&] { return ctx->f_Worker != nullptr; }), "the second connection was never taken up");
    }
    for (int i = s.f_tmUndefinedContexts.Count() - 1; i >= 0; --i)
      s.f_tmUndefinedContexts.Get(i)->ClientTerminateSignal(zsdc_ServerStopped);
    WaitFor([&] {
      s.Pinger();
      return s.TotalContexts.load() == 0;
    });
    s._tm_StopAllWorkers();
    WaitFor([&] {
      s.Pinger();
      return s.f_tmWorkers.Count() == 0;
    });
  }
  if (!fault.empty()) {
    std::fprintf(stderr, "fault: %s\n", fault.c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace

// "threadsafe" runs each scenario in a freshly started copy of this test
// program, so the lowered limits never reach other tests.
TEST(WorkerFailureDeathTest, NoDescriptorsForTheWaiter)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StarvedWorkerScenario(st_Descriptors), testing::ExitedWithCode(0), "");
}

TEST(WorkerFailureDeathTest, NoStackForTheThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own mappings do not bear a limit on the address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StarvedWorkerScenario(st_AddressSpace), testing::ExitedWithCode(0), "");
}
