// Admins list: the file line, the reader, the prebuilt lines and the list
// operations, with the merge of a reread file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qen_utf8.h"
#include "qen_zav_svc_admins_list.h"
#include "zav_test_lists.h"

namespace {

// Local time is UTC for the old 17-digit stamps.
const bool g_TZ = SetLocalTimeToUTC();

// Used as a network name in the lines below, so that the reader and the renderer handle a name
// made of multi-byte UTF-8 sequences.
const std::string kChat = "\xD0\xA7\xD0\xB0\xD1\x82";  // the network name in UTF-8

// A network's two indexes, owning the entries as the network does.
struct Admins {
  TZAVSVCAdminsByHash ByHash{false};
  TZAVSVCAdminsByTime ByTime{8};
  // Entries are freed once, through ByHash; ByTime holds pointers to the same objects, as
  // ExpectTimeIndexInStep checks.
  ~Admins() { ByHash.FreeObjects(); }

  // Every entry of ByHash is in ByTime under its time, and nothing else.
  void ExpectTimeIndexInStep() const
  {
    // Equal counts plus every ByHash object found in ByTime means ByTime holds exactly the ByHash
    // entries, with no leftovers from deleted ones.
    ASSERT_EQ(ByTime.Count(), ByHash.Count());
    for (int i = 0; i < ByHash.Count(); ++i) {
      const int k = ByTime.IndexOfObject(ByHash.Object(i));
      ASSERT_GE(k, 0);
      EXPECT_EQ(ByTime.Key(k), ByHash.Object(i)->Data.Time);
    }
    // Keys never decrease, so ByTime stays sorted by time after each add, refresh or delete.
    for (int i = 1; i < ByTime.Count(); ++i) EXPECT_LE(ByTime.Key(i - 1), ByTime.Key(i));
  }
};

// Follows Next from the head; for ReadAdminsList the head is the last accepted file line, so index
// 0 is the bottom of the file.
std::vector<TZAVSVCAdminRecord *> ToVector(TZAVSVCAdminRecord *head)
{
  std::vector<TZAVSVCAdminRecord *> v;
  for (; head; head = head->Next) v.push_back(head);
  return v;
}

// Only the ID and the city vary; NN, BC, ON and the client type are fixed, so two calls with the
// same ID and city carry identical attributes.
TZAVSVCClientAttrs Client(const std::string &id, const std::string &city)
{
  TZAVSVCClientAttrs c;
  c.ID = id;
  c.NN = "DE";
  c.CT = city;
  c.BC = "2m";
  c.ON = "DL1ABC";
  c.ClientType = clt_PC;
  return c;
}

// Sets only ID, CT, the client type and Time; every other text stays empty, which keeps the
// rendered file lines short.
TZAVSVCAdminData Data(const std::string &id, const std::string &city, Int64 time)
{
  TZAVSVCAdminData d;
  d.ID = id;
  d.CT = city;
  d.ClientType = clt_PC;
  d.Time = time;
  return d;
}

// IDs that the parser accepts as they stand, so lines built from them read back without completion
// or a change flag.
const std::string kAlice = "+/fGrsHUKAt8JwTBwEeL1gcz";
const std::string kBob = "EKw5BWpLbx9oBNckUY/y3AfD";
const std::string kCarol = "6Fvepy92PXYnmhb3CQFRpA+B";
const std::string kDave = "FFVlYoh73H+BrTwe2EGP3wJ9";

// The header, then each network's FileLine strings in ByHash order, networks in the order passed;
// the expected text therefore lists Lobby before the second network.
std::string Render(const std::vector<std::pair<FakeListNetwork *, const Admins *>> &nets)
{
  std::string out(ZAVSVCListFileHeader);
  for (const auto &n : nets)
    for (int i = 0; i < n.second->ByHash.Count(); ++i) out += n.second->ByHash.Object(i)->FileLine;
  return out;
}

} // namespace

// ---------------------------------------------------------------------------
// The fixture holds good, bad and legacy lines: read, applied as at start
// (last line first), and rendered back in key order.

