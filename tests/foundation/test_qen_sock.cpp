/*
 * Exercises the socket helper layer through its public functions, with no shared state between
 * tests. Small helpers build raw address bytes and sockaddr_storage values, and the tests run them
 * through SockAddrToRawAddr and RawAddrToText. The error-text builders are checked against fixed
 * strings. The non-blocking receive and send wrappers run over socket pairs, filling buffers and
 * closing peers. The remaining tests cover option setters, the close helpers, and turning a
 * hostent record into a host entry, including a live lookup of localhost.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "qen_exception.h"
#include "qen_sock.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

// Each int is truncated to a char, so {192, 0, 2, 7} becomes the 4-byte raw IPv4 string that the
// code under test returns.
std::string Bytes(std::initializer_list<int> b)
{
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

// inet_pton writes the 16 address bytes in network order. If the text fails to parse, the test
// fails with that text shown and the result stays all zero.
std::string Raw6(const char *text)
{
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  return std::string(reinterpret_cast<const char *>(&a), 16);
}

// sockaddr_storage is large enough for either family, so Sin4 and Sin6 share one return type. The
// port is converted to network order with htons.
sockaddr_storage Sin4(const char *text, int port)
{
  sockaddr_storage ss{};
  auto &a = reinterpret_cast<sockaddr_in &>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, text, &a.sin_addr);
  return ss;
}

sockaddr_storage Sin6(const char *text, int port)
{
  sockaddr_storage ss{};
  auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return ss;
}

}  // namespace

TEST(SockRawAddr, FromSocketAddresses)
{
  // Raw IPv4 addresses are 4 bytes and raw IPv6 addresses are 16. The bool only matters for
  // IPv4-mapped peers.
  EXPECT_EQ(SockAddrToRawAddr(Sin4("192.0.2.7", 1), false), Bytes({192, 0, 2, 7}));
  EXPECT_EQ(SockAddrToRawAddr(Sin6("2001:db8::1", 1), false), Raw6("2001:db8::1"));
  EXPECT_EQ(SockAddrToRawAddr(Sin6("2001:db8::1", 1), true), Raw6("2001:db8::1"));
  // IPv4-mapped peers become their IPv4 address unless all 16 bytes are kept.
  EXPECT_EQ(SockAddrToRawAddr(Sin6("::ffff:192.0.2.7", 1), false), Bytes({192, 0, 2, 7}));
  EXPECT_EQ(SockAddrToRawAddr(Sin6("::ffff:192.0.2.7", 1), true), Raw6("::ffff:192.0.2.7"));
  // Kept at full length, the mapped address prints as pure IPv6. Bytes 192,0 give group c000 and
  // bytes 2,7 give 0207, which prints as 207.
  EXPECT_EQ(RawAddrToText(SockAddrToRawAddr(Sin6("::ffff:192.0.2.7", 1), true)), "::ffff:c000:207");
  // Other families and no address give the empty string.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The family is read from the structure itself. A unix-domain address has no IP bytes, so the
  // result is empty.
  EXPECT_EQ(SockAddrToRawAddr(reinterpret_cast<sockaddr *>(&un), false), "");
  EXPECT_EQ(SockAddrToRawAddr(static_cast<const sockaddr *>(nullptr), false), "");
}

TEST(SockRawAddr, TextForms)
{
  struct Case {
    std::string raw;
    const char *text;
  };
  // A 4-byte input gives dotted decimal and a 16-byte input gives compressed IPv6. Any other
  // length, including 5 and 0, gives the empty string. In 2001:db8:0:0:1:0:0:1 both zero runs are
  // two groups long, so the first is the one compressed.
  const std::vector<Case> cases = {
      {Bytes({192, 0, 2, 7}), "192.0.2.7"},
      {Bytes({0, 0, 0, 0}), "0.0.0.0"},
      {Bytes({255, 255, 255, 255}), "255.255.255.255"},
      {Bytes({10, 100, 9, 200}), "10.100.9.200"},
      {Raw6("2001:db8::1"), "2001:db8::1"},
      {Raw6("::1"), "::1"},
      {Raw6("1::"), "1::"},
      {Raw6("::"), "::"},
      {Raw6("1:0:0:2::"), "1:0:0:2::"},
      // the first of two equal runs, the longer of two runs
      {Raw6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {Raw6("2001:0:0:1:0:0:0:1"), "2001:0:0:1::1"},
      // a single zero group is written as 0
      {Raw6("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1"},
      {Raw6("2001:db8:85a3:8d3:1319:8a2e:370:7348"), "2001:db8:85a3:8d3:1319:8a2e:370:7348"},
      {Raw6("fe80::abcd:ef01"), "fe80::abcd:ef01"},
      {Raw6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {std::string(5, '\1'), ""},
      {std::string(), ""},
  };
  // Streaming the expected text identifies which table row failed.
  for (const auto &c : cases) EXPECT_EQ(RawAddrToText(c.raw), c.text) << c.text;
}

TEST(SockErrorTexts, Forms)
{
  // For -7 the passed text is ignored and no number is printed. Other codes, -2 included, put the
  // number in parentheses before the given text.
  EXPECT_EQ(SocketErrorText(-7, u"ignored"), u"Socket error: Host not found");
  EXPECT_EQ(SocketErrorTextA(-7, "ignored"), "Socket error: Host not found");
  EXPECT_EQ(SocketErrorText(ECONNREFUSED, u"x y"), u"Socket error (" + Utf8ToUtf16(std::to_string(ECONNREFUSED)) + u"): x y");
  EXPECT_EQ(SocketErrorTextA(-2, "bad"), "Socket error (-2): bad");
  EXPECT_EQ(SocketErrorMessage(EADDRINUSE),
            "Socket error (" + std::to_string(EADDRINUSE) + "): " + SysErrorMessageA(EADDRINUSE));
  EXPECT_EQ(SocketErrorMessage(-7), "Socket error: Host not found");
  // A code with no text of its own gets "Unknown Error (n)" after the number.
  EXPECT_EQ(SocketErrorMessage(99999), "Socket error (99999): Unknown Error (99999)");
  EXPECT_EQ(SocketErrorMessage(-2), "Socket error (-2): Unknown Error (-2)");
}

TEST(SockWrappers, ReceiveReportsWouldBlockDataAndClose)
{
  SocketPair p;
  char buf[16];
  int32_t got = -1;
  // When nothing is queued, would-block is not an error: the call returns 0 and sets got to 0.
  EXPECT_EQ(SockRecvNB(p.fd[0], buf, sizeof buf, MSG_NOSIGNAL, got), 0);
  EXPECT_EQ(got, 0);

  ASSERT_EQ(write(p.fd[1], "hello", 5), 5);
  EXPECT_EQ(SockRecvNB(p.fd[0], buf, sizeof buf, MSG_NOSIGNAL, got), 0);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A zero-length read cannot tell an open connection from a closed one.
  EXPECT_EQ(SockRecvNB(p.fd[0], buf, 0, MSG_NOSIGNAL, got), 0);
  EXPECT_EQ(got, 0);

  close(p.fd[1]);
  p.fd[1] = -1;
  // Once the peer has closed, end of stream comes back as ECONNRESET with got 0, not as a
  // zero-byte read.
  EXPECT_EQ(SockRecvNB(p.fd[0], buf, sizeof buf, MSG_NOSIGNAL, got), ECONNRESET);
  EXPECT_EQ(got, 0);

  // Failures come back as the return value, not through errno.
  EXPECT_EQ(SockRecvNB(-1, buf, sizeof buf, 0, got), EBADF);
}

TEST(SockWrappers, SendReportsFullBufferAndResetWithoutSigpipe)
{
  SocketPair p;
  int small = 4096;
  // A small send buffer makes the loop fill quickly. The 1000 passes of 64 KiB only bound a run
  // where the buffer never fills.
  setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  int32_t sent = 0;
  int64_t total = 0;
  // Fill the kernel's buffers until it takes nothing.
  for (int i = 0; i < 1000; ++i) {
    // A full buffer is reported as success with sent 0, which is what ends the loop.
    ASSERT_EQ(SockSendNB(p.fd[0], chunk.data(), int32_t(chunk.size()), 0, sent), 0);
    total += sent;
    if (sent == 0) break;
  }
  EXPECT_EQ(sent, 0);
  EXPECT_GT(total, 0);

  // The peer goes away: the error comes back, no SIGPIPE ends the test.
  close(p.fd[1]);
  p.fd[1] = -1;
  // The flags are 0 here, so the test relies on the wrapper itself keeping SIGPIPE from ending the
  // process.
  int err = SockSendNB(p.fd[0], chunk.data(), 10, 0, sent);
  EXPECT_EQ(err, EPIPE);
  EXPECT_EQ(sent, 0);
}

TEST(SockWrappers, SendNeverWaitsOnABlockingSocket)
{
  // A socket whose non-blocking mode was lost (or never set) must not hold
  // up the thread that sends on it: a full buffer is "nothing taken". The
  // send time-out only keeps a failing run from hanging.
  int fd[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  // The socket must start out blocking, or this test would prove nothing.
  ASSERT_EQ(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);
  const timeval wait{5, 0};
  setsockopt(fd[0], SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const std::string chunk(65536, 'x');
  int32_t sent = -1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && sent != 0; ++i) ASSERT_EQ(SockSendNB(fd[0], chunk.data(), int32_t(chunk.size()), 0, sent), 0);
  EXPECT_EQ(sent, 0);
  // The limit is below the 5-second send time-out, so a send that waited for that time-out would
  // make this check fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "a send waited for the peer";
  close(fd[0]);
  close(fd[1]);
}

TEST(SockWrappers, RequireNonBlockingRaisesWhenTheModeCannotBeSet)
{
  int fd[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  // The first call acts on an open descriptor. The second acts on the closed one and must throw,
  // with the "Non-blocking mode: " prefix before the composed error text.
  SockRequireNonBlocking(fd[0]);
  EXPECT_NE(fcntl(fd[0], F_GETFL) & O_NONBLOCK, 0);
  close(fd[0]);
  close(fd[1]);
  try {
    SockRequireNonBlocking(fd[0]);
    ADD_FAILURE() << "no exception for a closed descriptor";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"Non-blocking mode: " + SocketErrorText(EBADF, SocketSystemErrorTextU(EBADF)));
  }
}

TEST(SockWrappers, OptionsCloseAndPendingError)
{
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  int v = 0;
  socklen_t len = sizeof v;

  EXPECT_EQ(SockSetNoDelay(s, true), 0);
  // getsockopt writes the int's size back into len, so the same len stays valid for each later
  // read.
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_NE(v, 0);
  EXPECT_EQ(SockSetNoDelay(s, false), 0);
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 0);

  EXPECT_EQ(SockSetReuseAddr(s, true), 0);
  getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_NE(v, 0);

  EXPECT_EQ(SockSetNonBlocking(s), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);

  // A refused connect leaves its error pending.
  sockaddr_storage a = Sin4("127.0.0.1", ClosedPort());
  int rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
  int e = rc == 0 ? 0 : errno;
  // A non-blocking connect usually reports EINPROGRESS. Once poll shows the socket writable, the
  // refusal is read as the pending error. An immediate refusal takes errno directly.
  if (e == EINPROGRESS) {
    pollfd pf{s, POLLOUT, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    int err = 0;
    ASSERT_EQ(SockGetError(s, err), 0);
    e = err;
  }
  EXPECT_EQ(e, ECONNREFUSED);
  int err = 0;
  EXPECT_EQ(SockGetError(-1, err), EBADF);

  int var = s;
  EXPECT_EQ(SockCloseVar(var), 0);
  EXPECT_EQ(var, -1);
  // F_GETFD fails on a descriptor that is no longer open, which proves the close happened.
  EXPECT_EQ(fcntl(s, F_GETFD), -1);  // closed
  EXPECT_EQ(SockCloseVar(var), 0);   // -1: nothing happens
  EXPECT_EQ(SockCloseReuse(-1), EBADF);
  // SockPrepareClose is expected to return 0 even for 123, a number this test never opened.
  EXPECT_EQ(SockPrepareClose(123), 0);
}

TEST(SockHostEntry, BuiltFromSystemRecord)
{
  // The expected Name and aliases show ACE-form labels converted to Unicode UTF-16, while the
  // plain ASCII alias passes through unchanged.
  char name[] = "xn--bcher-kva.example";
  char alias1[] = "www.example";
  char alias2[] = "xn--mnchen-3ya.example";
  char *aliases[] = {alias1, alias2, nullptr};
  unsigned char a1[4] = {192, 0, 2, 1}, a2[4] = {198, 51, 100, 2};
  // As in a real hostent, the list ends with nullptr and each entry holds h_length bytes.
  char *addrs[] = {reinterpret_cast<char *>(a1), reinterpret_cast<char *>(a2), nullptr};
  hostent he{};
  he.h_name = name;
  he.h_aliases = aliases;
  he.h_addrtype = AF_INET;
  he.h_length = 4;
  he.h_addr_list = addrs;

  auto e = HostEntryFromHostent(&he);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, u"b\u00fccher.example");
  ASSERT_EQ(e->Aliases.size(), 2u);
  EXPECT_EQ(e->Aliases[0], u"www.example");
  EXPECT_EQ(e->Aliases[1], u"m\u00fcnchen.example");
  ASSERT_EQ(e->Addresses.size(), 2u);
  // The entries are compared byte by byte, since both sides are in network order.
  EXPECT_EQ(std::memcmp(&e->Addresses[0], a1, 4), 0);
  EXPECT_EQ(std::memcmp(&e->Addresses[1], a2, 4), 0);

  // A null record yields an empty result instead of throwing.
  EXPECT_FALSE(HostEntryFromHostent(nullptr));
}

TEST(SockHostEntry, ResolvesLocalhost)
{
  auto e = ResolveHostEntry("localhost");
  ASSERT_TRUE(e) << "localhost does not resolve on this machine";
  bool loop = false;
  for (const auto &a : e->Addresses)
    if ((ntohl(a.s_addr) >> 24) == 127) loop = true;
  EXPECT_TRUE(loop);
}
