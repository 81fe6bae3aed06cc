// Client connections through the real server: the listener hands sockets to
// the admission, contexts run on workers, and the input framing answers or
// ends them. Every wait polls with a deadline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zav_e2e.h"

namespace {

const std::string kHandshake =
    "CT:<VX>2014004</VX> <EA>e2e@example.org</EA> <PW>pw</PW> <ON>Tester</ON> <CL>0</CL> <BC>1</BC> "
    "<NN>DE</NN> <CT>Town</CT> <NT>Lobby</NT>";

ZavServerOptions Options()
{
  ZavServerOptions o;
  // The shortest handshake timeout; small workers, so that several of them
  // run; every client line logged.
  o.ServerExtra = "ClientHandshakeTimeout=1\n";
  o.SystemExtra = "ConnectionsPerThread=3\nLogClientLevel=7\n";
  return o;
}

class ConnectionsE2E : public ::testing::Test {
 protected:
  void SetUp() override
  {
    srv = std::make_unique<ZavServer>(Options());
    ASSERT_TRUE(srv->StartDebug());
  }
  std::unique_ptr<ZavServer> srv;
};

TEST_F(ConnectionsE2E, HandshakeIsAnsweredAndTheClientStaysOnline)
{
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv->ClientPort()));
  // The handshake in pieces.
  ASSERT_TRUE(c.Send("C"));
  ASSERT_TRUE(c.Send("T:"));
  ASSERT_TRUE(c.SendLine(kHandshake.substr(3)));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 10000));
  EXPECT_EQ(line, "2014004");
  ASSERT_TRUE(c.ReadLine(line, 10000));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  EXPECT_TRUE(srv->WaitForOutput("LOGIN"));
  ASSERT_TRUE(c.SendLine("P"));
  EXPECT_FALSE(c.WaitClosed(300));
  // The log shows the handshake without the password.
  EXPECT_EQ(srv->Output().find("<PW>pw</PW>"), std::string::npos);
}

TEST_F(ConnectionsE2E, BadInputEndsTheConnection)
{
  struct Case {
    const char *name;
    std::string input;
    const char *logged;
  } cases[] = {
      {"not a handshake", "GET / HTTP/1.0\r\n\r\n", "DISCONNECT_INVALID_HANDSHAKE"},
      {"silent", "", "HANDSHAKE_TIMEOUT"},
      {"handshake never ends", "CT:<VX>2014004", "HANDSHAKE_TIMEOUT"},
      {"over-long handshake", "CT:" + std::string(2400, 'x'), "DISCONNECT_TOO_LONG"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ZavTcpClient c;
    ASSERT_TRUE(c.Connect(srv->ClientPort()));
    if (!k.input.empty()) {
      ASSERT_TRUE(c.Send(k.input));
    }
    EXPECT_TRUE(c.WaitClosed(10000));
    EXPECT_TRUE(srv->WaitForOutput(k.logged));
  }
}

TEST_F(ConnectionsE2E, UnknownLineOfAnOnlineClientEndsIt)
{
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv->ClientPort()));
  ASSERT_TRUE(c.SendLine(kHandshake));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 10000));
  ASSERT_TRUE(srv->WaitForOutput("LOGIN"));
  ASSERT_TRUE(c.SendLine("XYZW\x01"));
  EXPECT_TRUE(c.WaitClosed(10000));
  // The offending line is logged with its control byte escaped.
  EXPECT_TRUE(srv->WaitForOutput("WRONG_CMD=`XYZW\\01`"));
}

TEST_F(ConnectionsE2E, ManyClientsAcrossSeveralWorkers)
{
  const int n = 10;  // more than three workers' worth
  std::vector<std::unique_ptr<ZavTcpClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<ZavTcpClient>());
    ASSERT_TRUE(clients.back()->Connect(srv->ClientPort()));
    std::string hs = kHandshake;
    hs.replace(hs.find("e2e@"), 4, "e2e" + std::to_string(i) + "@");
    ASSERT_TRUE(clients.back()->SendLine(hs));
  }
  for (int i = 0; i < n; ++i) {
    std::string line;
    ASSERT_TRUE(clients[size_t(i)]->ReadLine(line, 10000)) << i;
    EXPECT_EQ(line, "2014004") << i;
  }
  for (auto &c : clients) c->Close();
  EXPECT_TRUE(srv->WaitForOutput("DISCONNECT"));
}

}  // namespace
