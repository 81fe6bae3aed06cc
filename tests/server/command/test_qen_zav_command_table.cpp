// The table of channel requests against itself, against the daemon that
// reads its lines by it and against the front end's builders that write
// them: every letter once, every builder's line read by its row's shape and
// answered when the row says, unknown letters refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>
#include <string>

#include "../core/zav_core_fixture.h"
#include "qen_zav_command_table.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_command.h"
#include "qen_zav_svc_requests.h"

namespace {

const std::string kLoopback("\x7F\x00\x00\x01", 4);

// Shapes that read text fields (the others cannot have empty ones).
bool HasTextFields(TZAVCommandShape s)
{
  // The six listed shapes return false; any shape not listed counts as reading text.
  switch (s) {
    case zcfs_Zero:
    case zcfs_Mode:
    case zcfs_IndexValue:
    case zcfs_IndexDigit:
    case zcfs_IndexLevel:
    case zcfs_IndexSwitch:
      return false;
    default:
      return true;
  }
}

// The expected set has 9 digits, the 20 letters A to T and 13 more, 42 in all. Each row's letter
// must be new and in the set. With the size check at the end, every one of the 42 therefore
// appears exactly once.
TEST(CommandTable, EveryLetterOnceAndEachRowConsistent)
{
  std::string expected;
  for (char c = '1'; c <= '9'; ++c) expected += c;
  for (char c = 'A'; c <= 'T'; ++c) expected += c;
  expected += "WXYZbcdimprst";
  std::set<char> seen;
  for (const TZAVCommandRequestRow &row : ZAVCommandRequests) {
    SCOPED_TRACE(std::string("letter ") + row.Letter);
    EXPECT_TRUE(seen.insert(row.Letter).second) << "twice";
    EXPECT_NE(expected.find(row.Letter), std::string::npos) << "not a request letter";
    TZAVCommandRequest r;
    // The lookup by letter must succeed and give back the row's own request.
    ASSERT_TRUE(ZAVCommandRequestOf(row.Letter, r));
    EXPECT_EQ(r, row.Request);
    // A Filled row refuses empty fields, so it needs a shape that reads text, and never
    // zcfs_Empty.
    EXPECT_TRUE(!row.Filled || HasTextFields(row.Shape));
    EXPECT_FALSE(row.Filled && row.Shape == zcfs_Empty);
    // The body decides only where the shape carries what decides.
    EXPECT_TRUE(row.When != zcaw_NowQueryLater || row.Shape == zcfs_StrQuery);
    EXPECT_TRUE(row.When != zcaw_NowClientLater || row.Shape == zcfs_StrStr);
    EXPECT_TRUE(row.When != zcaw_LaterNamesNow || row.Shape == zcfs_SubCoded);
    // A title must not start or end with a blank or with any UTF-16 unit below it.
    if (!row.Title.empty()) {
      EXPECT_GT(row.Title[0], u' ');
      EXPECT_GT(row.Title.back(), u' ');
    }
  }
  EXPECT_EQ(seen.size(), expected.size());
}

// Bodies each shape reads and bodies it refuses.
TEST(CommandTable, ShapesReadTheirBodies)
{
  const std::string id = ZAVSourceIdFromString("a@b.c");
  const struct Case {
    std::string Line;
    bool Ok;
  } cases[] = {
      {"00R:00", true},  // zcfs_Zero: tail ignored
      {"00R:00x", true},
      {"00R:01", false},
      {"00B:00", true},  // zcfs_Empty
      {"00B:01 x", true},  // a blank field is empty; tail ignored
      {"00B:01x", false},
      {"00W:00", true},  // zcfs_Str: may be empty
      {"00W:09hello", false},
      {"00J:00", false},  // filled
      {"005:01a", true},  // zcfs_StrEnd
      {"005:01ax", false},
      {"003:01ax", true},
      {"00K:01N?", true},  // zcfs_StrQuery
      {"00K:01N2", false},
      {"00K:01N11", false},
      {"00O:01N03", true},  // zcfs_StrMode
      {"00O:01N04", false},
      {"00O:01N030", false},
      {"00T:0000", true},  // zcfs_StrStr, may be empty
      {"00m:0001N", false},  // filled
      {"00F:01N01x1", true},  // zcfs_StrStrSwitch
      {"00F:01N01x?", false},
      {"00D:01N0001x0", true},  // zcfs_StrNumStrSwitch
      {"00D:01N0001x", false},
      {"00D:01N0001x10", false},
      {"00D:01N0A429496729501x1", true},
      {"00D:01N0A429496729601x1", false},  // the seconds beyond 32 bits
      {"00D:000001x1", false},  // filled
      {"00c:01h01e01p0", true},  // zcfs_StrStrStrNum: one byte left is no number
      {"00S:05a@b.c01A01B", true},  // zcfs_StrStrStrNumEnd
      {"00S:05a@b.c01A01B3C", true},
      {"00S:05a@b.c01A01B3C0", false},
      {"00S:05a@b.c01A01BZZ", false},
      {"00N:03x", true},  // zcfs_Mode
      {"00N:13", false},
      {"001:01 3", false},  // zcfs_IndexValue: the index field only
      {"001:02 300", true},
      {"001:0140002", false},
      {"00Y:03", true},  // zcfs_IndexDigit
      {"00Y:030", false},
      {"00Y:13", false},
      {"00p:0307", true},  // zcfs_IndexLevel
      {"00p:0308", false},
      {"00p:0407", false},
      {"00s:31x", true},  // zcfs_IndexSwitch
      {"00s:41", false},
      {"00s:3?", false},
      {"00i:03x", true},  // zcfs_SubCoded
      {"00i:04", false},
      {"00i:0201x01N", true},
      {"00i:0200001N", false},
      {"00i:0101x01N03SVX", true},
      {"00i:0101x01N03SVXx", false},
      {"00i:01" + HexBerPutString(id) + "01N03SVX", true},
      {"00i:0101x01N", false},
      {"01R:00", false},  // the frame
      {"00R;00", false},
      {"00R:0", false},
  };
  // Each line is "00", the letter, a colon and the body. The last three cases break that frame and
  // are refused whatever the body.
  for (const Case &k : cases) {
    TCommandParse_Request q;
    EXPECT_EQ(CommandParseRequest(k.Line.data(), int32_t(k.Line.size()), q), k.Ok) << k.Line;
  }
}

// A daemon with the networks Net0 and Net1 and one command context whose
// output the test reads.
struct TDaemon {
  // Core is declared first so it is destroyed last. Cmd is built from Core.Svc.get() and from
  // Pair's socket, and is destroyed before both.
  TCoreService Core;
  SocketPair Pair;
  std::unique_ptr<TZAVSVCCommand> Cmd;
  TDaemon()
  {
    Core.LoadNetworks();
    Cmd = std::make_unique<TZAVSVCCommand>(Core.Svc.get(), Pair.fd[0], kLoopback, 50000);
    Pair.fd[0] = -1;  // the context owns it now
  }
  // A request answered later must raise this count; a refused one must leave it unchanged.
  int32_t Queued() const { return Core.Svc->f_ServQueue.Count() + Core.Svc->f_MainQueue.Count(); }
  // What the request wrote at once.
  std::string Written()
  {
    // Flushing first moves what the writer holds onto the socket before Drain reads the other end.
    Cmd->f_Writer->Flush();
    return Pair.Drain();
  }
};

TEST(CommandTable, UnknownLettersAreRefusedWithoutAnswer)
{
  TDaemon d;
  // Every byte value the table does not map is tried, control and high bytes included. Each is
  // framed like a valid request with an empty body, so the refusal rests on the letter alone.
  for (int c = 0; c < 256; ++c) {
    TZAVCommandRequest r;
    if (ZAVCommandRequestOf(char(c), r)) continue;
    const std::string line = std::string("00") + char(c) + ":00";
    TCommandParse_Request q;
    EXPECT_FALSE(CommandParseRequest(line.data(), int32_t(line.size()), q)) << c;
    const int32_t queued = d.Queued();
    // Such a letter must get neither an answer nor a queued item.
    EXPECT_EQ(d.Cmd->HandleRequest(line.data(), int32_t(line.size())), zcrr_Refused) << c;
    EXPECT_EQ(d.Written(), "") << c;
    EXPECT_EQ(d.Queued(), queued) << c;
  }
}

// The line a builder sends (without CR LF), taken by a loopback listener
// that answers "+0", which ends single and list requests alike.
std::string LineOf(const std::function<void(const TZAVCommandChannelConfig &)> &build)
{
  int port = 0;
  // ListenLoopback sets port, which the config below uses. If it fails, the empty line is
  // returned.
  const int listener = ListenLoopback(1, port);
  if (listener < 0) return "";
  // The listener runs on its own thread because build blocks until it reads the answer. poll waits
  // up to 5000 ms for the connection, and SO_RCVTIMEO bounds each recv to 5 s. A builder that
  // never connects or never ends its line therefore cannot hang the test.
  auto taken = std::async(std::launch::async, [listener] {
    std::string line;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return line;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return line;
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char ch;
    while (recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    send(fd, "+0\r\n", 4, MSG_NOSIGNAL);
    close(fd);
    return line;
  });
  // Only what a builder needs is set: the channel enabled, the listener's port and IPv4.
  TZAVCommandChannelConfig c;
  c.CommandEnabled = true;
  c.CommandPort = port;
  c.CommandIPVersion = ipver_4;
  build(c);
  // get runs after build returns, and the listener is closed only after that.
  std::string line = taken.get();
  close(listener);
  // The reader drops the '\n'; the '\r' before it is stripped here.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

TEST(CommandTable, EveryBuilderLineIsReadByItsRowAndAnsweredWhenTheRowSays)
{
  // Every builder shares a and l by reference. Their values are never checked, only the lines
  // sent.
  TZAVChannelCommandAnswer a;
  TZAVChannelCommandAnswerList l;
  using C = const TZAVCommandChannelConfig &;
  // Some requests appear twice with different arguments, such as empty and named network, zero and
  // nonzero seconds, or set and clear. This puts both forms of the line through the table.
  const std::function<void(C)> builders[] = {
      [&](C c) { ChannelRequestStop(c, a); },
      [&](C c) { ChannelRequestReopenLog(c, a); },
      [&](C c) { ChannelRequestUptime(c, a, l); },
      [&](C c) { ChannelRequestPid(c, a, l); },
      [&](C c) { ChannelRequestLogText(c, u"hello", a); },
      [&](C c) { ChannelRequestThreads(c, a, l); },
      [&](C c) { ChannelRequestFlushData(c, a); },
      [&](C c) { ChannelRequestMemoryReport(c, a, l); },
      [&](C c) { ChannelRequestLogLevel(c, u"", 3, a); },
      [&](C c) { ChannelRequestLogLevel(c, u"Net0", 7, a); },
      [&](C c) { ChannelRequestManagersList(c, a, l); },
      [&](C c) { ChannelRequestRereadAdmins(c, u"", a); },
      [&](C c) { ChannelRequestRereadMutes(c, u"m.dat", a); },
      [&](C c) { ChannelRequestRereadBlocks(c, u"", a); },
      [&](C c) { ChannelRequestRereadRights(c, u"r.dat", a); },
      [&](C c) { ChannelRequestRereadModes(c, u"", a); },
      [&](C c) { ChannelRequestRereadNotices(c, u"", a); },
      [&](C c) { ChannelRequestRereadIntFlags(c, u"f", a); },
      [&](C c) { ChannelRequestRereadAll(c, a); },
      [&](C c) { ChannelRequestListAll(c, a, l); },
      [&](C c) { ChannelRequestListNet(c, u"net1", a, l); },
      [&](C c) { ChannelRequestMute(c, u"Net0", u"a@b.c", 0, a); },
      [&](C c) { ChannelRequestMute(c, u"Net0", u"a@b.c", 3600, a); },
      [&](C c) { ChannelRequestUnmute(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestBlock(c, u"Net0", u"a@b.c", 60, a); },
      [&](C c) { ChannelRequestUnblock(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestAdminAdd(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestAdminDelete(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestRightAdd(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestRightDelete(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestRightMark(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestRightUnmark(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestNoticeSet(c, u"Net0", u" hi ", a); },
      [&](C c) { ChannelRequestNoticeClear(c, u"Net0", a); },
      [&](C c) { ChannelRequestConnEnable(c, u"Net0", a); },
      [&](C c) { ChannelRequestConnDisable(c, u"Net0", a); },
      [&](C c) { ChannelRequestConnStatus(c, u"Net0", a, l); },
      [&](C c) { ChannelRequestTalkEnable(c, u"Net0", a); },
      [&](C c) { ChannelRequestTalkDisable(c, u"Net0", a); },
      [&](C c) { ChannelRequestTalkStatus(c, u"Net0", a, l); },
      [&](C c) { ChannelRequestServerManagerMode(c, 2, a); },
      [&](C c) { ChannelRequestNetworkManagerMode(c, u"Net0", 1, a); },
      [&](C c) { ChannelRequestMoveClient(c, u"a@b.c", u"Net0", u"Net1", 0, a); },
      [&](C c) { ChannelRequestMoveClient(c, u"a@b.c", u"Net0", u"Net1", 60, a); },
      [&](C c) { ChannelRequestDisconnect(c, u"", u"", a); },
      [&](C c) { ChannelRequestDisconnect(c, u"Net0", u"", a); },
      [&](C c) { ChannelRequestDisconnect(c, u"Net0", u"a@b.c", a); },
      [&](C c) { ChannelRequestSendHugeSound(c, u"a@b.c", u"Net0", a); },
      [&](C c) { ChannelRequestSetClearIntFlags(c, true, u"a@b.c", u"Net0", u"NOLIST", a); },
      [&](C c) { ChannelRequestSetClearIntFlags(c, false, u"a@b.c", u"Net0", u"SVX", a); },
      [&](C c) { ChannelRequestGetIntFlags(c, u"a@b.c", u"Net0", a, l); },
      [&](C c) { ChannelRequestListIntFlags(c, a, l); },
      // Without manager threads the setters answer "-NOMANAGER" at once.
      [&](C c) { ChannelRequestSetManPassIdx(c, 1, u"pw", a); },
      [&](C c) { ChannelRequestSetManEmailIdx(c, 0, u"m@x", a); },
      [&](C c) { ChannelRequestSetManPassAddr(c, u"h", u"pw", a); },
      [&](C c) { ChannelRequestSetManPassAddrEmail(c, u"h", u"m@x", u"pw", a); },
      [&](C c) { ChannelRequestDisconnectManIdx(c, 3, a); },
      [&](C c) { ChannelRequestDisconnectManAddr(c, u"h", 10025, a); },
      [&](C c) { ChannelRequestManagerLogLevel(c, 1, 7, a); },
      [&](C c) { ChannelRequestManagerAuth(c, 2, true, a); },
      [&](C c) { ChannelRequestManagerAuth(c, 0, false, a); },
  };
  // One daemon context serves every line in turn, so each iteration must leave it ready for the
  // next request.
  TDaemon d;
  std::set<int> rowsSent;
  for (const auto &build : builders) {
    const std::string line = LineOf(build);
    SCOPED_TRACE(line);
    TCommandParse_Request q;
    // Each builder's line must pass the daemon's own reader, and the request it maps to is
    // recorded.
    ASSERT_TRUE(CommandParseRequest(line.data(), int32_t(line.size()), q));
    rowsSent.insert(q.Request);
    // For some rows the body decides when the answer comes, so the parsed request is asked rather
    // than the letter.
    const bool later = CommandAnsweredLater(q);
    const int32_t queued = d.Queued();
    const TZAVCommandRequestResult r = d.Cmd->HandleRequest(line.data(), int32_t(line.size()));
    const std::string written = d.Written();
    // The context takes no further request until a later answer is written.
    EXPECT_EQ(d.Cmd->AnswerOwed(), later);
    // The owed answer is ended before the next builder's line, since the same context takes it.
    if (later) d.Cmd->EndLaterAnswer();
    if (later) {
      // A later answer writes nothing now and hands at least one item to the queues.
      EXPECT_EQ(r, zcrr_Later);
      EXPECT_EQ(written, "");
      EXPECT_GT(d.Queued(), queued) << "answered later, but nothing was handed on";
    } else if (r == zcrr_Refused) {
      // Refused at once with an answer: a manager that is not there.
      EXPECT_EQ(written, "-NOMANAGER\r\n");
    } else {
      // Otherwise the answer is written at once and begins with '+'.
      EXPECT_NE(r, zcrr_Later);
      EXPECT_EQ(written.rfind('+', 0), 0u) << written;
    }
  }
  // rowsSent holds distinct requests, so equality with the row count means some builder sends each
  // row.
  EXPECT_EQ(rowsSent.size(), size_t(ZAVCommandRequestCount)) << "a row that no builder sends";
}

}  // namespace
