// The command channel against the real server: raw request lines on one
// connection (answers, refusals, time-outs, framing) and every front-end
// command word run as its own process against a daemon.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

const int kNoRequestMs = 3000;  // the server's idle time-out

// The server's network list and a command connection to it.
class CommandChannel : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ZavServerOptions o;
    o.NetworksText = "Lobby\nNet01\n";
    srv = std::make_unique<ZavServer>(o);
    ASSERT_TRUE(srv->StartDebug());
  }
  bool Open(ZavTcpClient &c) { return c.Connect(srv->CommandPort()); }
  std::unique_ptr<ZavServer> srv;
};

TEST_F(CommandChannel, TwoRequestsOnOneConnection)
{
  ZavTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.Send("00R:00\r\n00W:05hello\r\n"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "+1");
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line.rfind("Server uptime: ", 0), 0u) << line;
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "+OK");
  // A list answered later keeps the connection readable.
  ASSERT_TRUE(c.SendLine("00P:00"));
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line.rfind("+", 0), 0u) << line;
  EXPECT_TRUE(srv->WaitForOutput("hello"));
}

TEST_F(CommandChannel, RefusalsClose)
{
  struct Case {
    const char *Name;
    std::string Request;
    std::string Answer;  // what comes before the close
  } cases[] = {
      {"unknown network", "00C:07Nowhere\r\n", "-NONET\r\n"},
      {"bad flags", "00i:0105a@b.c05Lobby05BOGUS\r\n", "-WRONGTEXT\r\n"},
      {"missing manager", "001:01103pw1\r\n", "-NOMANAGER\r\n"},
      {"unknown letter", "00V:00\r\n", ""},
      {"five bytes", "00R:0\r\n", ""},
      {"malformed field", "00C:09abc\r\n", ""},
      {"switch character 2", "00D:05Lobby0005a@b.c2\r\n", ""},
      {"two characters after the last field", "00D:05Lobby0005a@b.c10\r\n", ""},
      {"control byte", "00W:03a\x01" "b\r\n", ""},
      {"same network twice", "00S:05a@b.c05Lobby05lobby00\r\n", ""},
  };
  for (const Case &k : cases) {
    ZavTcpClient c;
    ASSERT_TRUE(Open(c)) << k.Name;
    ASSERT_TRUE(c.Send(k.Request)) << k.Name;
    std::string got;
    if (!k.Answer.empty()) {
      ASSERT_TRUE(c.ReadBytes(got, k.Answer.size())) << k.Name;
    }
    EXPECT_EQ(got, k.Answer) << k.Name;
    EXPECT_TRUE(c.WaitClosed(2000)) << k.Name;
  }
  // A TAB inside a text field is accepted.
  ZavTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.Send("00W:03a\tb\r\n"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "+OK");
}

TEST_F(CommandChannel, FramingAndTimeouts)
{
  // A line without its end is never run.
  {
    ZavTcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(c.Send("00W:0AUNFINISHED"));
    shutdown(c.Fd(), SHUT_WR);
    EXPECT_TRUE(c.WaitClosed(kNoRequestMs + 2000));
  }
  // Silence: closed after the idle time-out.
  {
    ZavTcpClient c;
    ASSERT_TRUE(Open(c));
    EXPECT_TRUE(c.WaitClosed(kNoRequestMs + 3000));
  }
  // After the list of flag names no further request is read.
  {
    ZavTcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(c.SendLine("00i:03"));
    std::string line;
    ASSERT_TRUE(c.ReadLine(line));
    EXPECT_EQ(line, "+8");
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(c.ReadLine(line));
      names.push_back(line);
    }
    EXPECT_EQ(names.front(), "IGNORECLIENTMESSAGES");
    EXPECT_EQ(names.back(), "SVX");
    ASSERT_TRUE(c.SendLine("00X:00"));
    EXPECT_EQ(c.ReadAvailable(500), "");
    EXPECT_TRUE(c.WaitClosed(kNoRequestMs + 2000));
  }
  // A front end gone before its later answer: the answer is dropped and the
  // server goes on.
  {
    ZavTcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(c.SendLine("00P:00"));
    c.Close();
    ZavTcpClient d;
    ASSERT_TRUE(Open(d));
    ASSERT_TRUE(d.SendLine("00X:00"));
    std::string line;
    ASSERT_TRUE(d.ReadLine(line));
    EXPECT_EQ(line, "+1");
  }
  EXPECT_EQ(srv->Output().find("UNFINISHED"), std::string::npos);
}

TEST_F(CommandChannel, APeerOfAnotherUserGetsNoAnswer)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const int port = srv->CommandPort();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(10);
    ZavTcpClient c;
    if (!c.Connect(port)) _exit(11);
    if (!c.SendLine("00X:00")) _exit(12);
    const std::string got = c.ReadAvailable(1000);
    if (!got.empty()) _exit(13);
    _exit(c.WaitClosed(3000) ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusal is logged whatever CommandLogLevel says.
  EXPECT_TRUE(srv->WaitForOutput("owner uid " + std::to_string(pw->pw_uid)));
  // Our own connections still work.
  ZavTcpClient c;
  ASSERT_TRUE(Open(c));
  ASSERT_TRUE(c.SendLine("00X:00"));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line));
  EXPECT_EQ(line, "+1");
}

