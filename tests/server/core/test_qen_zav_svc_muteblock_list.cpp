// Mute and block lists: the file line, the start and reread readers, the
// prebuilt lines, the list operations with the mute rules and expiry, and
// the merge of a reread file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qen_utf8.h"
#include "qen_zav_svc_muteblock_list.h"
#include "zav_test_lists.h"

namespace {

// Local time is UTC for the old 17-digit stamps.
const bool g_TZ = SetLocalTimeToUTC();

// The current time that readers and parsers are given unless a test passes another.
constexpr Int64 kNow = 1700000000;
// A network name in non-ASCII UTF-8, which must come back unchanged, unlike the text fields, which
// are written as hex.
const std::string kChat = "\xD0\xA7\xD0\xB0\xD1\x82";

// A mute or block list with its time index. The destructor frees the entries through ByHash only.
struct Entries {
  TZAVSVCMuteBlockByHash ByHash{false};
  TZAVSVCMuteBlockByTime ByTime{8};
  ~Entries() { ByHash.FreeObjects(); }

  // Counts must match, and every entry in the hash list must appear in the time index keyed by its
  // Start, so a list operation leaves no entry out of step.
  void ExpectTimeIndexInStep() const
  {
    ASSERT_EQ(ByTime.Count(), ByHash.Count());
    for (int i = 0; i < ByHash.Count(); ++i) {
      const int k = ByTime.IndexOfObject(ByHash.Object(i));
      ASSERT_GE(k, 0);
      EXPECT_EQ(ByTime.Key(k), ByHash.Object(i)->Data.Start);
    }
  }
  // Joins the entries' file lines in ByHash order.
  std::string Render() const
  {
    std::string out;
    for (int i = 0; i < ByHash.Count(); ++i) out += ByHash.Object(i)->FileLine;
    return out;
  }
};

// Walks the Next chain; the records stay owned by the chain.
std::vector<TZAVSVCMuteBlockRecord *> ToVector(TZAVSVCMuteBlockRecord *head)
{
  std::vector<TZAVSVCMuteBlockRecord *> v;
  for (; head; head = head->Next) v.push_back(head);
  return v;
}

const std::string kAlice = "+/fGrsHUKAt8JwTBwEeL1gcz";
const std::string kBob = "EKw5BWpLbx9oBNckUY/y3AfD";
const std::string kCarol = "6Fvepy92PXYnmhb3CQFRpA+B";
const std::string kDave = "FFVlYoh73H+BrTwe2EGP3wJ9";
const std::string kMallory = "ho9Dfb/Zd+5OdcUPiEg6Hw98";

// Both readers, by the same signature.
enum Reader { StartReader, RereadReader };

// The start reader uses the collector variant; the reread reader writes through a string builder
// that the test then discards.
TZAVSVCMuteBlockRecord *Read(Reader reader, std::u16string_view file, bool &changed, Int64 now = kNow)
{
  if (reader == StartReader) return ReadMutesBlocksListCollector(now, file, changed);
  TStringBldA sb;
  return ReadMutesBlocksList(sb, now, file, changed);
}

// End is start plus duration only for a positive duration. For example, start 1000 with duration
// 60 gives End 1060, while duration 0 gives End 0, meaning permanent.
TZAVSVCMuteBlockData Data(const std::string &id, Int64 start, Int32 duration = 0)
{
  TZAVSVCMuteBlockData d;
  d.ID = id;
  d.Start = start;
  d.Duration = duration;
  d.End = duration > 0 ? start + duration : 0;
  d.ClientType = clt_PC;
  d.Privilege = clpr_ADMIN;
  return d;
}

// A client whose ID and city are chosen by the test; its other texts are fixed.
TZAVSVCClientAttrs Client(const std::string &id, const std::string &city, TZAVClientPrivilege privilege = clpr_USER)
{
  TZAVSVCClientAttrs c;
  c.ID = id;
  c.NN = "DE";
  c.CT = city;
  c.ON = "DL1ABC";
  c.ONU = "DL1ABC";
  c.ClientType = clt_PC;
  c.Privilege = privilege;
  return c;
}

} // namespace

// ---------------------------------------------------------------------------
// The fixture holds good, bad, expired and legacy lines; both readers give
// the same entries, rendered back in key order.

class MutesFixture : public ::testing::TestWithParam<Reader> {};

