// Character-set conversion: the converter object, the one-call conversions
// and the system character set. Reference results come from the iconv
// command-line tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

// Runs the iconv tool from an argument vector with input on standard input;
// nullopt when it cannot run or exits with an error.
std::optional<std::string> RunIconv(const std::string &from, const std::string &to,
                                    const std::string &input)
{
  // mkstemp replaces the XXXXXX suffix, then creates and opens each file; both names are unlinked
  // below, once the output has been read.
  char inName[] = "/tmp/qen_iconv_in_XXXXXX";
  char outName[] = "/tmp/qen_iconv_out_XXXXXX";
  int in = mkstemp(inName);
  int out = mkstemp(outName);
  if (in < 0 || out < 0)
    return std::nullopt;
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return std::nullopt;
  // The child inherits this descriptor with its offset, so the input file is rewound first;
  // otherwise the tool would read from the end and see nothing.
  lseek(in, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    // In the child the temporary files become standard input and output, and stderr goes to
    // /dev/null so the tool's complaints stay out of the test output.
    dup2(in, 0);
    dup2(out, 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
      dup2(devnull, 2);
    // execlp searches PATH, and its argument list must end with a null char pointer. If exec
    // fails, _exit(127) ends the child without flushing the stdio buffers it copied, and the
    // nonzero status makes the parent return nullopt.
    execlp("iconv", "iconv", "-f", from.c_str(), "-t", to.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  // When fork fails, pid is -1: there is no wait, and the check at the end returns nullopt after
  // the cleanup.
  if (pid > 0)
    waitpid(pid, &status, 0);
  std::string result;
  // The child's stdout shares this descriptor's file offset, which its writes left at the end, so
  // the output is rewound before reading.
  lseek(out, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0)
    result.append(buf, static_cast<size_t>(n));
  close(in);
  close(out);
  unlink(inName);
  unlink(outName);
  // Output is read and cleaned up in every case but kept only after a normal exit with status 0.
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return result;
}

bool HaveIconvTool()
{
  // A function-local static, so the probe runs once per process. It succeeds only when the tool
  // can be started and converts one character.
  static const bool have = RunIconv("UTF-8", "UTF-8", "x").has_value();
  return have;
}

// Each int is cast to char, so 0xE9 gives the byte E9 even where char is signed.
std::string Bytes(std::initializer_list<int> v)
{
  std::string r;
  for (int b : v)
    r += static_cast<char>(b);
  return r;
}

// U+1F600 is two UTF-16 units, so size() is 2 and a per-unit conversion sees two units.
const std::u16string kSmile = u"\U0001F600"; // outside the BMP: a surrogate pair

} // namespace

// ---------------------------------------------------------------------------
// Against the iconv tool.

struct TEightBitCase {
  const char *charset;
  std::u16string text; // fully representable in the set
  // CP1251 leaves 0x98 unassigned; listing it keeps it out of the all-bytes string below.
  std::vector<int> undefined; // bytes the set leaves unassigned
};

class EightBitSets : public ::testing::TestWithParam<TEightBitCase> {};

TEST_P(EightBitSets, EncodeAndDecodeAgreeWithIconvTool)
{
  if (!HaveIconvTool())
    GTEST_SKIP() << "iconv tool not available";
  const TEightBitCase &c = GetParam();
  TAnsiUnicodeConverter conv;
  // The name goes through Utf8ToUtf16 because SetCharset takes a UTF-16 name.
  conv.AttachContext(GetConverterContext())->SetCharset(Utf8ToUtf16(c.charset));

  // Reference bytes come from the tool converting the UTF-8 form of the text into the set; encode
  // and decode are both compared with them.
  std::optional<std::string> expected = RunIconv("UTF-8", c.charset, Utf16ToUtf8(c.text));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(conv.UnicodeToAnsi(c.text), *expected);
  EXPECT_EQ(conv.AnsiToUnicode(*expected), c.text);

  // Every assigned byte of the set decodes as the tool decodes it, and back.
  std::string all;
  // Starts at 1, so byte 0 is not included. Unassigned bytes are skipped, since the tool's
  // conversion of the whole string must succeed for the comparison.
  for (int b = 1; b < 256; ++b)
    if (std::find(c.undefined.begin(), c.undefined.end(), b) == c.undefined.end())
      all += static_cast<char>(b);
  std::optional<std::string> utf8 = RunIconv(c.charset, "UTF-8", all);
  ASSERT_TRUE(utf8.has_value());
  std::u16string decoded = conv.AnsiToUnicode(all);
  EXPECT_EQ(decoded, Utf8ToUtf16(*utf8));
  EXPECT_EQ(conv.UnicodeToAnsi(decoded), all);
  EXPECT_EQ(conv.BufToUnicode(all.data(), static_cast<int32_t>(all.size())), decoded);

  // The one-call layer gives the same.
  std::string oneCall;
  // The one-call functions return 0 on success and fill their output argument.
  EXPECT_EQ(UnicodeToCharset(c.text, c.charset, oneCall), 0);
  EXPECT_EQ(oneCall, *expected);
  std::u16string back;
  EXPECT_EQ(CharsetToUnicode(all, c.charset, back), 0);
  EXPECT_EQ(back, decoded);
}

INSTANTIATE_TEST_SUITE_P(
    CharsetConversion, EightBitSets,
    ::testing::Values(TEightBitCase{"CP1251", u"Привет, мир! №5 – «ёЁ»", {0x98}},
                      TEightBitCase{"ISO-8859-1", u"Grüße, façade ÿ ©", {}},
                      TEightBitCase{"KOI8-R", u"Съешь же ещё этих мягких булок", {}}),
    [](const ::testing::TestParamInfo<TEightBitCase> &i) {
      // Test names take only letters, digits and underscores, so "ISO-8859-1" becomes
      // "ISO_8859_1".
      std::string n = i.param.charset;
      for (char &ch : n)
        if (ch == '-')
          ch = '_';
      return n;
    });

TEST(CharsetConversion, NonBmpRoundTripsThroughUtf8)
{
  TAnsiUnicodeConverter conv;
  // A lower-case name is accepted.
  conv.SetCharset(u"utf-8");
  // Covers every UTF-8 length: a is 1 byte, é 2, € 3 and the pair 4.
  const std::u16string text = u"a" + kSmile + u"é€" + kSmile;
  const std::string utf8 = Utf16ToUtf8(text);
  EXPECT_EQ(conv.UnicodeToAnsi(text), utf8);
  EXPECT_EQ(conv.AnsiToUnicode(utf8), text);
  EXPECT_EQ(UnicodeToUTF8(text), utf8);
  EXPECT_EQ(UTF8BufToUnicode(utf8.data(), static_cast<int32_t>(utf8.size())), text);
  if (HaveIconvTool()) {
    std::optional<std::string> tool = RunIconv("UTF-8", "UTF-16LE", utf8);
    ASSERT_TRUE(tool.has_value());
    // The tool writes UTF-16LE, so its byte count halves into code units that are copied straight
    // into the string.
    std::u16string fromTool(tool->size() / 2, u'\0');
    memcpy(fromTool.data(), tool->data(), tool->size());
    EXPECT_EQ(fromTool, text);
  }

  // Large input: nothing is lost to buffer sizing.
  std::u16string big;
  // i from 0 to 19999 gives 6667 pairs and 13333 ж, so 6667*4 + 13333*2 = 53334 UTF-8 bytes.
  for (int i = 0; i < 20000; ++i)
    big += (i % 3 == 0) ? kSmile : std::u16string(u"ж");
  EXPECT_EQ(conv.AnsiToUnicode(conv.UnicodeToAnsi(big)), big);
}

TEST(CharsetConversion, UnrepresentableUnitsBecomeQuestionMarks)
{
  struct Case {
    const char16_t *charset;
    std::u16string text;
    std::string expected;
  };
  // é and € have no KOI8-R code and each become one '?'. In ISO-8859-1, é is E9.
  const Case cases[] = {
      {u"KOI8-R", u"aé€b", "a??b"},
      {u"ISO-8859-1", u"é€", Bytes({0xE9, '?'})},
      // A pair is two units, each unconvertible.
      {u"CP1251", u"x" + kSmile + u"y", "x??y"},
      // Unpaired surrogates, also one cut off at the end.
      {u"UTF-8", std::u16string(u"a") + char16_t(0xDC00) + u"b" + char16_t(0xD83D), "a?b?"},
  };
  for (const Case &c : cases) {
    TAnsiUnicodeConverter conv;
    conv.SetCharset(c.charset);
    // The charset name is streamed so a failure shows which case broke.
    EXPECT_EQ(conv.UnicodeToAnsi(c.text), c.expected) << Utf16ToUtf8(c.charset);
  }
}

TEST(CharsetConversion, DecodingStopsAtInvalidSequenceWhileWrappersWiden)
{
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  // The literal is split so that B is not read as part of the \xFF escape.
  const std::string bad = "A\xFF" "B";
  // Decoding keeps what was converted before the invalid byte and drops the rest.
  EXPECT_EQ(conv.AnsiToUnicode(bad), u"A");
  EXPECT_EQ(conv.AnsiToUnicode("ok\xE2\x82"), u"ok"); // cut off at the end
  // The free wrapper falls back to widening the whole input.
  EXPECT_EQ(UTF8BufToUnicode(bad.data(), static_cast<int32_t>(bad.size())), u"A\u00FFB");

  std::u16string out;
  // The return value is the errno code EILSEQ, and the output still holds the prefix decoded so
  // far.
  EXPECT_EQ(CharsetToUnicode(bad, "UTF-8", out), EILSEQ);
  EXPECT_EQ(out, u"A");
  // A converter keeps working after a failed conversion.
  EXPECT_EQ(conv.AnsiToUnicode("\xC3\xA4"), u"ä");
}

TEST(CharsetConversion, BinIsOneBytePerCharacter)
{
  TAnsiUnicodeConverter conv;
  // The name is trimmed of blanks and upper-cased: "  bin " is stored as BIN.
  conv.SetCharset(u"  bin ");
  EXPECT_EQ(conv.GetCharsetName(), u"BIN");
  EXPECT_EQ(conv.AnsiToUnicode(Bytes({0xC3, 0xA4})), u"\u00C3\u00A4");
  // Units up to 0xFF become their byte; € (U+20AC) becomes '?'.
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E4\u20AC"), Bytes({0xE4, '?'}));
  // Explicit lengths keep the NUL byte in both directions.
  EXPECT_EQ(conv.AnsiToUnicode(std::string("\0\x01", 2)), std::u16string(u"\0\x01", 2));

  // Selecting a real set afterwards leaves BIN behind.
  conv.SetCharset(u"KOI8-R");
  // In KOI8-R byte C1 is Cyrillic а; after BIN is chosen again, the same byte widens to U+00C1.
  EXPECT_EQ(conv.AnsiToUnicode(Bytes({0xC1})), u"а");
  conv.SetCharset(u"BIN");
  EXPECT_EQ(conv.AnsiToUnicode(Bytes({0xC1})), u"\u00C1");
}

TEST(CharsetConversion, NewConverterUsesPlainFallback)
{
  TAnsiUnicodeConverter conv;
  EXPECT_EQ(conv.GetCharsetName(), u"");
  conv.SetCharset(u"   "); // blank: same as the empty name, nothing changes
  // With no set chosen, bytes widen as in Latin-1 and units above 0xFF become '?'.
  EXPECT_EQ(conv.AnsiToUnicode(Bytes({0xE9})), u"é");
  EXPECT_EQ(conv.UnicodeToAnsi(u"é€"), Bytes({0xE9, '?'}));
  EXPECT_EQ(conv.UnicodeToAnsi(u""), "");
  // A zero length gives an empty result whatever the pointer holds.
  EXPECT_EQ(conv.BufToUnicode("x", 0), u"");
}

TEST(CharsetName, NormalisedAndUnknownNamesRejected)
{
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u" koi8-r\t");
  EXPECT_EQ(conv.GetCharsetName(), u"KOI8-R");

  // Twice, so that a failure that follows a failure still leaves the earlier set in place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      conv.SetCharset(u" no-such-set ");
      FAIL() << "no exception";
    } catch (const EAnsiUnicodeConverterInvalidCharsetName &e) {
      // The name appears as given, blanks included, hence the two spaces after the colon.
      EXPECT_EQ(e.Message(), u"Invalid or unknown charset name:  no-such-set ");
    }
    // The failed name is not kept: the converter still speaks KOI8-R.
    EXPECT_EQ(conv.GetCharsetName(), u"KOI8-R");
    EXPECT_EQ(conv.AnsiToUnicode(Bytes({0xC1})), u"а");
  }

  // A name that is not printable ASCII never reaches iconv.
  EXPECT_THROW(conv.SetCharset(u"\u0155TF-8"), EAnsiUnicodeConverterInvalidCharsetName);
  // The length 7 keeps the embedded NUL, so the name is checked in full rather than cut at the
  // NUL.
  EXPECT_THROW(conv.SetCharset(std::u16string(u"UTF-8\0X", 7)),
               EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_EQ(conv.GetCharsetName(), u"KOI8-R");
}

