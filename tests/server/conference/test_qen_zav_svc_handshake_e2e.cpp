// The handshake against the real server over loopback TCP: a probe, an
// admitted client and its list, two clients seeing each other, a duplicate
// login and refused lines.
#include <gtest/gtest.h>

#include <string>

#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "zav_e2e.h"

namespace {

std::string Handshake(const std::string &email, const std::string &extra = "<NT>Lobby</NT>")
{
  return "CT:<EA>" + email + "</EA><VX>2014004</VX><PW>pw</PW><ON>Call " + email.substr(0, 1) +
         "</ON><BC>PC Only</BC><CT>Town</CT><NN>Land</NN>" + extra;
}

// Reads until Needle has arrived (or the deadline passed); everything read.
std::string ReadUntil(ZavTcpClient &c, const std::string &needle, int timeoutMs = 5000)
{
  std::string got;
  ZavWaitFor(
      [&] {
        got += c.ReadAvailable(50);
        return got.find(needle) != std::string::npos;
      },
      timeoutMs);
  return got;
}

ZavServerOptions Options()
{
  ZavServerOptions o;
  o.NetworksText = "Lobby\nEcho|ParrotEnable=Yes; ParrotStartStopEnable=Yes; ParrotPause=100\n";
  return o;
}

class HandshakeE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.StartDebug()); }
  ZavServer srv{Options()};
};

TEST_F(HandshakeE2E, ProbeGetsBlockAndIsClosed)
{
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv.ClientPort()));
  ASSERT_TRUE(c.SendLine(Handshake("@")));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "2014004");
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line.rfind("<MT></MT><SV>2014004</SV><AL>BLOCK</AL><BN>", 0), 0u) << line;
  EXPECT_NE(line.find("<BVR>r7348(2022-10-13)-FreeBSD-amd64</BVR>"), std::string::npos);
  EXPECT_EQ(line.find("<ID>"), std::string::npos);
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(HandshakeE2E, ClientsAreAnsweredAndSeeEachOther)
{
  ZavTcpClient a, b;
  ASSERT_TRUE(a.Connect(srv.ClientPort()));
  ASSERT_TRUE(a.SendLine(Handshake("a@example.org")));
  std::string line;
  ASSERT_TRUE(a.ReadLine(line));
  EXPECT_EQ(line, "2014004");
  ASSERT_TRUE(a.ReadLine(line));
  const std::string idA = ZAVSourceIdFromString("a@example.org");
  const std::string idB = ZAVSourceIdFromString("b@example.org");
  EXPECT_EQ(line.rfind("<MT></MT><SV>2014004</SV><AL>OK</AL>", 0), 0u) << line;
  EXPECT_NE(line.find("<ID>" + idA + "</ID><NT>Lobby</NT>"), std::string::npos) << line;
  // Then the network's client list with the client's own line.
  EXPECT_NE(ReadUntil(a, "<ID>" + idA + "</ID>").find("<ON>Call a</ON>"), std::string::npos);

  ASSERT_TRUE(b.Connect(srv.ClientPort()));
  ASSERT_TRUE(b.SendLine(Handshake("b@example.org")));
  const std::string listB = ReadUntil(b, "<ID>" + idA + "</ID>");
  EXPECT_NE(listB.find("<AL>OK</AL>"), std::string::npos);
  EXPECT_NE(listB.find("<ID>" + idA + "</ID>"), std::string::npos);
  EXPECT_NE(ReadUntil(a, "<ID>" + idB + "</ID>").find("<ID>" + idB + "</ID>"), std::string::npos)
      << "the first client learns of the second";
}

TEST_F(HandshakeE2E, DuplicateLoginIsRefused)
{
  ZavTcpClient a, dup;
  ASSERT_TRUE(a.Connect(srv.ClientPort()));
  ASSERT_TRUE(a.SendLine(Handshake("a@example.org")));
  ASSERT_NE(ReadUntil(a, "<AL>OK</AL>").find("<AL>OK</AL>"), std::string::npos);
  ASSERT_TRUE(dup.Connect(srv.ClientPort()));
  ASSERT_TRUE(dup.SendLine(Handshake("a@example.org")));
  const std::string got = ReadUntil(dup, "</BVR>");
  EXPECT_NE(got.find("<AL>DUPL</AL>"), std::string::npos) << got;
  EXPECT_TRUE(dup.WaitClosed());
}