TEST_P(MutesFixture, ReadsAppliesAndRendersBack)
{
  bool changed = false;
  // Both readers must report changed, because the fixture holds lines they drop or rewrite.
  TZAVSVCMuteBlockRecord *head = Read(GetParam(), Utf8ToUtf16(FixturePath("mutes_mixed.dat")), changed);
  EXPECT_TRUE(changed);
  std::vector<TZAVSVCMuteBlockRecord *> recs = ToVector(head);
  // Rejected: expired (5, 18), start beyond any date (11, 12), a control
  // byte in a text (13), and for the reread the ';' line (3).
  ASSERT_EQ(recs.size(), 11u);

  // Records are routed to one of two networks by their network name.
  FakeListNetwork lobby("Lobby"), chat(kChat);
  Entries lobbyList, chatList;
  for (TZAVSVCMuteBlockRecord *r : recs) {
    if (r->Network == u"Lobby")
      AddMuteBlockFromData(lobbyList.ByHash, &lobbyList.ByTime, r->Data, &lobby);
    else
      AddMuteBlockFromData(chatList.ByHash, &chatList.ByTime, r->Data, &chat);
  }
  // The data has been copied into the entries, so the record chain can be freed here.
  DisposeMutesBlocksRecordList(head);
  lobbyList.ExpectTimeIndexInStep();

  const TZAVSVCMuteBlock *bob = lobbyList.ByHash.FindObject(kBob);
  ASSERT_NE(bob, nullptr);
  // Worked example: start 1699996460 plus 3600 gives End 1700000060, and EndText is that number in
  // decimal.
  EXPECT_EQ(bob->Data.End, 1699996460 + 3600);
  EXPECT_EQ(bob->EndText, "1700000060");
  const TZAVSVCMuteBlock *mallory = lobbyList.ByHash.FindObject(kMallory);
  ASSERT_NE(mallory, nullptr);
  // The largest accepted start plus the Int32 maximum duration, added as Int64 so it does not
  // overflow.
  EXPECT_EQ(mallory->Data.End, Int64(253402300799) + 2147483647);
  const TZAVSVCMuteBlock *dave = lobbyList.ByHash.FindObject(kDave);
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(dave->Data.Duration, 0);
  // Dave's file line has no duration, so the entry is permanent and keeps its file privilege.
  EXPECT_EQ(dave->Data.Privilege, clpr_SERVOWNER);
  // One bad UTF-8 text clears all five; a bad setter text alone only itself.
  const TZAVSVCMuteBlock *grace = lobbyList.ByHash.FindObject("hc12BkcsR5sape3mND3F6AlA");
  EXPECT_FALSE(grace->Data.Unicode);
  const TZAVSVCMuteBlock *heidi = lobbyList.ByHash.FindObject("YzsH9+uAp5IgHO62Uesspwze");
  EXPECT_TRUE(heidi->Data.Unicode);
  // Only Heidi's bad setter text is cleared; her Unicode flag stays on.
  EXPECT_EQ(heidi->Data.ByONU, "");

  // Texts are written as uppercase hex of their bytes, starts as u plus seconds, and the duration
  // is the last field, empty when permanent.
  const std::string expected =
      "Lobby|5outkqW4M2RjqIYRf1FN3A+O||||||2|||||||1||\r\n"
      "Lobby|FFVlYoh73H+BrTwe2EGP3wJ9||||||1|||||||3||\r\n"
      "Lobby|mBg0Unn8FJVjhRbqtKMXPQyJ|||6C6F776572|||2|u1699000000||||||1||\r\n"
      "Lobby|YzsH9+uAp5IgHO62Uesspwze|4F70|||||2|u1699000000||D0A3D0BAD180D0B0D197D0BDD0B0||||0||\r\n"
      "Lobby|EKw5BWpLbx9oBNckUY/y3AfD||||||2|u1699996460||||||1||3600\r\n"
      "Lobby|9Ihnjp7QdfHpyjwZlvmbnwW2||||||2|||||||1|EKw5BWpLbx9oBNckUY/y3AfD|\r\n"
      "Lobby|+/fGrsHUKAt8JwTBwEeL1gcz|444C395A5A5A2041646D696E|4445|4265726C696E|326D|444C31414243|2|"
      "u1699990000||||||2|EKw5BWpLbx9oBNckUY/y3AfD|\r\n"
      "Lobby|ho9Dfb/Zd+5OdcUPiEg6Hw98||||||2|u253402300799||||||1||2147483647\r\n"
      "Lobby|hc12BkcsR5sape3mND3F6AlA|4F70|||||2|u1699000000||||||0||\r\n" +
      kChat + "|ALZe18cigL0iGNQ1tKS3pwXD|426F7373|5541||||0|u1699990000||||||3|+/fGrsHUKAt8JwTBwEeL1gcz|86400\r\n";
  // Lobby entries first, then the chat network's entries.
  EXPECT_EQ(lobbyList.Render() + chatList.Render(), expected);
}

INSTANTIATE_TEST_SUITE_P(Readers, MutesFixture, ::testing::Values(StartReader, RereadReader),
                         [](const auto &info) { return info.param == StartReader ? "Start" : "Reread"; });

// ---------------------------------------------------------------------------
// Where the two readers differ on purpose, and where the mutes file differs
// from the admins file.

