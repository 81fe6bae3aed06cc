/*
 * Tests the internal-flags config loader against a fixed set of five networks. They cover how one
 * line turns into a client key, a target list and a pair of flag masks, and the messages raised
 * for bad lines, which are prefixed with the line number. They also cover file-wide rules such as
 * the byte-order mark, CRLF endings, the 2048-byte line limit and later lines replacing earlier
 * ones. Further tests cover handing lists out of the loaded object, and the helpers underneath:
 * the word parser, the flag table lookup and the list diff.
 */
#include "qen_zav_svc_intflags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "qen_ansi_unicode_converter.h"
#include "qen_collector_socket.h"
#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "zav_test_support.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_networks_list.h"

namespace {

// Written raw into file lines, yet the tests expect the entry under ZAVSourceIdFromString(Email),
// so an address in the first field is stored under its derived ID.
const std::string Email = "op@example.org";

// A valid client ID (not the ID of Email).
std::string SomeId() { return ZAVSourceIdFromString("someone@example.net"); }

// Network names include a space, embedded quotes, a literal "*" and a non-ASCII letter, so that
// quoting and name matching can be tested; indexes follow the Add order, Lobby 0 to Café 4.
class IntFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    TZAVServiceNetOptions d;
    d.CharsetName = u"BIN";
    for (const char16_t *name : {u"Lobby", u"Chat Room", u"Say \"Hi\"", u"*", u"Caf\u00E9"}) {
      TZAVServNetworkRec rec;
      rec.Name = name;
      // Every network's options start from the same defaults d.
      InitNetworkOptions(d, rec.Options);
      networks.Add(nullptr, rec);
    }
  }

  void Write(const std::string &bytes) { WriteFile(path, bytes); }
  std::unique_ptr<TZAVSVCIntFlagsCfgObject> Load()
  {
    return std::unique_ptr<TZAVSVCIntFlagsCfgObject>(
        TZAVSVCIntFlagsCfgObject::LoadFromFile(networks, Utf8ToUtf16(path)));
  }
  // The message LoadFromFile raises ("" when it loads).
  std::string LoadError()
  {
    try {
      // The loaded object is dropped at once; only whether loading throws matters here.
      Load();
    } catch (const Exception &e) {
      return Utf16ToUtf8(e.Message());
    }
    return "";
  }

  TZAVNetworksList networks{nullptr, GetConverterContext()};
  // dir and path are built from scratch, so they must stay declared after it.
  ScratchDir scratch{"qen_intflags_test"};
  const std::string dir = scratch.Path();
  const std::string path = dir + "/intflags.cfg";
};

