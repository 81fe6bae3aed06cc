// The front end of the command channel against a fake loopback server:
// answer mapping, list answers and their time limits, the request line of
// every builder and command word, and the printed error and exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qen_fileutils.h"
#include "qen_sock.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_chancmd.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_communicator.h"
#include "qen_zav_svc_requests.h"
#include "qen_zav_svc_setup_t.h"
#include "zav_test_support.h"

namespace {

// Accepts connections on 127.0.0.1, reads one request line from each and
// answers with the scripted bytes; Stall keeps the connection open without
// writing more.
class FakeServer {
 public:
  // The listener and its port are set up before the thread starts. f_Thread is the last member, so
  // every field Run reads is already constructed.
  explicit FakeServer(std::string answer, bool closeAfter = true) : f_Answer(std::move(answer)), f_Close(closeAfter)
  {
    f_Listen = ListenLoopback(4, f_Port);
    f_Thread = std::thread([this] { Run(); });
  }
  ~FakeServer()
  {
    // f_Stop is raised first and the thread joined before the listener closes, so Run never polls
    // a closed descriptor. The 20 ms polls bound how long the join waits.
    f_Stop = true;
    f_Thread.join();
    if (f_Listen >= 0) close(f_Listen);
  }
  int Port() const { return f_Port; }
  // Only the request of the most recent connection is kept; each new one overwrites it.
  std::string Request()
  {
    std::lock_guard<std::mutex> g(f_Mutex);
    return f_Request;
  }
  // A new answer takes effect from the next connection, so one server can serve a whole table of
  // cases.
  void SetAnswer(const std::string &a)
  {
    std::lock_guard<std::mutex> g(f_Mutex);
    f_Answer = a;
  }

 private:
  void Run()
  {
    // Connections are served one at a time. The 20 ms poll on the listener lets the loop notice
    // f_Stop when no client comes.
    while (!f_Stop) {
      pollfd p{f_Listen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(f_Listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c;
      // Reads one byte per recv so nothing past the newline is consumed. The line keeps its
      // "\r\n", which is what the tests compare.
      while (!f_Stop) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 20) <= 0) continue;
        // A closed or failed peer ends the read with whatever bytes arrived.
        if (recv(fd, &c, 1, 0) != 1) break;
        line += c;
        if (c == '\n') break;
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> g(f_Mutex);
        f_Request = line;
        answer = f_Answer;
      }
      // An empty answer sends nothing, so the client sees the connection close with no reply.
      if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (!f_Close) {
        // Stalled: keep the connection until the client goes.
        while (!f_Stop) {
          pollfd q{fd, POLLIN, 0};
          // Leaves once recv reports the client closed or failed, or on stop. Data the client
          // sends is read and dropped.
          if (poll(&q, 1, 20) > 0 && recv(fd, &c, 1, 0) <= 0) break;
        }
      }
      close(fd);
    }
  }

  std::string f_Answer;
  bool f_Close;
  int f_Listen = -1;
  int f_Port = 0;
  std::atomic<bool> f_Stop{false};
  std::mutex f_Mutex;
  std::string f_Request;
  std::thread f_Thread;
};

// A config with the channel enabled on IPv4 loopback at the fake server's port.
TZAVCommandChannelConfig ConfigFor(int port)
{
  TZAVCommandChannelConfig c;
  c.CommandEnabled = true;
  c.CommandPort = port;
  c.CommandIPVersion = ipver_4;
  return c;
}

TEST(CommandCommunicator, SingleAnswerLines)
{
  // Spaces around an answer are dropped, and "+" with any tail is OK. A blank line is NoAnswer.
  // Error words match only in capitals, so "-nonet" is Unknown.
  struct Case {
    const char *Answer;
    TZAVChannelCommandAnswer Expected;
  } cases[] = {
      {"+OK\r\n", zsca_OK},
      {"+OK and more\r\n", zsca_OK},
      {"+\r\n", zsca_OK},
      {"  -NONET  \r\n", zsca_NoNetwork},
      {"-WRONGTEXT\r\n", zsca_WrongText},
      {"-TOOMANYMANAGERS\r\n", zsca_TooManyManagers},
      {"\r\n", zsca_NoAnswer},
      {"   \r\n", zsca_NoAnswer},
      {"-nonet\r\n", zsca_Unknown},
      {"what\r\n", zsca_Unknown},
  };
  FakeServer srv("");
  for (const Case &c : cases) {
    srv.SetAnswer(c.Answer);
    TZAVChannelCommandAnswer a = zsca_OK;
    // The return value is the socket status, 0 in every case; the mapped answer comes back through
    // a.
    EXPECT_EQ(CommandChannelSend(ConfigFor(srv.Port()), "00X:00\r\n", a), 0) << c.Answer;
    EXPECT_EQ(a, c.Expected) << c.Answer;
  }
  // The request reaches the server byte for byte; this is checked on the last case.
  EXPECT_EQ(srv.Request(), "00X:00\r\n");
}

