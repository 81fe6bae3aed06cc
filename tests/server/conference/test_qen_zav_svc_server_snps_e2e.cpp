// Client connections through the real server: the listener hands sockets to
// the admission, contexts run on workers, and the input framing answers or
// ends them. Every wait polls with a deadline.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_loopback.h"
#include "zav_test_support.h"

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

// ---------------------------------------------------------------------------
// The last message of a connection that the server ends while its socket is
// full.

// salt "s1", password "secret": SHA-256 of "s1secret".
const char *const kPrivHash = "s1:f9b1214b8df1807692f471b9644de543bee606254884c13ba2e18f598eb2924d";

std::string Login(const std::string &email, const std::string &call, const std::string &net,
                  const std::string &password = "pw")
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>" + password + "</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT>\r\n";
}

std::string LongFrame(int seed)
{
  std::string s(325, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 11 + size_t(seed) * 37) & 0xFF);
  return s;
}

ZavRunResult Front(const ZavServer &srv, std::vector<std::string> words)
{
  words.push_back(srv.ConfigPath());
  return RunZavConsole(words);
}

// A client with a small receive buffer, so that the server's output to it
// stays in the server once it stops reading.
class SlowReader {
 public:
  ~SlowReader()
  {
    if (f_Fd >= 0) close(f_Fd);
  }
  bool Join(int port, const std::string &login)
  {
    f_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(f_Fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = LoopbackAddr(port);
    if (connect(f_Fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) return false;
    if (send(f_Fd, login.data(), login.size(), MSG_NOSIGNAL) != ssize_t(login.size())) return false;
    // The two lines of the answer.
    return ReadUntil([this] { return Received.find("\n", Received.find('\n') + 1) != std::string::npos; }, 10000);
  }
  // Reads until Done or the end of the stream; false on time-out.
  template <typename F>
  bool ReadUntil(F done, int timeoutMs)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (Closed || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{f_Fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(f_Fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Closed = true;
        return done();
      }
      Received.append(buf, size_t(n));
    }
    return true;
  }
  std::string Received;
  bool Closed = false;

 private:
  int f_Fd = -1;
};

TEST(LastMessageE2E, AListenerWithAFullSocketGetsItsWholeRefusalBeforeTheClose)
{
  // The heartbeat sends the relayed sound itself; what the kernel does not
  // take goes to the client's worker. When the server then ends the client
  // with a message, the worker must send everything written before and the
  // whole message, and only then close. The message here: the owner of
  // Lobby is moved to Net01, which takes listed clients only, and is
  // refused there (an owner passes the move's own test, the network's
  // verdict refuses it).
  ZavServerOptions o;
  o.NetworksText = "Lobby|OwnerEMail=l@example.org\nNet01\n";
  // Neither the time-out of the last bytes nor the timed backlog check may
  // end the listener while it does not read.
  o.ServerExtra = std::string("StandalonePrivilegedPasswordHash=") + kPrivHash + "\nClientActivityTimeout=30\n";
  o.SystemExtra = "LogClientLevel=5\n";
  ZavServer srv(o);
  ASSERT_TRUE(WriteFile(srv.Dir() + "/modes.dat", "Net01|1|0\n"));
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient talker;
  ASSERT_TRUE(talker.Connect(srv.ClientPort()));
  ASSERT_TRUE(talker.Send(Login("t@example.org", "TTT", "Lobby")));
  // A listener that reads shows when the frames have been relayed.
  ZavTcpClient witness;
  ASSERT_TRUE(witness.Connect(srv.ClientPort()));
  ASSERT_TRUE(witness.Send(Login("w@example.org", "WWW", "Lobby")));
  SlowReader listener;
  ASSERT_TRUE(listener.Join(srv.ClientPort(), Login("l@example.org", "LLL", "Lobby", "secret")));
  ASSERT_NE(listener.Received.find("<AL>NETOWNER</AL>"), std::string::npos) << listener.Received;
  ASSERT_TRUE(srv.WaitForOutput("LOGIN EMail=`t@example.org`"));
  ASSERT_TRUE(srv.WaitForOutput("LOGIN EMail=`w@example.org`"));
  ASSERT_TRUE(srv.WaitForOutput("LOGIN EMail=`l@example.org`"));
  const std::string id = ZAVSourceIdFromString("l@example.org");
  ZavRunResult r;

  // The talker holds the transmitter once the test sound for it is refused
  // as for the holder.
  ASSERT_TRUE(talker.SendLine("TX0"));
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        r = Front(srv, {"sendhugesound", ZAVSourceIdFromString("t@example.org"), "Lobby"});
        return r.Status == 21;
      },
      10000))
      << r.Status << " " << r.Output;
  // A burst of frames fills the listener's socket: the heartbeat's send of
  // one of them is partial, and the rest goes to the worker. The test sound
  // (through the worker, once the frames are relayed) makes sure the socket
  // is full.
  std::vector<std::string> frames;
  for (int i = 0; i < 100; ++i) {
    frames.push_back(LongFrame(i));
    ASSERT_TRUE(talker.Send("TX1\r\n" + frames.back()));
  }
  std::string seen;
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        seen += witness.ReadAvailable(50);
        return seen.find(frames.back()) != std::string::npos;
      },
      20000));
  r = Front(srv, {"sendhugesound", id, "Lobby"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  r = Front(srv, {"move", "l@example.org", "Lobby", "Net01"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  ASSERT_TRUE(srv.WaitForOutput("HANDSHAKE_ANSWER_NOT_OK"));

  // Everything up to the end of the stream.
  listener.ReadUntil([] { return false; }, 20000);
  ASSERT_TRUE(listener.Closed) << "not closed";
  const std::string &got = listener.Received;
  EXPECT_GT(got.size(), 328000u);
  size_t at = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t found = got.find(frames[i], at);
    ASSERT_NE(found, std::string::npos) << "frame " << i << " missing or out of order";
    at = found + frames[i].size();
  }
  // The refusal is the last thing, whole.
  const size_t answer = got.rfind("<AL>BLOCK</AL>");
  ASSERT_NE(answer, std::string::npos) << "no refusal; the stream ends with: " << got.substr(got.size() - 100);
  EXPECT_EQ(got.find("\r\n", answer), got.size() - 2) << got.substr(answer);
}

}  // namespace