TEST_F(IntFlagsTest, LinesAccepted)
{
  struct Case {
    std::string Line;
    // -1 picks ServerList(), which a "*" network field selects; an index picks that network's
    // list.
    int List;  // -1: all networks, else the network index
    std::string Key;
    uint32_t Flags;
    uint32_t NotFlags;
  };
  const std::string id = SomeId();
  const std::string emailId = ZAVSourceIdFromString(Email);
  // A "!" word sets its bits in both masks. For example, "!noserverm ignoreclientm" gives Flags
  // 0x01|0x08 = 0x09 and NotFlags 0x01. A bare "!" negates the next word, as "! dummy !" shows
  // with 0x0F in both. Names match regardless of case, and a quoted name escapes a quote by
  // doubling it.
  const Case cases[] = {
      {Email + " * NOLIST", -1, emailId, 0x20, 0},
      {id + " Lobby !noserverm ignoreclientm", 0, id, 0x09, 0x01},
      {id + "\t\"Chat Room\"\tsvx # comment", 1, id, 0x21, 0},
      {id + " \"Say \"\"Hi\"\"\" dummy", 2, id, 0x0F, 0},
      {id + " \"*\" nolist", 3, id, 0x20, 0},
      {"   " + id + " lobby AGGREGATED", 0, id, 0x10, 0},
      {id + " \"chat room\"\tNOLISTING;c", 1, id, 0x20, 0},
      {id + " Lobby ! dummy !", 0, id, 0x0F, 0x0F},
      {id + " Caf\xC3\xA9 IgnoreClientData, noserverdata", 4, id, 0x0F, 0},
      {id + " * !NOSERVERSOUNDS igNORECLIENTSounds", -1, id, 0x06, 0x02},
      {id + "   *   ag   nol  ", -1, id, 0x30, 0},
  };
  for (const Case &c : cases) {
    Write("# header\n" + c.Line + "\n");
    std::unique_ptr<TZAVSVCIntFlagsCfgObject> object;
    ASSERT_NO_THROW(object = Load()) << c.Line;
    ASSERT_EQ(object->NetworkCount(), networks.Count());
    const TZAVSVCIntFlagsList *list = c.List < 0 ? object->ServerList() : object->NetworkList(c.List);
    ASSERT_EQ(list->Count(), 1) << c.Line;
    const TZAVSVCInternalFlagsStore *entry = list->FindObject(c.Key);
    ASSERT_NE(entry, nullptr) << c.Line;
    EXPECT_EQ(entry->Key, c.Key) << c.Line;
    EXPECT_EQ(entry->Flags, c.Flags) << c.Line;
    EXPECT_EQ(entry->NotFlags, c.NotFlags) << c.Line;
    // Nothing anywhere else.
    int total = object->ServerList()->Count();
    for (int32_t i = 0; i < object->NetworkCount(); ++i) total += object->NetworkList(i)->Count();
    EXPECT_EQ(total, 1) << c.Line;
  }
}

TEST_F(IntFlagsTest, LinesRejected)
{
  struct Case {
    std::string Line;
    std::string Message;
  };
  const std::string id = SomeId();
  // An unquoted name may hold a quote character and is then looked up as written. A tab is only
  // allowed inside quotes. Names match whole, never by prefix ("CHAT"). A name of 96 bytes still
  // reaches the lookup, while 97 bytes fails the format check, quoted or not.
  const Case cases[] = {
      {id + " Lobby !nos ign", "Invalid flag(s)"},
      {id + " Lobby dummy bogus", "Invalid flag(s)"},
      {id + " * ", "Invalid flag(s)"},
      {id + " * # only a comment", "Invalid flag(s)"},
      {id + " Lobby", "Invalid line format"},
      {id, "Invalid line format"},
      {id + " ", "Invalid line format"},
      {id + "#x Lobby dummy", "Invalid line format"},
      {id + ";x Lobby dummy", "Invalid line format"},
      {id + " \x01Lobby dummy", "Invalid line format"},
      {id + " Lob\x01" "by dummy", "Invalid line format"},
      {id + " Lo#bby dummy", "Invalid line format"},
      {id + " \"Lobby dummy", "Invalid line format"},
      {id + " \"Lobby\"dummy", "Invalid line format"},
      {id + " \"Lob;by\" dummy", "Invalid line format"},
      {id + " \"Lob\tby\" dummy", "Unknown network: Lob\tby"},
      {id + " Nowhere dummy", "Unknown network: Nowhere"},
      {id + " Say\"Hi\" nolist", "Unknown network: Say\"Hi\""},
      {id + " CHAT nolist", "Unknown network: CHAT"},
      {id + " * nos-erverm", "Invalid flag(s)"},
      {id + " " + std::string(96, 'n') + " dummy", "Unknown network: " + std::string(96, 'n')},
      {id + " " + std::string(97, 'n') + " dummy", "Invalid line format"},
      {id + " \"" + std::string(97, 'n') + "\" dummy", "Invalid line format"},
  };
  for (const Case &c : cases) {
    // Two skipped lines before: the error names line 3.
    Write(id + " Lobby nolist\n\n" + c.Line + "\n" + id + " Chat dummy\n");
    EXPECT_EQ(LoadError(), "line 3: " + c.Message) << c.Line;
  }
}