TEST(AdminsList, FixtureReadsAppliesAndRendersBack)
{
  bool changed = false;
  TZAVSVCAdminRecord *head = ReadAdminsList(Utf8ToUtf16(FixturePath("admins_mixed.dat")), changed);
  // The fixture holds rejected, legacy and bracketed lines, so reading it reports that the file
  // differs from what a save would write.
  EXPECT_TRUE(changed);
  std::vector<TZAVSVCAdminRecord *> recs = ToVector(head);
  // Accepted lines, last first: 20 (bracketed ID), 17 (bad time), 15, 14,
  // 13, 12, 11, 5, 4, 2.
  ASSERT_EQ(recs.size(), 10u);
  EXPECT_EQ(recs[0]->Data.ID, "YzsH9+uAp5IgHO62Uesspwze");
  EXPECT_EQ(recs[0]->Data.Time, 8);
  EXPECT_EQ(recs[1]->Data.Time, 0);
  EXPECT_EQ(recs.back()->Network, u"Lobby");
  EXPECT_EQ(recs[2]->Network, Utf8ToUtf16(kChat));

  FakeListNetwork lobby("Lobby"), chat(kChat);
  Admins lobbyAdmins, chatAdmins;
  // Records are applied in list order, last file line first, and sorted into each network by its
  // name, as the server does at start.
  for (TZAVSVCAdminRecord *r : recs) {
    if (r->Network == u"Lobby")
      AddAdminFromData(lobbyAdmins.ByHash, &lobbyAdmins.ByTime, r->Data, &lobby);
    else
      AddAdminFromData(chatAdmins.ByHash, &chatAdmins.ByTime, r->Data, &chat);
  }
  DisposeAdminsRecordList(head);
  // DisposeAdminsRecordList takes the head by reference and leaves it null.
  EXPECT_EQ(head, nullptr);
  lobbyAdmins.ExpectTimeIndexInStep();
  chatAdmins.ExpectTimeIndexInStep();

  // Unicode only when the UTF-8 forms are present and all well-formed; a bad
  // one stays as read.
  const TZAVSVCAdmin *cyr = chatAdmins.ByHash.FindObject("5outkqW4M2RjqIYRf1FN3A+O");
  ASSERT_NE(cyr, nullptr);
  EXPECT_TRUE(cyr->Data.Unicode);
  const TZAVSVCAdmin *bad = chatAdmins.ByHash.FindObject("hc12BkcsR5sape3mND3F6AlA");
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(bad->Data.Unicode);
  EXPECT_EQ(bad->Data.CTU, "\xC3");

  // Lines come out in ByHash order, not file order; a Time of 0 leaves the time field empty, and
  // any other time is written as "u" plus seconds.
  const std::string expected = std::string(ZAVSVCListFileHeader) +
                               "Lobby|6Fvepy92PXYnmhb3CQFRpA+B|||||1|u1700000000||||\r\n"
                               "Lobby|YzsH9+uAp5IgHO62Uesspwze|||||2|u8||||\r\n"
                               "Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|||||\r\n"
                               "Lobby|9Ihnjp7QdfHpyjwZlvmbnwW2|4142|6B696576|||1|||||\r\n"
                               "Lobby|+/fGrsHUKAt8JwTBwEeL1gcz|4445|4265726C696E|326D2F31|"
                               "444C3141424320416C696365|2|u1700000000||||\r\n" +
                               kChat +
                               "|5outkqW4M2RjqIYRf1FN3A+O|5541|4C766976|||2|u1690000000|"
                               "D0A3D0BAD180D0B0D197D0BDD0B0|D09BD18CD0B2D196D0B2||\r\n" +
                               kChat + "|hc12BkcsR5sape3mND3F6AlA|||||2|u100||C3||\r\n";
  // The fixture comes back normalized: bracketed and short IDs, old stamps and bad times are
  // written in the current form.
  EXPECT_EQ(Render({{&lobby, &lobbyAdmins}, {&chat, &chatAdmins}}), expected);
}

