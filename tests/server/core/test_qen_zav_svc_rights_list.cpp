// Access-rights list: the file line, the reader, the prebuilt lines with the
// mark, and the list operations with the merge of a reread file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_svc_rights_list.h"
#include "zav_test_lists.h"

namespace {

// Local time is UTC for the old 17-digit stamps.
const bool g_TZ = SetLocalTimeToUTC();

const std::string kChat = "\xD0\xA7\xD0\xB0\xD1\x82";

// Keeps the same entries in two indexes, one by address and one by time. Only ByEMail frees the
// objects in the destructor, so ByTime never owns what it holds.
struct Rights {
  TZAVSVCRightsByEMail ByEMail{false};
  TZAVSVCRightsByTime ByTime{8};
  ~Rights() { ByEMail.FreeObjects(); }

  // Both indexes must hold the same count, and every ByEMail entry must appear in ByTime under its
  // own Data.Time. The ASSERTs return from this helper only, not from the calling test.
  void ExpectTimeIndexInStep() const
  {
    ASSERT_EQ(ByTime.Count(), ByEMail.Count());
    for (int i = 0; i < ByEMail.Count(); ++i) {
      const int k = ByTime.IndexOfObject(ByEMail.Object(i));
      ASSERT_GE(k, 0);
      EXPECT_EQ(ByTime.Key(k), ByEMail.Object(i)->Data.Time);
    }
  }
  // Joins each entry's FileLine in the order ByEMail holds them, so the expected file text in the
  // tests depends on that index order.
  std::string Render() const
  {
    std::string out;
    for (int i = 0; i < ByEMail.Count(); ++i) out += ByEMail.Object(i)->FileLine;
    return out;
  }
  // Looks up with MakeTextSortKey, the same key Data() stores, and returns null when the address
  // is absent.
  const TZAVSVCAccess *Find(const std::string &ea) const { return ByEMail.FindObject(MakeTextSortKey(ea)); }
};

// Builds entry data with client type clt_PC and a Key derived exactly as Find derives it, so
// entries built here can be found again.
TZAVSVCAccessData Data(const std::string &ea, bool marked, Int64 time, const std::string &city = "")
{
  TZAVSVCAccessData d;
  d.EA = ea;
  d.Key = MakeTextSortKey(ea);
  d.Marked = marked;
  d.Time = time;
  d.CT = city;
  d.ClientType = clt_PC;
  return d;
}

// Adds the data to both indexes at once, so the time index stays in step with the address index.
void Apply(Rights &r, FakeListNetwork &net, const TZAVSVCAccessData &d)
{
  AddAccessFromData(r.ByEMail, &r.ByTime, d, &net);
}

} // namespace

// ---------------------------------------------------------------------------
// Fixture: good, bad and legacy lines, read, applied, rendered back.