TEST_F(IntFlagsTest, FileFormatLaterLinesWinAndListsAreSeparate)
{
  const std::string id = SomeId();
  const std::string emailId = ZAVSourceIdFromString(Email);
  // Every physical line is counted, including comments, blank lines and whitespace-only lines. A
  // backslash is not an escape, so the name token ends at the space and "Chat\" is looked up.
  Write("\xEF\xBB\xBF# internal flags\r\n"
        "; comment\r\n"
        "\r\n"
        "   \t\r\n" +
        id + " Lobby nolist\r\n" + id + " lobby !svx\r\n" + id + " * dummy\r\n" + Email +
        " \"Chat Room\" aggregatelist\r\n" + id + " Chat\\ Room nolist");
  // The last line has no line end and a name that is not a network.
  EXPECT_EQ(LoadError(), "line 9: Unknown network: Chat\\");

  Write("\xEF\xBB\xBF" + id + " Lobby nolist\n" + id + " lobby !svx\n" + id + " * dummy\n" + Email +
        " \"Chat Room\" aggregatelist");
  // The same lines without the bad one load; Lobby and lobby name the same network.
  auto object = Load();
  ASSERT_EQ(object->NetworkList(0)->Count(), 1);
  // The second Lobby line leaves a single entry; "!svx" gives 0x20|0x01 = 0x21 in both masks.
  EXPECT_EQ(object->NetworkList(0)->FindObject(id)->Flags, 0x21u);
  EXPECT_EQ(object->NetworkList(0)->FindObject(id)->NotFlags, 0x21u);
  ASSERT_EQ(object->ServerList()->Count(), 1);
  EXPECT_EQ(object->ServerList()->FindObject(id)->Flags, 0x0Fu);
  ASSERT_EQ(object->NetworkList(1)->Count(), 1);
  EXPECT_EQ(object->NetworkList(1)->FindObject(emailId)->Flags, 0x10u);
  EXPECT_EQ(object->NetworkList(2)->Count(), 0);
  EXPECT_EQ(object->FileName(), Utf8ToUtf16(path));
}

TEST_F(IntFlagsTest, ByteOrderMarkAloneAndShortFirstLines)
{
  // A first line of the mark alone loses it and is then empty.
  Write("\xEF\xBB\xBF\n" + SomeId() + " * nolist\n");
  EXPECT_EQ(Load()->ServerList()->Count(), 1);
  // An empty file still yields an object with one empty list per network.
  Write("");
  auto object = Load();
  EXPECT_EQ(object->ServerList()->Count(), 0);
  EXPECT_EQ(object->NetworkCount(), networks.Count());
}

TEST_F(IntFlagsTest, TooLongLineIsAnErrorOfTheLineBeingRead)
{
  const std::string id = SomeId();
  Write(id + " * nolist\n" + id + " * dummy " + std::string(2100, 'x') + "\n");
  EXPECT_EQ(LoadError(), "line 2: Collector got too long string");
  // 2048 bytes are allowed.
  std::string line = id + " * nolist ";
  // Padding brings the line to exactly 2048 bytes. It is written twice, the second time with no
  // line end, and both copies share a key, so one entry results.
  line += std::string(2048 - line.size(), ' ');
  Write(line + "\n" + line);
  EXPECT_EQ(Load()->ServerList()->Count(), 1);
}

TEST_F(IntFlagsTest, ReadErrorIsReportedNotTakenForTheEndOfTheFile)
{
  // A directory opens but cannot be read.
  const std::string sub = dir + "/adir";
  // mkdir is used here with a mode argument, as declared in sys/stat.h.
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  try {
    TZAVSVCIntFlagsCfgObject::LoadFromFile(networks, Utf8ToUtf16(sub));
    FAIL() << "no exception";
  } catch (const ECollectorFileError &e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()), "line 1: Read error: " + SysErrorMessageA(EISDIR));
  }
}

TEST_F(IntFlagsTest, MissingFileRaisesTheOpenErrorUnchanged)
{
  try {
    Load();
    FAIL() << "no exception";
  } catch (const EFileException &e) {
    const std::string msg = Utf16ToUtf8(e.Message());
    // The open error is not wrapped with a line prefix.
    EXPECT_EQ(msg.rfind("line ", 0), std::string::npos) << msg;
    EXPECT_NE(msg.find(SysErrorMessageA(ENOENT)), std::string::npos) << msg;
  }
}

