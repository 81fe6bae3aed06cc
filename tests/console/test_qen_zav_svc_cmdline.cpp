// The command line: the word and rule tables and the order of the checks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_cmdline.h"
#include "qen_zav_svc_help.h"
#include "zav_test_support.h"

namespace {

// Walks the command-word table once and checks that each word has no ASCII capital, appears once
// and has a nonzero code. The lookup below folds capitals to lower case, so it can only match
// lower-case table words.
TEST(CommandLineTables, WordsAreLowerCaseUniqueAndNameKnownCodes)
{
  std::set<std::u16string> seen;
  for (int32_t i = 0; i < ZAVCommandLineCommandCount; ++i) {
    const auto &row = ZAVCommandLineCommands[i];
    for (char16_t c : row.Word)
      EXPECT_FALSE(c >= u'A' && c <= u'Z') << Utf16ToUtf8(row.Word);
    EXPECT_TRUE(seen.insert(std::u16string(row.Word)).second) << Utf16ToUtf8(row.Word);
    EXPECT_NE(row.Code, 0);
  }
  // There are 184 words but fewer codes, because several words share a code: daemon, deamon and
  // demon all give 1.
  EXPECT_EQ(ZAVCommandLineCommandCount, 184);
  // Codes without a word.
  std::set<int> codes;
  for (int32_t i = 0; i < ZAVCommandLineCommandCount; ++i)
    codes.insert(ZAVCommandLineCommands[i].Code);
  // Codes 60, 61, 62, 91 and 92 have no word, so no command line can reach them.
  for (int c : {60, 61, 62, 91, 92})
    EXPECT_EQ(codes.count(c), 0u) << c;
  // Every other code from 1 to 103 has at least one word. The set holds a code once however many
  // words name it, so the count is exactly 1.
  for (int c = 1; c <= 103; ++c) {
    if (c != 60 && c != 61 && c != 62 && c != 91 && c != 92) {
      EXPECT_EQ(codes.count(c), 1u) << c;
    }
  }
}

// Rule rows must have unique codes. The config-position bits of a row may have at most one bit
// set.
TEST(CommandLineTables, EveryRuleRowNamesOneConfigPositionAtMost)
{
  std::set<uint32_t> codes;
  for (int32_t i = 0; i < ZAVCommandLineRuleCount; ++i) {
    const auto &row = ZAVCommandLineRules[i];
    EXPECT_TRUE(codes.insert(row.Code).second) << row.Code;
    const uint32_t pos = row.Flags & zclr_ConfigPositions;
    // pos & (pos - 1) clears the lowest set bit, so the result is zero only for zero or a single
    // bit: 4 gives 4 & 3 = 0, while 6 gives 6 & 5 = 4 and fails.
    EXPECT_EQ(pos & (pos - 1), 0u) << row.Code;
  }
  // Codes without a row: the no-operation words, help and version.
  for (uint8_t c : {40, 93, 100, 101})
    EXPECT_EQ(GetCommandLineFlags(c), 0u) << int(c);
}

// One expected lookup: the word, the code FindCommandLineCommand must return, and the exact flags
// GetCommandLineFlags must give for that code.
struct WordCase {
  const char16_t *Word;
  uint8_t Code;
  uint32_t Flags;
};

TEST(CommandLineTables, WordsAndFlags)
{
  // The flags are compared whole, so changing any bit in one of these rows fails here. Codes 40,
  // 93, 100 and 101 expect 0 because they have no rule row.
  const WordCase cases[] = {
      {u"daemon", 1, 0x2},          {u"deamon", 1, 0x2},          {u"demon", 1, 0x2},
      {u"stop", 3, 0x2},            {u"reopenlogfile", 5, 0x2},   {u"pid", 6, 0x2},
      {u"setmanpassidx", 14, 0x109}, {u"dsetloglevelmanidx", 18, 0x2000049},
      {u"setmanpassaddremail", 24, 0x390}, {u"drereadintflags", 38, 0x42},
      {u"frereadintflags", 39, 0x444}, {u"syncintflags", 40, 0},  {u"memrep", 42, 0x42},
      {u"dnetmanmode", 44, 0x948},  {u"netlist", 47, 0x8044},     {u"setloglevelnet", 51, 0x10068},
      {u"clientdisconnect", 52, 0x8148}, {u"intflagsset", 54, 0x102D0},
      {u"sendhugesound", 58, 0x1010048}, {u"statusconnect", 65, 0x8044},
      {u"tempclientmove", 70, 0x63140}, {u"mutetemp", 78, 0x11250}, {u"clrnotice", 84, 0x8044},
      {u"alllist", 85, 0x42},       {u"dpid", 90, 0x42},          {u"portcmd", 93, 0},
      {u"paramget", 94, 0x100188},  {u"setparameter", 95, 0x180190}, {u"paramdelete", 96, 0x100188},
      {u"clrparam", 97, 0x100188},  {u"nostdout", 98, 0x2},       {u"debug", 99, 0x2},
      {u"help", 100, 0},            {u"rev", 101, 0},             {u"serverid", 102, 0x80},
      {u"logfilename", 103, 0x2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FindCommandLineCommand(c.Word), c.Code) << Utf16ToUtf8(c.Word);
    EXPECT_EQ(GetCommandLineFlags(c.Code), c.Flags) << Utf16ToUtf8(c.Word);
  }
}

// Lookup folds only A to Z and must match the whole word. A trailing space, a capital non-ASCII
// letter or the empty string all give 0, the no-match code.
TEST(CommandLineTables, WordsFoldOnlyAsciiLetters)
{
  EXPECT_EQ(FindCommandLineCommand(u"MUTE"), 77);
  EXPECT_EQ(FindCommandLineCommand(u"MuTe"), 77);
  EXPECT_EQ(FindCommandLineCommand(u"mute "), 0);
  EXPECT_EQ(FindCommandLineCommand(u"DEBUG"), 99);
  // A capital non-ASCII letter is not folded.
  EXPECT_EQ(FindCommandLineCommand(u"d\u00C9bug"), 0);
  EXPECT_EQ(FindCommandLineCommand(u""), 0);
}

TEST(CommandLineTables, CommandGroups)
{
  // Each of the 256 byte values may fall in at most one of the channel, offline-edit and local
  // groups.
  for (int c = 0; c < 256; ++c) {
    const uint8_t code = static_cast<uint8_t>(c);
    const int groups = int(IsChannelCommandCode(code)) + int(IsOfflineEditCode(code)) + int(IsLocalCommandCode(code));
    EXPECT_LE(groups, 1) << c;
    // Every code that needs the command channel is a channel command.
    if (GetCommandLineFlags(code) & zclr_NeedsChannel) {
      EXPECT_TRUE(IsChannelCommandCode(code)) << c;
    }
  }
  EXPECT_TRUE(IsLocalCommandCode(103));
  EXPECT_FALSE(IsChannelCommandCode(40));
  EXPECT_TRUE(IsOfflineEditCode(24));
}

// Every command the full help shows is a word the parser takes: the first
// word of each line after "Commands:".
TEST(CommandLineTables, EveryCommandTheHelpShowsIsAccepted)
{
  // The full help goes to a scratch file so its text can be scanned as a user would read it.
  ScratchDir dir("zav_help");
  const std::string path = dir.Path() + "/help.txt";
  {
    // Scoped so out is destroyed before the file is read back at 125.
    TTextFile out;
    out.Assign(path);
    ASSERT_EQ(out.OpenRewrite(), 0);
    PrintFullHelp(out, nullptr);
  }
  const std::string text = ReadFile(path);
  const size_t commands = text.find("\nCommands:\n");
  ASSERT_NE(commands, std::string::npos) << text;
  int shown = 0;
  // 11 is the length of "\nCommands:\n", so pos starts at the first command line. Every line from
  // there to the end of the text is treated as a command line.
  size_t pos = commands + 11;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Each command line must begin with a space. The word runs from the second character to the
    // first space or comma, so " mute, x" yields "mute".
    ASSERT_EQ(line.rfind(' ', 0), 0u) << line;
    const std::string word = line.substr(1, line.find_first_of(" ,", 1) - 1);
    EXPECT_NE(FindCommandLineCommand(Utf8ToUtf16(word)), 0) << line;
    ++shown;
  }
  // Requiring more than 60 lines keeps a missing or truncated section from passing.
  EXPECT_GT(shown, 60);
}

