// The command channel keeps the order of what it was asked, against the
// real server: a flush answers only once every change accepted before it,
// on any connection, is in the list files; a reread of a list file keeps a
// change confirmed before it; a listing shows every change requested
// before it (pipelined, or sent after the change's answer); and the
// answers on one connection come back in the order of their requests.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qen_zav_proto.h"
#include "zav_e2e.h"
#include "zav_test_support.h"

namespace {

std::string Field(const std::string &s) { return HexBerPutString(s); }

// One answer of the command channel: its first line, and for "+n" the n
// lines that follow.
struct Answer {
  std::string Head;
  std::vector<std::string> Lines;
};

bool ReadAnswer(ZavTcpClient &c, Answer &a, int timeoutMs = 10000)
{
  a = Answer();
  if (!c.ReadLine(a.Head, timeoutMs)) return false;
  if (a.Head.size() < 2 || a.Head[0] != '+' || !isdigit(uint8_t(a.Head[1]))) return true;
  const int n = atoi(a.Head.c_str() + 1);
  a.Lines.resize(size_t(n));
  for (std::string &line : a.Lines)
    if (!c.ReadLine(line, timeoutMs)) return false;
  return true;
}

// The answer as a failure message shows it, control bytes escaped.
std::string Shown(const Answer &a)
{
  std::string out;
  const auto add = [&out](const std::string &line) {
    for (unsigned char ch : line) {
      if (ch < 32 || ch > 126) {
        static const char hex[] = "0123456789ABCDEF";
        out += "\\x";
        out += hex[ch >> 4];
        out += hex[ch & 15];
      } else {
        out += char(ch);
      }
    }
    out += '\n';
  };
  add(a.Head);
  for (const std::string &line : a.Lines) add(line);
  return out;
}

// Sends REQUESTS pipelined (one write) and reads as many answers.
std::vector<Answer> Pipeline(ZavTcpClient &c, const std::vector<std::string> &requests)
{
  std::string bytes;
  for (const std::string &r : requests) bytes += r + "\r\n";
  std::vector<Answer> answers;
  if (!c.Send(bytes)) return answers;
  for (size_t i = 0; i < requests.size(); ++i) {
    Answer a;
    if (!ReadAnswer(c, a)) break;
    answers.push_back(a);
  }
  return answers;
}

// One request on a connection of its own and its answer's first line.
std::string Request(ZavServer &srv, const std::string &request)
{
  ZavTcpClient c;
  Answer a;
  if (!c.Connect(srv.CommandPort()) || !c.SendLine(request) || !ReadAnswer(c, a)) return "<no answer>";
  return a.Head;
}

std::string AddAdmin(const std::string &net, const std::string &id) { return "00F:" + Field(net) + Field(id) + "1"; }

const char kFlush[] = "00Q:00";

// The list line of the client with ID, or "" when the answer has none.
std::string ListLineOf(const Answer &a, const std::string &id)
{
  for (const std::string &line : a.Lines)
    if (line.find(id) != std::string::npos) return line;
  return "";
}

// The listing line of the client with E-MAIL (the line holding its peer,
// e-mail and flag letters), or "".
std::string InfoLineOf(const Answer &a, const std::string &email)
{
  for (const std::string &line : a.Lines)
    if (line.find(Field(email)) != std::string::npos) return line;
  return "";
}

// The status a client's list line starts with (two hexadecimal digits); -1
// when there is none.
int ListStatus(const std::string &line)
{
  if (line.size() < 2 || !isxdigit(uint8_t(line[0])) || !isxdigit(uint8_t(line[1]))) return -1;
  return std::stoi(line.substr(0, 2), nullptr, 16);
}

constexpr int kStatusListenOnly = 0x4;
constexpr int kStatusMuted = 0x8;

// A server for a listed client that sends nothing after its login: it
// stays for the whole test.
ZavServerOptions QuietClientOptions()
{
  ZavServerOptions o;
  o.ServerExtra = "ClientActivityTimeout=30\n";
  return o;
}

// A client logged into Net01 (the extended list format), listed in the
// network's listing once this returns.
void LogIn(ZavServer &srv, ZavTcpClient &c, const std::string &email)
{
  ASSERT_TRUE(c.Connect(srv.ClientPort()));
  ASSERT_TRUE(c.SendLine("CT:<EA>" + email + "</EA> <VX>2014004</VX> <PW>secret</PW> <ON>CCC</ON> <BC>PC Only</BC> "
                         "<CT>Town</CT> <NN>Land</NN> <NT>Net01</NT> <CEF>2</CEF>"));
  std::string version, verdict;
  ASSERT_TRUE(c.ReadLine(version, 5000) && c.ReadLine(verdict, 5000)) << "no answer to the login of " << email;
  ASSERT_NE(verdict.find("<AL>OK</AL>"), std::string::npos) << verdict;
  ZavTcpClient cmd;
  ASSERT_TRUE(cmd.Connect(srv.CommandPort()));
  Answer a;
  ASSERT_TRUE(ZavWaitFor(
      [&] {
        return cmd.SendLine("00C:" + Field("Net01")) && ReadAnswer(cmd, a) &&
               !ListLineOf(a, ZAVSourceIdFromString(email)).empty();
      },
      5000))
      << email << " is not listed:\n"
      << Shown(a);
}

// ---------------------------------------------------------------------------
// Flushes and rereads of the list files

TEST(CommandOrderE2E, AFlushAnswersOnlyOnceEveryChangeAcceptedBeforeItIsSaved)
{
  // A adds an administrator and flushes; right after, B adds twenty and
  // flushes while A's saves may still be under way. Each flush answers
  // only once a save that holds every change before it is written.
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_EQ(Request(srv, kFlush), "+OK");  // the list files exist from here on

  constexpr int kRounds = 10, kChanges = 20;
  int late = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    ZavTcpClient a, b;
    ASSERT_TRUE(a.Connect(srv.CommandPort()) && b.Connect(srv.CommandPort()));
    const std::string idA = ZAVSourceIdFromString("a" + std::to_string(r) + "@example.org");
    ASSERT_TRUE(a.Send(AddAdmin("Lobby", idA) + "\r\n" + kFlush + "\r\n"));
    // A's flush is read right after its change is answered.
    Answer first;
    ASSERT_TRUE(ReadAnswer(a, first));
    ASSERT_EQ(first.Head, "+OK");

    std::vector<std::string> requests, ids;
    for (int i = 0; i < kChanges; ++i) {
      ids.push_back(ZAVSourceIdFromString("b" + std::to_string(r) + "-" + std::to_string(i) + "@example.org"));
      requests.push_back(AddAdmin("Lobby", ids.back()));
    }
    requests.push_back(kFlush);
    const std::vector<Answer> answers = Pipeline(b, requests);
    ASSERT_EQ(answers.size(), requests.size());
    for (const Answer &x : answers) ASSERT_EQ(x.Head, "+OK");
    const std::string admins = ReadFile(srv.Dir() + "/admins.dat");
    int missing = 0;
    for (const std::string &id : ids) missing += admins.find(id) == std::string::npos;
    EXPECT_EQ(missing, 0) << missing << " of B's " << kChanges << " administrators are not in admins.dat";
    late += missing != 0;

    Answer flushA;
    ASSERT_TRUE(ReadAnswer(a, flushA));
    EXPECT_EQ(flushA.Head, "+OK");
    EXPECT_NE(ReadFile(srv.Dir() + "/admins.dat").find(idA), std::string::npos) << "A's administrator is not saved";
  }
  EXPECT_EQ(late, 0) << "the flush answered before its saves in " << late << " of " << kRounds << " rounds";
  srv.Stop();
}

