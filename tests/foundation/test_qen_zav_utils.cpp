/*
 * Checks the ZAV helper routines: parsing of escaped characters, ports, IP versions and
 * abbreviations, fitting converted text into a byte limit, clamping a 64-bit count, the in-place
 * buffer writers, the KP answer and reading a port from an INI file. Parsers that report success
 * through a bool are called with a sentinel already in their output. Each row then checks both the
 * result and that a failed parse leaves the output untouched. The writers run against a small
 * stack buffer filled with '#', so any byte written outside the expected range shows in the
 * compared string.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_inifile_utf8.h"
#include "qen_zav_utils.h"
#include "zav_test_support.h"

namespace {

std::string Narrow(std::u16string_view s)
{
  return std::string(s.begin(), s.end());
}

} // namespace

TEST(ZavUtils, ParseEscapedChar)
{
  struct Case {
    std::u16string text;
    char16_t expected;
  };
  // A text not starting with a backslash gives its first unit ("|x" gives '|'), and empty text
  // gives the default. After a backslash can come: t or a word starting with lowercase t for tab;
  // another backslash; a decimal up to 65535, where a leading space is allowed; or x, X, ux or UX
  // followed by hex up to FFFF. Anything else gives the default, including \T, \70000 and a space
  // after the hex digits.
  const std::vector<Case> cases = {
      {u"", u';'},
      {u"\\t", u'\t'},
      {u"\\tab", u'\t'},
      {u"\\T", u';'},
      {u"\\\\", u'\\'},
      {u"\\65", u'A'},
      {u"\\ 65", u'A'},
      {u"\\70000", u';'},
      {u"\\65535", u'\uFFFF'},
      {u"\\-1", u';'},
      {u"\\", u';'},
      {u"\\q", u';'},
      {u"\\x41", u'A'},
      {u"\\X3b", u';'},
      {u"\\UX41", u'A'},
      {u"\\ux003B", u';'},
      {u"\\UX10000", u';'},
      {u"\\x", u';'},
      {u"\\xFFFF", u'\uFFFF'},
      {u"\\x41 ", u';'},
      {u"|x", u'|'},
      {u";", u';'},
      {u"\u00E9", u'\u00E9'},
      {u"\\UX", u';'},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ParseEscapedChar(c.text, u';'), c.expected) << Narrow(c.text);
  }
  // The default is the caller's second argument, not a fixed character.
  EXPECT_EQ(ParseEscapedChar(u"\\q", u'|'), u'|');
}

TEST(ZavUtils, ParsePort)
{
  struct Case {
    std::string text;
    bool ok;
    int32_t port;
  };
  // Valid ports are 1 to 65535, with surrounding blanks trimmed. Zero, negative values, inner
  // blanks, trailing letters and numbers too large for 32 bits are rejected, and the UTF-16 and
  // byte variants must agree on every row.
  const std::vector<Case> cases = {
      {"80", true, 80}, {" 10023 ", true, 10023}, {"1", true, 1},    {"65535", true, 65535},
      {"0", false, 0},  {"65536", false, 0},      {"-1", false, 0},  {"80a", false, 0},
      {"", false, 0},   {"   ", false, 0},        {"8 0", false, 0}, {"99999999999", false, 0},
  };
  for (const Case &c : cases) {
    int32_t port = -5;
    // The text is widened byte by byte, which is exact for these ASCII rows.
    const std::u16string text(c.text.begin(), c.text.end());
    EXPECT_EQ(ParsePortU(text, port), c.ok) << c.text;
    EXPECT_EQ(port, c.ok ? c.port : -5) << c.text;
    port = -5;
    EXPECT_EQ(ParsePortA(c.text, port), c.ok) << c.text;
    EXPECT_EQ(port, c.ok ? c.port : -5) << c.text;
  }
  int32_t port = -5;
  // Tab, CR and LF around the digits are trimmed as well.
  EXPECT_TRUE(ParsePortA(std::string("\t443\r\n", 6), port));
  EXPECT_EQ(port, 443);
}

TEST(ZavUtils, ParseIPVersion)
{
  struct Case {
    std::u16string text;
    bool ok;
    TSynapseListenerIPVersions version;
  };
  // "64" and "46" both mean both address families, with surrounding blanks trimmed; "44", "4a" and
  // "v4" are rejected.
  const std::vector<Case> cases = {
      {u"64", true, ipver_46}, {u" 46 ", true, ipver_46}, {u"4", true, ipver_4},
      {u"6", true, ipver_6},   {u"4a", false, ipver_4},   {u"44", false, ipver_4},
      {u"", false, ipver_4},   {u"v4", false, ipver_4},
  };
  for (const Case &c : cases) {
    TSynapseListenerIPVersions version = ipver_4;
    EXPECT_EQ(ParseIPVersion(c.text, version), c.ok) << Narrow(c.text);
    EXPECT_EQ(version, c.ok ? c.version : ipver_4) << Narrow(c.text);
  }
}

TEST(ZavUtils, IsAbbreviationOf)
{
  struct Case {
    std::u16string word, text;
    int32_t minLen;
    bool expected;
  };
  // A match is either a case-sensitive prefix of Word that is at least MinLen units long, or Word
  // itself followed by more text, as WARNINGS and U12 show. Empty text never matches, and a
  // negative MinLen still lets a one-unit match through.
  const std::vector<Case> cases = {
      {u"WARNING", u"WARN", 3, true},
      {u"WARNING", u"WA", 3, false},
      {u"U1", u"U12", 2, true},
      {u"WARNING", u"", 0, false},
      {u"", u"", 0, false},
      {u"WARNING", u"warn", 3, false},
      {u"WARNING", u"WARNX", 3, false},
      {u"WARNING", u"WARNINGS", 7, true},
      {u"U1", u"U", 2, false},
      {u"A", u"A", -5, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IsAbbreviationOf(c.word, c.text, c.minLen), c.expected)
        << Narrow(c.word) << "/" << Narrow(c.text);
  }
}

TEST(ZavUtils, UnicodeToAnsiFit)
{
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  // Each é takes two UTF-8 bytes, so a limit of 5 or 4 holds two of them (4 bytes) and a limit of
  // 1 holds none; a character is never split.
  const std::u16string tenTwoByte(10, u'\u00E9');
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 5, tenTwoByte), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 4, tenTwoByte), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 1, tenTwoByte), "");
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 0, u"abc"), "");
  EXPECT_EQ(UnicodeToAnsiFit(utf8, -1, u"abc"), "");
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 100, u"a\u00E9b"),
            "a\xC3\xA9"
            "b");
  // The euro sign needs three bytes, which do not fit in the one byte left after "ab".
  EXPECT_EQ(UnicodeToAnsiFit(utf8, 3, u"ab\u20AC"), "ab");

  TAnsiUnicodeConverter latin;
  latin.SetCharset(u"ISO-8859-1");
  // In Latin-1, é is a single byte, so the limit of 3 is filled exactly and the rest is dropped.
  EXPECT_EQ(UnicodeToAnsiFit(latin, 3, u"ab\u00E9cd"), "ab\xE9");
}

TEST(ZavUtils, ClampInt64ToMaxInt)
{
  struct Case {
    int64_t in;
    bool ok;
    int64_t out;
  };
  // Negative values return false and stay as they are. Values from 0 up return true, with anything
  // above 2147483647 lowered to it; e.g. 2^40 becomes 2147483647.
  const std::vector<Case> cases = {
      {-1, false, -1},
      {INT64_MIN, false, INT64_MIN},
      {0, true, 0},
      {2147483647, true, 2147483647},
      {2147483648LL, true, 2147483647},
      {1LL << 40, true, 2147483647},
  };
  for (const Case &c : cases) {
    int64_t v = c.in;
    EXPECT_EQ(ClampInt64ToMaxInt(v), c.ok) << c.in;
    EXPECT_EQ(v, c.out) << c.in;
  }
}

TEST(ZavUtils, InPlaceWriters)
{
  char buf[16];
  char *const end = buf + sizeof buf;

  std::fill(buf, end, '#');
  // PutHex4 writes exactly four uppercase digits and returns the position after them. Bits above
  // the low 16 are dropped, so 0x10000 writes 0000 and 0xFFFFBEEF writes BEEF.
  EXPECT_EQ(PutHex4(buf, end, 0x12AB), buf + 4);
  EXPECT_EQ(std::string(buf, 5), "12AB#");
  PutHex4(buf, end, 0x10000);
  EXPECT_EQ(std::string(buf, 4), "0000");
  PutHex4(buf, end, 0xFFFFBEEF);
  EXPECT_EQ(std::string(buf, 4), "BEEF");

  std::fill(buf, end, '#');
  char *p = BufPutBytes(buf, end, "abc", 3);
  // A negative length writes nothing, here and in BufPutBytesCRLF below.
  p = BufPutBytes(p, end, "zzz", -1);
  // BufPutHex writes two uppercase digits per byte, including the zero byte, which the explicit
  // length keeps.
  p = BufPutHex(p, end, "\x00\xAB\xFF", 3);
  p = BufPutStrCRLF(p, end, "x");
  EXPECT_EQ(std::string(buf, p), "abc00ABFFx\r\n");
  p = BufPutBytesCRLF(buf, end, "zz", -1);
  EXPECT_EQ(std::string(buf, p), "\r\n");
  p = BufPutBytesCRLF(buf, end, "zz", 2);
  EXPECT_EQ(std::string(buf, p), "zz\r\n");
  p = BufPutStrCRLF(buf, end, "");
  EXPECT_EQ(std::string(buf, p), "\r\n");
}

TEST(ZavUtils, InPlaceWritersCheckTheirRoom)
{
  char buf[8];
  char *const end = buf + 4; // four bytes of room; the rest must stay untouched
  struct Case {
    const char *name;
    std::function<void()> write;
  };
  // Each writer must check its room before writing any byte: an overrun throws and leaves all
  // eight bytes as '#'. For example, BufPutBytesCRLF at buf + 3 has one byte left for a two-byte
  // CRLF.
  const std::vector<Case> cases = {
      {"PutHex4", [&] { PutHex4(buf + 1, end, 0x1234); }},
      {"BufPutBytes", [&] { BufPutBytes(buf, end, "abcde", 5); }},
      {"BufPutHex", [&] { BufPutHex(buf, end, "abc", 3); }},
      {"BufPutStrCRLF", [&] { BufPutStrCRLF(buf, end, "abc"); }},
      {"BufPutBytesCRLF", [&] { BufPutBytesCRLF(buf + 3, end, "", 0); }},
  };
  for (const Case &c : cases) {
    std::fill(buf, buf + sizeof buf, '#');
    try {
      c.write();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception &e) {
      EXPECT_STREQ(e.what(), "Buffer too small") << c.name;
    }
    EXPECT_EQ(std::string(buf, sizeof buf), "########") << c.name;
  }
  // Exactly enough room is enough.
  EXPECT_EQ(BufPutStrCRLF(buf, end, "ab"), end);
  EXPECT_EQ(BufPutHex(buf, end, "ab", 2), end);
}

TEST(ZavUtils, KPAnswerShape)
{
  std::string a, b;
  // For this challenge, the answer is the same on both calls and is five decimal digits.
  ASSERT_TRUE(ZAVCalcKPAnswer("12345678", a));
  ASSERT_TRUE(ZAVCalcKPAnswer("12345678", b));
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 5u);
  for (char c : a) EXPECT_TRUE(c >= '0' && c <= '9');
  ASSERT_TRUE(ZAVCalcKPAnswer("00000000", b));
  EXPECT_EQ(b.size(), 5u);

  // Only exactly eight decimal digits are accepted, and a rejected challenge also empties the
  // answer instead of leaving its old content.
  for (const char *bad : {"", "1234567", "123456789", "1234567a", "1234 678"}) {
    std::string answer = "old";
    EXPECT_FALSE(ZAVCalcKPAnswer(bad, answer)) << bad;
    EXPECT_TRUE(answer.empty());
  }
}

TEST(ZavUtils, IniReadPort)
{
  ScratchDir dir("qen_zav_utils");
  const std::string path = dir.Path() + "/t.ini";
  // Port has blanks around 10023; the other keys cover the rejected forms, a missing key and a
  // missing section, so every call after the first two returns its default.
  ASSERT_TRUE(WriteFile(path, "[Server]\nPort = 10023 \nBad=80a\nZero=0\nEmpty=\nHigh=65536\n"));
  {
    TIniFileUTF8 ini(path, true);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"Port", 7), 10023);
    // Section and key names match regardless of case.
    EXPECT_EQ(IniReadPort(ini, u"server", u"PORT", 7), 10023);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"Bad", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"Zero", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"Empty", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"High", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Server", u"Missing", 7), 7);
    EXPECT_EQ(IniReadPort(ini, u"Other", u"Port", 8), 8);
  }
}
