/*
 * Tests that load a networks file into a TZAVNetworksList and check its lookups, list texts and
 * cleanup, along with the line, name and field parsers used for it. FakeFactory stands in for the
 * server: it hands out numbered fake networks, records creation, destruction and mask calls, and
 * can be told to fail for one name. NetworksFileTest writes each file into its own scratch
 * directory, and LoadError turns a thrown load error into its message text. The tests then match
 * the list's records, the factory's records and the exact error text, which begins with the file
 * path, the line number and the network name.
 */
#include "qen_zav_svc_networks_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

// Only the character set is set; every other option keeps its default, which the tests expect to
// give MaxClients 65533 when a line has no options.
TZAVServiceNetOptions Defaults(std::u16string charset = u"BIN")
{
  TZAVServiceNetOptions d;
  d.CharsetName = std::move(charset);
  return d;
}

// Stands in for the server object: makes numbered stand-ins for networks and
// records what happens to them.
class FakeFactory : public TZAVNetworkFactory {
 public:
  // Mask stays -1 until SetEffectiveManagersMask reaches this network, so a test can tell whether
  // a network was visited.
  struct FakeNetwork {
    std::u16string Name;
    int32_t Mask = -1;
  };

  // Throws for FailName. The default is a one-character control string that no test line contains,
  // so creation fails only where a test sets FailName. Otherwise it counts the creation, records
  // the network as alive and returns the fake's address as an opaque handle, which the list only
  // passes back.
  TZAVServNetwork *CreateNetwork(const TZAVServNetworkRec &rec) override
  {
    if (rec.Name == FailName) throw Exception(u"cannot create");
    auto *n = new FakeNetwork{rec.Name};
    Alive[n] = rec.Name;
    ++Created;
    return reinterpret_cast<TZAVServNetwork *>(n);
  }
  // Removes the network from Alive and appends its name to Destroyed, so an empty Alive means
  // every creation was matched by exactly one destruction, and Destroyed shows the order.
  void DestroyNetwork(TZAVServNetwork *network) noexcept override
  {
    auto *n = reinterpret_cast<FakeNetwork *>(network);
    Alive.erase(n);
    Destroyed.push_back(n->Name);
    delete n;
  }
  // MaskOrder records the order in which the list visits its networks.
  void SetEffectiveManagersMask(TZAVServNetwork *network, int32_t mask) override
  {
    auto *n = reinterpret_cast<FakeNetwork *>(network);
    n->Mask = mask;
    MaskOrder.push_back(n->Name);
  }
  // Turns a handle from the list back into the fake so a test can read its name and mask.
  static const FakeNetwork *Of(TZAVServNetwork *network)
  {
    return reinterpret_cast<const FakeNetwork *>(network);
  }

  // Keyed by pointer; a double destroy or a destroy of an unknown handle would show up as a wrong
  // Destroyed count.
  std::map<FakeNetwork *, std::u16string> Alive;
  std::vector<std::u16string> Destroyed;
  std::vector<std::u16string> MaskOrder;
  std::u16string FailName = u"\x1F";
  int Created = 0;
};

// Each test gets a fresh scratch directory, and networks.cfg inside it is the file being loaded.
class NetworksFileTest : public ::testing::Test {
 protected:
  void Write(const std::string &bytes) { WriteFile(path, bytes); }
  std::u16string Path() const { return Utf8ToUtf16(path); }

  // The message of the exception LoadNetworksFile raises ("" when none).
  std::string LoadError(TZAVNetworksList &list, const TZAVServiceNetOptions &d = Defaults())
  {
    // Only Exception-derived errors are caught; any other type escapes and fails the test.
    try {
      LoadNetworksFile(list, d, Path(), GetConverterContext());
    } catch (const Exception &e) {
      return Utf16ToUtf8(e.Message());
    }
    return "";
  }
  // Every load error starts with this prefix, built from the UTF-8 path.
  std::string FilePrefix() const { return "Network file \"" + path + "\": "; }

  // Members are initialised in declaration order, so scratch must come before dir and dir before
  // path.
  ScratchDir scratch{"qen_netlist_test"};
  const std::string dir = scratch.Path();
  const std::string path = dir + "/networks.cfg";
};