TEST(RightsList, FixtureReadsAppliesAndRendersBack)
{
  // The reader reports through changed that the file content differs from what it would write
  // back; the mixed fixture must set it.
  bool changed = false;
  TZAVSVCAccessRecord *head = ReadRightsList(Utf8ToUtf16(FixturePath("rights_mixed.dat")), changed);
  EXPECT_TRUE(changed);
  int count = 0;
  FakeListNetwork lobby("Lobby"), chat(kChat);
  Rights lobbyRights, chatRights;
  // Records are sorted by their network name: everything not named Lobby goes to the second
  // network.
  for (TZAVSVCAccessRecord *r = head; r; r = r->Next, ++count) {
    if (r->Network == u"Lobby")
      Apply(lobbyRights, lobby, r->Data);
    else
      Apply(chatRights, chat, r->Data);
  }
  // Takes the head by reference and frees the whole chain, leaving head null, as the next check
  // expects.
  DisposeRightsRecordList(head);
  EXPECT_EQ(head, nullptr);
  // Rejected: an empty, a missing and an empty-decoding address, a control
  // byte in the address, a missing client type.
  EXPECT_EQ(count, 10);
  lobbyRights.ExpectTimeIndexInStep();

  // Marks: '1' and '2' mark, '0', an empty field and "11" do not.
  EXPECT_TRUE(lobbyRights.Find("alice@example.org")->Data.Marked);
  EXPECT_TRUE(lobbyRights.Find("dave@example.org")->Data.Marked);
  EXPECT_FALSE(lobbyRights.Find("carol@example.org")->Data.Marked);
  EXPECT_FALSE(lobbyRights.Find("erin@example.org")->Data.Marked);
  // Addresses differing in letter case are two entries.
  EXPECT_NE(lobbyRights.Find("Bob@Example.org"), lobbyRights.Find("bob@example.org"));
  // A bad UTF-8 text clears the four UTF-8 forms.
  EXPECT_FALSE(chatRights.Find("grace@example.org")->Data.Unicode);
  EXPECT_TRUE(chatRights.Find("heidi@example.org")->Data.Unicode);

  // Addresses are written as hex in the third field, and stamps carry a 'u' prefix. Each line also
  // ends in CRLF.
  const std::string expected =
      "Lobby|1|64617665406578616D706C652E6F7267|||||2||||||\r\n"
      "Lobby|1|6976616E406578616D706C652E6F7267|||||2|u1700000000|||||\r\n"
      "Lobby|0|6572696E406578616D706C652E6F7267|||||2|u1|||||\r\n"
      "Lobby|0|426F62404578616D706C652E6F7267|||||2|u5|||||\r\n"
      "Lobby|0|626F62406578616D706C652E6F7267|||||2|u6|||||\r\n"
      "Lobby|1|616C696365406578616D706C652E6F7267|4445|4265726C696E|326D|444C31414243|2|u1700000000|||||\r\n"
      "Lobby|0|6361726F6C406578616D706C652E6F7267|||||1||||||\r\n" +
      kChat + "|1|6772616365406578616D706C652E6F7267|5541||||2|u1690000000|||||\r\n" + kChat +
      "|1|6865696469406578616D706C652E6F7267||4C766976|||2|u1690000000|D0A3D0BAD180D0B0D197D0BDD0B0||||\r\n";
  // The header is written once, before both networks' lines, on each side.
  EXPECT_EQ(std::string(ZAVSVCListFileHeader) + lobbyRights.Render() + chatRights.Render(),
            std::string(ZAVSVCListFileHeader) + expected);

  // Written lines read back unchanged.
  TempFile file(std::string(ZAVSVCListFileHeader) + lobbyRights.Render());
  // Rereading lines this code wrote must leave changed false, so a saved file does not trigger
  // another rewrite.
  changed = false;
  head = ReadRightsList(file.PathU(), changed);
  EXPECT_FALSE(changed);
  Rights again;
  for (TZAVSVCAccessRecord *r = head; r; r = r->Next) Apply(again, lobby, r->Data);
  DisposeRightsRecordList(head);
  EXPECT_EQ(again.Render(), lobbyRights.Render());
}

