// The system-manager link of the real server against scripted fake
// managers over loopback: registration, networks list, keep-alive, client
// verdicts, client-left and count lines, reconnection, scripts and e-mail
// confirmations between two managers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_fake_sysman.h"
#include "zav_test_support.h"

namespace {

const char kManagerPassword[] = "Secr3tPw";
const char kClientPassword[] = "cl1entPw";

std::string Handshake(const std::string &email, const std::string &call, const std::string &net = "Lobby")
{
  return "CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>" + kClientPassword + "</PW> <ON>" + call +
         "</ON> <BC>PC Only</BC> <CT>Town</CT> <NN>Land</NN> <NT>" + net + "</NT>";
}

std::string ManagerSection(const std::string &name, int port, const std::string &extra = "")
{
  return "[" + name + "]\nManagerEnabled=yes\nManagerAddress=127.0.0.1\nManagerPort=" + std::to_string(port) +
         "\nManagerAuthEMail=owner@example.org\nManagerAuthPassword=" + kManagerPassword +
         "\nManagerReconnectInterval=1\nManagerDelayAfterConnect=1\nManagerActivityTimeout=8\n"
         "ManagerConnectTimeout=2\nManagerLogDebug=9\nManagerLogErrors=yes\n" +
         extra;
}

ZavServerOptions Options(const std::string &sections)
{
  ZavServerOptions o;
  o.NetworksText = "Lobby\n";
  o.ServerExtra = "ManagerMode=ZAV\nLogClientLevel=9\n";
  o.MoreSections = sections;
  return o;
}

// The handshake answer's tag line (after the version line).
bool HandshakeAnswer(ZavTcpClient &c, std::string &line)
{
  std::string version;
  return c.ReadLine(version, 10000) && c.ReadLine(line, 10000);
}

// Connects and sends the handshake of Email.
bool SendHandshake(ZavServer &srv, ZavTcpClient &c, const std::string &email, const std::string &call)
{
  return c.Connect(srv.ClientPort()) && c.SendLine(Handshake(email, call));
}

// The same, and reads its answer's tag line.
bool LogIn(ZavServer &srv, ZavTcpClient &c, const std::string &email, const std::string &call, std::string &line)
{
  return SendHandshake(srv, c, email, call) && HandshakeAnswer(c, line);
}

// Starts the server and waits until its first manager link operates.
bool StartOperating(ZavServer &srv)
{
  return srv.StartDebug() && srv.WaitForOutput("Manager[0]: Operating", 15000);
}

TEST(SysManE2E, RegistrationVerdictsReportsAndKeepAlive)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");
  ZavServer srv(Options(ManagerSection("Manager", fake.Port())));
  ASSERT_TRUE(srv.StartDebug());

  ASSERT_TRUE(fake.WaitForLine("SC:", 15000));
  const std::string reg = fake.LinesWith("SC:")[0];
  EXPECT_NE(reg.find("<OW>owner@example.org</OW><PW>" + std::string(kManagerPassword) + "</PW>"),
            std::string::npos)
      << reg;
  ASSERT_TRUE(fake.WaitForAck(10000));
  EXPECT_EQ(fake.GoodKP(), 1);
  EXPECT_EQ(fake.BadKP(), 0);
  ASSERT_EQ(fake.LinesWith("ZN:").size(), 1u);
  EXPECT_EQ(fake.LinesWith("ZN:")[0], "ZN:" + HexBerPutNumber(1));
  ASSERT_TRUE(srv.WaitForOutput("Manager[0]: Operating", 10000));
  // Coming online, the link reports the network's count.
  ASSERT_TRUE(fake.WaitForLine("ZT:", 10000));

