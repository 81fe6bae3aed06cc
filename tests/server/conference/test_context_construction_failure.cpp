// The socket contexts made with an allocation failing at each step of their
// construction in turn: whatever raises (a base, a member, a body), the
// accepted descriptor is closed exactly once, by the admission when the
// context was not made and by the context when it was.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "qen_sock.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_server_snps.h"
#include "zav_replaced_new.h"
#include "zav_test_support.h"

// Closes of the descriptor under test, whoever makes them (the socket
// wrappers end in close).
static int g_WatchedFd = -1;
static int g_WatchedCloses = 0;

extern "C" int close(int fd)
{
  if (fd != -1 && fd == g_WatchedFd) ++g_WatchedCloses;
  return int(syscall(SYS_close, fd));
}

namespace {

const std::string kLoopback("\x7F\x00\x00\x01", 4);
const TQenHashSearch kKey = MakeHashedKeyRec(kLoopback);

TZAVSVCWrkCtx *MakeClient(int fd) { return new TZAVSVCContextSNPS(nullptr, fd, kLoopback, 40000, kKey, false); }

TZAVSVCWrkCtx *MakeCommand(int fd) { return new TZAVSVCCommand(nullptr, fd, kLoopback, 40000); }

TEST(ContextConstruction, AFailureAnywhereLeavesTheSocketClosedOnce)
{
  if (!ZAVReplacedNew()) GTEST_SKIP() << "this build cannot replace operator new";
  struct Case {
    const char *name;
    TZAVSVCWrkCtx *(*make)(int fd);
  } cases[] = {
      {"client", MakeClient},
      {"command", MakeCommand},
  };
  for (const Case &c : cases) {
    bool whole = false;
    int64_t n = 1;
    for (; !whole && n <= 100000; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " fails");
      SocketPair pair;
      ASSERT_NE(pair.fd[0], -1);
      const int fd = pair.fd[0];
      pair.fd[0] = -1;  // handed over as the admission hands it
      g_WatchedFd = fd;
      g_WatchedCloses = 0;

      TZAVSVCWrkCtx *ctx = nullptr;
      t_FailAllocationIn = n;
      try {
        ctx = c.make(fd);
      } catch (...) {
      }
      const bool reached = t_FailAllocationIn == 0;
      t_FailAllocationIn = 0;
      if (ctx == nullptr) {
        EXPECT_EQ(g_WatchedCloses, 0) << "closed by a context that was not made";
        SockCloseReuse(fd);  // the admission's close
      } else {
        whole = !reached;
        delete ctx;
      }
      EXPECT_EQ(g_WatchedCloses, 1);
      g_WatchedFd = -1;
      if (HasFailure()) return;
    }
    EXPECT_TRUE(whole) << c.name << ": still failing after " << n - 1 << " allocations";
  }
}

}  // namespace