TEST(CommandOrderE2E, AListFileRereadAfterAConfirmedChangeKeepsTheChange)
{
  // An administrator added and answered, then the admins file reread and
  // the lists flushed, all pipelined: the reread reads a file that holds
  // the administrator, which therefore stays in the list and in every
  // later save.
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_EQ(Request(srv, kFlush), "+OK");  // a reread of a missing file changes nothing

  constexpr int kRounds = 30;
  std::vector<std::string> ids;
  int lost = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    ids.push_back(ZAVSourceIdFromString("r" + std::to_string(r) + "@example.org"));
    ZavTcpClient c;
    ASSERT_TRUE(c.Connect(srv.CommandPort()));
    const std::vector<Answer> answers = Pipeline(c, {AddAdmin("Lobby", ids.back()), "003:00", kFlush});
    ASSERT_EQ(answers.size(), 3u);
    for (const Answer &a : answers) ASSERT_EQ(a.Head, "+OK");
    const bool saved = ReadFile(srv.Dir() + "/admins.dat").find(ids.back()) != std::string::npos;
    EXPECT_TRUE(saved) << "not in admins.dat after the flush";
    lost += !saved;
  }
  EXPECT_EQ(lost, 0) << "not saved by the flush in " << lost << " of " << kRounds << " rounds";
  // Still in the server's list: a flush now saves every one of them.
  ASSERT_EQ(Request(srv, kFlush), "+OK");
  const std::string admins = ReadFile(srv.Dir() + "/admins.dat");
  int gone = 0;
  for (const std::string &id : ids) gone += admins.find(id) == std::string::npos;
  EXPECT_EQ(gone, 0) << gone << " of " << kRounds << " administrators left the list after a reread";
  srv.Stop();
}