TEST(MutesList, ReaderDifferences)
{
  // A well-formed line, reused by every case below.
  const std::string good = "Lobby|" + kBob + "||||||2|u1699000000||||||1||";
  struct Case {
    const char *name;
    std::string text;
    size_t startCount;
    bool startChanged;
    size_t rereadCount;
    bool rereadChanged;
  } cases[] = {
      // A byte-order mark never marks a mutes file.
      {"bom", "\xEF\xBB\xBF" + good + "\r\n", 1, false, 1, false},
      // ';' starts a comment only for the start reader.
      {"semicolon", "; note\r\n" + good + "\r\n", 1, false, 1, true},
      {"hash", "# note\r\n" + good + "\r\n", 1, false, 1, false},
      // "u0" is a valid empty start here.
      {"u0", "Lobby|" + kBob + "||||||2|u0||||||1||\r\n", 1, false, 1, false},
      // A long line: the start reader drops it alone; the reread parses its
      // first 2048 bytes.
      {"long", good + "|" + std::string(3000, 'x') + "\r\nLobby|" + kCarol + "||||||2|||||||1||\r\n", 1, true, 2,
       false},
      {"unterminated", good, 1, false, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.text);
    for (Reader reader : {StartReader, RereadReader}) {
      bool changed = false;
      TZAVSVCMuteBlockRecord *head = Read(reader, file.PathU(), changed);
      // The two readers are expected to differ only where the case says so.
      EXPECT_EQ(ToVector(head).size(), reader == StartReader ? c.startCount : c.rereadCount);
      EXPECT_EQ(changed, reader == StartReader ? c.startChanged : c.rereadChanged);
      DisposeMutesBlocksRecordList(head);
    }
  }
}