TEST(CharsetName, CheckCharsetNamePrefixesContext)
{
  EXPECT_NO_THROW(CheckCharsetName(u"UTF-8", u"Server", GetConverterContext()));
  EXPECT_NO_THROW(CheckCharsetName(u"bin", u"", GetConverterContext()));
  try {
    CheckCharsetName(u"BOGUS", u"Section [Server], key Charset", GetConverterContext());
    FAIL() << "no exception";
  } catch (const EAnsiUnicodeConverterInvalidCharsetName &e) {
    // A non-empty context is put before the message with ": ".
    EXPECT_EQ(e.Message(), u"Section [Server], key Charset: Invalid or unknown charset name: BOGUS");
  }
  try {
    // With an empty context and a null context the name is still checked, and the message has no
    // prefix.
    CheckCharsetName(u"BOGUS", u"", nullptr);
    FAIL() << "no exception";
  } catch (const EAnsiUnicodeConverterError &e) {
    EXPECT_EQ(e.Message(), u"Invalid or unknown charset name: BOGUS");
    // Caught through the base class, yet ClassName reports the derived type.
    EXPECT_STREQ(e.ClassName(), "EAnsiUnicodeConverterInvalidCharsetName");
  }
}

TEST(CharsetOneCallLayer, UnknownSetsFallBackAndReportTheError)
{
  std::string bytes = "unchanged";
  // A nonzero return, yet the output is replaced by the plain fallback: é becomes E9, € becomes
  // '?'.
  EXPECT_NE(UnicodeToCharset(u"é€", "NO-SUCH-SET", bytes), 0);
  EXPECT_EQ(bytes, Bytes({0xE9, '?'}));
  std::u16string text;
  EXPECT_NE(CharsetToUnicode(Bytes({0xE9}), "NO-SUCH-SET", text), 0);
  EXPECT_EQ(text, u"é");

  // Empty input opens nothing, even for an unknown set.
  bytes = "x";
  // Empty input returns 0 and empties the output.
  EXPECT_EQ(UnicodeToCharset(u"", "NO-SUCH-SET", bytes), 0);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(CharsetBufToUnicode("abc", 0, "NO-SUCH-SET", text), 0);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(UnicodeToUTF8(u""), "");

  // The cores accept a closed descriptor.
  const iconv_t none = reinterpret_cast<iconv_t>(-1);
  // (iconv_t)-1 is what iconv_open returns on failure. The cores then convert plainly: Ж (U+0416)
  // becomes '?', and C6 widens to Æ.
  EXPECT_EQ(UnicodeToCharsetCore(none, u"aЖ", bytes), 0);
  EXPECT_EQ(bytes, "a?");
  EXPECT_EQ(CharsetToUnicodeCore(none, Bytes({0xC6}), text), 0);
  EXPECT_EQ(text, u"Æ");
}