TEST_F(NetworksFileTest, ReadsNamesOptionsAndSkipsCommentsAndBlankLines)
{
  // The BOM is skipped, and lines starting with '#' or ';' and blank lines are ignored. Lines
  // whose name is empty after trimming ("|MaxClients=5", "   |   ") are dropped. Fields after the
  // second are ignored, and options in one field are split by ';' with blanks trimmed around '='
  // and the name, which leaves three networks.
  Write("\xEF\xBB\xBF# networks\r\n"
        "\r\n"
        "  Lobby  \r\n"
        "; another comment\n"
        "Chat|ParrotEnable=yes|ignored field\n"
        "|MaxClients=5\n"
        "   |   \n"
        "\tQuiet Room | MaxClients = 12 ; Hidden = Yes\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  list.ServerCharsetName = u"BIN";
  ASSERT_EQ(LoadError(list), "");
  ASSERT_EQ(list.Count(), 3);

  EXPECT_EQ(list.Item(0).Rec.Name, u"Lobby");
  EXPECT_EQ(list.Item(0).Index, 0);
  EXPECT_FALSE(list.Item(0).Rec.Options.Parrot.ParrotEnable);
  EXPECT_EQ(list.Item(0).Rec.Options.MaxClients, 65533);
  EXPECT_EQ(list.Item(1).Rec.Name, u"Chat");
  EXPECT_EQ(list.Item(1).Index, 1);
  EXPECT_TRUE(list.Item(1).Rec.Options.Parrot.ParrotEnable);
  EXPECT_EQ(list.Item(2).Rec.Name, u"Quiet Room");
  EXPECT_EQ(list.Item(2).Rec.Options.MaxClients, 12);
  EXPECT_TRUE(list.Item(2).Rec.Options.Hidden);

  // Every network was made through the owner, in file order.
  EXPECT_EQ(factory.Created, 3);
  EXPECT_EQ(FakeFactory::Of(list.Network(0))->Name, u"Lobby");
  EXPECT_EQ(FakeFactory::Of(list.Network(2))->Name, u"Quiet Room");

  // The hidden network is left out of both texts.
  EXPECT_EQ(list.NetworkListText(), "\x05" "02\r\nLobby\r\nChat\r\n");
  // The UTF-8 text matches the 8-bit one because all names are ASCII. Each text is a leading byte,
  // the count of visible networks as two digits, then every name followed by CR LF.
  EXPECT_EQ(list.NetworkListTextUTF8(), "\x05" "02\r\nLobby\r\nChat\r\n");

  // Clear destroys the networks through the factory in list order and empties the list text.
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(factory.Alive.empty());
  EXPECT_EQ(factory.Destroyed, (std::vector<std::u16string>{u"Lobby", u"Chat", u"Quiet Room"}));
  EXPECT_EQ(list.NetworkListText(), "");
}

TEST_F(NetworksFileTest, TheSampleFileParses)
{
  const std::string sample = SourcePath("sample/networks.cfg");
  // A null factory is passed; the test only reads records and never checks network handles.
  TZAVNetworksList list(nullptr, GetConverterContext());
  list.ServerCharsetName = u"BIN";
  ASSERT_NO_THROW(LoadNetworksFile(list, Defaults(), Utf8ToUtf16(sample), GetConverterContext()));
  ASSERT_GE(list.Count(), 3);
  bool parrot = false, hidden = false, owners = false;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TZAVSVCNetworkOptions &o = list.Item(i).Rec.Options;
    parrot = parrot || o.Parrot.ParrotEnable;
    hidden = hidden || o.Hidden;
    owners = owners || !o.OwnerEMail.empty();
  }
  EXPECT_TRUE(parrot && hidden && owners);
  // TestLoadNetworksFile checks the same file without a list to fill.
  EXPECT_NO_THROW(TestLoadNetworksFile(Defaults(), Utf8ToUtf16(sample), GetConverterContext()));
}