TEST(AdminsList, RenderedFileReadsBackUnchanged)
{
  FakeListNetwork lobby("Lobby");
  Admins admins;
  TZAVSVCAdminData d = Data(kAlice, "Berlin", 1700000000);
  d.NNU = "\xC3\x9C";
  d.Unicode = true;
  AddAdminFromData(admins.ByHash, &admins.ByTime, d, &lobby);
  AddAdminFromData(admins.ByHash, &admins.ByTime, Data(kBob, "", 0), &lobby);
  const std::string text = Render({{&lobby, &admins}});

  TempFile file(text);
  bool changed = false;
  TZAVSVCAdminRecord *head = ReadAdminsList(file.PathU(), changed);
  // A file written by Render is already in normal form, so reading it reports no change.
  EXPECT_FALSE(changed);
  Admins again;
  // A null time index is accepted; only ByHash is filled, and that is all Render reads.
  for (TZAVSVCAdminRecord *r = head; r; r = r->Next) AddAdminFromData(again.ByHash, nullptr, r->Data, &lobby);
  DisposeAdminsRecordList(head);
  // The round trip is byte-exact, including the entry with UTF-8 forms and the entry with no time.
  EXPECT_EQ(Render({{&lobby, &again}}), text);
}

// ---------------------------------------------------------------------------
// Parser rules, one line each.

TEST(AdminsList, ParserFieldRules)
{
  // changed is checked only for accepted lines; a rejected line's flag is ignored.
  struct Case {
    const char *line;
    bool accepted;
    bool changed;
  } cases[] = {
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|u5", true, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3A|||||2", true, true},     // 22 characters: completed
      {"Lobby|EKw5BWpLbx9oBNckUY]y3AfD|||||2|u5", true, true}, // ']' for '/'
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfE|||||2|u5", false, false}, // wrong check characters
      {"Lobby|EKw5BWpLbx9oBNckUY/y3Af|||||2|u5", false, false},  // 23 characters
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||3|u5", false, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD||||||u5", false, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD", false, false},
      {"Lobby", false, false},
      {" |EKw5BWpLbx9oBNckUY/y3AfD|||||2", false, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|4||||2", true, false},   // one character reads as empty
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|414||||2", false, false}, // odd digit count
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|4G||||2", false, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|41\t42||||2", true, false},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|41\x01" "42||||2", false, false}, // control byte in the line
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|410D||||2", false, false},        // decodes to a CR
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|||||1F", false, false},     // UTF-8 form too
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|u0", true, true},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|u-7", true, true},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|ux", true, true},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|2024", true, true},
      {"Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||2|u5|||||not hex", true, false}, // beyond field 11
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    TZAVSVCAdminRecord rec;
    bool changed = false;
    // The length is passed separately, so the parser does not rely on a terminating zero.
    EXPECT_EQ(ParseAdminFileLine(rec, c.line, Int32(strlen(c.line)), changed), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(changed, c.changed);
    }
  }
}