TEST(CharsetAsciiRoutines, CaseMappingAndWidening)
{
  EXPECT_TRUE(IsASCIIString(u""));
  EXPECT_TRUE(IsASCIIString(u"abc\x7F"));
  EXPECT_FALSE(IsASCIIString(u"ab\u0080"));
  // Only a–z and A–Z change; ` { @ [ sit next to those ranges and stay as they are, as do ß and ä.
  EXPECT_EQ(AsciiUpperCaseU(u"azAZ\u00DF\u00E4{`"), u"AZAZ\u00DF\u00E4{`");
  EXPECT_EQ(AsciiLowerCaseU(u"AZaz\u00C4@["), u"azaz\u00C4@[");
  EXPECT_EQ(AsciiUpperCaseA("koi8-r\xE4"), "KOI8-R\xE4");
  // Each unit keeps its low byte: Ł U+0141 gives 0x41, € U+20AC gives 0xAC.
  EXPECT_EQ(UnicodeToLowBytes(u"\u0141A\u20AC"), "\x41" "A\xAC");
  EXPECT_EQ(BytesToUnicode(Bytes({0x41, 0xFF})), u"A\u00FF");
  EXPECT_EQ(BufToUnicode(nullptr, 5), u"");

  char narrow[4];
  const char16_t wide[] = u"xy\u0100";
  // Returns the pointer past the last byte written; U+0100 narrows to 0.
  EXPECT_EQ(NarrowToBytes(narrow, wide, 3), narrow + 3);
  EXPECT_EQ(std::string(narrow, 3), Bytes({'x', 'y', 0}));
  char16_t widened[3];
  EXPECT_EQ(WidenBytes(widened, "\xFFz", 2), widened + 2);
  EXPECT_EQ(std::u16string(widened, 2), u"\u00FFz");
}