TEST(MutesList, ReaderErrorsNameTheReader)
{
  for (Reader reader : {StartReader, RereadReader}) {
    bool changed = false;
    try {
      // The directory does not exist, so opening the file fails for either reader.
      Read(reader, u"/nonexistent/dir/mutes.dat", changed);
      ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
      // Both readers throw with the same message prefix, so the prefix does not tell the readers
      // apart.
      EXPECT_EQ(std::string(e.what()).rfind("ReadMutesBlocksList: ", 0), 0u) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Parser rules.

TEST(MutesList, ParserFieldRules)
{
  struct Case {
    std::string line;
    bool accepted;
    bool changed;
    Int64 start;
    Int32 duration;
    TZAVClientPrivilege privilege;
  } cases[] = {
      {"Lobby|" + kBob + "||||||2|u1699996400||||||1||3600", true, false, 1699996400, 3600, clpr_ADMIN},  // ends now
      {"Lobby|" + kBob + "||||||2|u1699996399||||||1||3600", false, true, 0, 0, clpr_USER},              // ended
      {"Lobby|" + kBob + "||||||2|||||||1||3600", true, false, 0, 0, clpr_ADMIN},  // no start: permanent
      {"Lobby|" + kBob + "||||||2|u1699999999||||||1||-60", true, false, 1699999999, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u1699999999||||||1||x", true, false, 1699999999, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u-1||||||1||", true, true, 0, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|20231114221320000||||||1||", true, true, 1700000000, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u1||||||  3||", true, false, 1, 0, clpr_SERVOWNER},  // leading blanks
      {"Lobby|" + kBob + "||||||2|u1||||||3 ||", true, false, 1, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u1||||||4||", true, false, 1, 0, clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u1", true, false, 1, 0, clpr_ADMIN},  // no privilege field
      {"Lobby|" + kBob + "||||||2|u253402300799||||||1||2147483647", true, false, 253402300799, 2147483647,
       clpr_ADMIN},
      {"Lobby|" + kBob + "||||||2|u253402300800||||||1||", false, false, 0, 0, clpr_USER},
      {"Lobby|" + kBob + "||||||2|u9223372036854775807||||||1||1", false, false, 0, 0, clpr_USER},
      {"Lobby|" + kBob + "||||||", false, false, 0, 0, clpr_USER},  // no client type
      {"Lobby|" + kBob + "|1F|||||2|u1", false, false, 0, 0, clpr_USER},    // control byte in ByON
      {"Lobby|" + kBob + "||||||2|u1|07", false, false, 0, 0, clpr_USER},    // and in ByONU
      {"Lobby|" + kBob.substr(0, 22) + "||||||2|u1", true, true, 1, 0, clpr_ADMIN},
      {"Lobby|" + kBob.substr(0, 23) + "||||||2|u1", false, false, 0, 0, clpr_USER},
      {"|" + kBob + "||||||2|u1", false, false, 0, 0, clpr_USER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    TZAVSVCMuteBlockRecord rec;
    bool changed = false;
    // The last argument is now, which the expiry check is measured against.
    ASSERT_EQ(ParseMuteBlockFileLine(rec, c.line.data(), Int32(c.line.size()), changed, 1700000000), c.accepted);
    // Refused lines are checked only for the return value.
    if (!c.accepted) continue;
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(rec.Data.Start, c.start);
    EXPECT_EQ(rec.Data.Duration, c.duration);
    EXPECT_EQ(rec.Data.End, c.duration > 0 ? c.start + c.duration : 0);
    EXPECT_EQ(rec.Data.Privilege, c.privilege);
  }
}

TEST(MutesList, ParserSetterId)
{
  struct Case {
    std::string field;
    std::string byId;
    bool changed;
  } cases[] = {
      {kAlice, kAlice, false},
      {kAlice.substr(0, 22), kAlice, true},
      {" " + kAlice + " ", kAlice, false},
      {kAlice.substr(0, 23), "", false},   // ignored, line kept
      {"x", "", false},
      {"", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    const std::string line = "Lobby|" + kBob + "||||||2|u1||||||1|" + c.field + "|";
    TZAVSVCMuteBlockRecord rec;
    bool changed = false;
    ASSERT_TRUE(ParseMuteBlockFileLine(rec, line.data(), Int32(line.size()), changed, kNow));
    EXPECT_EQ(rec.Data.ByID, c.byId);
    EXPECT_EQ(changed, c.changed);
  }
}

// ---------------------------------------------------------------------------
// Prebuilt lines.

TEST(MutesList, PrebuiltLines)
{
  FakeListNetwork net("Lobby");
  TZAVSVCMuteBlock e(&net);
  TZAVSVCMuteBlockData d = Data(kBob, 1699999000, 600);
  d.ByON = "Op";
  d.ByONU = "\xD0\x9E\xD0\xBF";
  d.NN = "UA";
  d.NNU = "\xD0\xA3";
  d.ClientType = clt_GATEWAY;
  d.Privilege = clpr_NETOWNER;
  d.ByID = kAlice;
  d.Unicode = true;
  // FillFromData builds EndText and all three prebuilt lines together from the data.
  e.FillFromData(d);
  // Worked example: 1699999000 plus 600.
  EXPECT_EQ(e.EndText, "1699999600");
  EXPECT_EQ(e.ClassicLine, "<AI>Op</AI><NN>UA</NN><CT></CT><BC></BC><CM>1</CM><ON></ON><ID>" + kBob +
                               "</ID><RT>1699999600</RT>\r\n");
  // Each field is a tag with a two-hex-digit length. For example, 18 hex is 24 for the ID and 0A
  // is 10 for each ten-digit stamp.
  EXPECT_EQ(e.TlvLine, "11" "902Op" "A04" + d.ByONU + "502" + d.NNU + "600" "300" "200" "818" + kBob +
                           "C0A1699999000" "B0A1699999600\r\n");
  // The text fields are uppercase hex of their bytes, the start is u plus seconds, and the
  // duration 600 is the last field.
  EXPECT_EQ(e.FileLine, "Lobby|" + kBob + "|4F70|5541||||1|u1699999000|D09ED0BF|D0A3||||2|" + kAlice + "|600\r\n");

  // Permanent, 8-bit, no start: no end tag, no 'A', 'B' or 'C' field.
  d = Data(kBob, 0, 0);
  d.ByON = "Op";
  d.ByONU = "\xD0\x9E\xD0\xBF";
  d.NN = "UA";
  e.FillFromData(d);
  EXPECT_EQ(e.EndText, "");
  EXPECT_EQ(e.ClassicLine, "<AI>Op</AI><NN>UA</NN><CT></CT><BC></BC><CM>2</CM><ON></ON><ID>" + kBob + "</ID>\r\n");
  EXPECT_EQ(e.TlvLine, "02" "902Op" "502UA" "600" "300" "200" "818" + kBob + "\r\n");
  EXPECT_EQ(e.FileLine, "Lobby|" + kBob + "|4F70|5541||||2||D09ED0BF|||||1||\r\n");
}

// ---------------------------------------------------------------------------
// List operations.

TEST(MutesList, AddFromContextTakesTheSetterOnceAndRefreshesAttributes)
{
  FakeListNetwork net("Lobby");
  Entries m;
  TZAVSVCClientAttrs setter = Client(kAlice, "Berlin", clpr_NETOWNER);
  setter.ON = "DL9ZZZ";
  setter.ONU = "DL9ZZZ-U";
  // A new entry returns true. It takes the setter's ON, ONU, ID and privilege, and starts at
  // net.Now, which defaults to kNow.
  EXPECT_TRUE(AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Kiel"), setter, 600, &net));
  const TZAVSVCMuteBlock *e = m.ByHash.FindObject(kBob);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data.ByON, "DL9ZZZ");
  EXPECT_EQ(e->Data.ByONU, "DL9ZZZ-U");
  EXPECT_EQ(e->Data.ByID, kAlice);
  EXPECT_EQ(e->Data.Privilege, clpr_NETOWNER);
  EXPECT_EQ(e->Data.Start, kNow);
  EXPECT_EQ(e->Data.End, kNow + 600);
  EXPECT_EQ(e->EndText, "1700000600");

  bool differs = true;
  // differs reports whether the stored attributes differ from the client's; here only the city
  // changes between calls.
  EXPECT_TRUE(FindMuteBlockByContext(m.ByHash, Client(kBob, "Kiel"), differs));
  EXPECT_FALSE(differs);
  EXPECT_TRUE(FindMuteBlockByContext(m.ByHash, Client(kBob, "Hamburg"), differs));
  EXPECT_TRUE(differs);
  EXPECT_FALSE(FindMuteBlockByContext(m.ByHash, Client(kCarol, ""), differs));

  // Another setter asking for less time: only the attributes change.
  net.Now = kNow + 100;
  // The same attributes with a shorter request change nothing, so the call returns false.
  EXPECT_FALSE(AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Kiel"), Client(kCarol, ""), 60, &net));
  // A new city counts as a change, but only the attributes are refreshed; the setter and the times
  // stay.
  EXPECT_TRUE(AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Hamburg"), Client(kCarol, ""), 60, &net));
  EXPECT_EQ(e->Data.CT, "Hamburg");
  EXPECT_EQ(e->Data.ByID, kAlice);
  EXPECT_EQ(e->Data.ByON, "DL9ZZZ");
  EXPECT_EQ(e->Data.Duration, 600);
  EXPECT_EQ(e->Data.Start, kNow);
  EXPECT_EQ(e->Data.End, kNow + 600);
  m.ExpectTimeIndexInStep();
}

// The second request for Bob, by Setter, by either routine: by Bob's
// attributes (online) or by his ID alone.
bool RequestAgain(Entries &m, FakeListNetwork &net, const TZAVSVCClientAttrs &setter, Int32 seconds, bool byId)
{
  // Online route: Bob is described by his attributes, with Kiel as his city, as when he was first
  // listed.
  if (!byId) return AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Kiel"), setter, seconds, &net);
  TZAVSVCMuteBlockData d = Data(kBob, net.Now, seconds);
  d.ByON = setter.ON;
  d.ByID = setter.ID;
  d.Privilege = setter.Privilege;
  // ID route: a data record starting at net.Now with the requester as setter.
  return AddMuteBlockFromRequest(m.ByHash, &m.ByTime, d, &net);
}

// A request for a listed client, online (by its attributes) or known by its
// ID alone: the entry lasts at least as long as the request asks. Permanent
// beats temporary, a later end beats an earlier one; a winning request
// makes the entry anew, now, with its duration and its setter, while the
// client's attributes stay. A losing one changes nothing.
TEST(MutesList, ARepeatedRequestLastsAtLeastAsLongAsItAsks)
{
  // The second request by another setter, who may lift the entry (no rule).
  auto again = [](Entries &m, FakeListNetwork &net, Int32 seconds, bool byId) {
    TZAVSVCClientAttrs setter = Client(kCarol, "", clpr_NETOWNER);
    setter.ON = "LATER";
    return RequestAgain(m, net, setter, seconds, byId);
  };
  struct Case {
    const char *Name;
    Int32 Held;     // the entry's duration, set at kNow
    Int32 Asked;    // the request's, 10 s later
    bool Changed;
    bool OutlivesFirstMinute;  // still listed at kNow + 60
  } cases[] = {
      {"permanent over temporary", 60, 0, true, true},
      {"longer over shorter", 60, 600, true, true},
      {"one second later end", 60, 51, true, true},
      {"same end", 60, 50, false, false},
      {"shorter over longer", 600, 60, false, true},
      {"temporary over permanent", 0, 600, false, true},
      {"permanent over permanent", 0, 0, false, true},
  };
  for (const Case &c : cases) {
    for (bool byId : {false, true}) {
      SCOPED_TRACE(byId ? "by ID" : "by attributes");
      FakeListNetwork net("Lobby");
      Entries m;
      TZAVSVCClientAttrs setter = Client(kAlice, "Berlin", clpr_ADMIN);
      setter.ON = "SETTER";
      ASSERT_TRUE(AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Kiel"), setter, c.Held, &net));
      const TZAVSVCMuteBlockData before = m.ByHash.FindObject(kBob)->Data;
      const std::string lineBefore = m.Render();

      // The second request comes ten seconds after the first.
      net.Now = kNow + 10;
      const bool changed = again(m, net, c.Asked, byId);
      EXPECT_EQ(changed, c.Changed) << c.Name;
      const TZAVSVCMuteBlock *e = m.ByHash.FindObject(kBob);
      ASSERT_NE(e, nullptr) << c.Name;
      EXPECT_EQ(e->Data.ByID, c.Changed ? kCarol : kAlice) << c.Name;
      EXPECT_EQ(e->Data.ByON, c.Changed ? "LATER" : "SETTER") << c.Name;
      EXPECT_EQ(e->Data.Privilege, c.Changed ? clpr_NETOWNER : clpr_ADMIN) << c.Name;
      // The client's city stays Kiel on either route, because the ID route carries no attributes.
      EXPECT_EQ(e->Data.CT, "Kiel") << c.Name;
      if (c.Changed) {
        EXPECT_EQ(e->Data.Start, kNow + 10) << c.Name;
        EXPECT_EQ(e->Data.Duration, c.Asked) << c.Name;
        EXPECT_EQ(e->Data.End, c.Asked > 0 ? kNow + 10 + c.Asked : 0) << c.Name;
        EXPECT_EQ(e->EndText, c.Asked > 0 ? std::to_string(kNow + 10 + c.Asked) : "") << c.Name;
        // The saved line carries the new start and duration.
        const std::string tail = "|u" + std::to_string(kNow + 10) + "|";
        // The file line must carry the new start.
        EXPECT_NE(e->FileLine.find(tail), std::string::npos) << c.Name << ": " << e->FileLine;
        const std::string duration = c.Asked > 0 ? std::to_string(c.Asked) : "";
        // The last field is the duration, empty when permanent.
        EXPECT_EQ(e->FileLine.substr(e->FileLine.rfind('|')), "|" + duration + "\r\n") << c.Name;
      } else {
        EXPECT_EQ(e->Data.Start, before.Start) << c.Name;
        EXPECT_EQ(e->Data.Duration, before.Duration) << c.Name;
        EXPECT_EQ(e->Data.End, before.End) << c.Name;
        EXPECT_EQ(m.Render(), lineBefore) << c.Name;
      }
      m.ExpectTimeIndexInStep();

      // The expiry sweep goes by the end the entry now has.
      EXPECT_EQ(ExpireMutesBlocks(m.ByHash, &m.ByTime, kNow + 60, false, &net), !c.OutlivesFirstMinute) << c.Name;
      EXPECT_EQ(m.ByHash.Count(), c.OutlivesFirstMinute ? 1 : 0) << c.Name;
    }
  }
}

// A longer request on top of an entry is taken only where its requester
// could lift the entry under the network's rule; the entry then is the
// requester's, with its privilege. Elsewhere nothing changes, as with a
// refused unmute.
TEST(MutesList, ALongerRequestIsTakenOnlyWhereItsRequesterCouldLiftTheEntry)
{
  // Alice set the entry with the administrator privilege.
  const TZAVSVCClientAttrs higher = Client(kCarol, "", clpr_NETOWNER);
  const TZAVSVCClientAttrs lower = Client(kCarol, "", clpr_USER);
  const TZAVSVCClientAttrs same = Client(kAlice, "", clpr_ADMIN);
  const TZAVSVCClientAttrs equal = Client(kCarol, "", clpr_ADMIN);
  struct Case {
    const char *Name;
    bool Level, Exact;
    const TZAVSVCClientAttrs *Requester;
    bool Taken;
  } cases[] = {
      {"no rule, higher over lower", false, false, &higher, true},
      {"no rule, lower over higher", false, false, &lower, true},
      {"no rule, the same setter", false, false, &same, true},
      {"level, higher over lower", true, false, &higher, true},
      {"level, lower over higher", true, false, &lower, false},
      {"level, another setter of the same level", true, false, &equal, true},
      {"level, the same setter", true, false, &same, true},
      {"same setter, higher over lower", false, true, &higher, false},
      {"same setter, lower over higher", false, true, &lower, false},
      {"same setter, the same setter", false, true, &same, true},
      {"both, higher over lower", true, true, &higher, true},
      {"both, another setter of the same level", true, true, &equal, false},
      {"both, the same setter", true, true, &same, true},
  };
  for (const Case &c : cases) {
    for (bool byId : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (byId ? ", by ID" : ", by attributes"));
      FakeListNetwork net("Lobby");
      net.Level = c.Level;
      // With both rules set, the cases show that a higher privilege or the same setter suffices,
      // but another setter of equal level does not.
      net.Exact = c.Exact;
      Entries m;
      TZAVSVCClientAttrs setter = same;
      setter.ON = "FIRST";
      // The entry is first made by Alice as administrator, for 60 seconds.
      ASSERT_TRUE(AddMuteBlockFromContext(m.ByHash, &m.ByTime, Client(kBob, "Kiel"), setter, 60, &net));
      const std::string before = m.Render();

      net.Now = kNow + 10;
      TZAVSVCClientAttrs requester = *c.Requester;
      requester.ON = "SECOND";
      // The second request is permanent, so it is longer than any entry that is timed.
      EXPECT_EQ(RequestAgain(m, net, requester, 0, byId), c.Taken);
      const TZAVSVCMuteBlock *e = m.ByHash.FindObject(kBob);
      ASSERT_NE(e, nullptr);
      if (c.Taken) {
        EXPECT_EQ(e->Data.End, 0);  // permanent now
        EXPECT_EQ(e->Data.Start, kNow + 10);
        EXPECT_EQ(e->Data.ByID, requester.ID);
        EXPECT_EQ(e->Data.ByON, "SECOND");
        EXPECT_EQ(e->Data.Privilege, requester.Privilege);
        EXPECT_NE(e->FileLine.find("|" + std::to_string(int(requester.Privilege)) + "|" + requester.ID + "|\r\n"),
                  std::string::npos)
            << e->FileLine;
      } else {
        EXPECT_EQ(e->Data.End, kNow + 60);
        EXPECT_EQ(e->Data.ByID, kAlice);
        EXPECT_EQ(e->Data.Privilege, clpr_ADMIN);
        EXPECT_EQ(m.Render(), before);
      }
      // Whoever made the entry last is the one the rule asks about.
      EXPECT_EQ(DeleteMuteBlock(m.ByHash, &m.ByTime, kBob, requester.ID, requester.Privilege, &net), c.Taken);
      m.ExpectTimeIndexInStep();
    }
  }
}

TEST(MutesList, AddFromDataKeepsTheLaterStart)
{
  FakeListNetwork net("Lobby");
  Entries m;
  EXPECT_TRUE(AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 100), &net));
  EXPECT_FALSE(AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 100, 60), &net));
  EXPECT_FALSE(AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 99, 60), &net));
  EXPECT_EQ(m.ByHash.Object(0)->Data.Duration, 0);
  EXPECT_TRUE(AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 101, 60), &net));
  EXPECT_EQ(m.ByHash.Object(0)->EndText, "161");
  m.ExpectTimeIndexInStep();
}

