/*
 * Exercises TBlockSocket against real loopback sockets. Options set before a descriptor exists
 * must reach it at Bind and must be applied again after a close and rebind. Accept with nothing
 * queued must give -1 and EAGAIN without a status error. Failures must either go to the status
 * hook or be thrown as ESynapseError, depending on RaiseExcept. StatusLog records every (reason,
 * value) pair sent to the hook, and the fcntl helpers read descriptor flags directly so that the
 * checks do not rely on the class describing itself.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "qen_blcksock.h"
#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

// Collects status events in arrival order so a test can ask whether an exact (reason, value) pair
// occurred, or how often a reason fired.
struct StatusLog {
  std::vector<std::pair<THookSocketReason, std::u16string>> items;
  THookSocketStatus Hook()
  {
    // The lambda captures this, so the log must stay alive for as long as the socket can call the
    // hook.
    return [this](TBlockSocket *, THookSocketReason r, const std::u16string &v) { items.emplace_back(r, v); };
  }
  bool Has(THookSocketReason r, const std::u16string &v) const
  {
    for (const auto &i : items)
      if (i.first == r && i.second == v) return true;
    return false;
  }
  int Count(THookSocketReason r) const
  {
    int n = 0;
    for (const auto &i : items)
      if (i.first == r) ++n;
    return n;
  }
};

int ConnectTo(int port)
{
  // A failed connect only adds a non-fatal failure that names the port; the negative descriptor is
  // still returned and the test goes on.
  const int c = ConnectLoopback(port);
  EXPECT_GE(c, 0) << "connect to port " << port;
  return c;
}

bool IsNonBlocking(int fd)
{
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

bool IsCloseOnExec(int fd)
{
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

}  // namespace

TEST(BlockSocket, BindListenAcceptWithRememberedOptions)
{
  TBlockSocket s;
  StatusLog log;
  s.SetOnStatus(log.Hook());
  EXPECT_EQ(s.Socket(), -1);
  s.SetNonBlockMode(true);  // no descriptor yet: applied when it is created
  s.EnableReuse(true);
  EXPECT_EQ(s.LastError(), 0);

  // Port "0" lets the kernel choose a free port, which GetLocalSinPort reads back after Listen.
  s.Bind(u"127.0.0.1", u"0");
  ASSERT_EQ(s.LastError(), 0) << Utf16ToUtf8(s.LastErrorDesc());
  ASSERT_NE(s.Socket(), -1);
  EXPECT_FALSE(s.IP6Used());
  EXPECT_TRUE(IsNonBlocking(s.Socket()));
  EXPECT_TRUE(IsCloseOnExec(s.Socket()));
  int v = 0;
  socklen_t len = sizeof v;
  // Reads SO_REUSEADDR back from the kernel to prove that EnableReuse, called before any
  // descriptor existed, reached the new one.
  getsockopt(s.Socket(), SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_NE(v, 0);
  // The resolving and bind events carry host and port as "host:port", exactly as they were passed
  // in.
  EXPECT_TRUE(log.Has(HR_ResolvingBegin, u"127.0.0.1:0"));
  EXPECT_TRUE(log.Has(HR_SocketCreate, u"IPv4"));
  EXPECT_TRUE(log.Has(HR_Bind, u"127.0.0.1:0"));

  s.SetLinger(false, 0);
  EXPECT_EQ(s.LastError(), 0);
  s.Listen(16);
  ASSERT_EQ(s.LastError(), 0);
  int port = s.GetLocalSinPort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(s.GetLocalSinIP(), u"127.0.0.1");

  // Nothing pending: -1 with EAGAIN, which is no error to report.
  EXPECT_FALSE(s.CanRead(0));
  EXPECT_EQ(s.Accept(), -1);
  EXPECT_EQ(s.LastError(), EAGAIN);
  EXPECT_EQ(log.Count(HR_Error), 0);

  int c = ConnectTo(port);
  // The pending connection makes the listening descriptor readable, so Accept now has something to
  // take.
  EXPECT_TRUE(s.CanRead(2000));
  int a = s.Accept();
  ASSERT_GE(a, 0);
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_TRUE(IsNonBlocking(a));
  EXPECT_TRUE(IsCloseOnExec(a));
  close(a);
  close(c);

  // Closed and bound again: the new descriptor gets the options again.
  s.CloseSocket();
  EXPECT_EQ(s.Socket(), -1);
  // Exactly one close event is reported, not one per option or per earlier step.
  EXPECT_EQ(log.Count(HR_SocketClose), 1);
  s.Bind(u"127.0.0.1", u"0");
  ASSERT_NE(s.Socket(), -1);
  EXPECT_TRUE(IsNonBlocking(s.Socket()));
}

TEST(BlockSocket, ErrorCheckReportsAndRaises)
{
  TBlockSocket busy;
  // This socket keeps the port in the listening state and has no reuse enabled, so a second Bind
  // to the same port fails with EADDRINUSE.
  busy.Bind(u"127.0.0.1", u"0");
  busy.Listen();
  ASSERT_EQ(busy.LastError(), 0);
  std::u16string port = Utf8ToUtf16(std::to_string(busy.GetLocalSinPort()));
  const std::u16string sysText = SysErrorMessageU(EADDRINUSE);

  // Without RaiseExcept: the error is recorded and reported.
  {
    TBlockSocket s;
    StatusLog log;
    s.SetOnStatus(log.Hook());
    s.Bind(u"127.0.0.1", port);
    EXPECT_EQ(s.LastError(), EADDRINUSE);
    EXPECT_EQ(s.LastErrorDesc(), sysText);
    // The hook receives the text built by SocketErrorText from the code and the system message,
    // while LastErrorDesc holds only the system message.
    EXPECT_TRUE(log.Has(HR_Error, SocketErrorText(EADDRINUSE, sysText)));
    // A failed bind reports no HR_Bind event.
    EXPECT_EQ(log.Count(HR_Bind), 0);
  }
  // With RaiseExcept: ESynapseError with the socket error message.
  {
    TBlockSocket s;
    s.SetRaiseExcept(true);
    try {
      s.Bind(u"127.0.0.1", port);
      FAIL() << "no exception";
    } catch (const ESynapseError &e) {
      EXPECT_EQ(e.ErrorCode(), EADDRINUSE);
      EXPECT_EQ(e.ErrorMessage(), sysText);
      // ErrorMessage carries the system text and Message the socket-level wording for the same
      // code, so the two are compared against different sources.
      EXPECT_EQ(e.Message(), Utf8ToUtf16(SocketErrorMessage(EADDRINUSE)));
      EXPECT_STREQ(e.ClassName(), "ESynapseError");
    }
  }
  // The host-not-found code has its own texts.
  {
    TBlockSocket s;
    StatusLog log;
    s.SetOnStatus(log.Hook());
    // The code -7 is set by hand to check its texts without a real lookup.
    s.SetLastError(-7);
    s.ExceptCheck();
    EXPECT_EQ(s.LastErrorDesc(), u"Host not found");
    EXPECT_TRUE(log.Has(HR_Error, u"Socket error: Host not found"));
    s.SetRaiseExcept(true);
    s.SetLastError(EINPROGRESS);  // in progress is not an error
    EXPECT_NO_THROW(s.ExceptCheck());
    // ResetLastError clears the code to 0 and the description to empty.
    s.ResetLastError();
    EXPECT_EQ(s.LastError(), 0);
    EXPECT_EQ(s.LastErrorDesc(), u"");
  }
}

TEST(BlockSocket, IPv6OnlyIsSetBeforeBind)
{
  TBlockSocket s;
  s.SetIPv6Only(true);
  s.Bind(u"::1", u"0");
  // Hosts without an IPv6 loopback skip the test rather than fail it.
  if (s.LastError() != 0) GTEST_SKIP() << "no IPv6 loopback here: " << Utf16ToUtf8(s.LastErrorDesc());
  ASSERT_TRUE(s.IP6Used());
  int v = 0;
  socklen_t len = sizeof v;
  // IPV6_V6ONLY is read back from the bound descriptor; reading 1 shows that the option was set on
  // the new descriptor before Bind.
  ASSERT_EQ(getsockopt(s.Socket(), IPPROTO_IPV6, IPV6_V6ONLY, &v, &len), 0);
  EXPECT_EQ(v, 1);

  // The option is meaningless for IPv4 descriptors and does no harm there.
  TBlockSocket s4;
  s4.SetIPv6Only(true);
  s4.Bind(u"127.0.0.1", u"0");
  EXPECT_EQ(s4.LastError(), 0);
}