// ---------------------------------------------------------------------------
// System character set from the environment.

class SystemCharsetEnv : public ::testing::Test {
 protected:
  // Lower- and mixed-case spellings are listed because detection finds these names in any case.
  static constexpr const char *kVars[] = {"LANG", "LANGUAGE", "MM_CHARSET", "lang", "Language"};

  void TearDown() override
  {
    f_Env.Restore();
    // The real environment is restored and then detected again, so later tests see its charset and
    // not one set here.
    DetectSystemCharset();
  }

  // Built from the same list of names that the tests set and clear.
  ClearedEnv f_Env{kVars};
};

TEST_F(SystemCharsetEnv, DetectTable)
{
  struct Case {
    std::vector<std::pair<const char *, const char *>> env;
    const char *expected;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "UTF-8"},
      {{{"LANGUAGE", "ru_RU.KOI8-R"}}, "KOI8-R"},
      {{{"MM_CHARSET", "CP1251"}}, "CP1251"},
      {{{"LANG", "ru_RU.CP1251"}, {"LANGUAGE", "ru_RU.KOI8-R"}}, "CP1251"},
      {{{"lang", "ru_RU.KOI8-R"}}, "KOI8-R"},      // names in any case
      {{{"Language", "x.ISO-8859-1"}}, "ISO-8859-1"},
      // Nothing iconv knows: a service environment must still work.
      {{{"LANG", "C"}}, "UTF-8"},
      {{{"LANG", "POSIX"}}, "UTF-8"},
      {{{"LANG", "xx_XX.NO-SUCH-SET"}}, "UTF-8"},
      {{{"LANG", "en."}}, "UTF-8"},
      {{}, "UTF-8"},
  };
  for (const Case &c : cases) {
    // Every variable is cleared before each case so one case's setting cannot leak into the next.
    for (const char *v : kVars)
      unsetenv(v);
    for (auto &[name, value] : c.env)
      setenv(name, value, 1);
    // The case with both LANG and LANGUAGE gives CP1251, so LANG wins; a name the tool does not
    // know falls back to UTF-8.
    DetectSystemCharset();
    EXPECT_EQ(SystemCharset, c.expected) << (c.env.empty() ? "(none)" : c.env[0].second);
    // The output set follows the system set after each detection.
    EXPECT_EQ(OutputCharset, SystemCharset);
  }

  // The system conversions follow the detected set.
  for (const char *v : kVars)
    unsetenv(v);
  setenv("LANG", "ru_RU.KOI8-R", 1);
  DetectSystemCharset();
  // In KOI8-R, а is C1 and я is D1.
  EXPECT_EQ(UnicodeToSystemCharset(u"ая"), Bytes({0xC1, 0xD1}));
  EXPECT_EQ(UnicodeToOutputCharset(u"ая€"), Bytes({0xC1, 0xD1, '?'}));
  EXPECT_EQ(SystemCharsetToUnicode(Bytes({0xC1, 0xD1})), u"ая");
  EXPECT_EQ(UnicodeToSystemProc(u"я"), Bytes({0xD1}));
  EXPECT_EQ(SystemToUnicodeProc(Bytes({0xD1})), u"я");
  // ASCII passes through unchanged.
  EXPECT_EQ(AnsiToSystemProc("a/b"), "a/b");
}

TEST_F(SystemCharsetEnv, EnvironmentLookupIgnoresCaseOfNames)
{
  setenv("lang", "first", 1);
  // A variable set as "lang" is found under every spelling of the name.
  EXPECT_EQ(GetEnvIgnoreCase("LANG"), "first");
  EXPECT_EQ(GetEnvIgnoreCase("Lang"), "first");
  EXPECT_EQ(GetEnvIgnoreCase("QEN_SURELY_NOT_SET"), "");

  const std::string longValue(300, 'v');
  setenv("LANGUAGE", longValue.c_str(), 1);
  bool seen = false;
  // Entries are numbered from 1 to EnvCountWrap; 0 and count + 1 give empty strings.
  for (int32_t i = 1; i <= EnvCountWrap(); ++i) {
    std::string e = EnvStrWrap(i);
    if (e.rfind("LANGUAGE=", 0) == 0) {
      seen = true;
      // "LANGUAGE=" plus the 300-character value would be 309 bytes; the entry comes back cut to
      // 255.
      EXPECT_EQ(e.size(), 255u);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(EnvStrWrap(EnvCountWrap() + 1), "");
  EXPECT_EQ(EnvStrWrap(0), "");
}