TEST(MutesList, DeleteFollowsTheNetworkRules)
{
  // The entry was set by Alice with the administrator privilege.
  struct Case {
    // The network's rule switches for this case.
    bool level, exact;
    const std::string *requester;
    TZAVClientPrivilege privilege;
    bool removed;
  } cases[] = {
      {false, false, &kCarol, clpr_USER, true},
      {false, true, &kAlice, clpr_USER, true},
      {false, true, &kCarol, clpr_SERVOWNER, false},
      {true, false, &kCarol, clpr_ADMIN, true},
      {true, false, &kCarol, clpr_USER, false},
      {true, false, &kCarol, clpr_NETOWNER, true},
      {true, true, &kCarol, clpr_NETOWNER, true},
      {true, true, &kCarol, clpr_ADMIN, false},
      {true, true, &kAlice, clpr_ADMIN, true},
      {true, true, &kAlice, clpr_USER, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << c.exact << *c.requester << int(c.privilege));
    FakeListNetwork net("Lobby");
    net.Level = c.level;
    net.Exact = c.exact;
    Entries m;
    TZAVSVCMuteBlockData d = Data(kBob, 100);
    d.ByID = kAlice;
    d.Privilege = clpr_ADMIN;
    AddMuteBlockFromData(m.ByHash, &m.ByTime, d, &net);
    // A second entry makes sure only Bob's is removed.
    AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kDave, 100), &net);
    EXPECT_EQ(DeleteMuteBlock(m.ByHash, &m.ByTime, kBob, *c.requester, c.privilege, &net), c.removed);
    EXPECT_EQ(m.ByHash.Count(), c.removed ? 1 : 2);
    m.ExpectTimeIndexInStep();
    // Deleting an ID that is not listed returns false even for the highest privilege.
    EXPECT_FALSE(DeleteMuteBlock(m.ByHash, &m.ByTime, kCarol, kAlice, clpr_SERVOWNER, &net));
  }
}

