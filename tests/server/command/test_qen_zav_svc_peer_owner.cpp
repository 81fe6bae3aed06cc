// The owner of the peer socket of a command connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qen_zav_svc_peer_owner.h"
#include "zav_test_support.h"

namespace {

// A loopback connection: Accepted is the server's end.
struct Connection {
  // Each descriptor starts at -1, so the destructor closes only the ones that were opened.
  int Listen = -1, Client = -1, Accepted = -1;
  Connection()
  {
    int port = 0;
    Listen = ListenLoopback(4, port);
    // The client connects before accept4 runs, so the accept finds a pending connection; if any
    // step fails, Accepted stays negative.
    Client = ConnectLoopback(port);
    Accepted = accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Connection()
  {
    for (int fd : {Listen, Client, Accepted})
      if (fd >= 0) close(fd);
  }
};

TEST(PeerOwner, DiagnosticsFindOurOwnUid)
{
  Connection c;
  ASSERT_GE(c.Accepted, 0);
  // 12345 is a sentinel: a lookup that returned true without writing uid would fail the comparison
  // with geteuid().
  uid_t uid = 12345;
  ASSERT_TRUE(ZAVFindPeerSocketUidByDiag(c.Accepted, uid));
  EXPECT_EQ(uid, geteuid());
  uid = 12345;
  // The general lookup must agree with the diagnostics one, and the permission check must admit
  // our own uid.
  ASSERT_TRUE(ZAVFindPeerSocketUid(c.Accepted, uid));
  EXPECT_EQ(uid, geteuid());
  std::string why;
  EXPECT_TRUE(ZAVCommandPeerAllowed(c.Accepted, why));
}

TEST(PeerOwner, ProcTableFindsTheRowOfThePeer)
{
  Connection c;
  ASSERT_GE(c.Accepted, 0);
  sockaddr_in local{}, peer{};
  socklen_t l = sizeof local, p = sizeof peer;
  ASSERT_EQ(getsockname(c.Accepted, reinterpret_cast<sockaddr *>(&local), &l), 0);
  ASSERT_EQ(getpeername(c.Accepted, reinterpret_cast<sockaddr *>(&peer), &p), 0);
  std::ifstream f("/proc/net/tcp");
  if (!f) GTEST_SKIP() << "no /proc/net/tcp";
  std::stringstream ss;
  ss << f.rdbuf();
  uid_t uid = 12345;
  // The server end's address and port go first and the peer's second, with both ports converted to
  // host order.
  ASSERT_TRUE(ZAVFindPeerSocketUidInProcTable(ss.str(), false, &local.sin_addr, ntohs(local.sin_port),
                                              &peer.sin_addr, ntohs(peer.sin_port), uid));
  EXPECT_EQ(uid, geteuid());

  // A synthetic table: only the row whose local end is the peer counts.
  const char *table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  4242        0 2\n";
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  // Resetting uid to 0 means 4242 can only come from the matching table row.
  uid = 0;
  ASSERT_TRUE(ZAVFindPeerSocketUidInProcTable(table, false, &lo, 8080, &lo, 50000, uid));
  EXPECT_EQ(uid, 4242u);
  // With port 8081 no row matches in either direction, so the lookup reports failure.
  EXPECT_FALSE(ZAVFindPeerSocketUidInProcTable(table, false, &lo, 8081, &lo, 50000, uid));
}

bool ForeignOwner(int, uid_t &uid)
{
  // Picks a uid that always differs from ours: 4321, or 4322 when the test itself runs as 4321.
  uid = geteuid() == 4321 ? 4322 : 4321;
  return true;
}
bool NoOwner(int, uid_t &) { return false; }
bool RootOwner(int, uid_t &uid)
{
  uid = 0;
  return true;
}

TEST(PeerOwner, OnlyRootAndOurOwnUserAreAllowed)
{
  Connection c;
  std::string why;
  ZAVSetPeerUidLookupForTest(ForeignOwner);
  EXPECT_FALSE(ZAVCommandPeerAllowed(c.Accepted, why));
  // rfind with position 0 is a prefix test, so it accepts both 4321 and 4322.
  EXPECT_EQ(why.rfind("owner uid 432", 0), 0u) << why;
  ZAVSetPeerUidLookupForTest(NoOwner);
  EXPECT_FALSE(ZAVCommandPeerAllowed(c.Accepted, why));
  EXPECT_EQ(why, "owner not found");
  ZAVSetPeerUidLookupForTest(RootOwner);
  EXPECT_TRUE(ZAVCommandPeerAllowed(c.Accepted, why));
  // nullptr restores the real lookup for later tests; the EXPECTs above never abort, so this line
  // always runs.
  ZAVSetPeerUidLookupForTest(nullptr);
}

}  // namespace