TEST_F(HandshakeE2E, RefusedLines)
{
  {
    // A bad version is answered BLOCK with the server's version line.
    ZavTcpClient c;
    ASSERT_TRUE(c.Connect(srv.ClientPort()));
    ASSERT_TRUE(c.SendLine("CT:<EA>v@example.org</EA><VX>abc</VX><PW>pw</PW><ON>x</ON><BC>x</BC><CT>x</CT><NN>x</NN><NT>Lobby</NT>"));
    std::string line;
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_EQ(line, "2014004");
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_NE(line.find("<AL>BLOCK</AL>"), std::string::npos) << line;
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A missing required field closes the connection without an answer.
    ZavTcpClient c;
    ASSERT_TRUE(c.Connect(srv.ClientPort()));
    ASSERT_TRUE(c.SendLine("CT:<EA>w@example.org</EA><VX>2014004</VX><ON>x</ON><BC>x</BC><CT>x</CT><NN>x</NN><NT>Lobby</NT>"));
    const std::string got = c.ReadAvailable(3000);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(got, "");
  }
  // The password never reaches the log.
  srv.Stop();
  EXPECT_EQ(srv.Output().find("<PW>pw</PW>"), std::string::npos);
}

// A connection refused before it reached a network: its log line carries the
// offending input, control characters escaped and passwords masked.
TEST(HandshakeE2ELog, RefusalBeforeANetworkLogsTheInput)
{
  ZavServerOptions o = Options();
  o.ServerExtra = "LogClientLevel=9\n";
  ZavServer srv(o);
  ASSERT_TRUE(srv.StartDebug());
  const struct {
    std::string Sent;
    std::string Logged;  // after the cause's name
  } cases[] = {
      {"HELLO\x01there", ": HEL" + Utf16ToUtf8(EscapeControlChars("LO\x01there"))},
      {"CT:", ": CT:"},
      {"CT:<EA>w@example.org</EA><VX>2014004</VX><PW>pw9</PW><BC>x</BC>",
       ": CT:<EA>w@example.org</EA><VX>2014004</VX><PW>***</PW><BC>x</BC>"},
  };
  for (const auto &k : cases) {
    ZavTcpClient c;
    ASSERT_TRUE(c.Connect(srv.ClientPort()));
    ASSERT_TRUE(c.SendLine(k.Sent));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(srv.WaitForOutput("DISCONNECT_INVALID_HANDSHAKE" + k.Logged, 5000)) << k.Logged;
  }
  srv.Stop();
  EXPECT_EQ(srv.Output().find("pw9"), std::string::npos);
}

TEST_F(HandshakeE2E, ParrotRepeatsWhatItHeard)
{
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv.ClientPort()));
  ASSERT_TRUE(c.SendLine(Handshake("p@example.org", "<NT>Echo</NT>")));
  // The parrot is listed before the client.
  const std::string joined = ReadUntil(c, "<ON>Call p</ON>");
  ASSERT_NE(joined.find("<ON>The Parrot</ON>"), std::string::npos) << joined;
  EXPECT_LT(joined.find("<ON>The Parrot</ON>"), joined.find("<ON>Call p</ON>"));
  ASSERT_TRUE(c.SendLine("TX0"));
  ASSERT_NE(ReadUntil(c, std::string("\x01\x00", 2)).find(std::string("\x01\x00", 2)), std::string::npos);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c.Send("TX1\r\n" + std::string(325, char(i))));
  ASSERT_TRUE(c.SendLine("RX0"));
  // The three frames come back, in order, as long sound from the parrot at
  // list position 1.
  auto sound = [](int i) { return std::string("\x02\x00\x01", 3) + std::string(325, char(i)); };
  const std::string back = ReadUntil(c, sound(3), 10000);
  size_t last = 0;
  for (int i = 1; i <= 3; ++i) {
    const size_t at = back.find(sound(i));
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GE(at, last) << i;
    last = at;
  }
}

}  // namespace