// Each row gives the line, whether it is accepted, whether it sets changed, and the resulting
// mark. For example, "1" and "x" mark, while "0", a blank and "10" do not. A "u0" stamp or the
// trailing field "C3" sets changed. Client type 3, a missing or malformed address, and an empty or
// undecodable network are rejected.
TEST(RightsList, ParserRules)
{
  const std::string ea = "6140622E6F7267";  // a@b.org
  struct Case {
    std::string line;
    bool accepted;
    bool changed;
    bool marked;
  } cases[] = {
      {"Lobby|1|" + ea + "|||||2|u5|||||", true, false, true},
      {"Lobby|0|" + ea + "|||||2|u5", true, false, false},
      {"Lobby| |" + ea + "|||||2|u5", true, false, false},
      {"Lobby|x|" + ea + "|||||2|u5", true, false, true},
      {"Lobby|10|" + ea + "|||||2|u5", true, false, false},
      {"Lobby|1|" + ea + "|||||2|u0", true, true, true},
      {"Lobby|1|" + ea + "|||||2|", true, false, true},
      {"Lobby|1|" + ea + "|||||2|||||C3", true, true, true},
      {"Lobby|1|" + ea + "|||||3|u5", false, false, false},
      {"Lobby|1|" + ea, false, false, false},
      {"Lobby|1", false, false, false},
      {"Lobby|1||||||2", false, false, false},
      {"Lobby|1|61 0A|||||2", false, false, false},
      {"|1|" + ea + "|||||2", false, false, false},
      {"\xC3|1|" + ea + "|||||2", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    TZAVSVCAccessRecord rec;
    bool changed = false;
    // The length is passed explicitly, so the parser does not depend on a terminating zero.
    ASSERT_EQ(ParseRightsFileLine(rec, c.line.data(), Int32(c.line.size()), changed), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(rec.Data.Marked, c.marked);
    // A rejected row skips these checks, since rec is not filled in that case.
    EXPECT_EQ(rec.Data.EA, "a@b.org");
    // The key is the address followed by one zero byte, so seven characters give eight bytes.
    EXPECT_EQ(rec.Data.Key, std::string("a@b.org\0", 8));
  }
}

// Where the rights reader differs from the mutes readers: like the admins
// reader it marks the file for a byte-order mark, and ';' starts a comment.
TEST(RightsList, ReaderByteOrderMarkMarksTheFileAndSemicolonIsAComment)
{
  const std::string good = "Lobby|1|6140622E6F7267|||||2|u5|||||\r\n";
  struct Case {
    const char *name;
    std::string text;
    bool changed;
  } cases[] = {
      {"plain", good, false},
      {"bom", "\xEF\xBB\xBF" + good, true},
      {"semicolon", "; note\r\n" + good, false},
      {"hash", "# note\r\n" + good, false},
  };
  // Both comment forms are skipped without setting changed. Only the byte-order mark sets it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.text);
    bool changed = false;
    TZAVSVCAccessRecord *head = ReadRightsList(file.PathU(), changed);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->Data.EA, "a@b.org");
    EXPECT_EQ(head->Next, nullptr);
    EXPECT_EQ(changed, c.changed);
    DisposeRightsRecordList(head);
  }
}

// A line with 4000 extra characters is dropped on its own, and the lines around it are still read.
TEST(RightsList, ReaderRejectsOverLongLineAlone)
{
  const std::string good = "Lobby|1|6140622E6F7267|||||2|u5|||||\r\n";
  TempFile file(good + "Lobby|1|6240622E6F7267|||||2|u5|" + std::string(4000, '4') + "\r\n" +
                "Lobby|1|6340622E6F7267|||||2|u5|||||\r\n");
  bool changed = false;
  // The result is in reverse file order: the third line ("c@") heads the list and the first ("a@")
  // follows. Changed is set because a line was dropped.
  TZAVSVCAccessRecord *head = ReadRightsList(file.PathU(), changed);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->Next, nullptr);
  EXPECT_EQ(head->Data.EA, "c@b.org");
  EXPECT_EQ(head->Next->Data.EA, "a@b.org");
  EXPECT_EQ(head->Next->Next, nullptr);
  EXPECT_TRUE(changed);
  DisposeRightsRecordList(head);
}

// ---------------------------------------------------------------------------
// Prebuilt lines: clients see the inverse of the mark.