  // A client admitted on an access text.
  fake.QueueAnswer("ACCESS_A");
  ZavTcpClient a;
  std::string line;
  ASSERT_TRUE(LogIn(srv, a, "a@example.org", "AAA", line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  ASSERT_EQ(fake.LinesWith("ZC:").size(), 1u);
  // The count follows the client's arrival.
  ASSERT_TRUE(fake.WaitForLine("ZT:", 10000, 2));

  // A client refused on WRONG.
  fake.QueueAnswer("WRONG");
  ZavTcpClient b;
  ASSERT_TRUE(LogIn(srv, b, "b@example.org", "BBB", line));
  EXPECT_EQ(line.find("<AL>OK</AL>"), std::string::npos) << line;
  EXPECT_TRUE(b.WaitClosed(10000));

  // The admitted client leaves: its manager hears of it by its access text.
  a.Close();
  ASSERT_TRUE(fake.WaitForLine("ZD:", 10000));
  EXPECT_EQ(fake.LinesWith("ZD:")[0].substr(fake.LinesWith("ZD:")[0].size() - 8), "ACCESS_A");

  // Keep-alive: "P" every 3 s after the acknowledgement.
  ASSERT_TRUE(fake.WaitForLine("P", 10000, 2));
  EXPECT_EQ(fake.Connections(), 1);

  srv.Stop();
  // No password at the top debug levels.
  const std::string out = srv.Output();
  EXPECT_NE(out.find("Handshake string: "), std::string::npos);
  EXPECT_EQ(out.find(kManagerPassword), std::string::npos);
  EXPECT_EQ(out.find(kClientPassword), std::string::npos);
}

TEST(SysManE2E, ReconnectedLinkAsksForThePresentClients)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");
  fake.SetDefaultAnswer("ACCESS");
  ZavServer srv(Options(ManagerSection("Manager", fake.Port())));
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_TRUE(fake.WaitForAck(15000));
  ASSERT_TRUE(srv.WaitForOutput("Manager[0]: Operating", 10000));

  ZavTcpClient a;
  std::string line;
  ASSERT_TRUE(LogIn(srv, a, "a@example.org", "AAA", line));
  ASSERT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;

  // The manager goes away: the client stays, the link comes back and asks
  // for it anew.
  fake.CloseConnection();
  ASSERT_TRUE(ZavWaitFor([&] { return fake.Connections() >= 2; }, 15000));
  ASSERT_TRUE(fake.WaitForAck(10000));
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        for (const auto &l : fake.Lines())
          if (l.Connection == 2 && l.Line.compare(0, 3, "ZC:") == 0) return true;
        return false;
      },
      10000));
  EXPECT_FALSE(a.WaitClosed(300));

  // An answer nobody asked for drops the link.
  fake.SendRaw("EXTRA\r\n");
  ASSERT_TRUE(srv.WaitForOutput("Got extra answer without request", 10000));
  ASSERT_TRUE(ZavWaitFor([&] { return fake.Connections() >= 3; }, 15000));
  srv.Stop();
}

TEST(SysManE2E, OwnerAnsweredWrongIsRefused)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");
  fake.SetDefaultAnswer("WRONG");
  ZavServer srv(Options(ManagerSection("Manager", fake.Port())));
  ASSERT_TRUE(StartOperating(srv));
  // The server owner's e-mail with a password the manager refuses.
  ZavTcpClient o;
  std::string line;
  ASSERT_TRUE(LogIn(srv, o, "owner@example.org", "OWN", line));
  EXPECT_EQ(line.find("<AL>OK</AL>"), std::string::npos) << line;
  EXPECT_TRUE(o.WaitClosed(10000));
  srv.Stop();
}