// Adds N administrators and flushes: an admins file that takes a while to
// read. In parts, each flushed: a pass saves what it took, so one flush
// behind thousands of changes would wait for many saves of a growing file.
void FillAdmins(ZavServer &srv, int n)
{
  ZavTcpClient c;
  ASSERT_TRUE(c.Connect(srv.CommandPort()));
  for (int from = 0; from < n; from += 250) {
    std::vector<std::string> fill;
    for (int i = from; i < n && i < from + 250; ++i)
      fill.push_back(AddAdmin("Lobby", ZAVSourceIdFromString("f" + std::to_string(i) + "@example.org")));
    fill.push_back(kFlush);
    const std::vector<Answer> answers = Pipeline(c, fill);
    ASSERT_EQ(answers.size(), fill.size());
    ASSERT_EQ(answers.back().Head, "+OK");
  }
}

TEST(CommandOrderE2E, AChangeAfterARereadOfEveryFileIsKeptInALargeList)
{
  // The operator's sequence, each request on a connection of its own as
  // the front end makes it: reread every default file (answered at once),
  // add an administrator, flush. The admins file holds thousands of
  // entries, so the reread is still under way when the change comes.
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_NO_FATAL_FAILURE(FillAdmins(srv, 2000));
  constexpr int kRounds = 10;
  int lost = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const std::string id = ZAVSourceIdFromString("x" + std::to_string(r) + "@example.org");
    ASSERT_EQ(Request(srv, "009:00"), "+OK");
    ASSERT_EQ(Request(srv, AddAdmin("Lobby", id)), "+OK");
    ASSERT_EQ(Request(srv, kFlush), "+OK");
    lost += ReadFile(srv.Dir() + "/admins.dat").find(id) == std::string::npos;
  }
  EXPECT_EQ(lost, 0) << "the change is not in admins.dat in " << lost << " of " << kRounds << " rounds";
  srv.Stop();
}

TEST(CommandOrderE2E, AChangeMadeOnAnotherConnectionDuringARereadIsKept)
{
  // B rereads an admins file of many entries; A adds or removes an
  // administrator right after, without waiting for B's answer; then A
  // flushes. The change stays: in the file and in the server's list.
  ZavServer srv;
  ASSERT_TRUE(srv.StartDebug());
  ASSERT_NO_FATAL_FAILURE(FillAdmins(srv, 2000));
  const std::string removed = ZAVSourceIdFromString("removed@example.org");
  constexpr int kRounds = 20;
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "an addition" : "a removal");
    int wrong = 0;
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = add ? ZAVSourceIdFromString("y" + std::to_string(r) + "@example.org") : removed;
      if (!add) {
        // In the file the reread reads.
        ASSERT_EQ(Request(srv, AddAdmin("Lobby", id)), "+OK");
        ASSERT_EQ(Request(srv, kFlush), "+OK");
      }
      ZavTcpClient a, b;
      ASSERT_TRUE(a.Connect(srv.CommandPort()) && b.Connect(srv.CommandPort()));
      ASSERT_TRUE(b.SendLine("003:00"));
      // 0-4 ms later: taken with the reread or while it reads the file.
      std::this_thread::sleep_for(std::chrono::milliseconds(r % 5));
      ASSERT_TRUE(a.SendLine("00F:" + Field("Lobby") + Field(id) + (add ? "1" : "0")));
      Answer ra, rb;
      ASSERT_TRUE(ReadAnswer(a, ra) && ReadAnswer(b, rb));
      ASSERT_EQ(ra.Head, "+OK");
      ASSERT_EQ(rb.Head, "+OK");
      ASSERT_TRUE(a.SendLine(kFlush) && ReadAnswer(a, ra));
      ASSERT_EQ(ra.Head, "+OK");
      const bool inFile = ReadFile(srv.Dir() + "/admins.dat").find(id) != std::string::npos;
      wrong += inFile != add;
    }
    // The server's list too: a flush now writes it as it is.
    ASSERT_EQ(Request(srv, kFlush), "+OK");
    const std::string admins = ReadFile(srv.Dir() + "/admins.dat");
    EXPECT_EQ(wrong, 0) << "undone by the reread in " << wrong << " of " << kRounds << " rounds";
    if (!add) {
      EXPECT_EQ(admins.find(removed), std::string::npos) << "the removal was undone in the list";
    }
  }
  srv.Stop();
}