TEST(MutesList, ExpiryOfTimedEntries)
{
  for (bool isBlock : {false, true}) {
    SCOPED_TRACE(isBlock ? "blocks" : "mutes");
    FakeListNetwork net("Lobby");
    Entries m;
    AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kAlice, 1000), &net);      // permanent
    // Worked example: start 1000 plus 60 ends at 1060.
    AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 1000, 60), &net);    // ends at 1060
    AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kCarol, 1000, 120), &net); // ends at 1120

    EXPECT_FALSE(ExpireMutesBlocks(m.ByHash, &m.ByTime, 1059, isBlock, &net));
    EXPECT_EQ(m.ByHash.Count(), 3);
    // An end equal to the sweep time expires, so Bob goes at 1060 and not at 1059.
    EXPECT_TRUE(ExpireMutesBlocks(m.ByHash, &m.ByTime, 1060, isBlock, &net));
    EXPECT_EQ(m.ByHash.Count(), 2);
    EXPECT_EQ(m.ByHash.FindObject(kBob), nullptr);
    m.ExpectTimeIndexInStep();
    // 1<<40 is far past any end, so every timed entry goes and only the permanent one stays.
    EXPECT_TRUE(ExpireMutesBlocks(m.ByHash, &m.ByTime, Int64(1) << 40, isBlock, &net));
    ASSERT_EQ(m.ByHash.Count(), 1);
    EXPECT_EQ(m.ByHash.Object(0)->Data.ID, kAlice);
    m.ExpectTimeIndexInStep();
    if (isBlock) {
      // Expiring blocks makes no calls to the network, while mutes report an unmute for each
      // expired ID, in order of end.
      EXPECT_TRUE(net.Calls.empty());
    } else {
      EXPECT_EQ(net.Calls, (std::vector<std::string>{"unmute " + kBob, "unmute " + kCarol}));
    }
  }
}