TEST(AdminsList, ParserTimesAndTexts)
{
  TZAVSVCAdminRecord rec;
  bool changed = false;
  // A 22-character ID, hex fields with a space and in lower case, client type 1 and an old
  // 17-digit stamp; the completion and the old stamp both set changed.
  const std::string stamp = "Lobby|EKw5BWpLbx9oBNckUY/y3A|41 42|||6b69|1|20231114221320000";
  ASSERT_TRUE(ParseAdminFileLine(rec, stamp.data(), Int32(stamp.size()), changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(rec.Data.ID, kBob);
  // The 17-digit stamp is read as local time, which g_TZ set to UTC, so it yields 1700000000 Unix
  // seconds.
  EXPECT_EQ(rec.Data.Time, 1700000000);  // local time is UTC here
  EXPECT_EQ(rec.Data.NN, "AB");
  EXPECT_EQ(rec.Data.ON, "ki");
  EXPECT_EQ(rec.Data.ClientType, clt_GATEWAY);

  // A rejected line leaves nothing of itself in a reused record.
  const std::string bad = "Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||9";
  // The rejected line comes first, so the next parse shows whether the reused rec keeps anything
  // from the earlier accepted line.
  EXPECT_FALSE(ParseAdminFileLine(rec, bad.data(), Int32(bad.size()), changed));
  const std::string plain = "Lobby|EKw5BWpLbx9oBNckUY/y3AfD|||||0";
  changed = false;
  ASSERT_TRUE(ParseAdminFileLine(rec, plain.data(), Int32(plain.size()), changed));
  EXPECT_FALSE(changed);
  // The earlier line's NN and time are cleared even though the same record is reused.
  EXPECT_EQ(rec.Data.NN, "");
  EXPECT_EQ(rec.Data.Time, 0);
}

// ---------------------------------------------------------------------------
// Reader: comments, byte-order mark, over-long lines, exceptions.

TEST(AdminsList, ReaderCommentsOnlyIsUnchanged)
{
  // Lines starting with '#' or ';', empty lines and lines of spaces hold no entries: the result is
  // null and changed stays false.
  TempFile file("# one\r\n; two\r\n\r\n   \r\n");
  bool changed = false;
  EXPECT_EQ(ReadAdminsList(file.PathU(), changed), nullptr);
  EXPECT_FALSE(changed);
}

TEST(AdminsList, ReaderByteOrderMarkMarksTheFile)
{
  TempFile file("\xEF\xBB\xBFLobby|" + kBob + "|||||2|u5\r\n");
  bool changed = false;
  TZAVSVCAdminRecord *head = ReadAdminsList(file.PathU(), changed);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Data.ID, kBob);
  // The byte-order mark is skipped before the first line, but the file is reported as changed.
  EXPECT_TRUE(changed);
  DisposeAdminsRecordList(head);
}

TEST(AdminsList, ReaderOverLongLineIsOneRejectedLine)
{
  // The long line is dropped alone: the entries before and after it stay, so
  // a later save cannot lose them.
  const std::string text = "Lobby|" + kAlice + "|||||2|u1\r\nLobby|" + kBob + "|||||2|u2|" +
                           std::string(3000, 'A') + "\r\nLobby|" + kCarol + "|||||2|u3\r\n";
  TempFile file(text);
  bool changed = false;
  TZAVSVCAdminRecord *head = ReadAdminsList(file.PathU(), changed);
  std::vector<TZAVSVCAdminRecord *> recs = ToVector(head);
  ASSERT_EQ(recs.size(), 2u);
  // Last line first: Carol from the third line, then Alice from the first; Bob's over-long line is
  // gone.
  EXPECT_EQ(recs[0]->Data.ID, kCarol);
  EXPECT_EQ(recs[1]->Data.ID, kAlice);
  EXPECT_TRUE(changed);
  DisposeAdminsRecordList(head);
}

TEST(AdminsList, ReaderMissingFileRaises)
{
  bool changed = false;
  // A file that cannot be opened raises Exception instead of returning an empty list, and changed
  // stays false.
  EXPECT_THROW(ReadAdminsList(u"/nonexistent/dir/admins.dat", changed), Exception);
  EXPECT_FALSE(changed);
}

// ---------------------------------------------------------------------------
// Prebuilt lines.

TEST(AdminsList, PrebuiltLines)
{
  FakeListNetwork chat(kChat);
  TZAVSVCAdmin e(&chat);
  TZAVSVCAdminData d;
  d.ID = "5outkqW4M2RjqIYRf1FN3A+O";
  d.NN = "UA";
  d.CT = "Lviv";
  d.NNU = "\xD0\xA3\xD0\xBA\xD1\x80\xD0\xB0\xD1\x97\xD0\xBD\xD0\xB0";  // 14 bytes
  d.CTU = "\xD0\x9B\xD1\x8C\xD0\xB2\xD1\x96\xD0\xB2";                   // 10 bytes
  d.ClientType = clt_PC;
  d.Time = 1690000000;
  d.Unicode = true;
  // FillFromData builds all three prebuilt lines at once: ClassicLine, TlvLine and FileLine.
  e.FillFromData(d);
  // The classic line carries the 8-bit texts even when Unicode is set, and writes clt_PC as 2.
  EXPECT_EQ(e.ClassicLine, "<NN>UA</NN><CT>Lviv</CT><BC></BC><CM>2</CM><ON></ON>"
                           "<ID>5outkqW4M2RjqIYRf1FN3A+O</ID>\r\n");
  // TLV fields are a tag, a hex length and the bytes: "50E" is tag 5 with 14 bytes of NNU, "60A"
  // is tag 6 with 10 bytes of CTU, "818" is tag 8 with the 24-byte ID, and "C0A" is tag C with the
  // 10 time digits.
  EXPECT_EQ(e.TlvLine, "12" "50E" + d.NNU + "60A" + d.CTU + "300" "200" "818" + d.ID + "C0A1690000000\r\n");
  EXPECT_EQ(e.FileLine, kChat + "|5outkqW4M2RjqIYRf1FN3A+O|5541|4C766976|||2|u1690000000|"
                                "D0A3D0BAD180D0B0D197D0BDD0B0|D09BD18CD0B2D196D0B2||\r\n");

  // Without Unicode the 8-bit texts are sent; no time, no 'C' field.
  d.Unicode = false;
  d.Time = 0;
  d.ON = std::string(200, 'x');
  e.FillFromData(d);
  // A 200-byte ON takes the long length form "81C8" (0xC8 = 200); 24 bytes still fits the short
  // form "18".
  EXPECT_EQ(e.TlvLine, "02" "502UA" "604Lviv" "300" "281C8" + d.ON + "818" + d.ID + "\r\n");
}

// ---------------------------------------------------------------------------
// List operations.

TEST(AdminsList, AddFromContextInsertsRefreshesAndKeepsTime)
{
  FakeListNetwork net("Lobby");
  Admins a;
  // A new entry takes its time from the network's clock, 1700000000 here.
  EXPECT_TRUE(AddAdminFromContext(a.ByHash, &a.ByTime, Client(kAlice, "Berlin"), &net));
  ASSERT_EQ(a.ByHash.Count(), 1);
  EXPECT_EQ(a.ByHash.Object(0)->Data.Time, 1700000000);
  EXPECT_EQ(a.ByHash.Object(0)->Network, &net);

  net.Now = 1700000500;
  // Same attributes at a later clock: nothing changes and the call returns false.
  EXPECT_FALSE(AddAdminFromContext(a.ByHash, &a.ByTime, Client(kAlice, "Berlin"), &net));
  EXPECT_TRUE(AddAdminFromContext(a.ByHash, &a.ByTime, Client(kAlice, "Munich"), &net));
  EXPECT_EQ(a.ByHash.Object(0)->Data.CT, "Munich");
  // A refresh with another city keeps the first time, and FileLine is rebuilt along with Data.
  EXPECT_EQ(a.ByHash.Object(0)->Data.Time, 1700000000);
  EXPECT_NE(a.ByHash.Object(0)->FileLine.find("4D756E696368"), std::string::npos);
  // Adding without a time index leaves Bob out of ByTime; he is added by hand below so the index
  // check can pass.
  EXPECT_TRUE(AddAdminFromContext(a.ByHash, nullptr, Client(kBob, ""), &net));
  EXPECT_TRUE(AddAdminFromContext(a.ByHash, &a.ByTime, Client(kCarol, ""), &net));
  a.ByTime.Add(a.ByHash.FindObject(kBob)->Data.Time, a.ByHash.FindObject(kBob));
  a.ExpectTimeIndexInStep();
}

TEST(AdminsList, AddFromDataKeepsTheLaterTime)
{
  FakeListNetwork net("Lobby");
  Admins a;
  EXPECT_TRUE(AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Berlin", 100), &net));
  // A refresh from data is taken only with a strictly later time; equal (100) and older (50) times
  // are ignored, even with a different city.
  EXPECT_FALSE(AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Munich", 100), &net));
  EXPECT_FALSE(AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Munich", 50), &net));
  EXPECT_EQ(a.ByHash.Object(0)->Data.CT, "Berlin");
  EXPECT_TRUE(AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Munich", 200), &net));
  EXPECT_EQ(a.ByHash.Object(0)->Data.CT, "Munich");
  EXPECT_TRUE(AddAdminFromData(a.ByHash, &a.ByTime, Data(kBob, "", 150), &net));
  a.ExpectTimeIndexInStep();
  // Times are Bob 150 and Alice 200, so Alice sorts second in ByTime.
  EXPECT_EQ(a.ByTime.Object(1), a.ByHash.FindObject(kAlice));
}

TEST(AdminsList, DeleteLeavesBothIndexes)
{
  FakeListNetwork net("Lobby");
  Admins a;
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "", 100), &net);
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kBob, "", 100), &net);
  // DeleteAdmin removes the entry from both indexes; a second delete of the same ID finds nothing
  // and returns false.
  EXPECT_TRUE(DeleteAdmin(a.ByHash, a.ByTime, kAlice));
  EXPECT_FALSE(DeleteAdmin(a.ByHash, a.ByTime, kAlice));
  ASSERT_EQ(a.ByHash.Count(), 1);
  EXPECT_EQ(a.ByHash.Object(0)->Data.ID, kBob);
  a.ExpectTimeIndexInStep();
}

TEST(AdminsList, RecordListKeepsLaterTimeAndLowerLineOnTies)
{
  // The reread hands the records over last file line first.
  auto *list = new TZAVSVCAdminRecordSortedList(false);
  auto rec = [](const std::string &id, const std::string &city, Int64 t) {
    auto *r = new TZAVSVCAdminRecord;
    r->Data = Data(id, city, t);
    return r;
  };
  TZAVSVCAdminRecord *lower = rec(kAlice, "lower", 100);
  // The first record handed over stands for the lower file line, because the reread delivers the
  // last line first.
  EXPECT_TRUE(AddAdminRecToSortedList(*list, lower));
  TZAVSVCAdminRecord *upper = rec(kAlice, "upper", 100);
  EXPECT_FALSE(AddAdminRecToSortedList(*list, upper));
  // A rejected record is not taken by the list, so the caller deletes it.
  delete upper;
  TZAVSVCAdminRecord *older = rec(kAlice, "older", 99);
  EXPECT_FALSE(AddAdminRecToSortedList(*list, older));
  delete older;
  EXPECT_EQ(list->FindObject(kAlice)->Data.CT, "lower");
  // Only a strictly later time replaces the stored record: 101 beats 100, but 100 against 100 and
  // 99 do not.
  EXPECT_TRUE(AddAdminRecToSortedList(*list, rec(kAlice, "newer", 101)));
  EXPECT_EQ(list->FindObject(kAlice)->Data.CT, "newer");
  EXPECT_TRUE(AddAdminRecToSortedList(*list, rec(kBob, "", 1)));

  TZAVSVCAdminRecordArray array{list, nullptr};
  DisposeAdminsRecordArray(array);
  // DisposeAdminsRecordArray frees the list in the first slot and clears that slot.
  EXPECT_EQ(array[0], nullptr);
}

// ---------------------------------------------------------------------------
// Merge of a reread file into the live list.

namespace {

// compareAttr is copied into the network's CompareAttr; passTimeIndex chooses whether the merge
// gets ByTime or null.
struct MergeCase {
  const char *name;
  bool compareAttr;
  bool passTimeIndex;
};

class AdminsMerge : public ::testing::TestWithParam<MergeCase> {};

} // namespace

TEST_P(AdminsMerge, AddedRemovedAndChanged)
{
  const MergeCase &mc = GetParam();
  FakeListNetwork net("Lobby");
  net.CompareAttr = mc.compareAttr;
  Admins a;
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Berlin", 100), &net);
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kBob, "", 100), &net);
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kCarol, "", 100), &net);

  // The file drops Bob, adds Dave and moves Alice to Munich (older time).
  auto *recs = new TZAVSVCAdminRecordSortedList(false);
  for (const TZAVSVCAdminData &d : {Data(kAlice, "Munich", 90), Data(kCarol, "", 100), Data(kDave, "", 300)}) {
    auto *r = new TZAVSVCAdminRecord;
    r->Data = d;
    ASSERT_TRUE(AddAdminRecToSortedList(*recs, r));
  }
  // Merging returns true because entries were added and removed.
  EXPECT_TRUE(MergeAdminsSortedList(a.ByHash, *recs, &net, mc.passTimeIndex ? &a.ByTime : nullptr));
  DisposeAdminsSortedList(recs);

  ASSERT_EQ(a.ByHash.Count(), 3);
  EXPECT_EQ(a.ByHash.FindObject(kBob), nullptr);
  ASSERT_NE(a.ByHash.FindObject(kDave), nullptr);
  EXPECT_EQ(a.ByHash.FindObject(kDave)->Network, &net);
  const TZAVSVCAdmin *alice = a.ByHash.FindObject(kAlice);
  // With attribute comparison on, the file's entry wins even with an older time (90 against 100);
  // with it off, Alice stays as she was.
  EXPECT_EQ(alice->Data.CT, mc.compareAttr ? "Munich" : "Berlin");
  EXPECT_EQ(alice->Data.Time, mc.compareAttr ? 90 : 100);
  // Granting and removing disconnect; a changed attribute does not.
  std::vector<std::string> calls = net.Calls;
  std::sort(calls.begin(), calls.end());
  // Only the removed Bob and the added Dave are terminated; Alice's changed city causes no call.
  EXPECT_EQ(calls, (std::vector<std::string>{"terminate " + kBob, "terminate " + kDave}));

  // Without an index the merge updates only ByHash, so the caller must rebuild ByTime before it
  // matches again.
  if (!mc.passTimeIndex) {
    // The caller rebuilds the time index from the list.
    a.ByTime.Clear();
    for (int i = 0; i < a.ByHash.Count(); ++i) a.ByTime.Add(a.ByHash.Object(i)->Data.Time, a.ByHash.Object(i));
  }
  a.ExpectTimeIndexInStep();
}

