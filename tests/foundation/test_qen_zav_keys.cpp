/*
 * Unit tests for the sort-key, hashed-key, duration, client-version and field-splitting helpers in
 * qen_zav_keys.h. Sort keys are text padded with NULs to whole 8-byte words, either as is or with
 * each word's bytes reversed, and the comparators walk the common whole words before falling back
 * to the byte-length difference. Hashed keys put the low 16 bits of a hash, little-endian, ahead
 * of the padded text. Durations are parsed from UTF-16 text with unit letters into parts, summed
 * to seconds and formatted back. SplitFields cuts a length-bounded line into slices that point
 * into it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qen_hex.h"
#include "qen_zav_keys.h"

namespace {

// Each int is truncated to one char, so a 0 becomes an embedded NUL that a string literal would
// stop at.
std::string Bytes(std::initializer_list<int> bytes)
{
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A key of one little-endian word.
std::string Word(uint64_t w)
{
  // Byte i holds bits 8*i to 8*i+7, so Word(1) is 01 followed by seven zero bytes.
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((w >> (8 * i)) & 0xFF);
  return s;
}

// Reduces a comparator result to -1, 0 or 1, because the comparators may return other magnitudes,
// such as a length difference of 16.
int Sign(int v)
{
  return (v > 0) - (v < 0);
}

} // namespace

TEST(SortKeys, MakeTextSortKeyPadsToWholeWords)
{
  // 'abc' gets five NULs to fill one word, a 9-byte text needs two words and so gets seven NULs,
  // and empty text stays empty rather than becoming a zero word.
  EXPECT_EQ(MakeTextSortKey("abc"), Bytes({'a', 'b', 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(MakeTextSortKey("abcdefgh"), "abcdefgh");
  EXPECT_EQ(MakeTextSortKey(""), "");
  EXPECT_EQ(MakeTextSortKey("abcdefghi"), std::string("abcdefghi") + std::string(7, '\0'));
}

TEST(SortKeys, BigEndianKeyReversesEachBlock)
{
  // The text is padded first and then each 8-byte block is reversed: 'abcdefghij' becomes
  // 'hgfedcba', then 'ij' with six NULs, reversed.
  EXPECT_EQ(MakeTextSortKeyBE("abc"), Bytes({0, 0, 0, 0, 0, 'c', 'b', 'a'}));
  EXPECT_EQ(MakeTextSortKeyBE(""), "");
  EXPECT_EQ(MakeTextSortKeyBE("abcdefghij"),
            std::string("hgfedcba") + Bytes({0, 0, 0, 0, 0, 0, 'j', 'i'}));

  std::string key = MakeTextSortKeyBE("abcdefghij");
  // Reversing each block again turns the big-endian key back into the little-endian one.
  SwapTextSortKey(key.data(), static_cast<int32_t>(key.size()));
  EXPECT_EQ(key, MakeTextSortKey("abcdefghij"));
}

TEST(SortKeys, SwapRejectsPartialWords)
{
  char buf[16] = {};
  // 7 and 9 are not whole words and -8 is negative, so each must throw with the length in the
  // message, while 0 is taken as an empty key.
  for (int32_t len : {7, -8, 9}) {
    try {
      SwapTextSortKey(buf, len);
      FAIL() << "no exception for " << len;
    } catch (const Exception &e) {
      EXPECT_EQ(std::string(e.what()), "Wrong length for text sort: " + std::to_string(len));
    }
  }
  EXPECT_NO_THROW(SwapTextSortKey(buf, 0));
}

TEST(SortKeys, TextKeysOrderLikeTheirBytes)
{
  // In big-endian keys the first text byte lands in the most significant byte of a word, so
  // unsigned word order follows byte order, and 'ab' padded with NULs sorts before 'abc'.
  EXPECT_LT(CompareTextSortKeys(MakeTextSortKeyBE("ab"), MakeTextSortKeyBE("abc")), 0);
  EXPECT_GT(CompareTextSortKeys(MakeTextSortKeyBE("abd"), MakeTextSortKeyBE("abc")), 0);
  EXPECT_EQ(CompareTextSortKeys(MakeTextSortKeyBE("abc"), MakeTextSortKeyBE("abc")), 0);

  // Texts without NUL bytes: the key order is the unsigned byte order, also
  // across word boundaries, for prefixes and for bytes of 0x80 and above.
  std::mt19937 rng(12345);
  // Bytes start at 1, so no text holds a NUL that would look the same as padding; pick mixes
  // random bytes with runs of 'a' to 'c', so many pairs share long prefixes.
  std::uniform_int_distribution<int> len(0, 20), byte(1, 255), pick(0, 2);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int n = len(rng);
    for (int j = 0; j < n; ++j)
      s.push_back(static_cast<char>(pick(rng) == 0 ? byte(rng) : 'a' + j % 3));
    texts.push_back(s);
  }
  // These texts share a whole first word and differ only in a second word or in the last byte of
  // the first.
  texts.push_back("abcdefgh");
  texts.push_back("abcdefghx");
  texts.push_back("abcdefg\xff");
  for (size_t i = 0; i < texts.size(); ++i) {
    // j steps by 7, so each of the 403 texts meets 58 others rather than all of them.
    for (size_t j = 0; j < texts.size(); j += 7) {
      const std::string &a = texts[i];
      const std::string &b = texts[j];
      // memcmp on the common prefix compares unsigned bytes; when that prefix is equal, the
      // shorter text comes first.
      const int expected = Sign(std::memcmp(a.data(), b.data(), std::min(a.size(), b.size())) != 0
                                    ? std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()))
                                    : static_cast<int>(a.size()) - static_cast<int>(b.size()));
      ASSERT_EQ(Sign(CompareTextSortKeys(MakeTextSortKeyBE(a), MakeTextSortKeyBE(b))), expected)
          << HexEncode(a) << " vs " << HexEncode(b);
    }
  }
}

TEST(SortKeys, ComparatorsWalkWholeWordsThenLength)
{
  struct Case {
    std::string a, b;
    int unsignedSign, signedSign;
  };
  // Each case gives the expected sign for unsigned and for signed word comparison. A word with the
  // top bit set is large when unsigned but negative when signed.
  const std::vector<Case> cases = {
      {Word(0x8000000000000000ull), Word(1), 1, -1},
      {Word(0x8000000000000000ull), Word(0x7FFFFFFFFFFFFFFFull), 1, -1},
      {Word(0xFFFFFFFFFFFFFFFFull), Word(0), 1, -1},
      {Word(2), Word(1), 1, 1},
      // Equal common words: the shorter key first.
      {Word(5), Word(5) + Word(0), -1, -1},
      {Word(5) + Word(9), Word(5), 1, 1},
      // Bytes past the last whole common word are not compared, only counted.
      {Word(5) + "z", Word(5) + "a", 0, 0},
      {Word(5) + "zz", Word(5) + "a", 1, 1},
      {"", "", 0, 0},
      {"", Word(0), -1, -1},
      // The second word decides when the first is equal.
      {Word(7) + Word(1), Word(7) + Word(0x8000000000000000ull), -1, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Sign(CompareTextSortKeys(c.a, c.b)), c.unsignedSign)
        << HexEncode(c.a) << " / " << HexEncode(c.b);
    EXPECT_EQ(Sign(CompareTextSortKeysSigned(c.a, c.b)), c.signedSign)
        << HexEncode(c.a) << " / " << HexEncode(c.b);
    // Swapping the arguments must flip the sign of the signed result.
    EXPECT_EQ(Sign(CompareTextSortKeysSigned(c.b, c.a)), -c.signedSign);
  }
  // A word difference gives exactly -1 or 1, a length difference the difference.
  EXPECT_EQ(CompareTextSortKeys(Word(1), Word(2)), -1);
  // The common word is equal, so the result is the length difference 24 - 8 = 16, returned as is.
  EXPECT_EQ(CompareTextSortKeysSigned(Word(5) + Word(9) + Word(9), Word(5)), 16);
}

TEST(HashedKeys, KeyLayout)
{
  // The hash 0x1234 is written as 34 12, then the text. Two plus six bytes fill one word, so
  // nothing is padded.
  const std::string k6 = MakeHashedKey(0x1234, "abcdef");
  EXPECT_EQ(k6, Bytes({0x34, 0x12, 'a', 'b', 'c', 'd', 'e', 'f'}));

  const std::string k7 = MakeHashedKey(0xBEEF, "abcdefg");
  ASSERT_EQ(k7.size(), 16u);
  // Two plus seven bytes give 9, which is padded up to 16 with seven NULs.
  EXPECT_EQ(k7.substr(0, 9), Bytes({0xEF, 0xBE, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
  EXPECT_EQ(k7.substr(9), std::string(7, '\0'));

  // Only the low 16 bits are kept, so 0x10002 writes 02 00, and even empty text gives one padded
  // word.
  EXPECT_EQ(MakeHashedKey(0x10002, ""), Bytes({0x02, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST(HashedKeys, RecordHashesTheBytesWithTheFixedStart)
{
  const std::string v4 = Bytes({127, 0, 0, 1});
  const std::string v6 = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  for (const std::string &addr : {v4, v6}) {
    const TQenHashSearch a = MakeHashedKeyRec(addr);
    const TQenHashSearch b = MakeHashedKeyRec(addr);
    // The hash is Crc16Update started from the fixed value 31250 and run over the address bytes,
    // and the key is built from that hash.
    EXPECT_EQ(a.Hash, Crc16Update(31250, addr.data(), static_cast<int32_t>(addr.size())));
    EXPECT_EQ(a.Key, MakeHashedKey(a.Hash, addr));
    EXPECT_EQ(a.Key, b.Key);
    EXPECT_EQ(a.Key.size() % 8, 0u);
  }
  // Addresses that differ only in their last byte must give different keys.
  EXPECT_NE(MakeHashedKeyRec(v4).Key, MakeHashedKeyRec(Bytes({127, 0, 0, 2})).Key);

  TQenHashSearch rec;
  // AssignIntText stores hash and key as given, without padding, so the key stays 3 bytes long.
  AssignIntText(rec, 77, "key");
  EXPECT_EQ(rec.Hash, 77);
  EXPECT_EQ(rec.Key, "key");
}

TEST(Durations, ValidIntervals)
{
  struct Case {
    std::u16string text;
    int64_t seconds;
  };
  // Units y, o, d, h, m and s may be upper or lower case. A bare number counts as seconds, parts
  // may come in any order or be split by spaces, and leading zeros are allowed. The month value is
  // one twelfth of the year value.
  const std::vector<Case> cases = {
      {u"1y", 31556736},
      {u"1o", 2629728},
      {u"1d", 86400},
      {u"2d", 172800},
      {u"1h", 3600},
      {u"1m", 60},
      {u"90", 90},
      {u"90s", 90},
      {u"0s", 0},
      {u"1h 30m", 5400},
      {u"3d4", 3 * 86400 + 4},
      {u"999999999", 999999999},
      {u"1y2o3d4h5m6s", 31556736 + 2 * 2629728 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6},
      {u"1Y2O3D4H5M6S", 31556736 + 2 * 2629728 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6},
      {u"6s5m4h", 6 + 300 + 14400},
      {u"  5m", 300},
      {u"5 ", 5},
      {u"1h ", 3600},
      {u"000000001d", 86400},
  };
  for (const Case &c : cases) {
    TDurationParts parts;
    ASSERT_TRUE(ParseDuration(c.text, parts)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(DurationToSeconds(parts), c.seconds) << std::string(c.text.begin(), c.text.end());
  }

  TDurationParts parts;
  // The parts are kept per unit and are not folded into seconds.
  ASSERT_TRUE(ParseDuration(u"1Y2O3D4H5M6S", parts));
  EXPECT_EQ(parts.Years, 1);
  EXPECT_EQ(parts.Months, 2);
  EXPECT_EQ(parts.Days, 3);
  EXPECT_EQ(parts.Hours, 4);
  EXPECT_EQ(parts.Minutes, 5);
  EXPECT_EQ(parts.Seconds, 6);
}

TEST(Durations, InvalidIntervalsLeaveThePartsAlone)
{
  // Rejected are empty or blank text, ten-digit counts, a unit without a count, a repeated unit in
  // either case, unknown units, a space between count and unit, signs, fractions, non-ASCII
  // digits, and a second seconds count as in '5s5' or '5 5'.
  const std::vector<std::u16string> cases = {
      u"",   u"   ", u"1234567890s", u"1234567890", u"d",     u"1h1h", u"5x",      u"5 s", u"5 5",
      u"h5", u"-5",  u"+5",          u"5s5",        u"1d 2D", u"1.5h", u"5\u0661", u"m",
  };
  for (const std::u16string &text : cases) {
    TDurationParts parts;
    // Days is preset so the test can see that a failed parse writes nothing into parts.
    parts.Days = 42;
    EXPECT_FALSE(ParseDuration(text, parts)) << std::string(text.begin(), text.end());
    EXPECT_EQ(parts.Days, 42);
  }
}

TEST(Durations, SecondsIgnoreNegativeCounts)
{
  TDurationParts parts;
  // Negative counts add nothing, so only the 2 hours count and give 7200.
  parts.Days = -1;
  parts.Hours = 2;
  parts.Seconds = -30;
  EXPECT_EQ(DurationToSeconds(parts), 7200);
}

TEST(Durations, FormatAndSplit)
{
  struct Case {
    int64_t seconds;
    std::u16string text;
  };
  // Leading zero units are left out and each later unit has two digits. Days never roll over into
  // months or years, so 400 days print as 400d.
  const std::vector<Case> cases = {
      {0, u"0s"},
      {59, u"59s"},
      {60, u"1m00s"},
      {61, u"1m01s"},
      {3600, u"1h00m00s"},
      {3661, u"1h01m01s"},
      {36000, u"10h00m00s"},
      {86400, u"1d00h00m00s"},
      {90061, u"1d01h01m01s"},
      {86399, u"23h59m59s"},
      {400 * 86400 + 5, u"400d00h00m05s"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
    // What is written reads back as the same number of seconds.
    TDurationParts parts;
    ASSERT_TRUE(ParseDuration(c.text, parts)) << c.seconds;
    EXPECT_EQ(DurationToSeconds(parts), c.seconds);
  }

  TDurationParts parts;
  parts.Years = parts.Months = 9;
  // Only days down to seconds are filled and years and months are zeroed even though they were
  // set: 90061 = 86400 + 3600 + 60 + 1.
  SplitDuration(90061, parts);
  EXPECT_EQ(parts.Years, 0);
  EXPECT_EQ(parts.Months, 0);
  EXPECT_EQ(parts.Days, 1);
  EXPECT_EQ(parts.Hours, 1);
  EXPECT_EQ(parts.Minutes, 1);
  EXPECT_EQ(parts.Seconds, 1);
}

TEST(ClientVersion, CapabilityBits)
{
  // Each pair is a client version and the flags expected for it; the result changes only at the
  // listed version boundaries, and -1 gets the same flags as 0.
  const std::vector<std::pair<int32_t, uint32_t>> cases = {
      {0, 0x9},       {2010001, 0x9}, {2010002, 0x8}, {2012002, 0x8}, {2012003, 0x0},
      {2014002, 0x0}, {2014003, 0x4}, {2014004, 0x4}, {-1, 0x9},
  };
  for (const auto &c : cases) {
    // out starts at -7, so the test can see that the first argument, 3, is copied into it whatever
    // the version is.
    int32_t out = -7;
    EXPECT_EQ(ClientVersionFlags(3, c.first, out), c.second) << c.first;
    EXPECT_EQ(out, 3);
  }
}

TEST(SplitFields, Table)
{
  struct Case {
    std::string line;
    int32_t maxFields;
    int32_t result;
    std::vector<std::string> fields; // all MaxFields slices
  };
  // The result is the number of fields found, up to MaxFields, and unused slices get length 0. A
  // trailing separator yields an empty last field, fields past MaxFields are ignored, tab is an
  // ordinary byte, another control byte within the fields gives -2, and MaxFields 0 returns 0.
  const std::vector<Case> cases = {
      {"a|b|c", 3, 3, {"a", "b", "c"}},
      {"a|b", 3, 2, {"a", "b", ""}},
      {"a|b|", 3, 3, {"a", "b", ""}},
      {"|a", 3, 2, {"", "a", ""}},
      {"a|b|c|d", 3, 3, {"a", "b", "c"}},
      {"a|", 1, 1, {"a"}},
      {"", 2, 0, {"", ""}},
      {"||", 3, 3, {"", "", ""}},
      {"a\tb|c", 2, 2, {"a\tb", "c"}},
      {"a|b|c|\r", 3, 3, {"a", "b", "c"}}, // not looked at after the last field
      {"a\r", 3, -2, {}},
      {"a|b\x01|c", 3, -2, {}},
      {"a|b", 0, 0, {}},
  };
  for (const Case &c : cases) {
    // At least one slice is allocated, so Fields points at storage even when MaxFields is 0.
    std::vector<TFieldSlice> slices(static_cast<size_t>(std::max(c.maxFields, 1)));
    TFieldSplitRec rec;
    rec.Data = c.line.data();
    rec.Len = static_cast<int32_t>(c.line.size());
    rec.Fields = slices.data();
    rec.MaxFields = c.maxFields;
    rec.Separator = '|';
    ASSERT_EQ(SplitFields(rec), c.result) << c.line;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(std::string(slices[i].P, static_cast<size_t>(slices[i].Len)), c.fields[i])
          << c.line << " #" << i;
      // Every slice points into the line.
      EXPECT_TRUE(slices[i].P >= c.line.data() &&
                  slices[i].P + slices[i].Len <= c.line.data() + c.line.size());
    }
  }
}

TEST(SplitFields, StaysInsideTheGivenLength)
{
  // The line goes on past Len: nothing beyond it is read or returned.
  const std::string buf = "a|b|\x01|c";
  TFieldSlice slices[4];
  TFieldSplitRec rec;
  rec.Data = buf.data();
  // A length of 3 stops before the control byte, which would otherwise give -2, and the slices not
  // reached keep length 0.
  rec.Len = 3; // "a|b"
  rec.Fields = slices;
  rec.MaxFields = 4;
  EXPECT_EQ(SplitFields(rec), 2);
  EXPECT_EQ(std::string(slices[1].P, slices[1].Len), "b");
  EXPECT_EQ(slices[3].Len, 0);
}