TEST(CommandCommunicator, ListAnswers)
{
  // A list answer is "+" and a decimal count, then that many lines kept as sent, spaces included.
  // "+OK", "+2x", a count without "+", or a count over the limit gives Unknown and no lines.
  struct Case {
    const char *Answer;
    TZAVChannelCommandAnswer Expected;
    std::vector<std::string> Lines;
  } cases[] = {
      {"+0\r\n", zsca_OK, {}},
      {"+2\r\nfirst\r\n second \r\n", zsca_OK, {"first", " second "}},
      {"+OK\r\n", zsca_Unknown, {}},
      {"+2x\r\n", zsca_Unknown, {}},
      {"-BUSY\r\n", zsca_Busy, {}},
      {"-WHATEVER\r\n", zsca_Unknown, {}},
      {"\r\n", zsca_NoAnswer, {}},
      {"1\r\nx\r\n", zsca_Unknown, {}},
      // A count the server can never mean is refused, not waited for.
      {"+10000001\r\n", zsca_Unknown, {}},
  };
  FakeServer srv("");
  for (const Case &c : cases) {
    srv.SetAnswer(c.Answer);
    TZAVChannelCommandAnswer a = zsca_OK;
    // lines starts with "stale" to show it is cleared on every outcome, not appended to.
    TZAVChannelCommandAnswerList lines{"stale"};
    EXPECT_EQ(CommandChannelSendList(ConfigFor(srv.Port()), "00R:00\r\n", a, lines), 0) << c.Answer;
    EXPECT_EQ(a, c.Expected) << c.Answer;
    EXPECT_EQ(lines, c.Lines) << c.Answer;
  }
}

TEST(CommandCommunicator, StalledListEndsWithTheSocketTimeout)
{
  // The header promises three lines, but only two come and the connection stays open. The read
  // ends on the socket timeout: ETIMEDOUT is returned and the two lines already received are
  // dropped.
  FakeServer srv("+3\r\na\r\nb\r\n", false);
  TZAVChannelCommandAnswer a = zsca_Unknown;
  TZAVChannelCommandAnswerList lines;
  EXPECT_EQ(CommandChannelSendList(ConfigFor(srv.Port()), "00C:00\r\n", a, lines), ETIMEDOUT);
  EXPECT_TRUE(lines.empty());
}

// A clock that moves 1.5 s on every reading: the list's deadline has passed
// before its second line is awaited although the lines are all there.
std::atomic<int64_t> g_Clock{1000000};
// fetch_add returns the old value, so each reading is 1500 ms later than the one before.
int64_t JumpingClock() { return g_Clock.fetch_add(1500); }