// ---------------------------------------------------------------------------
// Listings

TEST(CommandOrderE2E, AListingShowsEveryChangeRequestedBeforeIt)
{
  // A mute, an internal flag and the network's talk right of a listed
  // client, each followed by a listing of its network or of the server:
  // pipelined with the change, or sent once the change was answered.
  ZavServer srv(QuietClientOptions());
  ASSERT_TRUE(srv.StartDebug());
  const std::string email = "c1@example.org", id = ZAVSourceIdFromString(email);
  ZavTcpClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(srv, client, email));

  struct Change {
    const char *name;
    std::string on, off;  // the requests that make and undo it
    // Whether a listing shows it made.
    bool (*shows)(const Answer &, const std::string &email, const std::string &id);
  };
  const Change changes[] = {
      {"mute", "00D:" + Field("Net01") + "00" + Field(email) + "1", "00D:" + Field("Net01") + "00" + Field(email) + "0",
       [](const Answer &a, const std::string &, const std::string &id) {
         return (ListStatus(ListLineOf(a, id)) & kStatusMuted) != 0;
       }},
      {"internal flag AGGREGATELIST", "00i:01" + Field(email) + Field("Net01") + Field("AGGREGATELIST"),
       "00i:00" + Field(email) + Field("Net01") + Field("AGGREGATELIST"),
       [](const Answer &a, const std::string &email, const std::string &) {
         // The last five letters are the internal flags, 'A' first.
         const std::string line = InfoLineOf(a, email);
         return line.size() >= 5 && line[line.size() - 5] == 'A';
       }},
      {"talk marked only", "00L:" + Field("Net01") + "1", "00L:" + Field("Net01") + "0",
       [](const Answer &a, const std::string &, const std::string &id) {
         return (ListStatus(ListLineOf(a, id)) & kStatusListenOnly) != 0;
       }},
  };
  const struct {
    const char *name;
    std::string request;
  } listings[] = {{"network", "00C:" + Field("Net01")}, {"server", "00C:00"}};

  // Each round makes or undoes the change, in turn, so that every listing
  // shows a state that differs from the one before the request.
  constexpr int kRounds = 20;
  for (const bool pipelined : {true, false})
    for (const Change &change : changes)
      for (const auto &listing : listings) {
        const std::string where = std::string(change.name) + ", listing of the " + listing.name +
                                  (pipelined ? ", pipelined" : ", sent after the change's answer");
        SCOPED_TRACE(where);
        ZavTcpClient c;
        ASSERT_TRUE(c.Connect(srv.CommandPort()));
        int stale = 0;
        std::string example;
        for (int r = 0; r < kRounds; ++r) {
          const bool on = r % 2 == 0;
          Answer changed, listed;
          if (pipelined) {
            ASSERT_TRUE(c.Send((on ? change.on : change.off) + "\r\n" + listing.request + "\r\n"));
            ASSERT_TRUE(ReadAnswer(c, changed) && ReadAnswer(c, listed));
            // Told apart by their shape: their order is another test's.
            if (changed.Head != "+OK") std::swap(changed, listed);
          } else {
            ASSERT_TRUE(c.SendLine(on ? change.on : change.off) && ReadAnswer(c, changed));
            ASSERT_TRUE(c.SendLine(listing.request) && ReadAnswer(c, listed));
          }
          ASSERT_EQ(changed.Head, "+OK") << Shown(changed);
          ASSERT_FALSE(ListLineOf(listed, id).empty()) << Shown(listed);
          if (change.shows(listed, email, id) != on) {
            ++stale;
            if (example.empty()) example = std::string(on ? "made" : "undone") + ", listed:\n" + Shown(listed);
          }
          client.ReadAvailable(0);  // the client's list updates
        }
        EXPECT_EQ(stale, 0) << stale << " of " << kRounds << " listings show the state before the change; first:\n"
                            << example;
      }
  srv.Stop();
}