// ---------------------------------------------------------------------------

struct ParseCase {
  std::vector<std::string> Args;  // without the program name
  // Ok is the parser's return value. Code is checked only when Ok is true or Code is nonzero.
  // Reason is the exact ErrorText expected, empty when a failure gives none.
  bool Ok;
  uint8_t Code;
  std::u16string Reason;
};

TEST(ParseCommandLine, ResultsAndReasons)
{
  // A help option or word ends parsing with code 100, even when bogus arguments follow it. An
  // unknown or malformed option before it still fails. Failures can still report the code they
  // found, as the no-operation words syncintflags (40) and cmdport (93) do. -t takes 68y but not
  // 69y. A config file named by both -c and a trailing word is ambiguous.
  const ParseCase cases[] = {
      {{}, true, 0, u""},
      {{"help"}, true, 100, u""},
      {{"-h", "mute"}, true, 100, u""},
      {{"--help", "bogus", "-x"}, true, 100, u""},
      {{"-l", "-h", "-x"}, true, 100, u""},
      {{"-x", "help"}, false, 0, u""},
      {{"--nosuchoption", "help"}, false, 0, u""},
      {{"-c"}, false, 0, u""},
      {{"--flat=1", "help"}, false, 0, u""},
      {{"nosuchword"}, false, 0, u""},
      {{"syncintflags"}, false, 40, u""},
      {{"cmdport"}, false, 93, u""},
      {{"-u", "-u", "help"}, false, 0, u"Multiple charset definitions"},
      // The option parser refuses an empty option argument before we see it.
      {{"-n", "", "list"}, false, 0, u""},
      {{"-t", "4294967296", "help"}, false, 0, u"Invalid time interval"},
      {{"-t", "68y", "help"}, true, 100, u""},
      {{"-t", "69y", "help"}, false, 0, u"Invalid time interval"},
      {{"-t", "1x", "help"}, false, 0, u"Invalid time interval"},
      {{"-c", "x.ini", "mute", "C", "N", "other.ini"}, false, 77, u"Ambiguous config file name"},
      {{"-c", "x.ini", "mute", "C", "N"}, true, 77, u""},
      {{"mute", "C", "N", "-c", "x.ini"}, true, 77, u""},
      {{"-n", "Net01", "listnet", "Net01"}, false, 47, u"Ambiguous network(room) name"},
      {{"-n", "Net01", "list"}, true, 85, u""},
      {{"mute", "C"}, false, 77, u""},
      {{"mute", "C", ""}, false, 77, u""},
      {{"movetemp", "10m", "C", "NetA", ""}, false, 70, u""},
      {{"movetemp", "10m", "C", "NetA"}, false, 70, u""},
      {{"managerauthenable", "4"}, false, 16, u"Invalid manager index"},
      {{"managerauthenable", "01"}, false, 16, u"Invalid manager index"},
      {{"setloglevel", "9"}, false, 50, u"Invalid log level: 9"},
      {{"dsetloglevelmanidx", "1", "bogus"}, false, 18, u"Invalid log level: bogus"},
      {{"dservmanmode", "q"}, false, 43, u"Invalid manager mode"},
      {{"-t", "5m", "mutetemp", "10m", "C", "N"}, false, 78, u"Ambiguous time setting"},
      {{"mutetemp", "70y", "C", "N"}, false, 78, u"Invalid time interval"},
      {{"noticeset", "", "Net01"}, true, 83, u""},
      {{"noticeset", "Net01"}, false, 83, u""},
      {{"sendhugesound", "nobody", "N"}, false, 58, u"Wrong clientid or email: nobody"},
      {{"sendhugesound", "someone@example.org", "N"}, true, 58, u""},
      {{"logtext", ""}, true, 89, u""},
      {{"daemon", ""}, false, 1, u""},
      {{"daemon", "a.ini", "extra"}, true, 1, u""},
      {{"clientid"}, false, 102, u""},
      // A failure without a reason of its own reports none, even after an
      // option that set one and passed.
      {{"-t", "5m", "mute", "C"}, false, 77, u""},
  };
  for (const auto &c : cases) {
    // The parser's vector includes the program name first, as argv does.
    std::vector<std::string> args = {"ZAVServerConsole"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    std::string shown;
    for (const auto &a : c.Args)
      shown += "[" + a + "]";
    TZAVSVCCommandLineOptions o;
    // count and code start at values a successful parse overwrites, so the checks see what the
    // parser wrote.
    int32_t count = -1;
    uint8_t code = 255;
    uint32_t flags = 0;
    const bool ok = ParseCommandLine(args, count, o, code, flags);
    EXPECT_EQ(ok, c.Ok) << shown;
    EXPECT_EQ(Utf16ToUtf8(o.ErrorText), Utf16ToUtf8(c.Reason)) << shown;
    // A failure expected with code 0 leaves code unchecked: these cases make no claim about what
    // the parser leaves there.
    if (c.Ok || c.Code != 0) {
      EXPECT_EQ(int(code), int(c.Code)) << shown;
    }
  }
}

// Parses argv (without the program name); expects success.
TZAVSVCCommandLineOptions Parsed(std::vector<std::string> args, uint8_t &code, int32_t &count)
{
  // args is taken by value, so prepending the program name leaves the caller's list alone.
  args.insert(args.begin(), "ZAVServerConsole");
  TZAVSVCCommandLineOptions o;
  uint32_t flags = 0;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(ParseCommandLine(args, count, o, code, flags));
  return o;
}

TEST(ParseCommandLine, FieldsOfTheOptionsRecord)
{
  uint8_t code = 0;
  int32_t count = 0;

  auto o = Parsed({"mute", "-t", "1h", "C", "N"}, code, count);
  // Options end at the command word: "-t" is parameter 1.
  EXPECT_EQ(code, 77);
  // count is 5 for the five arguments after the program name. TimeGiven stays false because this
  // "-t" is a parameter, not an option.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(o.Param1, u"-t");
  EXPECT_EQ(o.Param2, u"1h");
  EXPECT_EQ(o.ConfigFile, u"C");
  EXPECT_FALSE(o.TimeGiven);

  o = Parsed({"-c", "x.ini", "mute", "C", "N"}, code, count);
  EXPECT_EQ(o.ConfigFile, u"x.ini");
  // ConfigDefaulted stays true even when -c names the file. A config word after the command, as
  // with debug below, clears it. daemon with neither falls back to server.ini.
  EXPECT_TRUE(o.ConfigDefaulted);

  o = Parsed({"daemon"}, code, count);
  EXPECT_EQ(o.ConfigFile, u"server.ini");
  EXPECT_TRUE(o.ConfigDefaulted);

  o = Parsed({"-1", "debug", "/etc/zav.ini"}, code, count);
  EXPECT_EQ(code, 99);
  EXPECT_TRUE(o.NoPidFile);
  EXPECT_EQ(o.ConfigFile, u"/etc/zav.ini");
  EXPECT_FALSE(o.ConfigDefaulted);

  o = Parsed({"-n", "Net01", "list"}, code, count);
  EXPECT_TRUE(o.NetworkGiven);
  EXPECT_EQ(o.NetworkName, u"Net01");

  // -f turns on all five show flags without FlatList. -u gives Utf8Output 1. A backslash followed
  // by t becomes a tab. -8 stores its text as the heap value, and -2 sets DontVerifyDb.
  o = Parsed({"-f", "-u", "--deli", "\\t", "-8", "64m", "-2", "list"}, code, count);
  EXPECT_TRUE(o.ShowIp && o.ShowEMail && o.ShowServerId && o.ShowProto && o.ShowManagerId);
  EXPECT_FALSE(o.FlatList);
  EXPECT_EQ(o.Utf8Output, 1);
  EXPECT_EQ(o.ListDelimiter, u'\t');
  EXPECT_EQ(o.Heap, u"64m");
  EXPECT_TRUE(o.DontVerifyDb);

  // An escape the parser does not know leaves the delimiter at ';'.
  o = Parsed({"-r", "\\X", "list"}, code, count);
  EXPECT_EQ(o.ListDelimiter, u';');

  o = Parsed({"-l", "-y", "-i", "-d", "-e", "-p", "-m", "list"}, code, count);
  EXPECT_TRUE(o.FlatList && o.ShowEmpty && o.ShowIp && o.ShowServerId && o.ShowEMail && o.ShowProto &&
              o.ShowManagerId);

  // "ALL" maps to log level 5.
  o = Parsed({"dsetloglevelmanidx", "3", "ALL"}, code, count);
  EXPECT_EQ(o.ManagerIndex, 3);
  EXPECT_EQ(o.LogLevel, 5);

  o = Parsed({"dservmanmode", "light"}, code, count);
  EXPECT_EQ(o.ManagerMode, 2);

  // 1h30m adds its parts: 3600 + 30 × 60 = 5400 seconds.
  o = Parsed({"mutetemp", "1h30m", "C", "N"}, code, count);
  EXPECT_EQ(o.TimeSeconds, 5400u);

  o = Parsed({"--time=2d", "mute", "C", "N"}, code, count);
  EXPECT_TRUE(o.TimeGiven);
  // 2d is 2 × 86400 = 172800 seconds.
  EXPECT_EQ(o.TimeSeconds, 172800u);

  const std::string id = ZAVSourceIdFromString("someone@example.org");
  // A source id built from an address passes through unchanged as parameter 1.
  o = Parsed({"sendhugesound", id, "N"}, code, count);
  EXPECT_EQ(Utf16ToUtf8(o.Param1), id);
}

TEST(ParseCommandLine, TimeLimitKeepsSecondsPositiveInTheRequestFields)
{
  uint64_t s = 0;
  // A bare ten-digit number is refused, as 4294967296 is with -t above. 68 years stays within
  // ZAVCommandLineMaxTimeSeconds, 136 years is refused, and "0" is a valid zero-second interval.
  EXPECT_TRUE(ParseCommandLineTime(u"2147483647", s) == false);  // ten digits: not an interval
  EXPECT_TRUE(ParseCommandLineTime(u"68y", s));
  EXPECT_LE(s, ZAVCommandLineMaxTimeSeconds);
  EXPECT_FALSE(ParseCommandLineTime(u"136y", s));
  EXPECT_TRUE(ParseCommandLineTime(u"0", s));
  EXPECT_EQ(s, 0u);
}

}  // namespace