TEST_F(NetworksFileTest, LongNamesAreCutTo32Characters)
{
  // 40 characters, the 33rd of them a blank; a name of 31 ASCII characters
  // and one outside the Basic Multilingual Plane (a surrogate pair) is cut
  // before the pair.
  Write("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef ghijklm\n"
        "0123456789012345678901234567890\xF0\x9F\x98\x80|Hidden=1\n");
  TZAVNetworksList list(nullptr, GetConverterContext());
  ASSERT_EQ(LoadError(list), "");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0).Rec.Name, u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
  EXPECT_EQ(list.Item(1).Rec.Name, u"0123456789012345678901234567890");
  EXPECT_TRUE(list.Item(1).Rec.Options.Hidden);
}

TEST_F(NetworksFileTest, DuplicateNameRaisesForItsLineAndLeavesNothing)
{
  Write("# first\nLobby\nChat\n\nLobby|MaxClients=5\nLater\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  EXPECT_EQ(LoadError(list),
            FilePrefix() + "Line 5: Network: \"Lobby\": String list does not allow duplicates");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.FindItem(u"Lobby"), nullptr);
  // The refused network was destroyed, and so were the others.
  EXPECT_EQ(factory.Created, 3);
  EXPECT_TRUE(factory.Alive.empty());
}

TEST_F(NetworksFileTest, TheCheckBeforeTheStartFindsDuplicates)
{
  Write("Lobby\nlobby\nLobby\n");
  try {
    TestLoadNetworksFile(Defaults(), Path(), GetConverterContext());
    FAIL() << "no exception";
  } catch (const EStringListError &e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              FilePrefix() + "Line 3: Network: \"Lobby\": String list does not allow duplicates");
  }
  // Names that differ only in case are two networks.
  Write("Lobby\nlobby\n");
  EXPECT_NO_THROW(TestLoadNetworksFile(Defaults(), Path(), GetConverterContext()));
}

TEST_F(NetworksFileTest, NamesWithTheSame8BitFormAreDuplicates)
{
  // In BIN every character above 255 becomes '?'.
  Write("Net?\nNet\xE2\x82\xAC\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  list.ServerCharsetName = u"BIN";
  EXPECT_EQ(LoadError(list),
            FilePrefix() + "Line 2: Network: \"Net\u20AC\": String list does not allow duplicates");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(factory.Alive.empty());
  EXPECT_THROW(TestLoadNetworksFile(Defaults(), Path(), GetConverterContext()), EStringListError);
}

// b clashes with a only through the 8-bit form; c clashes through the exact name.
TEST(NetworksList, AddIsAllOrNothing)
{
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  list.ServerCharsetName = u"BIN";
  TZAVServNetworkRec a, b, c;
  InitNetworkOptions(Defaults(), a.Options);
  b = c = a;
  a.Name = u"Net?";
  b.Name = u"Net\u20AC";  // same 8-bit form as "Net?"
  c.Name = u"Net?";       // same name

  // After Add, the list owns na. Refused networks stay the caller's, so the loop destroys them
  // itself, and Destroyed ends with three names: b and c from the loop, then a from Clear.
  TZAVServNetwork *na = factory.CreateNetwork(a);
  list.Add(na, a);
  for (const TZAVServNetworkRec *rec : {&b, &c}) {
    TZAVServNetwork *n = factory.CreateNetwork(*rec);
    EXPECT_THROW(list.Add(n, *rec), EStringListError);
    // The refused network is in no index: the list neither finds it nor
    // destroys it.
    EXPECT_EQ(list.Count(), 1);
    // For c, Find still returns na because the name already belongs to it.
    EXPECT_EQ(list.Find(rec->Name), rec == &c ? na : nullptr);
    factory.DestroyNetwork(n);
  }
  EXPECT_EQ(list.Find(u"Net\u20AC"), nullptr);
  EXPECT_EQ(list.FindNoCase(u"NET?"), na);
  // The texts are rebuilt here before being checked, since the networks were added with Add rather
  // than through LoadNetworksFile.
  list.BuildNetworksWireList();
  EXPECT_EQ(list.NetworkListText(), "\x05" "01\r\nNet?\r\n");
  list.Clear();
  EXPECT_TRUE(factory.Alive.empty());
  EXPECT_EQ(factory.Destroyed.size(), 3u);
}

TEST_F(NetworksFileTest, OptionErrorsNestFileLineNetworkAndOption)
{
  Write("Lobby\n# x\nChat|MaxClients=5; CharsetName=NO-SUCH-SET-42\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  try {
    LoadNetworksFile(list, Defaults(), Path(), GetConverterContext());
    FAIL() << "no exception";
  } catch (const EAnsiUnicodeConverterInvalidCharsetName &e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              FilePrefix() +
                  "Line 3: Network: \"Chat\": Network option \"CharsetName\": "
                  "Invalid or unknown charset name: NO-SUCH-SET-42");
  }
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(factory.Alive.empty());
}

