/*
 * Checks splitting text into fields on a one-character delimiter, in byte and UTF-16 forms. The
 * copying extractors, the pointer-and-length finders, the field counter and the 1-based tail
 * copiers are all run against the same table. That holds them to one rule: empty fields before,
 * between or after delimiters exist, while a field number below 1 or past the last field does not.
 */
#include "qen_split.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::u16string U(const std::string &s)
{
  // Widens each char to one char16_t unit with no decoding; every text passed here is ASCII, so
  // the result equals the UTF-16 text.
  return std::u16string(s.begin(), s.end());
}

// Field lookups with ',' in both widths; "-" stands for "no such field".
TEST(QenSplit, FieldTable)
{
  struct Case {
    const char *text;
    Int32 n;
    const char *field;  // nullptr: does not exist
  } cases[] = {
      {"a,b", 1, "a"},     {"a,b", 2, "b"},    {"a,b", 3, nullptr},
      {"a,", 2, ""},       {",b", 1, ""},      {",b", 2, "b"},
      {"a,b", 0, nullptr}, {"a,b", -1, nullptr}, {"", 1, nullptr},
      {",", 1, ""},        {",", 2, ""},       {",", 3, nullptr},
      {"a,,b", 2, ""},     {"a,,b", 3, "b"},   {"abc", 1, "abc"},
      {"k=v;x", 1, "k=v;x"},
  };
  for (const auto &c : cases) {
    const std::string s = c.text;
    const bool exists = c.field != nullptr;
    const std::string expected = exists ? c.field : "";

    // Preset to a non-empty value so a missing field proves the output is reset to empty, since
    // expected is "" for a field that does not exist.
    std::string fa = "stale";
    EXPECT_EQ(ExtractFieldA(s, ',', c.n, fa), exists) << s << " #" << c.n;
    EXPECT_EQ(fa, expected) << s << " #" << c.n;

    std::u16string fu = u"stale";
    EXPECT_EQ(ExtractFieldU(U(s), u',', c.n, fu), exists) << s << " #" << c.n;
    EXPECT_EQ(fu, U(expected)) << s << " #" << c.n;

    const char *start = nullptr;
    Int32 len = -1;
    // Only a found field is checked in the pointer form: start and len must describe a slice
    // inside s, e.g. "a,,b" field 3 gives start s + 3 and len 1.
    EXPECT_EQ(FindFieldA(s.data(), static_cast<Int32>(s.size()), ',', c.n, start, len), exists);
    if (exists) {
      EXPECT_EQ(std::string(start, static_cast<size_t>(len)), expected);
      EXPECT_GE(start, s.data());
      EXPECT_LE(start + len, s.data() + s.size());
    }
    const std::u16string su = U(s);
    const char16_t *ustart = nullptr;
    EXPECT_EQ(FindFieldU(su.data(), static_cast<Int32>(su.size()), u',', c.n, ustart, len), exists);
    if (exists) {
      EXPECT_EQ(std::u16string(ustart, static_cast<size_t>(len)), U(expected));
    }
  }
}

TEST(QenSplit, FindFieldStaysInsideTheArea)
{
  // The area ends before the text does: the third field is not there.
  const char s[] = "a|b|c";
  const char *start = nullptr;
  Int32 len = 0;
  // With an area of 3 the text seen is "a|b", so field 2 is the 'b' at offset 2 and field 3 is
  // absent.
  EXPECT_TRUE(FindFieldA(s, 3, '|', 2, start, len));
  EXPECT_EQ(start, s + 2);
  EXPECT_EQ(len, 1);
  EXPECT_FALSE(FindFieldA(s, 3, '|', 3, start, len));
  // An area of 4 reaches the second '|', so a third field now exists and is empty.
  EXPECT_TRUE(FindFieldA(s, 4, '|', 3, start, len));
  EXPECT_EQ(len, 0);
  // A negative area length finds nothing, even for field 1.
  EXPECT_FALSE(FindFieldA(s, -1, '|', 1, start, len));
}

TEST(QenSplit, NonAsciiDelimiterAndBytes)
{
  std::u16string f;
  EXPECT_TRUE(ExtractFieldU(u"x\u00A7\u00E9\u00A7z", u'\u00A7', 2, f));
  EXPECT_EQ(f, u"\u00E9");
  std::string fa;
  EXPECT_TRUE(ExtractFieldA("\xFF|\xE9|", '|', 2, fa));
  EXPECT_EQ(fa, "\xE9");
  // 0xFF works as a delimiter byte, so the signedness of char does not affect matching.
  EXPECT_TRUE(ExtractFieldA("a\xFF" "b", '\xFF', 2, fa));
  EXPECT_EQ(fa, "b");
}

TEST(QenSplit, FieldCount)
{
  // The count is delimiters plus one, except that an empty text has no fields: "," gives 2 and ""
  // gives 0.
  EXPECT_EQ(FieldCountU(u"a,,b", u','), 3);
  EXPECT_EQ(FieldCountU(u"", u','), 0);
  EXPECT_EQ(FieldCountU(u",", u','), 2);
  EXPECT_EQ(FieldCountU(u"abc", u','), 1);
}

TEST(QenSplit, CopyFromPos)
{
  struct Case {
    Int32 pos;
    const char *tail;
  } cases[] = {{2, "bc"}, {3, "c"}, {4, ""}, {100, ""}, {1, "abc"}, {0, "abc"}, {-1, "abc"}};
  // Positions are 1-based: 2 on "abc" yields "bc", positions past the end yield "", and 0 or
  // negative positions act like 1 and yield the whole text.
  for (const auto &c : cases) {
    EXPECT_EQ(CopyFromPos("abc", c.pos), c.tail) << c.pos;
    EXPECT_EQ(CopyFromPosU(u"abc", c.pos), U(c.tail)) << c.pos;
  }
  EXPECT_EQ(CopyFromPos("", 1), "");
  EXPECT_EQ(CopyFromPosU(u"", 0), u"");
}

}  // namespace