TEST(CommandCommunicator, SlowListIsAnAnswerTimeout)
{
  FakeServer srv("+2\r\na\r\nb\r\n", false);
  // With this clock the deadline passes between lines. The call succeeds at the socket level (0),
  // but the answer is AnswerTimeout with no lines.
  ZAVSetCommandClockForTest(JumpingClock);
  TZAVChannelCommandAnswer a = zsca_OK;
  TZAVChannelCommandAnswerList lines;
  const int32_t err = CommandChannelSendList(ConfigFor(srv.Port()), "00C:00\r\n", a, lines);
  // The real clock is restored before any check, so later tests never run with the jumping clock.
  ZAVSetCommandClockForTest(nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(a, zsca_AnswerTimeout);
  EXPECT_TRUE(lines.empty());
}

TEST(CommandCommunicator, ServerClosingWithoutAnswerIsASocketError)
{
  FakeServer srv("");
  TZAVChannelCommandAnswer a = zsca_OK;
  // An empty scripted answer makes the server close after reading the request. The client must
  // report that as a nonzero socket status.
  EXPECT_NE(CommandChannelSend(ConfigFor(srv.Port()), "00Z:\r\n", a), 0);
}

TEST(CommandCommunicator, AddressesFollowTheIPVersionSettings)
{
  // ipver_4 and ipver_6 each try one loopback address. ipver_46 tries both, and CommandPreferIPv4
  // decides which comes first.
  TZAVCommandChannelConfig c;
  c.CommandIPVersion = ipver_4;
  EXPECT_EQ(TZAVCommandCommunicator(c).Addresses(), (std::vector<std::string>{"127.0.0.1"}));
  c.CommandIPVersion = ipver_6;
  EXPECT_EQ(TZAVCommandCommunicator(c).Addresses(), (std::vector<std::string>{"::1"}));
  c.CommandIPVersion = ipver_46;
  c.CommandPreferIPv4 = true;
  EXPECT_EQ(TZAVCommandCommunicator(c).Addresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  c.CommandPreferIPv4 = false;
  EXPECT_EQ(TZAVCommandCommunicator(c).Addresses(), (std::vector<std::string>{"::1", "127.0.0.1"}));
}

// Output of the front end into a scratch file.
struct Console {
  // Dir is declared before Out, so the scratch directory exists when the constructor opens the
  // file in it.
  ScratchDir Dir{"zav_chan"};
  TTextFile Out;
  Console()
  {
    Out.Assign(Dir.Path() + "/out.txt");
    Out.OpenRewrite();
  }
  std::string Text()
  {
    // Out is flushed so everything written so far is in the file before it is read.
    Out.Flush();
    return ReadFile(Dir.Path() + "/out.txt");
  }
};

TEST(CommandCommunicator, PrintCommandErrorTextsAndStatuses)
{
  Console con;
  // OK prints nothing and returns 0. A mapped answer appends its text to the prefix and returns 25
  // for NoNetwork. A socket error prints "Socket error (code): system text" and returns 16,
  // whatever the answer.
  EXPECT_EQ(PrintCommandError(con.Out, 0, zsca_OK, u"ERROR: uptime", u"UTF-8"), 0);
  EXPECT_EQ(PrintCommandError(con.Out, 0, zsca_NoNetwork, u"ERROR: Mute client", u"UTF-8"), 25);
  EXPECT_EQ(PrintCommandError(con.Out, ECONNREFUSED, zsca_OK, u"ERROR: dpid", u"UTF-8"), 16);
  // The expected line uses the same system-text function, so the check does not depend on the
  // platform's wording.
  const std::string sockText =
      std::string("ERROR: dpid: Socket error (") + std::to_string(ECONNREFUSED) + "): " + SocketSystemErrorTextA(ECONNREFUSED);
  EXPECT_EQ(con.Text(), "ERROR: Mute client: Wrong network\n" + sockText + "\n");
}

TEST(CommandCommunicator, NoServerGivesTheSocketErrorStatus)
{
  TZAVServiceConfig config;
  config.CommandParams = ConfigFor(ClosedPort());
  config.SystemCharsetName = u"UTF-8";
  TZAVSVCCommandLineOptions o;
  Console con;
  // Nothing answers on ClosedPort(), so dpid takes the socket-error path: status 16 and a line
  // starting "ERROR: dpid: Socket error (".
  EXPECT_EQ(ZAVRunChannelCommand(90 /* dpid */, o, config, con.Out), 16);
  EXPECT_EQ(con.Text().rfind("ERROR: dpid: Socket error (", 0), 0u) << con.Text();
}

// Builds the expected encoding of one string field for the table below.
std::string F(const std::string &utf8) { return HexBerPutString(utf8); }

TEST(ChannelRequests, BuilderLines)
{
  // Every builder, list builders included, is sent to one server answering "+OK". The received
  // line is compared after each call.
  FakeServer srv("+OK\r\n");
  const TZAVCommandChannelConfig c = ConfigFor(srv.Port());
  TZAVChannelCommandAnswer a;
  TZAVChannelCommandAnswerList l;
  const std::string id = ZAVSourceIdFromString("a@b.c");
  const std::u16string idU(id.begin(), id.end());
  // Fields are a two-digit length and the text, as in "05Net01", with "00" for an empty one. A
  // zero mute time writes "00", while 3600 writes "04" then "3600". Log text of 600 characters is
  // cut to 500. Notice text is trimmed, so "  hi there  " goes out as "08hi there". The int-flags
  // request starts with 00 to clear, 01 to set, 02 to get and 03 to list.
  struct Row {
    std::function<void()> Send;
    std::string Line;
  } rows[] = {
      {[&] { ChannelRequestStop(c, a); }, "00B:00"},
      {[&] { ChannelRequestReopenLog(c, a); }, "00M:00"},
      {[&] { ChannelRequestUptime(c, a, l); }, "00R:00"},
      {[&] { ChannelRequestPid(c, a, l); }, "00X:00"},
      {[&] { ChannelRequestLogText(c, std::u16string(600, u'x'), a); }, "00W:" + F(std::string(500, 'x'))},
      {[&] { ChannelRequestThreads(c, a, l); }, "00P:00"},
      {[&] { ChannelRequestFlushData(c, a); }, "00Q:00"},
      {[&] { ChannelRequestMemoryReport(c, a, l); }, "00A:0000"},
      {[&] { ChannelRequestLogLevel(c, u"", 3, a); }, "00b:00013"},
      {[&] { ChannelRequestLogLevel(c, u"Net01", 7, a); }, "00b:05Net01017"},
      {[&] { ChannelRequestManagersList(c, a, l); }, "00r:00"},
      {[&] { ChannelRequestRereadAdmins(c, u"", a); }, "003:00"},
      {[&] { ChannelRequestRereadBlocks(c, u"/x/b.dat", a); }, "005:08/x/b.dat"},
      {[&] { ChannelRequestRereadIntFlags(c, u"f", a); }, "00t:01f"},
      {[&] { ChannelRequestRereadAll(c, a); }, "009:00"},
      {[&] { ChannelRequestListAll(c, a, l); }, "00C:00"},
      {[&] { ChannelRequestListNet(c, u"Net01", a, l); }, "00C:05Net01"},
      {[&] { ChannelRequestMute(c, u"N", u"a@b.c", 0, a); }, "00D:01N0005a@b.c1"},
      {[&] { ChannelRequestMute(c, u"N", u"a@b.c", 3600, a); }, "00D:01N04360005a@b.c1"},
      {[&] { ChannelRequestUnmute(c, u"N", u"a@b.c", a); }, "00D:01N0005a@b.c0"},
      {[&] { ChannelRequestBlock(c, u"N", idU, -5, a); }, "00E:01N0018" + id + "1"},
      {[&] { ChannelRequestUnblock(c, u"N", idU, a); }, "00E:01N0018" + id + "0"},
      {[&] { ChannelRequestAdminAdd(c, u"N", u"a@b.c", a); }, "00F:01N05a@b.c1"},
      {[&] { ChannelRequestAdminDelete(c, u"N", u"a@b.c", a); }, "00F:01N05a@b.c0"},
      {[&] { ChannelRequestRightAdd(c, u"N", u"a@b.c", a); }, "00G:01N05a@b.c1"},
      {[&] { ChannelRequestRightUnmark(c, u"N", u"a@b.c", a); }, "00H:01N05a@b.c0"},
      {[&] { ChannelRequestNoticeSet(c, u"N", u"  hi there  ", a); }, "00I:01N08hi there"},
      {[&] { ChannelRequestNoticeSet(c, u"", u"x", a); }, "00I:0001x"},
      {[&] { ChannelRequestNoticeClear(c, u"", a); }, "00J:00"},
      {[&] { ChannelRequestConnEnable(c, u"N", a); }, "00K:01N1"},
      {[&] { ChannelRequestConnStatus(c, u"N", a, l); }, "00K:01N?"},
      {[&] { ChannelRequestTalkDisable(c, u"N", a); }, "00L:01N0"},
      {[&] { ChannelRequestServerManagerMode(c, 3, a); }, "00N:03"},
      {[&] { ChannelRequestNetworkManagerMode(c, u"N", 1, a); }, "00O:01N01"},
      {[&] { ChannelRequestMoveClient(c, u"a@b.c", u"A", u"B", 3600, a); }, "00S:05a@b.c01A01B820E10"},
      {[&] { ChannelRequestMoveClient(c, u"a@b.c", u"A", u"B", -1, a); }, "00S:05a@b.c01A01B00"},
      {[&] { ChannelRequestDisconnect(c, u"", u"", a); }, "00T:0000"},
      {[&] { ChannelRequestDisconnect(c, u"N", u"", a); }, "00T:01N00"},
      {[&] { ChannelRequestDisconnect(c, u"", u"x", a); }, "00T:0001x"},
      {[&] { ChannelRequestDisconnect(c, u"N", u"x", a); }, "00T:01N01x"},
      {[&] { ChannelRequestSendHugeSound(c, u"x", u"N", a); }, "00m:01x01N"},
      {[&] { ChannelRequestSetClearIntFlags(c, true, u"x", u"N", u"NOLIST", a); }, "00i:0101x01N06NOLIST"},
      {[&] { ChannelRequestSetClearIntFlags(c, false, u"x", u"N", u"SVX", a); }, "00i:0001x01N03SVX"},
      {[&] { ChannelRequestGetIntFlags(c, u"x", u"N", a, l); }, "00i:0201x01N"},
      {[&] { ChannelRequestListIntFlags(c, a, l); }, "00i:03"},
      {[&] { ChannelRequestSetManPassIdx(c, 2, u"pw d", a); }, "001:01204pw d"},
      {[&] { ChannelRequestSetManEmailIdx(c, 0, u"m@x", a); }, "00d:01003m@x"},
      {[&] { ChannelRequestSetManPassAddr(c, u"h", u"p", a); }, "002:01h01p"},
      {[&] { ChannelRequestSetManPassAddrEmail(c, u"h", u"e", u"p", a); }, "00c:01h01e01p"},
      {[&] { ChannelRequestDisconnectManIdx(c, 3, a); }, "00Y:03"},
      {[&] { ChannelRequestDisconnectManAddr(c, u"h", 10025, a); }, "00Z:01h0510025"},
      {[&] { ChannelRequestManagerLogLevel(c, 1, 7, a); }, "00p:0107"},
      {[&] { ChannelRequestManagerAuth(c, 2, true, a); }, "00s:21"},
      {[&] { ChannelRequestManagerAuth(c, 0, false, a); }, "00s:00"},
  };
  for (const Row &r : rows) {
    r.Send();
    // Each request ends in "\r\n", which the table leaves out.
    EXPECT_EQ(srv.Request(), r.Line + "\r\n");
  }
}

// Command words with their parameters as the command line leaves them.
TEST(ChannelRequests, CommandWordsSendTheirRequests)
{
  FakeServer srv("+OK\r\n");
  TZAVServiceConfig config;
  config.CommandParams = ConfigFor(srv.Port());
  config.SystemCharsetName = u"UTF-8";
  // Manager 2 lets disconnectmanaddr match its address whatever the letter case and use its port
  // 12000. The request keeps the spelling as given, and an address with no manager gets 10025.
  config.Managers[2].ManagerEnabled = true;
  config.Managers[2].ManagerAddress = u"SysMan.Example.org";
  config.Managers[2].ManagerPort = 12000;
  // For mutetemp and movetemp the time comes from TimeSeconds, and the client is the next
  // parameter. logtext drops the control character \x01 and the outer spaces but keeps the tab,
  // giving length 04. movetemp's 60 seconds go out as "3C".
  struct Row {
    const char *Name;
    uint8_t Code;
    std::function<void(TZAVSVCCommandLineOptions &)> Set;
    std::string Line;
  } rows[] = {
      {"unmute", 79, [](auto &o) { o.Param1 = u"a@b.c"; o.Param2 = u"N"; }, "00D:01N0005a@b.c0"},
      {"mute", 77, [](auto &o) { o.Param1 = u"a@b.c"; o.Param2 = u"N"; }, "00D:01N0005a@b.c1"},
      {"mute -t 1h", 77, [](auto &o) { o.Param1 = u"a@b.c"; o.Param2 = u"N"; o.TimeGiven = true; o.TimeSeconds = 3600; },
       "00D:01N04360005a@b.c1"},
      {"mutetemp 1h", 78, [](auto &o) { o.Param1 = u"1h"; o.Param2 = u"a@b.c"; o.Param3 = u"N"; o.TimeSeconds = 3600; },
       "00D:01N04360005a@b.c1"},
      // A timed block is not a permanent one.
      {"block -t 10m", 80, [](auto &o) { o.Param1 = u"a@b.c"; o.Param2 = u"N"; o.TimeGiven = true; o.TimeSeconds = 600; },
       "00E:01N0360005a@b.c1"},
      {"list -n", 85, [](auto &o) { o.NetworkGiven = true; o.NetworkName = u"Net01"; }, "00C:05Net01"},
      {"list", 85, [](auto &) {}, "00C:00"},
      {"disconnectall", 59, [](auto &) {}, "00T:0000"},
      {"disconnectclient", 52, [](auto &o) { o.Param1 = u"x"; o.Param2 = u"N"; }, "00T:01N01x"},
      {"logtext", 89, [](auto &o) { o.Param1 = u"  a\x01" u"b\tc  "; }, "00W:04ab\tc"},
      {"setnetloglevel", 51, [](auto &o) { o.Param1 = u"5"; o.LogLevel = 5; o.Param2 = u"N"; }, "00b:01N015"},
      {"disconnectmanaddr configured", 49, [](auto &o) { o.Param1 = u"sysman.example.ORG"; }, "00Z:12sysman.example.ORG0512000"},
      {"disconnectmanaddr default", 49, [](auto &o) { o.Param1 = u"other"; }, "00Z:05other0510025"},
      {"movetemp", 70,
       [](auto &o) { o.Param1 = u"1m"; o.Param2 = u"a@b.c"; o.Param3 = u"A"; o.Param4 = u"B"; o.TimeSeconds = 60; },
       "00S:05a@b.c01A01B3C"},
      {"frereadmutes", 29, [](auto &o) { o.Param1 = u"m.dat"; }, "004:05m.dat"},
      {"dsetloglevelmanidx", 18, [](auto &o) { o.ManagerIndex = 1; o.LogLevel = 4; }, "00p:0104"},
  };
  for (const Row &r : rows) {
    TZAVSVCCommandLineOptions o;
    r.Set(o);
    Console con;
    // Each row gets fresh options and output. Only the request line is checked, not the exit
    // status.
    ZAVRunChannelCommand(r.Code, o, config, con.Out);
    EXPECT_EQ(srv.Request(), r.Line + "\r\n") << r.Name;
  }
}

TEST(ChannelRequests, ListWithNetworkUsesTheListnetErrorText)
{
  FakeServer srv("-NONET\r\n");
  TZAVServiceConfig config;
  config.CommandParams = ConfigFor(srv.Port());
  config.SystemCharsetName = u"UTF-8";
  TZAVSVCCommandLineOptions o;
  o.NetworkGiven = true;
  o.NetworkName = u"zzz";
  Console con;
  // With a network given, list (85) reports the wrong network under the network-list heading and
  // exits with 25.
  EXPECT_EQ(ZAVRunChannelCommand(85, o, config, con.Out), 25);
  EXPECT_EQ(con.Text(), "ERROR: List of clients for the network: Wrong network\n");
}

TEST(ChannelRequests, ListAnswersArePrinted)
{
  FakeServer srv("+2\r\nIGNORECLIENTMESSAGES\r\nSVX\r\n");
  TZAVServiceConfig config;
  config.CommandParams = ConfigFor(srv.Port());
  config.SystemCharsetName = u"UTF-8";
  TZAVSVCCommandLineOptions o;
  Console con;
  EXPECT_EQ(ZAVRunChannelCommand(90 /* dpid */, o, config, con.Out), 0);
  // dpid prints its answer lines one per line, as received.
  EXPECT_EQ(con.Text(), "IGNORECLIENTMESSAGES\nSVX\n");
  Console con2;
  srv.SetAnswer("+2\r\n3\r\n0\r\n");
  // Code 46 prints each count as a working thread, numbered from 0.
  EXPECT_EQ(ZAVRunChannelCommand(46, o, config, con2.Out), 0);
  EXPECT_EQ(con2.Text(), "Working thread #0: 3 connection(s)\nWorking thread #1: 0 connection(s)\n");
}

}  // namespace