TEST_F(NetworksFileTest, AFailedCreationEndsTheLoad)
{
  // Lobby is created, Broken throws and Chat is never read; Lobby is destroyed so nothing
  // survives.
  Write("Lobby\nBroken\nChat\n");
  FakeFactory factory;
  factory.FailName = u"Broken";
  TZAVNetworksList list(&factory, GetConverterContext());
  EXPECT_EQ(LoadError(list), FilePrefix() + "Line 2: Network: \"Broken\": cannot create");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(factory.Alive.empty());
}

TEST_F(NetworksFileTest, MissingFileKeepsTheOpenErrorInsideTheFileMessage)
{
  TZAVNetworksList list(nullptr, GetConverterContext());
  try {
    LoadNetworksFile(list, Defaults(), Path(), GetConverterContext());
    FAIL() << "no exception";
  } catch (const EFileExceptionOpenError &e) {
    const std::string msg = Utf16ToUtf8(e.Message());
    // rfind with position 0 acts as a starts-with check.
    EXPECT_EQ(msg.rfind(FilePrefix(), 0), 0u) << msg;
    EXPECT_NE(msg.find(SysErrorMessageA(ENOENT)), std::string::npos) << msg;
  }
}

TEST_F(NetworksFileTest, AFileWithoutNetworksGivesAnEmptyListThenTheDefaults)
{
  // BOM, blank line, comment, lone ';' and a nameless line give zero networks, yet the text still
  // carries its header with count "00".
  Write("\xEF\xBB\xBF\n# nothing here\n;\n|Hidden=1\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  ASSERT_EQ(LoadError(list), "");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.NetworkListText(), "\x05" "00\r\n");

  TZAVServiceNetOptions d = Defaults();
  d.MaxSpeechTime = 60000;
  // LoadDefaults adds "Test" with parrot and its start/stop enabled, and "Net01" without parrot.
  // Both take MaxSpeechTime from the given options.
  list.LoadDefaults(d);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Item(0).Rec.Name, u"Test");
  EXPECT_TRUE(list.Item(0).Rec.Options.Parrot.ParrotEnable);
  EXPECT_TRUE(list.Item(0).Rec.Options.Parrot.ParrotStartStopEnable);
  EXPECT_EQ(list.Item(0).Rec.Options.MaxSpeechTime, 60000);
  EXPECT_EQ(list.Item(1).Rec.Name, u"Net01");
  EXPECT_FALSE(list.Item(1).Rec.Options.Parrot.ParrotEnable);
  EXPECT_EQ(list.Item(1).Rec.Options.MaxSpeechTime, 60000);
  EXPECT_EQ(factory.Created, 2);
  EXPECT_EQ(list.NetworkListText(), "\x05" "02\r\nTest\r\nNet01\r\n");
}

TEST_F(NetworksFileTest, LookupsAndForEachNetwork)
{
  // Four names that differ only in case are all accepted.
  Write("Lobby\nLOBBY\nChat\nlobby\n");
  FakeFactory factory;
  TZAVNetworksList list(&factory, GetConverterContext());
  ASSERT_EQ(LoadError(list), "");
  ASSERT_EQ(list.Count(), 4);

  // Exact lookup through the sorted name index.
  EXPECT_EQ(list.Find(u"LOBBY"), list.Network(1));
  EXPECT_EQ(list.Find(u"lobby"), list.Network(3));
  EXPECT_EQ(list.Find(u"chat"), nullptr);
  EXPECT_EQ(list.FindItem(u"Chat")->Index, 2);
  // The case-blind lookup walks the networks from the last to the first.
  EXPECT_EQ(list.FindNoCase(u"LoBbY"), list.Network(3));
  EXPECT_EQ(list.FindNoCase(u"CHAT"), list.Network(2));
  // The lookup does not trim, so the trailing blank prevents a match.
  EXPECT_EQ(list.FindNoCase(u"Chat "), nullptr);
  EXPECT_EQ(list.FindItemNoCase(u"x"), nullptr);

  // Calls SetEffectiveManagersMask on every network in index order with the same mask.
  list.ForEachNetwork(5);
  EXPECT_EQ(factory.MaskOrder, (std::vector<std::u16string>{u"Lobby", u"LOBBY", u"Chat", u"lobby"}));
  EXPECT_EQ(FakeFactory::Of(list.Network(2))->Mask, 5);
}