TEST(MutesList, RecordListKeepsLaterStartAndLowerLineOnTies)
{
  auto *list = new TZAVSVCMuteBlockRecordSortedList(false);
  auto rec = [](Int64 start, const char *by) {
    auto *r = new TZAVSVCMuteBlockRecord;
    r->Data = Data(kBob, start);
    r->Data.ByON = by;
    return r;
  };
  // A new ID is inserted and the call returns true.
  EXPECT_TRUE(AddMuteBlockRecToSortedList(*list, rec(100, "lower")));
  TZAVSVCMuteBlockRecord *tie = rec(100, "upper");
  // On a tie in start the first record stays; the refused record remains the caller's to delete.
  EXPECT_FALSE(AddMuteBlockRecToSortedList(*list, tie));
  delete tie;
  EXPECT_EQ(list->FindObject(kBob)->Data.ByON, "lower");
  // A later start replaces the stored record.
  EXPECT_TRUE(AddMuteBlockRecToSortedList(*list, rec(101, "later")));
  EXPECT_EQ(list->FindObject(kBob)->Data.ByON, "later");
  TZAVSVCMuteBlockRecordArray array{nullptr, list};
  // Disposal frees each list and sets its slot to nullptr, and the empty slot 0 is passed over.
  DisposeMutesBlocksRecordSortedListArray(array);
  EXPECT_EQ(array[1], nullptr);
}

