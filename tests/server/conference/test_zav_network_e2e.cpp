// Clients joining a network of the real server over loopback TCP: the
// handshake answer, the client list each of them gets, a duplicate login
// and a departure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qen_utf8.h"
#include "qen_zav_command_common.h"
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

// ---------------------------------------------------------------------------
// Client command lines over the wire

// Hex-length field of a short value.
std::string Field(const std::string &s)
{
  char h[3];
  snprintf(h, sizeof h, "%02X", unsigned(s.size()));
  return h + s;
}

// A handshake with extension flags and, for UTF-8 clients, the Unicode part.
std::string HandshakeExt(const std::string &email, const std::string &call, const std::string &net,
                         uint32_t cef, const std::string &password = "secret")
{
  std::string line = "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>" + password + "</PW> <ON>" + call +
                     "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT> <CEF>" +
                     std::to_string(cef) + "</CEF>";
  if (cef & 0x8)
    line += " <U8TF>2" + std::string("0") + Field(email) + "1" + Field(password) + "2" + Field(call) + "3" +
            Field("PC Only") + "6" + Field("Town") + "5" + Field("Land") + "</U8TF>";
  return line;
}

std::string Msg(char kind, const std::string &id, const std::string &text, char marker)
{
  return std::string(1, kind) + "3\r\n" + id + "\r\n" + text + "\r\n" + marker + "\r\n";
}

// Connects, logs in and reads the two answer lines; false unless admitted.
bool Login(ZavServer &srv, ZavTcpClient &c, const std::string &handshake)
{
  if (!c.Connect(srv.ClientPort()) || !c.SendLine(handshake)) return false;
  std::string line;
  if (!c.ReadLine(line) || !c.ReadLine(line)) return false;
  // OK for users, the privilege word (ADMIN, NETOWNER, ...) for the others.
  for (const char *refusal : {"<AL>BLOCK</AL>", "<AL>WRONG</AL>", "<AL>DUPL</AL>", "<AL>ERROR</AL>"})
    if (line.find(refusal) != std::string::npos) return false;
  return line.find("<AL>") != std::string::npos;
}

// The answer word of an admitted client.
std::string AnswerWord(ZavServer &srv, ZavTcpClient &c, const std::string &handshake)
{
  if (!c.Connect(srv.ClientPort()) || !c.SendLine(handshake)) return "";
  std::string line;
  if (!c.ReadLine(line) || !c.ReadLine(line)) return "";
  const size_t at = line.find("<AL>");
  const size_t end = line.find("</AL>");
  return at == std::string::npos || end == std::string::npos ? line : line.substr(at + 4, end - at - 4);
}

const std::string kIdA = ZAVSourceIdFromString("a@example.org");
const std::string kIdB = ZAVSourceIdFromString("b@example.org");
// salt "s1", password "secret": SHA-256 of "s1secret".
const std::string kPrivHash = "s1:f9b1214b8df1807692f471b9644de543bee606254884c13ba2e18f598eb2924d";

TEST(ConferenceE2E, StatusAndTextMessagesBetweenClients)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient a, b, u;
  ASSERT_TRUE(Login(srv, a, Handshake("a@example.org", "AAA", "Lobby")));
  ASSERT_TRUE(Login(srv, b, Handshake("b@example.org", "BBB", "Lobby")));
  // A UTF-8 client of the DIFF format.
  ASSERT_TRUE(Login(srv, u, HandshakeExt("u@example.org", "UUU", "Lobby", 8 | 3)));
  std::string seenA, seenB, seenU;
  const std::string three = std::string("\x03\x00\x00", 3) + "3\r\n";
  ReadUntil(a, seenA, three);
  ASSERT_NE(ReadUntil(b, seenB, three).find(three), std::string::npos);
  ASSERT_NE(ReadUntil(u, seenU, "\x05").find('\x05'), std::string::npos);

  // A status change reaches the others.
  seenB.clear();
  ASSERT_TRUE(a.SendLine("ST:1"));
  const std::string away = "<S>1</S><M>0</M><NN>Land</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>AAA</ON>";
  EXPECT_NE(ReadUntil(b, seenB, away).find(away), std::string::npos);

  // Public "TM:" reaches everybody, the sender included.
  seenA.clear();
  seenB.clear();
  seenU.clear();
  ASSERT_TRUE(a.SendLine("TM:<MS>hello all</MS>"));
  const std::string pub = Msg('\x04', kIdA, "hello all", 'A');
  EXPECT_NE(ReadUntil(a, seenA, pub).find(pub), std::string::npos);
  EXPECT_NE(ReadUntil(b, seenB, pub).find(pub), std::string::npos);
  EXPECT_NE(ReadUntil(u, seenU, pub).find(pub), std::string::npos);

  // Private "TM:" to B only: A's stream up to its next public message lacks it.
  seenA.clear();
  seenB.clear();
  ASSERT_TRUE(a.SendLine("TM:<ID>" + kIdB + "</ID><MS>psst</MS>"));
  const std::string priv = Msg('\x04', kIdA, "psst", 'P');
  EXPECT_NE(ReadUntil(b, seenB, priv).find(priv), std::string::npos);
  ASSERT_TRUE(a.SendLine("TM:<MS>marker</MS>"));
  const std::string mark = Msg('\x04', kIdA, "marker", 'A');
  ReadUntil(a, seenA, mark);
  EXPECT_EQ(seenA.find("psst"), std::string::npos);

  // "TME:": the UTF-8 client gets the UTF-8 form, the 8-bit one the other.
  seenB.clear();
  seenU.clear();
  ASSERT_TRUE(a.SendLine("TME:" + Field("") + Field("hallo") + Field("h\xC3\xA4llo")));
  const std::string ext8 = Msg('\x04', kIdA, "hallo", 'A');
  const std::string extU = Msg('\x85', kIdA, "h\xC3\xA4llo", 'A');
  EXPECT_NE(ReadUntil(b, seenB, ext8).find(ext8), std::string::npos);
  EXPECT_NE(ReadUntil(u, seenU, extU).find(extU), std::string::npos);
  srv.Stop();
}

