#include "qen_zav_svc_notices_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "qen_zav_svc_list_common.h"
#include "zav_test_lists.h"

namespace {

const std::string kGeneratedHeader(ZAVSVCListFileHeader);

std::u16string U(const std::string &path)
{
  return Utf8ToUtf16(path);
}

struct Notice {
  std::u16string Network;
  std::string Text;
  std::string TextU;
  bool operator==(const Notice &) const = default;
};

void PrintTo(const Notice &n, std::ostream *os)
{
  *os << "{" << Utf16ToUtf8(n.Network) << ", \"" << n.Text << "\", \"" << n.TextU << "\"}";
}

// The list in file order; the records are freed.
std::vector<Notice> TakeNotices(TZAVSVCNoticeRecord *head)
{
  std::vector<Notice> out;
  for (TZAVSVCNoticeRecord *r = head; r != nullptr; r = r->Next)
    out.insert(out.begin(), Notice{r->Network, r->Data.Text, r->Data.TextU});
  DisposeNoticesRecordList(head);
  EXPECT_EQ(head, nullptr);
  return out;
}

std::vector<Notice> ReadNotices(const std::string &path, bool &changed)
{
  TStringBldA sb;
  return TakeNotices(ReadNoticesList(sb, U(path), changed));
}

std::string RenderNotices(const std::vector<Notice> &notices)
{
  std::string file = kGeneratedHeader;
  std::string line;
  for (const Notice &n : notices) {
    BuildNoticeFileLine(line, Utf16ToUtf8(n.Network), TZAVSVCNoticeData{n.Text, n.TextU});
    file += line;
  }
  return file;
}

struct Modes {
  std::u16string Network;
  bool ConnectListedOnly;
  bool TalkMarkedOnly;
  bool operator==(const Modes &) const = default;
};

void PrintTo(const Modes &m, std::ostream *os)
{
  *os << "{" << Utf16ToUtf8(m.Network) << ", " << m.ConnectListedOnly << ", " << m.TalkMarkedOnly << "}";
}

std::vector<Modes> ReadModes(const std::string &path, bool &changed)
{
  TZAVSVCModesRecordArray records;
  records.push_back(TZAVSVCModesRecord{u"stale", true, true});
  ReadModesList(U(path), records, changed);
  std::vector<Modes> out;
  for (const TZAVSVCModesRecord &r : records)
    out.push_back(Modes{r.Network, r.ConnectListedOnly, r.TalkMarkedOnly});
  return out;
}

std::string RenderModes(const std::vector<Modes> &modes)
{
  std::string file = kGeneratedHeader;
  std::string line;
  for (const Modes &m : modes) {
    BuildModesFileLine(line, Utf16ToUtf8(m.Network), m.ConnectListedOnly, m.TalkMarkedOnly);
    file += line;
  }
  return file;
}

// A line of exactly Len bytes: blanks in front of Tail.
std::string PadFront(const std::string &tail, size_t len)
{
  return std::string(len - tail.size(), ' ') + tail;
}

TEST(NoticesList, HeaderIsTheSixtyFiveBytesOfEveryGeneratedFile)
{
  EXPECT_EQ(kGeneratedHeader, "# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n");
  EXPECT_EQ(kGeneratedHeader.size(), 65u);
  for (const char *name : {"notices_mixed_rendered.dat", "modes_mixed_rendered.dat", "owner_mixed_rendered.dat"})
    EXPECT_EQ(ReadFile(FixturePath(name)).substr(0, 65), kGeneratedHeader) << name;
}

// ---------------------------------------------------------------------------
// Notices

TEST(NoticesList, FixtureReadsIntoRecordsAndRendersBack)
{
  bool changed = false;
  const std::vector<Notice> got = ReadNotices(FixturePath("notices_mixed.dat"), changed);
  const std::vector<Notice> want = {
      {u"Lobby", "Hello", "Hello"},
      {u"Chat", "", "\xC3\x9C" "ber den Wald"},
      {u"Tech", "ABC", ""},      // blanks around the fields and between the digits
      {u"Old", "ABC", ""},       // leading blanks in the text: trimmed, file marked
      {u"Last", "lower", ""},    // lower-case hex, last line without line end
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(changed);
  EXPECT_EQ(RenderNotices(got), ReadFile(FixturePath("notices_mixed_rendered.dat")));

  // The rendered file reads back into the same records and needs no rewrite.
  changed = false;
  EXPECT_EQ(ReadNotices(FixturePath("notices_mixed_rendered.dat"), changed), want);
  EXPECT_FALSE(changed);
}

TEST(NoticesList, ParseLineCases)
{
  std::string u500, u501;
  for (int i = 0; i < 500; ++i)
    u500 += "\xC3\xA9";
  u501 = u500 + "\xC3\xA9";
  std::string hexU500, hexU501;
  for (int i = 0; i < 500; ++i)
    hexU500 += "C3A9";
  hexU501 = hexU500 + "C3A9";
  const std::string hexA600 = [] {
    std::string s;
    for (int i = 0; i < 600; ++i)
      s += "41";
    return s;
  }();

  struct Case {
    std::string Line;
    bool Accepted;
    bool Changed;
    std::u16string Network;
    std::string Text;
    std::string TextU;
  };
  const std::vector<Case> cases = {
      {"Net|4142|", true, false, u"Net", "AB", ""},
      {"Net||C3A9", true, false, u"Net", "", "\xC3\xA9"},
      {"Net|4142", true, false, u"Net", "AB", ""},
      {"Net|41|42|more|fields", true, false, u"Net", "A", "B"},
      {" \tNet\t |41|", true, false, u"Net", "A", ""},
      {"Net|4 1 4 2|", true, false, u"Net", "AB", ""},
      {"Net|4|41", true, false, u"Net", "", "A"},          // one digit reads as empty
      {"Net|20412020|", true, true, u"Net", "A", ""},      // 8-bit text trimmed
      {"Net|0A41|", true, true, u"Net", "A", ""},          // a control byte at the end is trimmed away
      {"Net||204120", true, false, u"Net", "", " A "},     // a short UTF-8 text is kept as read
      {"Net|" + hexA600 + "|", true, true, u"Net", std::string(500, 'A'), ""},
      {"Net||" + hexU500, true, false, u"Net", "", u500},
      {"Net||" + hexU501, true, true, u"Net", "", u500},
      {"\xC3\xA9t\xC3\xA9|41|", true, false, u"\u00E9t\u00E9", "A", ""},
      {"Net\xF0\x9F\x98\x80|41|", true, false, u"Net\U0001F600", "A", ""},  // as the networks decode it
      // rejected
      {"Net||", false, false, u"Net", "", ""},
      {"Net|20|20", false, true, u"Net", "", " "},          // blanks only
      {"Net", false, false, u"Net", "", ""},
      {"|41|41", false, false, u"", "", ""},
      {"  |41|41", false, false, u"", "", ""},
      {"; comment", false, false, u"; comment", "", ""},
      {"Net|414|", false, false, u"Net", "", ""},
      {"Net|4G|", false, false, u"Net", "", ""},
      {"Net|41|4G", false, false, u"Net", "A", ""},
      {"Net|41|FF", false, false, u"Net", "A", "\xFF"},   // UTF-8 text not UTF-8
      {"Net|410A42|", false, false, u"Net", "A\nB", ""},   // control byte inside the 8-bit text
      {"Net|41|41094142", false, false, u"Net", "A", "A\tAB"},
      {"Net\x01|41|", false, false, u"", "", ""},          // control byte in the line
      {"\xC3\x28|41|", false, true, u"", "", ""},          // network name not UTF-8
      {"\xC1\x81|41|", false, true, u"", "", ""},          // over-long form of 'A'
  };
  for (const Case &c : cases) {
    TZAVSVCNoticeRecord rec;
    bool changed = false;
    const bool accepted = ParseNoticeFileLine(rec, c.Line.data(), static_cast<Int32>(c.Line.size()), changed);
    EXPECT_EQ(accepted, c.Accepted) << c.Line.substr(0, 40);
    EXPECT_EQ(changed, c.Changed) << c.Line.substr(0, 40);
    if (accepted) {
      EXPECT_EQ(rec.Network, c.Network) << c.Line.substr(0, 40);
      EXPECT_EQ(rec.Data.Text, c.Text) << c.Line.substr(0, 40);
      EXPECT_EQ(rec.Data.TextU, c.TextU) << c.Line.substr(0, 40);
    }
  }
}

TEST(NoticesList, ParseNeverClearsChanged)
{
  TZAVSVCNoticeRecord rec;
  bool changed = true;
  const std::string line = "Net|41|41";
  EXPECT_TRUE(ParseNoticeFileLine(rec, line.data(), static_cast<Int32>(line.size()), changed));
  EXPECT_TRUE(changed);
}

TEST(NoticesList, OverLongLineIsOneRejectedLine)
{
  ScratchDir dir;
  // 2048 bytes is the longest line taken; a longer one is skipped to its LF
  // and the lines after it are still read.
  const std::string fit = PadFront("Fit|41|", 2048);
  const std::string over = PadFront("Over|41|", 2049);
  bool changed = false;
  std::vector<Notice> got = ReadNotices(dir.Write("n1.dat", fit + "\r\nNext|42|\r\n"), changed);
  EXPECT_EQ(got, (std::vector<Notice>{{u"Fit", "A", ""}, {u"Next", "B", ""}}));
  EXPECT_FALSE(changed);

  changed = false;
  got = ReadNotices(dir.Write("n2.dat", "First|41|\r\n" + over + "\r\nNext|42|\r\n"), changed);
  EXPECT_EQ(got, (std::vector<Notice>{{u"First", "A", ""}, {u"Next", "B", ""}}));
  EXPECT_TRUE(changed);

  // Also as the last line, without line end.
  changed = false;
  got = ReadNotices(dir.Write("n3.dat", "First|41|\r\n" + over), changed);
  EXPECT_EQ(got, (std::vector<Notice>{{u"First", "A", ""}}));
  EXPECT_TRUE(changed);
}

TEST(NoticesList, ReaderSkipsOnlyEmptyAndHashLines)
{
  ScratchDir dir;
  struct Case {
    std::string Content;
    bool Changed;
    size_t Count;
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {"\xEF\xBB\xBF", false, 0},
      {"\xEF\xBB\xBFNet|41|\r\n", false, 1},       // the mark does not mark the file
      {"# x\r\n   # y\r\n\r\n  \t \r\n", false, 0},
      {";Net|41|\r\n", false, 1},                  // ';' is no comment here
      {"; x\r\n", true, 0},
      {"Net|41|\r\r\n", true, 0},                  // a stray CR is a control byte
  };
  for (const Case &c : cases) {
    bool changed = false;
    const std::vector<Notice> got = ReadNotices(dir.Write("n.dat", c.Content), changed);
    EXPECT_EQ(got.size(), c.Count) << c.Content;
    EXPECT_EQ(changed, c.Changed) << c.Content;
  }
}

TEST(NoticesList, DuplicateNetworksAreAllReturnedLastLineFirst)
{
  // Which one counts is the service's decision; the reader keeps both.
  ScratchDir dir;
  TStringBldA sb;
  bool changed = false;
  TZAVSVCNoticeRecord *head = ReadNoticesList(sb, U(dir.Write("n.dat", "Net|41|\r\nNet|42|\r\n")), changed);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->Data.Text, "B");
  ASSERT_NE(head->Next, nullptr);
  EXPECT_EQ(head->Next->Data.Text, "A");
  EXPECT_EQ(head->Next->Next, nullptr);
  EXPECT_FALSE(changed);
  DisposeNoticesRecordList(head);
}

TEST(NoticesList, DisposeArrayFreesAndEmptiesEveryElement)
{
  TZAVSVCNoticeRecordArray records(4, nullptr);
  records[0] = new TZAVSVCNoticeRecord;
  records[2] = new TZAVSVCNoticeRecord;
  DisposeNoticesRecordArray(records);
  ASSERT_EQ(records.size(), 4u);
  for (TZAVSVCNoticeRecord *r : records)
    EXPECT_EQ(r, nullptr);
}

TEST(NoticesList, BuildLineWritesUpperCaseHex)
{
  std::string line = "junk";
  BuildNoticeFileLine(line, "Caf\xC3\xA9", TZAVSVCNoticeData{"\xE9t\xE9", "\xC3\xA9"});
  EXPECT_EQ(line, "Caf\xC3\xA9|E974E9|C3A9\r\n");
  BuildNoticeFileLine(line, "Net", TZAVSVCNoticeData{"", "\x7F"});
  EXPECT_EQ(line, "Net||7F\r\n");
}

// ---------------------------------------------------------------------------
// Modes

TEST(ModesList, FixtureReadsIntoRecordsAndRendersBack)
{
  bool changed = false;
  const std::vector<Modes> got = ReadModes(FixturePath("modes_mixed.dat"), changed);
  const std::vector<Modes> want = {
      {u"Lobby", true, false}, {u"Chat", false, true}, {u"Tech", true, false},
      {u"Both", true, true},   {u"Mac", false, true},  {u"Tail", false, true},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(changed);
  EXPECT_EQ(RenderModes(got), ReadFile(FixturePath("modes_mixed_rendered.dat")));

  changed = false;
  EXPECT_EQ(ReadModes(FixturePath("modes_mixed_rendered.dat"), changed), want);
  EXPECT_FALSE(changed);
}

TEST(ModesList, LineCases)
{
  ScratchDir dir;
  struct Case {
    std::string Line;
    bool Kept;
    bool Changed;
    Modes Want;
  };
  const std::vector<Case> cases = {
      {"Net|1|0", true, false, {u"Net", true, false}},
      {"Net|0|1", true, false, {u"Net", false, true}},
      {"Net|1|1|extra", true, false, {u"Net", true, true}},
      {"  Net|1|1\t ", true, false, {u"Net", true, true}},
      {"Net |1|0", true, false, {u"Net ", true, false}},  // the name is not trimmed
      {"Net|2|0", true, true, {u"Net", true, false}},
      {"Net|0|-1", true, true, {u"Net", false, true}},
      {"Net| 1|0", true, true, {u"Net", true, false}},
      {"Net|01|0", true, true, {u"Net", true, false}},
      {"\xC3\xA9|1|0", true, false, {u"\u00E9", true, false}},
      {"\xF0\x9F\x98\x80|1|0", true, false, {u"\U0001F600", true, false}},
      // dropped
      {"Net|0|0", false, true, {}},
      {"Net|1", false, true, {}},
      {"Net|1|", false, true, {}},
      {"Net||1", false, true, {}},
      {"Net|1 |1", false, true, {}},
      {"Net|x|1", false, true, {}},
      {"Net|99999999999|1", false, true, {}},
      {"|1|1", false, true, {}},
      {"Net", false, true, {}},
      {"\xFF|1|1", false, true, {}},
      {"\xC1\x81|1|1", false, true, {}},
      // skipped
      {"# Net|1|1", false, false, {}},
      {"; Net|1|1", false, false, {}},
      {"   ", false, false, {}},
  };
  for (const Case &c : cases) {
    bool changed = false;
    const std::vector<Modes> got = ReadModes(dir.Write("m.dat", c.Line + "\r\n"), changed);
    EXPECT_EQ(changed, c.Changed) << c.Line;
    if (c.Kept) {
      EXPECT_EQ(got, std::vector<Modes>{c.Want}) << c.Line;
    } else {
      EXPECT_TRUE(got.empty()) << c.Line;
    }
  }
}

TEST(ModesList, LineEndsAndLengthCap)
{
  ScratchDir dir;
  bool changed = false;
  // LF, CR LF and a lone CR all end a line; the mark is only skipped on line 1.
  std::vector<Modes> got = ReadModes(dir.Write("m1.dat", "\xEF\xBB\xBF" "A|1|0\rB|0|1\nC|1|1\r\nD|1|0"), changed);
  EXPECT_EQ(got, (std::vector<Modes>{{u"A", true, false}, {u"B", false, true}, {u"C", true, true}, {u"D", true, false}}));
  EXPECT_FALSE(changed);

  // A line of 2048 bytes is read; a longer one is dropped, marks the file and
  // does not end the read.
  // (Blanks behind the values: a line cut to its first 2048 bytes would
  // still read.)
  const std::string fit = "Fit|1|0" + std::string(2048 - 7, ' ');
  const std::string over = "Over|1|0" + std::string(2049 - 8, ' ');
  changed = false;
  got = ReadModes(dir.Write("m2.dat", fit + "\r\n" + over + "\r\nNext|0|1\r\n"), changed);
  EXPECT_EQ(got, (std::vector<Modes>{{u"Fit", true, false}, {u"Next", false, true}}));
  EXPECT_TRUE(changed);

  changed = false;
  got = ReadModes(dir.Write("m3.dat", over + "\rNext|0|1"), changed);
  EXPECT_EQ(got, (std::vector<Modes>{{u"Next", false, true}}));
  EXPECT_TRUE(changed);
}

TEST(ModesList, BuildLine)
{
  std::string line;
  const struct {
    bool C, T;
    const char *Want;
  } cases[] = {{true, false, "Net|1|0\r\n"}, {false, true, "Net|0|1\r\n"}, {true, true, "Net|1|1\r\n"},
               {false, false, "Net|0|0\r\n"}};
  for (const auto &c : cases) {
    BuildModesFileLine(line, "Net", c.C, c.T);
    EXPECT_EQ(line, c.Want);
  }
}

TEST(ModesList, StartAndUpdateValuesAreOppositeEncodings)
{
  // Start form: connect-listed-only in the low byte; update form: in bits 8-15.
  EXPECT_EQ(ModesToStartValue(true, false), 0x0001);
  EXPECT_EQ(ModesToStartValue(false, true), 0x0100);
  EXPECT_EQ(ModesToStartValue(true, true), 0x0101);
  EXPECT_EQ(ModesToStartValue(false, false), 0x0000);
  EXPECT_EQ(ModesToUpdateValue(true, false), 0x0100);
  EXPECT_EQ(ModesToUpdateValue(false, true), 0x0001);
  EXPECT_EQ(ModesToUpdateValue(true, true), 0x0101);
  EXPECT_EQ(ModesToUpdateValue(false, false), 0x0000);

  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 2; ++t) {
      bool gc = !c, gt = !t;
      ModesFromStartValue(ModesToStartValue(c, t), gc, gt);
      EXPECT_EQ(gc, c != 0);
      EXPECT_EQ(gt, t != 0);
      gc = !c;
      gt = !t;
      ModesFromUpdateValue(ModesToUpdateValue(c, t), gc, gt);
      EXPECT_EQ(gc, c != 0);
      EXPECT_EQ(gt, t != 0);
      // Read with the other form, the two modes change places.
      ModesFromUpdateValue(ModesToStartValue(c, t), gc, gt);
      EXPECT_EQ(gc, t != 0);
      EXPECT_EQ(gt, c != 0);
    }

  // Any non-zero byte means on.
  bool gc = false, gt = false;
  ModesFromStartValue(0x2000, gc, gt);
  EXPECT_FALSE(gc);
  EXPECT_TRUE(gt);
  ModesFromUpdateValue(0x0080, gc, gt);
  EXPECT_FALSE(gc);
  EXPECT_TRUE(gt);
}

// ---------------------------------------------------------------------------
// Owner

TEST(OwnerFile, FixtureKeepsLastAcceptedLineAndRendersBack)
{
  TStringBldA sb;
  TZAVSVCOwnerData owner;
  bool changed = false;
  EXPECT_TRUE(ReadOwnerList(sb, U(FixturePath("owner_mixed.dat")), owner, changed));
  // The lower-case tag line is accepted; the rejected line after it leaves it.
  EXPECT_EQ(owner.ON, "DL1ABC J\xF6rg");
  EXPECT_EQ(owner.ONU, "DL1ABC J\xC3\xB6rg");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(owner.Changed);

  std::string line;
  BuildOwnerFileLine(line, owner.ON, owner.ONU);
  EXPECT_EQ(kGeneratedHeader + line, ReadFile(FixturePath("owner_mixed_rendered.dat")));

  TZAVSVCOwnerData again;
  again.Changed = false;
  EXPECT_TRUE(ReadOwnerList(sb, U(FixturePath("owner_mixed_rendered.dat")), again, again.Changed));
  EXPECT_EQ(again.ON, owner.ON);
  EXPECT_EQ(again.ONU, owner.ONU);
  EXPECT_FALSE(again.Changed);
}

TEST(OwnerFile, ParseLineCases)
{
  struct Case {
    std::string Line;
    bool Accepted;
    std::string ON;
    std::string ONU;
  };
  const std::vector<Case> cases = {
      {"CALLSIGN|4142|C3A9", true, "AB", "\xC3\xA9"},
      {"callsign|41|42", true, "A", "B"},
      {" CallSign\t| 4 1 |42 |x|y", true, "A", "B"},
      {"CALLSIGN", true, "", ""},
      {"CALLSIGN||", true, "", ""},
      {"CALLSIGN|41|42|" + std::string(20, '|'), true, "A", "B"},
      {"CALLSIGNX|41|42", false, "", ""},
      {"CALL SIGN|41|42", false, "", ""},
      {"|41|42", false, "", ""},
      {"; CALLSIGN|41|42", false, "", ""},
      {"CALLSIGN|414|42", false, "", ""},
      {"CALLSIGN|41|4G", false, "", ""},
      {"CALLSIGN|410D|42", false, "", ""},  // control bytes in a text
      {"CALLSIGN|41|0A42", false, "", ""},
      {"CALLSIGN|41|42\x02", false, "", ""},
  };
  for (const Case &c : cases) {
    TZAVSVCOwnerData owner;
    const bool accepted = ParseOwnerFileLine(owner, c.Line.data(), static_cast<Int32>(c.Line.size()));
    EXPECT_EQ(accepted, c.Accepted) << c.Line;
    if (accepted) {
      EXPECT_EQ(owner.ON, c.ON) << c.Line;
      EXPECT_EQ(owner.ONU, c.ONU) << c.Line;
    }
  }
}

TEST(OwnerFile, ReaderCases)
{
  ScratchDir dir;
  const std::string over = PadFront("CALLSIGN|4F5645|", 2049);
  const std::string fit = PadFront("CALLSIGN|464954|", 2048);
  struct Case {
    std::string Content;
    bool Found;
    bool Changed;
    std::string ON;  // "keep" when the record must stay as it came in
  };
  const std::vector<Case> cases = {
      {"", false, false, "keep"},
      {"# only a comment\r\n\r\n", false, false, "keep"},
      {"; CALLSIGN|41|41\r\n", false, true, "keep"},            // ';' is no comment here
      {"CALLSIGN|4F4C44|\r\nCALLSIGN|4E4557|\r\n", true, false, "NEW"},  // the last line counts
      {"CALLSIGN|4F4C44|\r\nCALLSIGN|4E4557|4G\r\n", true, true, "OLD"},  // a rejected line keeps it
      {"\xEF\xBB\xBF" "CALLSIGN|41|\r\n", true, false, "A"},
      {fit + "\r\n", true, false, "FIT"},
      {"CALLSIGN|41|\r\n" + over + "\r\n", true, true, "A"},
      {over + "\r\nCALLSIGN|42|", true, true, "B"},
  };
  for (const Case &c : cases) {
    TStringBldA sb;
    TZAVSVCOwnerData owner;
    owner.ON = "keep";
    owner.ONU = "keepU";
    bool changed = false;
    const bool found = ReadOwnerList(sb, U(dir.Write("o.dat", c.Content)), owner, changed);
    EXPECT_EQ(found, c.Found) << c.Content.substr(0, 40);
    EXPECT_EQ(changed, c.Changed) << c.Content.substr(0, 40);
    EXPECT_EQ(owner.ON, c.ON) << c.Content.substr(0, 40);
    if (!found) {
      EXPECT_EQ(owner.ONU, "keepU");
    }
  }
}

TEST(OwnerFile, BuildLine)
{
  std::string line = "junk";
  BuildOwnerFileLine(line, "DL1ABC", "");
  EXPECT_EQ(line, "CALLSIGN|444C31414243|\r\n");
  BuildOwnerFileLine(line, "", "\xC3\xB6");
  EXPECT_EQ(line, "CALLSIGN||C3B6\r\n");
}

// ---------------------------------------------------------------------------

TEST(NoticesModesOwner, MissingFileRaises)
{
  ScratchDir dir;
  const std::u16string missing = U(dir.Path() + "/missing.dat");
  TStringBldA sb;
  bool changed = false;
  EXPECT_THROW(ReadNoticesList(sb, missing, changed), EFileException);
  TZAVSVCModesRecordArray modes;
  EXPECT_THROW(ReadModesList(missing, modes, changed), EFileException);
  TZAVSVCOwnerData owner;
  EXPECT_THROW(ReadOwnerList(sb, missing, owner, changed), EFileException);
  EXPECT_FALSE(changed);
}

}  // namespace
