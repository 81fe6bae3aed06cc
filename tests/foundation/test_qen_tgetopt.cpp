#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen_tgetopt.h"

namespace {

const char *const kShort = "8:r:t:n:c:hlyidepmfu12";

std::vector<std::string> Argv(std::vector<std::string> args)
{
  args.insert(args.begin(), "zavserver");
  return args;
}

TGetopt MakeServerParser(const std::vector<std::string> &args)
{
  TGetopt g(Argv(args), kShort);
  g.AddLongOption("help", 'h');
  g.AddLongOption("net", 'n');
  g.AddLongOption("config", 'c');
  return g;
}

// Runs the parser to its end: each option as its character, "[name]" for a
// long one, ":" and the argument when there is one; then " |" and the
// non-options, each after a blank.
std::string Trace(TGetopt &g)
{
  std::string out;
  while (g.GetNextOption()) {
    if (!out.empty())
      out += ' ';
    EXPECT_EQ(g.IsLongOnly, g.OptChar == 0);
    if (g.OptChar)
      out += g.OptChar;
    if (!g.LongName.empty())
      out += "[" + g.LongName + "]";
    if (!g.OptArg.empty())
      out += ":" + g.OptArg;
  }
  out += " |";
  for (const std::string &s : g.NonOptions)
    out += " " + s;
  return out;
}

struct TraceCase {
  std::vector<std::string> args;
  std::string expected;
};

} // namespace

TEST(Getopt, OptionsArgumentsAndNonOptions)
{
  const TraceCase cases[] = {
      {{}, " |"},
      {{"-h", "daemon"}, "h | daemon"},
      {{"-n7", "run"}, "n:7 | run"},
      {{"-n", "7", "run"}, "n:7 | run"},
      {{"--net=7", "run"}, "n[net]:7 | run"},
      {{"--net", "7", "run"}, "n[net]:7 | run"},
      {{"-hl"}, "h l |"},
      {{"-c/etc/x.ini", "run"}, "c:/etc/x.ini | run"},
      {{"-hc", "/etc/x.ini", "stop"}, "h c:/etc/x.ini | stop"},
      {{"-n", "-", "x"}, "n:- | x"},            // a lone "-" is a non-option
      {{"-u12", "status"}, "u 1 2 | status"},
      {{"--config", "a b.ini"}, "c[config]:a b.ini |"},
      {{"---help"}, "h[help] |"},               // extra leading dashes dropped
      // Parsing stops at the first non-option; later options are not parsed.
      {{"daemon", "-h"}, " | daemon -h"},
      {{"x"}, " | x"},
      {{"-h", "-", "-l"}, "h | - -l"},
      {{"-h", "", "-l"}, "h |  -l"},            // the empty argument too
      // "--" ends the options and is dropped.
      {{"-l", "--", "-h", "run"}, "l | -h run"},
  };
  for (const TraceCase &c : cases) {
    TGetopt g = MakeServerParser(c.args);
    EXPECT_EQ(Trace(g), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Getopt, OptionalArgumentsAndLongOnlyOptions)
{
  const TraceCase cases[] = {
      {{"-a"}, "a |"},
      {{"-afoo"}, "a:foo |"},
      {{"-a", "x", "y"}, "a:x | y"},  // an optional argument also comes from the next argument
      {{"-ab"}, "a:b |"},            // the rest of the group is the argument
      {{"-ba"}, "b a |"},
      {{"--all=1"}, "a[all]:1 |"},
      {{"--all", "-b"}, "a[all] b |"},
      {{"--level=3", "go"}, "[level]:3 | go"},
      {{"--level", "3"}, "[level]:3 |"},
      {{"--maybe", "--flag"}, "[maybe] [flag] |"},
      {{"--maybe="}, "[maybe] |"},
      // A long option standing for a character missing from the short
      // string takes the table's argument kind.
      {{"--zed", "v"}, "z[zed]:v |"},
  };
  for (const TraceCase &c : cases) {
    TGetopt g(Argv(c.args), "a::b",
              TLongopts{{"all", 'a', 0}, {"level", 0, 1}, {"maybe", 0, 2}});
    g.AddLongOptionEx("flag", 0, 0);
    g.AddLongOptionEx("zed", 'z', 1);
    EXPECT_EQ(Trace(g), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(Getopt, BadOptionsRaiseWithTheirTexts)
{
  struct Case {
    std::vector<std::string> args;
    std::u16string message;
    std::string argText;
    std::string optionText;
    int32_t position;
  };
  const std::u16string invalid = u"Invalid command line option encountered!";
  const std::u16string invalidLong = u"Invalid long command line option encountered!";
  const std::u16string missing = u"Required argument missing!";
  const std::u16string noArgs = u"This long parameter expects no arguments!";
  const Case cases[] = {
      {{"-x"}, invalid, "-x", "x", 2},
      {{"-hlx"}, invalid, "-hlx", "x", 4},
      {{"-:"}, invalid, "-:", ":", 2},  // ':' is never an option
      {{"--nett"}, invalidLong, "--nett", "nett", 3},
      {{"--Help"}, invalidLong, "--Help", "Help", 3},  // names are case-sensitive
      {{"--help=1"}, noArgs, "--help=1", "help", 7},
      {{"--help="}, noArgs, "--help=", "help", 7},
      {{"-n"}, missing, "-n", "n", 2},
      {{"-h", "-n", "-h"}, missing, "-n", "n", 2},
      {{"-n", "--"}, missing, "-n", "n", 2},
      {{"-n", ""}, missing, "-n", "n", 2},  // an empty argument counts as missing
      {{"--net"}, missing, "--net", "net", 6},
      {{"--net="}, missing, "--net=", "net", 6},
  };
  for (const Case &c : cases) {
    TGetopt g = MakeServerParser(c.args);
    try {
      while (g.GetNextOption()) {
      }
      ADD_FAILURE() << "no exception for " << ::testing::PrintToString(c.args);
    } catch (const EGetoptException &e) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName(), "EGetoptException");
      EXPECT_EQ(e.ArgText, c.argText);
      EXPECT_EQ(e.OptionText, c.optionText);
      EXPECT_EQ(e.ArgPosition, c.position);
    }
  }
}

TEST(Getopt, NonOptionsAsText)
{
  TGetopt g = MakeServerParser({"-h", "setname", "Z\xC3\xBCrich"});
  while (g.GetNextOption()) {
  }
  EXPECT_EQ(g.GetNonOption(0), u"setname");
  EXPECT_EQ(g.GetNonOption(1), u"Z\u00fcrich");
  EXPECT_EQ(g.GetNonOption(2), u"");
  EXPECT_EQ(g.GetNonOption(-1), u"");

  // The end is final: later calls neither find options nor lose the list.
  EXPECT_FALSE(g.GetNextOption());
  EXPECT_EQ(g.NonOptions.size(), 2u);
  EXPECT_EQ(g.OptChar, 0);
  EXPECT_TRUE(g.OptArg.empty());
}