// ---------------------------------------------------------------------------
// The order of the answers

// What an answer is, by its shape.
std::string KindOf(const Answer &a)
{
  if (a.Head == "+OK" || (!a.Head.empty() && a.Head[0] == '-')) return "status";
  if (a.Head.size() < 2 || a.Head[0] != '+' || !isdigit(uint8_t(a.Head[1]))) return "unknown " + a.Head;
  if (a.Lines.empty()) return "empty list";
  const std::string &first = a.Lines[0];
  if (first.rfind(Field("Net01"), 0) == 0) return "listing of Net01";
  if (first.rfind(Field("Lobby"), 0) == 0) return "listing of the server";
  if (first.rfind("Server uptime:", 0) == 0) return "uptime";
  if (first.find_first_not_of("0123456789") == std::string::npos) return "threads";
  return "unknown list";
}

TEST(CommandOrderE2E, AnswersOnOneConnectionLeaveInTheOrderOfTheirRequests)
{
  ZavServer srv(QuietClientOptions());
  ASSERT_TRUE(srv.StartDebug());
  const std::string email = "c1@example.org";
  ZavTcpClient client;
  ASSERT_NO_FATAL_FAILURE(LogIn(srv, client, email));

  // Requests answered by a network mixed with requests answered at
  // dispatch or at once; each with the kind of answer it gets.
  const std::string setFlag = "00i:01" + Field(email) + Field("Net01") + Field("AGGREGATELIST");
  const std::string clearFlag = "00i:00" + Field(email) + Field("Net01") + Field("AGGREGATELIST");
  const std::string disconnect = "00T:" + Field("Net01") + Field("nobody@example.org");
  const std::string netListing = "00C:" + Field("Net01");
  const std::vector<std::vector<std::pair<std::string, std::string>>> sequences = {
      {{setFlag, "status"}, {netListing, "listing of Net01"}, {"00C:00", "listing of the server"}},
      {{disconnect, "status"}, {"00P:00", "threads"}},
      {{clearFlag, "status"}, {"00R:00", "uptime"}},
      {{disconnect, "status"}, {setFlag, "status"}, {"00R:00", "uptime"}, {clearFlag, "status"},
       {netListing, "listing of Net01"}},
  };
  constexpr int kRounds = 10;
  for (const auto &sequence : sequences) {
    std::vector<std::string> requests, expected;
    for (const auto &[request, kind] : sequence) {
      requests.push_back(request);
      expected.push_back(kind);
    }
    std::string order;
    for (const std::string &kind : expected) order += (order.empty() ? "" : ", ") + kind;
    SCOPED_TRACE("answers in the order: " + order);
    int swapped = 0;
    std::string example;
    for (int r = 0; r < kRounds; ++r) {
      ZavTcpClient c;
      ASSERT_TRUE(c.Connect(srv.CommandPort()));
      const std::vector<Answer> answers = Pipeline(c, requests);
      ASSERT_EQ(answers.size(), requests.size());
      std::vector<std::string> got;
      for (const Answer &a : answers) got.push_back(KindOf(a));
      if (got != expected) {
        ++swapped;
        if (example.empty())
          for (const std::string &kind : got) example += (example.empty() ? "" : ", ") + kind;
      }
      client.ReadAvailable(0);  // the client's list updates
    }
    EXPECT_EQ(swapped, 0) << "out of order in " << swapped << " of " << kRounds << " rounds; first: " << example;
  }
  srv.Stop();
}

}  // namespace