// A manager that goes away in the middle of its answer has not answered:
// the waiting client is treated as when no manager answers (let in, in ZAV
// mode), not refused on the fragment "WRONG".
TEST(SysManE2E, AnswerCutShortByTheEndIsNoAnswer)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");  // no default answer: the test answers by hand
  ZavServer srv(Options(ManagerSection("Manager", fake.Port())));
  ASSERT_TRUE(StartOperating(srv));
  ZavTcpClient a;
  ASSERT_TRUE(SendHandshake(srv, a, "a@example.org", "AAA"));
  ASSERT_TRUE(fake.WaitForLine("ZC:", 10000));
  ASSERT_TRUE(fake.SendRawAndClose("WRONG"));
  std::string line;
  ASSERT_TRUE(HandshakeAnswer(a, line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  ASSERT_TRUE(srv.WaitForOutput("Manager[0]: Manager disconnected", 10000));
  srv.Stop();
}

// Control bytes of an access text reach the client log lines escaped, as
// in the link's own "Got:" line, never raw.
TEST(SysManE2E, AccessTextIsEscapedInTheClientLogLines)
{
  ZavFakeSysMan fake;
  fake.SetMEF("8");
  fake.QueueAnswer("ACC\x01" "\x1b[2J\\Z");
  ZavServerOptions o = Options(ManagerSection("Manager", fake.Port()));
  o.SystemExtra = "LogClientLevel=7\n";  // client descriptions in the log
  ZavServer srv(o);
  ASSERT_TRUE(StartOperating(srv));
  ZavTcpClient a;
  std::string line;
  ASSERT_TRUE(LogIn(srv, a, "a@example.org", "AAA", line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  ASSERT_TRUE(srv.WaitForOutput(" LOGIN ", 10000));
  srv.Stop();
  const std::string out = srv.Output();
  EXPECT_NE(out.find("Got: \"ACC\\x01\\x1B[2J\\x5CZ\""), std::string::npos) << out;
  EXPECT_NE(out.find(" MID0=`ACC\\x01\\x1B[2J\\x5CZ`"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x01'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(SysManE2E, ScriptsGetTheirArguments)
{
  ScratchDir dir("zav_sysman_e2e");
  const std::string out = dir.Path() + "/args";
  const std::string script = dir.Write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                                        out + "\necho >> " + out + "\n");
  chmod(script.c_str(), 0700);

  ZavFakeSysMan fake;
  fake.SetCode(-4);
  ZavServer srv(Options(ManagerSection("Manager", fake.Port(), "ManagerInvalidPasswordScript=" + script + "\n")));
  ASSERT_TRUE(srv.StartDebug());
  // A start that found its port taken and began again on other ports may
  // have run the script once before: the line of the server that runs now
  // is the one looked for.
  const std::string want = "0|127.0.0.1|" + std::to_string(fake.Port()) + "|owner@example.org|127.0.0.1|" +
                           std::to_string(srv.ClientPort()) + "|";
  EXPECT_TRUE(ZavWaitFor(
      [&] {
        const std::string args = ReadFile(out);
        return args.rfind(want, 0) == 0 || args.find("\n" + want) != std::string::npos;
      },
      15000))
      << ReadFile(out);
  EXPECT_TRUE(srv.WaitForOutput("Manager returned code [-4]: invalid e-mail and/or password", 5000));
  srv.Stop();
}

TEST(SysManE2E, AccessVerdictStartsTheSuccessScript)
{
  ScratchDir dir("zav_sysman_e2e");
  const std::string out = dir.Path() + "/args";
  const std::string script = dir.Write("record.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> " +
                                                        out + "\necho >> " + out + "\n");
  chmod(script.c_str(), 0700);

  ZavFakeSysMan fake;
  fake.SetMEF("8");
  fake.SetDefaultAnswer("Granted A");
  ZavServer srv(Options(ManagerSection("Manager", fake.Port(), "ManagerSuccessAuthScript=" + script + "\n")));
  ASSERT_TRUE(StartOperating(srv));
  ZavTcpClient a;
  std::string line;
  ASSERT_TRUE(LogIn(srv, a, "a@example.org", "AAA", line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  ASSERT_TRUE(ZavWaitFor([&] { return ReadFile(out).find('\n') != std::string::npos; }, 15000));
  const std::string args = ReadFile(out);
  EXPECT_EQ(args.rfind("a@example.org|AAA|" + std::string(kClientPassword) + "|PC Only|Town|Land|127.0.0.1|Granted A|0|127.0.0.1|" +
                           std::to_string(fake.Port()) + "|",
                       0),
            0u)
      << args;
  // The logged command line hides the client's password.
  ASSERT_TRUE(srv.WaitForOutput("EXEC: ", 5000));
  srv.Stop();
  EXPECT_NE(srv.Output().find("a@example.org AAA *** \"PC Only\" Town Land 127.0.0.1 Granted A 0"), std::string::npos)
      << srv.Output();
  EXPECT_EQ(srv.Output().find(kClientPassword), std::string::npos);
}

TEST(SysManE2E, ConfirmationReachesTheOtherManager)
{
  ZavFakeSysMan first, second;
  first.SetMEF("8");
  first.SetDefaultAnswer("ACCESS_1");
  second.SetMEF("24");  // 8 + 16: accepts e-mail confirmations
  second.SetDefaultAnswer("ACCESS_2");
  ZavServer srv(Options(ManagerSection("Manager", first.Port(), "ManagerConfirmEmailToMask=2\n") +
                        ManagerSection("Manager1", second.Port())));
  ASSERT_TRUE(StartOperating(srv));
  ASSERT_TRUE(srv.WaitForOutput("Manager[1]: Operating", 15000));
  ZavTcpClient a;
  std::string line;
  ASSERT_TRUE(LogIn(srv, a, "a@example.org", "AAA", line));
  EXPECT_NE(line.find("<AL>OK</AL>"), std::string::npos) << line;
  ASSERT_TRUE(second.WaitForLine("ZE:", 10000));
  EXPECT_TRUE(first.LinesWith("ZE:").empty());
  srv.Stop();
  EXPECT_EQ(srv.Output().find(kClientPassword), std::string::npos);
}

}  // namespace