// ---------------------------------------------------------------------------
// The front end against a daemon.

std::vector<std::string> Args(std::initializer_list<std::string> words, const ZavServer &s)
{
  std::vector<std::string> a(words);
  a.push_back(s.ConfigPath());
  return a;
}

TEST(CommandChannelFrontEnd, DaemonCommands)
{
  ZavServerOptions o;
  o.NetworksText = "Lobby\nNet01\n";
  ZavServer srv(o);
  // The offline edit sets a key the harness does not write.
  ZavRunResult r = RunZavConsole({"setparameter", "Command", "CommandLogLevel", "1", srv.ConfigPath()});
  ASSERT_EQ(r.Status, 0) << r.Output;
  r = srv.StartDaemon();
  ASSERT_EQ(r.Status, 0) << r.Output;

  struct Case {
    std::vector<std::string> Words;
    int Status;
    std::string Output;  // exact, or a prefix when Prefix is set
    bool Prefix;
  } cases[] = {
      {{"dpid"}, 0, std::to_string(srv.Pid()) + "\n", false},
      {{"uptime"}, 0, "Server uptime: ", true},
      {{"threads"}, 0, "Working thread #0: ", true},
      {{"memoryreport"}, 0, "", true},
      {{"managers"}, 0, "", false},
      {{"logtext", "channel text"}, 0, "", false},
      {{"setloglevel", "3"}, 0, "", false},
      {{"setnetloglevel", "3", "lobby"}, 0, "", false},
      {{"setnetloglevel", "3", "Nowhere"}, 25, "ERROR: network log level: Wrong network\n", false},
      {{"flushdata"}, 0, "", false},
      {{"dreopenlog"}, 0, "", false},
      {{"drereadall"}, 0, "", false},
      {{"drereadadmins"}, 0, "", false},
      {{"frereadmutes", srv.Dir() + "/missing.dat"}, 3,
       "ERROR: Reread list of muted clients: \"" + srv.Dir() + "/missing.dat\": Operation error\n", false},
      {{"listintflags"}, 0,
       "IGNORECLIENTMESSAGES\nIGNORECLIENTSOUNDS\nNOSERVERMESSAGES\nNOSERVERSOUNDS\nAGGREGATELIST\nNOLIST\nDUMMY\nSVX\n",
       false},
      {{"disconnectall"}, 0, "", false},
      {{"disconnectnet", "Net01"}, 0, "", false},
      {{"disconnectnet", "Nowhere"}, 25, "ERROR: disconnect network: Wrong network\n", false},
      {{"move", ZAVSourceIdFromString("a@b.c"), "Lobby", "Net01"}, 27, "ERROR: move client: No client online\n",
       false},
      // Networks without clients: listed only with -y.
      {{"list"}, 0, "", false},
      {{"-y", "list"}, 0, "Lobby:\nNet01:\n", false},
      {{"-y", "listnet", "net01"}, 0, "Net01:\n", false},
      {{"listnet", "Nowhere"}, 25, "ERROR: List of clients for the network: Wrong network\n", false},
      {{"-n", "Nowhere", "list"}, 25, "ERROR: List of clients for the network: Wrong network\n", false},
      {{"disconnectmanidx", "1"}, 30, "ERROR: disconnect manager by index: ZAV System Manager not found\n", false},
      {{"dsetmanpassidx", "1", "secret"}, 30,
       "ERROR: Set password for manager by index: ZAV System Manager not found\n", false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> a;
    for (const auto &w : c.Words) a.push_back(w);
    a.push_back(srv.ConfigPath());
    const ZavRunResult res = RunZavConsole(a);
    std::string name;
    for (const auto &w : c.Words) name += w + " ";
    EXPECT_EQ(res.Status, c.Status) << name << ": " << res.Output;
    if (c.Prefix)
      EXPECT_EQ(res.Output.rfind(c.Output, 0), 0u) << name << ": " << res.Output;
    else
      EXPECT_EQ(res.Output, c.Output) << name;
  }
  // A reread of a good file applies it.
  // (flushdata above wrote every list file.)
  const std::string saved = ReadFile(srv.Dir() + "/admins.dat");
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(WriteFile(srv.Dir() + "/copy.dat", saved));
  r = RunZavConsole({"frereadadmins", srv.Dir() + "/copy.dat", srv.ConfigPath()});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_TRUE(srv.WaitForLog("copy.dat"));
  EXPECT_TRUE(srv.WaitForLog("channel text"));
  // CommandLogLevel 1 logs the connections and the refusals, but no
  // password of a request reaches the log.
  EXPECT_TRUE(srv.WaitForLog(" CONNECT"));
  EXPECT_TRUE(srv.WaitForLog("REFUSED 001:011***"));
  EXPECT_EQ(srv.Log().find("secret"), std::string::npos);

  r = RunZavConsole(Args({"dstop"}, srv));
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(r.Output, "");
  EXPECT_TRUE(ZavWaitFor([&] { return !srv.Running(); }, 10000));
  EXPECT_NE(srv.Log().find("STOP COMMAND"), std::string::npos);
  r = RunZavConsole(Args({"uptime"}, srv));
  EXPECT_EQ(r.Status, 16) << r.Output;
  EXPECT_EQ(r.Output.rfind("ERROR: uptime: Socket error (", 0), 0u) << r.Output;
}

}  // namespace