// ---------------------------------------------------------------------------
// Merge of a reread file.

TEST(MutesList, MergeAddsRemovesAndRefreshes)
{
  for (bool isBlock : {false, true}) {
    for (bool compare : {true, false}) {
      SCOPED_TRACE(testing::Message() << (isBlock ? "blocks" : "mutes") << (compare ? " compare" : ""));
      FakeListNetwork net("Lobby");
      // Without attribute comparison, a file entry with the same start is taken as unchanged.
      net.CompareAttr = compare;
      Entries m;
      AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kAlice, 100), &net);
      AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kBob, 100), &net);

      // The file drops Bob, adds Dave, and gives Alice a duration and a
      // setter (same start: only a compare of attributes sees it).
      auto *recs = new TZAVSVCMuteBlockRecordSortedList(false);
      TZAVSVCMuteBlockData alice = Data(kAlice, 100, 3600);
      alice.ByID = kCarol;
      alice.CT = "Kiel";
      for (const TZAVSVCMuteBlockData &d : {alice, Data(kDave, 50)}) {
        auto *r = new TZAVSVCMuteBlockRecord;
        r->Data = d;
        AddMuteBlockRecToSortedList(*recs, r);
      }
      // True because the merge removed, added or refreshed something.
      EXPECT_TRUE(MergeMutesBlocksSortedList(m.ByHash, *recs, &net, isBlock, &m.ByTime));
      DisposeMutesBlocksRecordSortedList(recs);
      // Disposal takes the pointer by reference and clears it.
      EXPECT_EQ(recs, nullptr);

      ASSERT_EQ(m.ByHash.Count(), 2);
      EXPECT_EQ(m.ByHash.FindObject(kBob), nullptr);
      ASSERT_NE(m.ByHash.FindObject(kDave), nullptr);
      const TZAVSVCMuteBlock *a = m.ByHash.FindObject(kAlice);
      EXPECT_EQ(a->Data.Duration, compare ? 3600 : 0);
      EXPECT_EQ(a->Data.ByID, compare ? kCarol : "");
      // Worked example: start 100 plus 3600.
      EXPECT_EQ(a->EndText, compare ? "3700" : "");
      m.ExpectTimeIndexInStep();

      std::vector<std::string> calls = net.Calls;
      // Sorted so that the check does not depend on the order of the calls.
      std::sort(calls.begin(), calls.end());
      if (isBlock) {
        // Blocks report only the entry that was added; the removed one makes no call.
        EXPECT_EQ(calls, (std::vector<std::string>{"block " + kDave}));
      } else {
        EXPECT_EQ(calls, (std::vector<std::string>{"mute " + kDave, "unmute " + kBob}));
      }
    }
  }
}

TEST(MutesList, MergeOfTheSameFileChangesNothing)
{
  FakeListNetwork net("Lobby");
  Entries m;
  AddMuteBlockFromData(m.ByHash, &m.ByTime, Data(kAlice, 100, 60), &net);
  auto *recs = new TZAVSVCMuteBlockRecordSortedList(false);
  auto *r = new TZAVSVCMuteBlockRecord;
  r->Data = Data(kAlice, 100, 60);
  AddMuteBlockRecToSortedList(*recs, r);
  // The file matches the list exactly, so the merge reports no change and makes no network call.
  EXPECT_FALSE(MergeMutesBlocksSortedList(m.ByHash, *recs, &net, false, &m.ByTime));
  DisposeMutesBlocksRecordSortedList(recs);
  EXPECT_TRUE(net.Calls.empty());
}