TEST_F(IntFlagsTest, TakenListsBelongToTheCaller)
{
  Write(SomeId() + " * nolist\n" + SomeId() + " Lobby dummy\n");
  TZAVSVCIntFlagsCfgObject *object = TZAVSVCIntFlagsCfgObject::LoadFromFile(networks, Utf8ToUtf16(path));
  // Taking a list leaves nullptr in its slot while the other slots stay in place.
  TZAVSVCIntFlagsList *server = object->TakeServerList();
  TZAVSVCIntFlagsList *lobby = object->TakeNetworkList(0);
  EXPECT_EQ(object->ServerList(), nullptr);
  EXPECT_EQ(object->NetworkList(0), nullptr);
  EXPECT_NE(object->NetworkList(1), nullptr);
  // The dispose helpers clear the caller's pointer, and the taken lists stay usable after the
  // object is gone.
  DisposeIntFlagsCfgObject(object);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(server->Count(), 1);
  ASSERT_EQ(lobby->Count(), 1);
  // "dummy" maps to all four low bits, 0x0F.
  EXPECT_EQ(lobby->Object(0)->Flags, 0x0Fu);
  DisposeNetIntFlagsList(server);
  DisposeNetIntFlagsList(lobby);
  EXPECT_EQ(server, nullptr);
}

// Words are split at any non-letter such as '-', ',' or '.'. Text after '#' or ';' is ignored. "!"
// negates the next word.
TEST(IntFlagWords, ParseIntFlags)
{
  struct Case {
    const char *Text;
    uint32_t Flags, NotFlags;
    int32_t Known, Unknown, Words;
  };
  const Case cases[] = {
      {"svx # comment", 0x21, 0, 1, 0, 1},
      {"nolist;dummy", 0x20, 0, 1, 0, 1},
      {"", 0, 0, 0, 0, 0},
      {"   !  ", 0, 0, 0, 0, 0},
      {"!nos ign", 0, 0, 0, 2, 2},
      {"!noserverm ignoreclientm", 0x09, 0x01, 2, 0, 2},
      {"NoServer-Messages", 0, 0, 0, 2, 2},  // '-' splits the word
      {"ag,nol.du", 0x3F, 0, 3, 0, 3},
      {"!AGGREGATED !NOLISTING", 0x30, 0x30, 2, 0, 2},
      {"ignoreclientdata noserverdata", 0x0F, 0, 2, 0, 2},
      {"ignoreclients ignoreclient", 0x04, 0, 1, 1, 2},
      {"a n no s", 0, 0, 0, 4, 4},
      {"nol1 sv9", 0x21, 0, 2, 0, 2},
  };
  for (const Case &c : cases) {
    std::string buf = c.Text;
    TZAVSVCIntFlagsParseResult r;
    // Presetting Flags shows that the parser resets the result rather than adding to it.
    r.Flags = 0xFFFF;
    ParseIntFlags(buf.data(), static_cast<int32_t>(buf.size()), r);
    EXPECT_EQ(r.Flags, c.Flags) << c.Text;
    EXPECT_EQ(r.NotFlags, c.NotFlags) << c.Text;
    EXPECT_EQ(r.KnownCount, c.Known) << c.Text;
    EXPECT_EQ(r.UnknownCount, c.Unknown) << c.Text;
    EXPECT_EQ(r.WordCount, c.Words) << c.Text;
  }
  // The buffer is rewritten in place.
  std::string buf = "no-list#x";
  TZAVSVCIntFlagsParseResult r;
  ParseIntFlags(buf.data(), static_cast<int32_t>(buf.size()), r);
  // Letters are uppercased and separators become spaces in the caller's buffer.
  EXPECT_EQ(buf.substr(0, 7), "NO LIST");
}