TEST(ConferenceE2E, InvalidLineAndPrivilegeViolationEndTheConnection)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient a, b;
  ASSERT_TRUE(Login(srv, a, Handshake("a@example.org", "AAA", "Lobby")));
  ASSERT_TRUE(Login(srv, b, Handshake("b@example.org", "BBB", "Lobby")));
  ASSERT_TRUE(a.SendLine("ST:7"));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(srv.WaitForOutput("DISCONNECT_INVALID_COMMAND"));
  EXPECT_TRUE(srv.WaitForOutput("Invalid status command: \"ST:7\""));
  // A plain user may not mute.
  ASSERT_TRUE(b.SendLine("MC:<IP>" + kIdA + "</IP>"));
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(srv.WaitForOutput("DISCONNECT_PRIVILEGE_VIOLATION"));
  EXPECT_TRUE(srv.WaitForOutput("Client has no privilege for MC command"));
  srv.Stop();
}

TEST(ConferenceE2E, OwnerGetsListMessagesUserDoesNot)
{
  ZavServerOptions opt;
  opt.NetworksText = "Lobby|OwnerEMail=o@example.org\nNet01\n";
  opt.ServerExtra = "StandalonePrivilegedPasswordHash=" + kPrivHash + "\n";
  ZavServer srv(opt);
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient o, u;
  ASSERT_EQ(AnswerWord(srv, o, Handshake("o@example.org", "OOO", "Lobby")), "NETOWNER");
  ASSERT_TRUE(Login(srv, u, Handshake("u@example.org", "UUU", "Lobby")));
  std::string seenO, seenU;
  // Both get the networks list after their list messages.
  ReadUntil(o, seenO, "\x05" "02\r\n");
  ReadUntil(u, seenU, "\x05" "02\r\n");
  for (const std::string &m : {std::string("\x08") + "0\r\n", std::string("\x09") + "0\r\n",
                               std::string("\x06") + "0\r\n", std::string("\x0A") + "2\r\n0\r\n0\r\n",
                               std::string("\x07") + "0\r\n", std::string("\x0B") + "1\r\n\r\n"}) {
    EXPECT_NE(seenO.find(m), std::string::npos) << int(m[0]);
    EXPECT_EQ(seenU.find(m), std::string::npos) << int(m[0]);
  }
  srv.Stop();
}

TEST(ConferenceE2E, ListFormatsFollowJoinsAndDepartures)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient cnt, diff, a;
  ASSERT_TRUE(Login(srv, cnt, HandshakeExt("c@example.org", "CCC", "Lobby", 2)));
  ASSERT_TRUE(Login(srv, diff, HandshakeExt("d@example.org", "DDD", "Lobby", 8 | 3)));
  std::string seenC, seenD;
  ASSERT_NE(ReadUntil(cnt, seenC, "\x82" "2\r\n").find("\x82" "2\r\n"), std::string::npos);
  // The DIFF client's first list is the full UTF-8 list.
  ASSERT_NE(ReadUntil(diff, seenD, std::string("\x83\x00\x00", 3) + "2\r\n").find("\x83"), std::string::npos);
  seenC.clear();
  seenD.clear();
  ASSERT_TRUE(Login(srv, a, Handshake("a@example.org", "AAA", "Lobby")));
  EXPECT_NE(ReadUntil(cnt, seenC, "\x82" "3\r\n").find("\x82" "3\r\n"), std::string::npos);
  // AAA sorts first: inserted at index 0.
  const std::string join = std::string("\x84\x00\x00", 3) + "000001\r\n0000+";
  EXPECT_NE(ReadUntil(diff, seenD, join).find(join), std::string::npos);
  // While AAA (position 1) transmits, the headers carry its position.
  std::string seenA;
  ASSERT_TRUE(a.SendLine("TX0"));
  const std::string approval("\x01\x00\x01", 3);
  ASSERT_NE(ReadUntil(a, seenA, approval).find(approval), std::string::npos);
  seenD.clear();
  seenA.clear();
  ASSERT_TRUE(cnt.SendLine("ST:2"));
  const std::string status = std::string("\x84\x00\x01", 3) + "000001\r\n0001*";
  EXPECT_NE(ReadUntil(diff, seenD, status).find(status), std::string::npos);
  const std::string classic = std::string("\x03\x00\x01", 3) + "3\r\n";
  EXPECT_NE(ReadUntil(a, seenA, classic).find(classic), std::string::npos);
  ASSERT_TRUE(a.SendLine("RX0"));
  seenC.clear();
  seenD.clear();
  a.Close();
  const std::string gone = std::string("\x84\x00\x00", 3) + "000001\r\n0000-1\r\n";
  EXPECT_NE(ReadUntil(diff, seenD, gone).find(gone), std::string::npos);
  EXPECT_NE(ReadUntil(cnt, seenC, "\x82" "2\r\n").find("\x82" "2\r\n"), std::string::npos);
  srv.Stop();
}