TEST(RightsList, PrebuiltLinesShowTheMarkInverted)
{
  // FileLine stores the mark as given, while ClassicLine and TlvLine show its inverse: marked
  // gives AI 0 and a leading "10".
  FakeListNetwork net("Lobby");
  TZAVSVCAccess e(&net);
  TZAVSVCAccessData d = Data("a@b.org", true, 1700000000);
  d.NN = "DE";
  d.NNU = "\xC3\x9C";
  d.Unicode = true;
  e.FillFromData(d);
  EXPECT_EQ(e.ClassicLine, "<AI>0</AI><NN>DE</NN><CT></CT><BC></BC><ON></ON><ID>a@b.org</ID>\r\n");
  EXPECT_EQ(e.TlvLine, "10" "502\xC3\x9C" "600" "300" "200" "007a@b.org" "C0A1700000000\r\n");
  EXPECT_EQ(e.FileLine, "Lobby|1|6140622E6F7267|4445||||2|u1700000000|C39C||||\r\n");

  // SetMarked returns false when the mark already has that value. Otherwise it returns true and
  // rebuilds all three lines, as the following checks show.
  EXPECT_FALSE(e.SetMarked(true));
  EXPECT_TRUE(e.SetMarked(false));
  EXPECT_EQ(e.ClassicLine, "<AI>1</AI><NN>DE</NN><CT></CT><BC></BC><ON></ON><ID>a@b.org</ID>\r\n");
  EXPECT_EQ(e.TlvLine.substr(0, 2), "11");
  EXPECT_EQ(e.FileLine, "Lobby|0|6140622E6F7267|4445||||2|u1700000000|C39C||||\r\n");
}

// ---------------------------------------------------------------------------
// List operations.

TEST(RightsList, FillAndUpdateFromContextKeepTimeAndMark)
{
  // UpdateFromContext takes the client's attributes (here the city) but keeps Time, Marked and
  // Key. It returns true only when something changed, so the second call gives false.
  FakeListNetwork net("Lobby");
  TZAVSVCAccess e(&net);
  e.FillFromData(Data("a@b.org", true, 77));
  TZAVSVCClientAttrs c;
  c.EMail = "a@b.org";
  c.CT = "Kiel";
  c.ClientType = clt_PC;
  EXPECT_TRUE(e.UpdateFromContext(c));
  EXPECT_EQ(e.Data.CT, "Kiel");
  EXPECT_EQ(e.Data.Time, 77);
  EXPECT_TRUE(e.Data.Marked);
  EXPECT_EQ(e.Data.Key, MakeTextSortKey("a@b.org"));
  EXPECT_FALSE(e.UpdateFromContext(c));
  EXPECT_TRUE(e.SameAsContext(c));
}

// With equal stamps the existing entry stays and false is returned: 100 then 100 keeps the
// unmarked one, while 101 replaces it.
TEST(RightsList, AddFromDataAndRecordListKeepTheLaterTime)
{
  FakeListNetwork net("Lobby");
  Rights r;
  EXPECT_TRUE(AddAccessFromData(r.ByEMail, &r.ByTime, Data("a@b.org", false, 100), &net));
  EXPECT_FALSE(AddAccessFromData(r.ByEMail, &r.ByTime, Data("a@b.org", true, 100), &net));
  EXPECT_FALSE(r.Find("a@b.org")->Data.Marked);
  EXPECT_TRUE(AddAccessFromData(r.ByEMail, &r.ByTime, Data("a@b.org", true, 101), &net));
  EXPECT_TRUE(r.Find("a@b.org")->Data.Marked);
  r.ExpectTimeIndexInStep();

  // The sorted list follows the same rule: a tie at 5 is refused, and a later 6 wins.
  auto *list = new TZAVSVCAccessRecordSortedList(false);
  auto rec = [](bool marked, Int64 t) {
    auto *x = new TZAVSVCAccessRecord;
    x->Data = Data("a@b.org", marked, t);
    return x;
  };
  EXPECT_TRUE(AddAccessRecToSortedList(*list, rec(false, 5)));  // lower line
  TZAVSVCAccessRecord *tie = rec(true, 5);
  // A refused record stays with the caller, hence the delete. Accepted records belong to the list.
  EXPECT_FALSE(AddAccessRecToSortedList(*list, tie));
  delete tie;
  EXPECT_FALSE(list->Object(0)->Data.Marked);
  EXPECT_TRUE(AddAccessRecToSortedList(*list, rec(true, 6)));
  EXPECT_TRUE(list->Object(0)->Data.Marked);
  // DisposeRightsRecordArray frees the list it holds and clears the slot to null.
  TZAVSVCAccessRecordArray array{list};
  DisposeRightsRecordArray(array);
  EXPECT_EQ(array[0], nullptr);
}

