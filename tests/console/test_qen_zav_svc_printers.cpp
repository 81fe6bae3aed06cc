// The printers of list answers: client-line decoding and its errors, the
// layout flags of the client list, structural faults, and the plain and
// worker printers.
#include <gtest/gtest.h>

#include <string>

#include "qen_exception.h"
#include "qen_fileutils.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_printers.h"
#include "qen_zav_svc_setup_t.h"
#include "zav_test_support.h"

namespace {

// Tag prefixes one tag character to a field framed by HexBerPutString, so each tagged field is the
// tag followed by the framed value.
std::string F(const std::string &s) { return HexBerPutString(s); }
std::string Tag(char t, const std::string &v) { return std::string(1, t) + HexBerPutString(v); }

// In LayoutFlags, a client line carrying this ID is left out of every expected output, as the
// Parrot entry shows.
const std::string ParrotId = ZAVSourceIdFromString(" ");

// A network block header is three framed fields in a fixed order: name, charset, then ParrotId.
// CharacterSets passes a charset; the other tests leave the default.
std::string Header(const std::string &name, const std::string &charset = "")
{
  return F(name) + F(charset) + F(ParrotId);
}

// A client line: status byte, then ID, ON, CT, BC, DS, NN.
std::string ClientLine(const std::string &status, const std::string &id, const std::string &on)
{
  // The tags after the ID come in the order the printer emits them, so a plain line prints as
  // ON;City;Band;Desc;CC.
  return status + Tag('8', id) + Tag('2', on) + Tag('6', "City") + Tag('3', "Band") + Tag('4', "Desc") +
         Tag('5', "CC");
}

// The listing line that follows each client line has these parts: privilege character, address,
// e-mail, the manager count as two uppercase hex digits, that many managers, then ext and flags.
std::string Listing(char priv, const std::string &addr, const std::string &email,
                    const std::vector<std::string> &managers, const std::string &ext, const std::string &flags)
{
  char m[3];
  // Three managers give "03"; m has room for exactly two digits and the terminator.
  snprintf(m, sizeof m, "%02X", unsigned(managers.size()));
  std::string s(1, priv);
  s += F(addr) + F(email) + m;
  for (const auto &x : managers) s += F(x);
  return s + F(ext) + F(flags);
}

// Each Out gets its own scratch directory and file, opened for rewriting, so every printer starts
// from an empty file.
struct Out {
  ScratchDir Dir{"zav_print"};
  TTextFile File;
  Out()
  {
    File.Assign(Dir.Path() + "/o.txt");
    File.OpenRewrite();
  }
  std::string Text()
  {
    // The printer's writes may still sit in the file's buffer, and reading the path before the
    // flush would miss them.
    File.Flush();
    return ReadFile(Dir.Path() + "/o.txt");
  }
};

// With UTF-8 as the system charset, the printed bytes can be compared with UTF-8 literals.
TZAVServiceConfig Utf8Config()
{
  TZAVServiceConfig c;
  c.SystemCharsetName = u"UTF-8";
  return c;
}

TEST(ClientLineDecoder, StatusBytes)
{
  // In these cases bit 7 gives Utf8, bits 5-4 the type, bits 3 and 2 the two flags, and bits 1-0
  // the visibility. For example, "2C" (0010 1100) is type 2 with both flags set. "30", "03", "33"
  // and the non-hex "G0" are refused, and the case of the hex digits does not matter.
  struct Case {
    const char *Hex;
    bool Ok;
    uint8_t Visible, Type, Muted, NoTalk, Utf8;
  } cases[] = {
      {"00", true, 0, 0, 0, 0, 0},  {"2c", true, 0, 2, 1, 1, 0}, {"2C", true, 0, 2, 1, 1, 0},
      {"92", true, 2, 1, 0, 0, 1},  {"41", true, 1, 0, 0, 0, 0}, {"33", false, 0, 0, 0, 0, 0},
      {"30", false, 0, 0, 0, 0, 0}, {"03", false, 0, 0, 0, 0, 0}, {"G0", false, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    TZAVClientRec r;
    ZAVClientRecClear(r);
    ASSERT_EQ(DecodeClientStatusByte(c.Hex, r), c.Ok) << c.Hex;
    if (!c.Ok) continue;
    EXPECT_EQ(r.StatusLow, c.Visible) << c.Hex;
    EXPECT_EQ(r.ClientType, c.Type) << c.Hex;
    EXPECT_EQ(r.StatusBit3, c.Muted) << c.Hex;
    EXPECT_EQ(r.StatusBit2, c.NoTalk) << c.Hex;
    EXPECT_EQ(r.Utf8, c.Utf8) << c.Hex;
  }
}

TEST(ClientLineDecoder, Errors)
{
  // Each line must throw with exactly this text. A single character is too short for a status. A
  // non-hex length "0Z", or no length at all, is a TLV error. A length of 05 with only two bytes
  // left is a format error.
  struct Case {
    std::string Line;
    const char16_t *Message;
  } cases[] = {
      {"2", u"Data is too short"},
      {"33", u"Invalid status"},
      {"20" + std::string("2") + "0Zab", u"Invalid TLV"},
      {"202", u"Invalid TLV"},
      {"20" + std::string("2") + "05ab", u"Invalid format client line"},
  };
  for (const Case &c : cases) {
    TZAVClientRec r;
    ZAVClientRecClear(r);
    try {
      // A null converter, as in TextsByTheirForm.
      DecodeClientLine(c.Line.data(), int32_t(c.Line.size()), r, nullptr);
      ADD_FAILURE() << "no exception for " << c.Line;
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message(), c.Message) << c.Line;
    }
  }
}

TEST(ClientLineDecoder, TextsByTheirForm)
{
  TZAVClientRec r;
  ZAVClientRecClear(r);
  // UTF-8 bit set: the texts are UTF-8; unknown tags are skipped; a
  // repeated tag overwrites.
  const std::string line = "A0" + Tag('2', "\xC3\xA9t\xC3\xA9") + Tag('Z', "skip") + Tag('5', "x") + Tag('5', "NN");
  DecodeClientLine(line.data(), int32_t(line.size()), r, nullptr);
  EXPECT_EQ(r.ON, u"\u00E9t\u00E9");
  EXPECT_EQ(r.NN, u"NN");
  // Without it and without a converter: one unit per byte.
  ZAVClientRecClear(r);
  // Status "20" lacks bit 7, so byte 0xE9 becomes the single unit U+00E9.
  const std::string l8 = "20" + Tag('2', "\xE9");
  DecodeClientLine(l8.data(), int32_t(l8.size()), r, nullptr);
  EXPECT_EQ(r.ON, std::u16string(1, char16_t(0xE9)));
}

TEST(ClientListPrinter, LayoutFlags)
{
  const std::string id = ZAVSourceIdFromString("a@b.c");
  // Lobby announces 2 clients, each client line followed by its listing line; Empty announces 0.
  const TZAVChannelCommandAnswerList lines = {
      Header("Lobby"), "2",
      // A muted PC client that may not talk, available.
      ClientLine("2C", id, "ON1"), ClientLine("20", ParrotId, "Parrot"),
      Listing('1', "127.0.0.1:5000", "a@b.c", {"M0", "", "M2"}, "UC", "N"), Listing('0', "", "", {}, "", ""),
      Header("Empty"), "0",
  };
  // Flat puts the network name before each client instead of a header, and ShowEmpty adds the
  // client-less Empty block. The full case adds e-mail, address, ID, the non-empty managers as
  // index=name (the empty second one is dropped), and the protocol column: privilege '1' shows as
  // A, and ext and flags follow after slashes.
  struct Case {
    const char *Name;
    void (*Set)(TZAVSVCCommandLineOptions &);
    char16_t Delimiter;
    std::string Expected;
  } cases[] = {
      {"plain", [](auto &) {}, u';', "Lobby:\n    ON1;City;Band;Desc;CC\n"},
      {"flat", [](auto &o) { o.FlatList = true; }, u';', "Lobby;ON1;City;Band;Desc;CC\n"},
      {"empty networks", [](auto &o) { o.ShowEmpty = true; }, u';', "Lobby:\n    ON1;City;Band;Desc;CC\nEmpty:\n"},
      {"full with comma", [](auto &o) { o.ShowEMail = o.ShowIp = o.ShowServerId = o.ShowManagerId = o.ShowProto = true; },
       u',', "Lobby:\n    ON1,City,Band,Desc,CC,a@b.c,127.0.0.1:5000," + id + ",0=M0,2=M2,aPMLA/UC/N\n"},
  };
  for (const Case &c : cases) {
    TZAVSVCCommandLineOptions o;
    c.Set(o);
    Out out;
    PrintClientListAnswer(out.File, lines, c.Delimiter, Utf8Config(), o);
    EXPECT_EQ(out.Text(), c.Expected) << c.Name;
  }
}

TEST(ClientListPrinter, CharacterSets)
{
  const std::string id = ZAVSourceIdFromString("a@b.c");
  // An 8-bit line of a Latin-1 network and its e-mail field in Latin-1.
  const TZAVChannelCommandAnswerList lines = {
      Header("Latin", "ISO-8859-1"), "1", ClientLine("20", id, "Jos\xE9"),
      Listing('0', "", "j\xE9@x", {}, "", ""),
  };
  // The network and the system both use ISO-8859-1, so the Latin-1 byte 0xE9 in the name and in
  // the e-mail is written unchanged.
  TZAVServiceConfig latin1;
  latin1.SystemCharsetName = u"ISO-8859-1";
  TZAVSVCCommandLineOptions o;
  o.ShowEMail = true;
  {
    Out out;
    PrintClientListAnswer(out.File, lines, u';', latin1, o);
    EXPECT_EQ(out.Text(), "Latin:\n    Jos\xE9;City;Band;Desc;CC;j\xE9@x\n");
  }
  o.Utf8Output = 1;  // -u
  {
    // With Utf8Output set, each 0xE9 comes out as the UTF-8 pair C3 A9.
    Out out;
    PrintClientListAnswer(out.File, lines, u';', latin1, o);
    EXPECT_EQ(out.Text(), "Latin:\n    Jos\xC3\xA9;City;Band;Desc;CC;j\xC3\xA9@x\n");
  }
}

TEST(ClientListPrinter, StructuralFaultsEndSilently)
{
  const std::string id = ZAVSourceIdFromString("a@b.c");
  const std::string good1 = ClientLine("20", id, "One");
  const std::string list1 = Listing('0', "", "", {}, "", "");
  // The short block prints no B header, while the bad listing still prints A:. So the count is
  // checked against the remaining lines before a header is printed, and listings are decoded only
  // after it.
  struct Case {
    const char *Name;
    TZAVChannelCommandAnswerList Lines;
    std::string Expected;
  } cases[] = {
      {"bad count", {Header("A"), "1", good1, list1, Header("B"), "x", good1, list1}, "A:\n    One;City;Band;Desc;CC\n"},
      {"negative count", {Header("A"), "-1"}, ""},
      // The last block announces more lines than the answer holds.
      {"short last block", {Header("A"), "1", good1, list1, Header("B"), "2", good1, list1},
       "A:\n    One;City;Band;Desc;CC\n"},
      {"count past the end", {Header("A"), "1000000"}, ""},
      {"bad header", {"zz", "1", good1, list1}, ""},
      {"missing count", {Header("A")}, ""},
      {"bad listing", {Header("A"), "1", good1, "0zz"}, "A:\n"},
  };
  for (const Case &c : cases) {
    TZAVSVCCommandLineOptions o;
    Out out;
    PrintClientListAnswer(out.File, c.Lines, u';', Utf8Config(), o);
    EXPECT_EQ(out.Text(), c.Expected) << c.Name;
  }
}

TEST(ClientListPrinter, MalformedClientLineRaises)
{
  TZAVSVCCommandLineOptions o;
  Out out;
  // The client line "2" is too short, and unlike the structural faults, the decoder's exception
  // escapes the printer.
  const TZAVChannelCommandAnswerList lines = {Header("A"), "1", "2", Listing('0', "", "", {}, "", "")};
  EXPECT_THROW(PrintClientListAnswer(out.File, lines, u';', Utf8Config(), o), Exception);
}

TEST(ProtocolColumn, Characters)
{
  EXPECT_EQ(ZAVPrivilegeChar('0'), u'.');
  EXPECT_EQ(ZAVPrivilegeChar('1'), u'A');
  EXPECT_EQ(ZAVPrivilegeChar('2'), u'N');
  EXPECT_EQ(ZAVPrivilegeChar('3'), u'S');
  // '7' has no mapping and gives '?'.
  EXPECT_EQ(ZAVPrivilegeChar('7'), u'?');
  EXPECT_EQ(ZAVVisibleStatusChar(2), u'g');
  EXPECT_EQ(ZAVClientTypeChar(1), u'G');
}

TEST(PlainPrinters, LinesAndWorkers)
{
  Out out;
  // The lines are read as UTF-8, so the two-byte é is written unchanged.
  PrintAnswerLines(out.File, {"Server uptime: 1m / 60 seconds", "\xC3\xA9"}, u"UTF-8");
  // Each count becomes one worker line, numbered from #0 in answer order.
  PrintThreadsAnswer(out.File, {"3", "0"});
  EXPECT_EQ(out.Text(),
            "Server uptime: 1m / 60 seconds\n\xC3\xA9\nWorking thread #0: 3 connection(s)\n"
            "Working thread #1: 0 connection(s)\n");
}

}  // namespace