TEST(ConferenceE2E, OwnerMovesAClientAndTheStopDisconnectsEveryone)
{
  ZavServerOptions opt;
  opt.NetworksText = "Lobby|OwnerEMail=o@example.org\nNet01\n";
  opt.ServerExtra = "StandalonePrivilegedPasswordHash=" + kPrivHash + "\n";
  ZavServer srv(opt);
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient o, u, w;
  // The mover needs an extended list format for the move extension (COUNT
  // here); the moved client a UTF-8 one for the network-change message.
  ASSERT_EQ(AnswerWord(srv, o, HandshakeExt("o@example.org", "OOO", "Lobby", 0x400 | 2)), "NETOWNER");
  ASSERT_TRUE(Login(srv, u, HandshakeExt("u@example.org", "UUU", "Lobby", 0x200 | 8 | 3)));
  ASSERT_TRUE(Login(srv, w, Handshake("w@example.org", "WWW", "Net01")));
  std::string seenO, seenU, seenW;
  const std::string two = "\x82" "2\r\n", one = "\x82" "1\r\n";
  ASSERT_NE(ReadUntil(o, seenO, two).find(two), std::string::npos);
  ReadUntil(u, seenU, "\x05");
  ReadUntil(w, seenW, "\x05");
  seenO.clear();
  seenU.clear();
  seenW.clear();
  const std::string idU = ZAVSourceIdFromString("u@example.org");
  // Away for one second (a move of the mover's own network): it comes back
  // by itself.
  ASSERT_TRUE(o.SendLine("MVU:" + Field(idU) + Field("Net01") + "01"));
  ASSERT_NE(ReadUntil(o, seenO, one).find(one), std::string::npos);
  seenO.clear();
  EXPECT_NE(ReadUntil(o, seenO, two, 8000).find(two), std::string::npos);
  seenO.clear();
  seenU.clear();
  seenW.clear();

  // For good: the source drops it, the target lists it, its connection stays
  // and it learns its new network before the target's list.
  ASSERT_TRUE(o.SendLine("MVU:" + Field(idU) + Field("Net01") + "00"));
  EXPECT_NE(ReadUntil(o, seenO, one).find(one), std::string::npos);
  EXPECT_NE(ReadUntil(w, seenW, "<ON>UUU</ON>").find("<ON>UUU</ON>"), std::string::npos);
  EXPECT_NE(ReadUntil(u, seenU, "\x90").find('\x90'), std::string::npos);
  EXPECT_NE(ReadUntil(u, seenU, "WWW").find("WWW"), std::string::npos);
  EXPECT_LT(seenU.find('\x90'), seenU.find("WWW"));

  // SIGTERM ends every connection.
  srv.Stop();
  EXPECT_TRUE(o.WaitClosed());
  EXPECT_TRUE(u.WaitClosed());
  EXPECT_TRUE(w.WaitClosed());
}

TEST(ConferenceE2E, DisconnectClientByIdOverTheCommandChannel)
{
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ZavTcpClient a, b;
  ASSERT_TRUE(Login(srv, a, Handshake("a@example.org", "AAA", "Lobby")));
  ASSERT_TRUE(Login(srv, b, Handshake("b@example.org", "BBB", "Lobby")));
  std::string seenB;
  const std::string two = std::string("\x03\x00\x00", 3) + "2\r\n";
  ASSERT_NE(ReadUntil(b, seenB, two).find(two), std::string::npos);
  ZavRunResult r = RunZavConsole({"disconnectclient", kIdA, "Lobby", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(a.WaitClosed());
  // B stays and sees A go.
  seenB.clear();
  const std::string one = std::string("\x03\x00\x00", 3) + "1\r\n";
  EXPECT_NE(ReadUntil(b, seenB, one).find(one), std::string::npos);
  // Nobody with that ID any more.
  r = RunZavConsole({"disconnectclient", kIdA, "Lobby", srv.ConfigPath()});
  EXPECT_NE(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find(Utf16ToUtf8(std::u16string(ZAVChannelCommandAnswerText[zsca_NoClientOnline]))),
            std::string::npos)
      << r.Output;
  srv.Stop();
}

}  // namespace