// The third lambda names each instance after MergeCase::name, so results read
// Cases/AdminsMerge.AddedRemovedAndChanged/CompareOn and so on.
INSTANTIATE_TEST_SUITE_P(Cases, AdminsMerge,
                         ::testing::Values(MergeCase{"CompareOn", true, true}, MergeCase{"CompareOff", false, true},
                                           MergeCase{"CallerRebuilds", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AdminsList, MergeOfTheSameFileChangesNothing)
{
  FakeListNetwork net("Lobby");
  Admins a;
  AddAdminFromData(a.ByHash, &a.ByTime, Data(kAlice, "Berlin", 100), &net);
  auto *recs = new TZAVSVCAdminRecordSortedList(false);
  auto *r = new TZAVSVCAdminRecord;
  // The time is not compared, so a different time alone is not a change.
  r->Data = Data(kAlice, "Berlin", 50);  // only the time differs: not compared
  AddAdminRecToSortedList(*recs, r);
  EXPECT_FALSE(MergeAdminsSortedList(a.ByHash, *recs, &net, &a.ByTime));
  DisposeAdminsSortedList(recs);
  EXPECT_TRUE(net.Calls.empty());
  // The live time stays 100; it is not taken from the file.
  EXPECT_EQ(a.ByHash.Object(0)->Data.Time, 100);
}

TEST(AdminsList, MergeIntoEmptyAndFromEmpty)
{
  FakeListNetwork net("Lobby");
  Admins a;
  auto *recs = new TZAVSVCAdminRecordSortedList(false);
  for (const std::string &id : {kAlice, kBob}) {
    auto *r = new TZAVSVCAdminRecord;
    r->Data = Data(id, "", 1);
    AddAdminRecToSortedList(*recs, r);
  }
  // Merging into an empty list adds both entries; merging an empty file then removes both.
  EXPECT_TRUE(MergeAdminsSortedList(a.ByHash, *recs, &net, &a.ByTime));
  DisposeAdminsSortedList(recs);
  EXPECT_EQ(a.ByHash.Count(), 2);

  auto *none = new TZAVSVCAdminRecordSortedList(false);
  EXPECT_TRUE(MergeAdminsSortedList(a.ByHash, *none, &net, &a.ByTime));
  DisposeAdminsSortedList(none);
  EXPECT_EQ(a.ByHash.Count(), 0);
  a.ExpectTimeIndexInStep();
  // Four calls: one for each grant and one for each removal.
  EXPECT_EQ(net.Calls.size(), 4u);
}