TEST_F(NetworksFileTest, NetworkListTextsUseThe8BitAndUtf8Names)
{
  // "Café" with the server in Latin-1; "Łódź" has no Latin-1 form for its
  // first and last letters; the third network uses UTF-8 for itself and its
  // 8-bit name is cut by whole characters to 20 bytes.
  Write("Caf\xC3\xA9\n"
        "\xC5\x81\xC3\xB3""d\xC5\xBA|Hidden=no\n"
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9|CharsetName=UTF-8\n"
        "Secret|Hidden=yes\n");
  // Latin-1 turns "Café" into "Caf\xE9" and writes '?' for Ł and ź. The third network uses UTF-8
  // for its 8-bit name: 11 é take 22 bytes, and the cut to 20 bytes keeps 10 whole characters.
  // "Secret" is hidden, so the texts list three names.
  TZAVNetworksList list(nullptr, GetConverterContext());
  list.ServerCharsetName = u"ISO-8859-1";
  ASSERT_EQ(LoadError(list, Defaults(u"ISO-8859-1")), "");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Item(0).NameAnsi, "Caf\xE9");
  EXPECT_EQ(list.Item(1).NameAnsi, "?\xF3" "d?");
  std::string tenE;
  for (int i = 0; i < 10; ++i) tenE += "\xC3\xA9";
  EXPECT_EQ(list.Item(2).NameAnsi, tenE);
  EXPECT_EQ(list.NetworkListText(), "\x05" "03\r\nCaf\xE9\r\n?\xF3" "d?\r\n" +
                                        list.Item(2).NameAnsi + "\r\n");
  EXPECT_EQ(list.NetworkListTextUTF8(),
            "\x05" "03\r\nCaf\xC3\xA9\r\n\xC5\x81\xC3\xB3" "d\xC5\xBA\r\n" + list.Item(2).NameUTF8 + "\r\n");
  // The UTF-8 name is not cut: all 11 characters at 2 bytes each.
  EXPECT_EQ(list.Item(2).NameUTF8.size(), 22u);
}

TEST(NetworkNameAnsi, CharsetChoiceAndCut)
{
  // The network's own charset, when set, wins over the server's. With neither set, U+0141 keeps
  // only its low byte 0x41, giving 'A'. BIN cuts to 20 bytes, and an unknown name throws.
  void *ctx = GetConverterContext();
  EXPECT_EQ(MakeNetworkNameAnsi(u"Caf\u00E9", u"", u"ISO-8859-1", ctx), "Caf\xE9");
  EXPECT_EQ(MakeNetworkNameAnsi(u"Caf\u00E9", u"UTF-8", u"ISO-8859-1", ctx), "Caf\xC3\xA9");
  // No character set at all: the low byte of every unit.
  EXPECT_EQ(MakeNetworkNameAnsi(u"A\u0141", u"", u"", ctx), "A\x41");
  EXPECT_EQ(MakeNetworkNameAnsi(u"abcdefghijklmnopqrstuvwxyz", u"BIN", u"", ctx), "abcdefghijklmnopqrst");
  EXPECT_THROW(MakeNetworkNameAnsi(u"x", u"NO-SUCH-SET-42", u"", ctx), EAnsiUnicodeConverterError);
}

