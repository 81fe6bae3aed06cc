// Clients joining a network of the real server over loopback TCP: the
// handshake answer, the client list each of them gets, a duplicate login
// and a departure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qen_zav_proto.h"
#include "zav_e2e.h"

namespace {

std::string Handshake(const std::string &email, const std::string &call, const std::string &net)
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>secret</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT>";
}

// Everything the client receives until Needle is among it (or the time is up).
std::string ReadUntil(ZavTcpClient &c, std::string &seen, const std::string &needle, int timeoutMs = 5000)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end)
    seen += c.ReadAvailable(100);
  return seen;
}

std::string ClassicLine(const std::string &email, const std::string &call)
{
  return "<S>0</S><M>0</M><NN>Land</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>" + call + "</ON><ID>" +
         ZAVSourceIdFromString(email) + "</ID><DS></DS>\r\n";
}

TEST(NetworkE2E, ClientsJoinSeeEachOtherAndLeave)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());

  ZavTcpClient a;
  ASSERT_TRUE(a.Connect(srv.ClientPort()));
  ASSERT_TRUE(a.SendLine(Handshake("a@example.org", "AAA", "Lobby")));
  std::string line;
  ASSERT_TRUE(a.ReadLine(line));
  EXPECT_EQ(line, "2014004");
  ASSERT_TRUE(a.ReadLine(line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  EXPECT_NE(line.find("<ID>" + ZAVSourceIdFromString("a@example.org") + "</ID>"), std::string::npos) << line;
  EXPECT_NE(line.find("<NT>Lobby</NT>"), std::string::npos) << line;

  const std::string listA = std::string("\x03\x00\x00", 3) + "1\r\n" + ClassicLine("a@example.org", "AAA");
  std::string seenA;
  EXPECT_NE(ReadUntil(a, seenA, listA).find(listA), std::string::npos);
  // The networks list of the sample configuration follows.
  EXPECT_NE(ReadUntil(a, seenA, "\x05").find(std::string("\x05") + "02\r\nLobby\r\nNet01\r\n"), std::string::npos);

  ZavTcpClient b;
  ASSERT_TRUE(b.Connect(srv.ClientPort()));
  ASSERT_TRUE(b.SendLine(Handshake("b@example.org", "BBB", "Lobby")));
  const std::string both = std::string("\x03\x00\x00", 3) + "2\r\n" + ClassicLine("a@example.org", "AAA") +
                           ClassicLine("b@example.org", "BBB");
  std::string seenB;
  EXPECT_NE(ReadUntil(b, seenB, both).find(both), std::string::npos);
  seenA.clear();
  EXPECT_NE(ReadUntil(a, seenA, both).find(both), std::string::npos);

  // A second login with A's address is refused while A is there.
  ZavTcpClient dup;
  ASSERT_TRUE(dup.Connect(srv.ClientPort()));
  ASSERT_TRUE(dup.SendLine(Handshake("a@example.org", "OTHER", "Lobby")));
  ASSERT_TRUE(dup.ReadLine(line));
  ASSERT_TRUE(dup.ReadLine(line));
  EXPECT_NE(line.find("<AL>DUPL</AL>"), std::string::npos) << line;
  EXPECT_TRUE(dup.WaitClosed());

  // B leaves: A's list shrinks back to itself.
  b.Close();
  seenA.clear();
  EXPECT_NE(ReadUntil(a, seenA, listA).find(listA), std::string::npos);
  srv.Stop();
}

}  // namespace