TEST(IntFlagWords, FindIntFlagUsesMinimumLengthsInTableOrder)
{
  struct Case {
    const char *Word;
    bool Found;
    uint32_t Bits;
  };
  // Each table word needs a minimum prefix. "IGNORECLIENT" is too short to pick a variant, while
  // one more letter decides, with D giving 0x04|0x08 = 0x0C. Likewise NOSERVERD gives 0x01|0x02 =
  // 0x03. Extra letters after an accepted form may still match, as in "SVXXXX", but an unknown
  // variant letter such as the X of "NOSERVERX" fails.
  const Case cases[] = {
      {"IGNORECLIENTM", true, 0x08}, {"IGNORECLIENT", false, 0}, {"IGNORECLIENTS", true, 0x04},
      {"IGNORECLIENTD", true, 0x0C}, {"NOSERVERM", true, 0x01},  {"NOSERVER", false, 0},
      {"NOSERVERS", true, 0x02},     {"NOSERVERD", true, 0x03},  {"NOSERVERX", false, 0},
      {"AG", true, 0x10},            {"A", false, 0},            {"NOL", true, 0x20},
      {"NO", false, 0},              {"DU", true, 0x0F},         {"SV", true, 0x21},
      {"SVXXXX", true, 0x21},        {"dummy", true, 0x0F},      {"X", false, 0},
  };
  for (const Case &c : cases) {
    uint32_t bits = 0;
    EXPECT_EQ(FindIntFlag(c.Word, static_cast<int32_t>(std::string(c.Word).size()), bits), c.Found)
        << c.Word;
    if (c.Found) {
      EXPECT_EQ(bits, c.Bits) << c.Word;
    }
  }
}

TEST(IntFlagLists, DiffFindsAddedRemovedAndChangedKeys)
{
  auto entry = [](const std::string &key, uint32_t flags, uint32_t notFlags) {
    auto *e = new TZAVSVCInternalFlagsStore;
    e->Key = key;
    e->Flags = flags;
    e->NotFlags = notFlags;
    return e;
  };
  const std::string a = ZAVSourceIdFromString("a"), b = ZAVSourceIdFromString("b"),
                    c = ZAVSourceIdFromString("c"), d = ZAVSourceIdFromString("d"),
                    e = ZAVSourceIdFromString("e");
  auto *oldList = new TZAVSVCIntFlagsList(false);
  auto *newList = new TZAVSVCIntFlagsList(false);
  oldList->Add(a, entry(a, 1, 0));
  oldList->Add(b, entry(b, 2, 0));
  oldList->Add(c, entry(c, 3, 0));
  oldList->Add(e, entry(e, 4, 0));
  newList->Add(b, entry(b, 2, 0));
  newList->Add(c, entry(c, 4, 0));
  newList->Add(d, entry(d, 1, 0));
  newList->Add(e, entry(e, 4, 4));

  TZAVSVCIntFlagsList result(false);
  // The result holds a (removed), c (Flags changed), d (added) and e (NotFlags changed), but not
  // the unchanged b.
  DiffIntFlagLists(oldList, newList, result);
  ASSERT_EQ(result.Count(), 4);
  int pos = 0;
  for (const std::string &key : {a, c, d, e}) EXPECT_TRUE(result.Find(key, pos)) << key;
  EXPECT_FALSE(result.Find(b, pos));
  // Sorted like every list of the kind.
  for (int i = 1; i < result.Count(); ++i) {
    int at = 0;
    result.Find(result.Key(i), at);
    EXPECT_EQ(at, i);
  }

  TZAVSVCIntFlagsList onlyNew(false);
  // With no old list, every new key counts as a difference.
  DiffIntFlagLists(nullptr, newList, onlyNew);
  EXPECT_EQ(onlyNew.Count(), 4);
  TZAVSVCIntFlagsList same(false);
  // Diffing a list against itself yields nothing.
  DiffIntFlagLists(newList, newList, same);
  EXPECT_EQ(same.Count(), 0);

  DisposeNetIntFlagsList(oldList);
  DisposeNetIntFlagsList(newList);
}

} // namespace