// ---------------------------------------------------------------------------
// Merge of a reread file.

TEST(RightsList, MergeAddsRemovesRefreshesAndTakesTheFilesMark)
{
  // Runs with CompareAttr on and off. Only attribute refreshes such as the city depend on it.
  // Removals, additions and the mark follow the file either way.
  for (bool compare : {true, false}) {
    SCOPED_TRACE(compare ? "compare" : "no compare");
    FakeListNetwork net("Lobby");
    net.CompareAttr = compare;
    Rights r;
    Apply(r, net, Data("a@b.org", false, 100, "Berlin"));
    Apply(r, net, Data("b@b.org", false, 100));
    Apply(r, net, Data("c@b.org", true, 100));

    // The file: a@ moves to Kiel, b@ is gone, c@ loses its mark (nothing
    // else differs), d@ is new.
    auto *recs = new TZAVSVCAccessRecordSortedList(false);
    for (const TZAVSVCAccessData &d :
         {Data("a@b.org", false, 100, "Kiel"), Data("c@b.org", false, 100), Data("d@b.org", true, 1)}) {
      auto *x = new TZAVSVCAccessRecord;
      x->Data = d;
      AddAccessRecToSortedList(*recs, x);
    }
    // The merge reports a change. It reads recs and leaves them for the caller, who disposes of
    // them next.
    EXPECT_TRUE(MergeRightsSortedList(r.ByEMail, *recs, &net, &r.ByTime));
    DisposeRightsSortedList(recs);

    ASSERT_EQ(r.ByEMail.Count(), 3);
    EXPECT_EQ(r.Find("b@b.org"), nullptr);
    ASSERT_NE(r.Find("d@b.org"), nullptr);
    EXPECT_TRUE(r.Find("d@b.org")->Data.Marked);
    EXPECT_EQ(r.Find("a@b.org")->Data.CT, compare ? "Kiel" : "Berlin");
    // The mark is the right itself: the file's mark holds either way, and
    // the lines follow it.
    EXPECT_FALSE(r.Find("c@b.org")->Data.Marked);
    EXPECT_EQ(r.Find("c@b.org")->FileLine.substr(0, 8), "Lobby|0|");
    // The merge makes no calls through the network.
    EXPECT_TRUE(net.Calls.empty());
    r.ExpectTimeIndexInStep();
  }
}

// With CompareAttr off and identical data, the merge reports nothing. Flipping only the mark in
// the reread record makes it report a change and take the new mark.
TEST(RightsList, MergeReportsAMarkChangeAlone)
{
  FakeListNetwork net("Lobby");
  net.CompareAttr = false;
  Rights r;
  Apply(r, net, Data("a@b.org", true, 100));
  auto *recs = new TZAVSVCAccessRecordSortedList(false);
  auto *x = new TZAVSVCAccessRecord;
  x->Data = Data("a@b.org", true, 100);
  AddAccessRecToSortedList(*recs, x);
  EXPECT_FALSE(MergeRightsSortedList(r.ByEMail, *recs, &net, &r.ByTime));
  recs->Object(0)->Data.Marked = false;
  EXPECT_TRUE(MergeRightsSortedList(r.ByEMail, *recs, &net, &r.ByTime));
  EXPECT_FALSE(r.Find("a@b.org")->Data.Marked);
  DisposeRightsSortedList(recs);
}