TEST(NetworksFileLine, ParsesNameAndOptions)
{
  const TZAVServiceNetOptions d = Defaults();
  void *ctx = GetConverterContext();
  TZAVServNetworkRec rec;
  // Lines with no name after trimming return false.
  EXPECT_FALSE(ParseNetworkFileLine(d, "|MaxClients=5", rec, ctx));
  EXPECT_FALSE(ParseNetworkFileLine(d, "   |", rec, ctx));
  EXPECT_FALSE(ParseNetworkFileLine(d, "", rec, ctx));

  // The name is trimmed, MaxClients is read and the third field is ignored.
  ASSERT_TRUE(ParseNetworkFileLine(d, " Lobby |MaxClients=5|x", rec, ctx));
  EXPECT_EQ(rec.Name, u"Lobby");
  EXPECT_EQ(rec.Options.MaxClients, 5);
  // A line without options takes the defaults afresh.
  ASSERT_TRUE(ParseNetworkFileLine(d, "Chat", rec, ctx));
  EXPECT_EQ(rec.Name, u"Chat");
  EXPECT_EQ(rec.Options.MaxClients, 65533);
  EXPECT_EQ(rec.Options.CharsetName, u"BIN");
  // Bytes that are not UTF-8 become '?'.
  ASSERT_TRUE(ParseNetworkFileLine(d, "N\xFFt", rec, ctx));
  EXPECT_EQ(rec.Name, u"N?t");

  try {
    ParseNetworkFileLine(d, "Chat|CharsetName=NO-SUCH-SET-42", rec, ctx);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              "Network: \"Chat\": Network option \"CharsetName\": Invalid or unknown charset name: NO-SUCH-SET-42");
  }
}

TEST(ListFileFields, ParseHexField)
{
  struct Case {
    const char *Field;
    int32_t Want;
    const char *Bytes;
  };
  // Blanks are ignored anywhere, including between digits, and the result is the byte count. A
  // lone digit gives 0 bytes, while an odd count above one or a non-hex digit gives a negative
  // result. Out is overwritten even on failure, which the "junk" start checks.
  const Case cases[] = {
      {" 41 42 ", 2, "AB"}, {"4142", 2, "AB"}, {"6a6B", 2, "jk"}, {"4", 0, ""},
      {"", 0, ""},          {"   ", 0, ""},    {"4G", -1, ""},    {"414", -1, ""},
  };
  for (const Case &c : cases) {
    std::string out = "junk";
    const int32_t got = ParseHexField(out, c.Field, static_cast<int32_t>(std::string(c.Field).size()));
    if (c.Want < 0)
      EXPECT_LT(got, 0) << c.Field;
    else
      EXPECT_EQ(got, c.Want) << c.Field;
    EXPECT_EQ(out, c.Bytes) << c.Field;
  }
}

TEST(ListFileFields, ParseClientTypeField)
{
  struct Case {
    const char *Field;
    int32_t Want;
    TZAVClientType Type;
  };
  // Only 0, 1 and 2 are accepted, with blanks around them allowed. On failure the type is set to
  // clt_PC, which the clt_CROSSLINK start value makes visible.
  const Case cases[] = {
      {"0", 0, clt_CROSSLINK}, {" 1 ", 1, clt_GATEWAY}, {"2", 2, clt_PC}, {"3", -1, clt_PC},
      {"-1", -1, clt_PC},      {"", -1, clt_PC},        {"x", -1, clt_PC}, {"1x", -1, clt_PC},
  };
  for (const Case &c : cases) {
    TZAVClientType type = clt_CROSSLINK;
    EXPECT_EQ(ParseClientTypeField(type, c.Field, static_cast<int32_t>(std::string(c.Field).size())), c.Want)
        << c.Field;
    EXPECT_EQ(type, c.Type) << c.Field;
  }
}

TEST(ListFileFields, DecimalDigitCount)
{
  // Negative values count as one digit, and the largest int32 has ten.
  const std::pair<int32_t, int32_t> cases[] = {{0, 1},    {9, 1},     {10, 2},         {99, 2}, {100, 3},
                                               {-5, 1},   {-100, 1},  {2147483647, 10}};
  for (const auto &[value, digits] : cases) EXPECT_EQ(DecimalDigitCount(value), digits) << value;
}

} // namespace
