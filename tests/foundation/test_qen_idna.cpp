#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qen_idna.h"

namespace {

// Expected forms computed with Python's punycode codec.
struct TPunyCase {
  std::u16string Label;
  std::string Code;
};

const std::vector<TPunyCase> kPunyCases = {
    {u"bücher", "bcher-kva"},
    {u"München", "Mnchen-3ya"},
    {u"Bücher", "Bcher-kva"},
    {u"ü", "tda"},
    {u"Ünited", "nited-1pa"},
    {u"中文", "fiq228c"},
    {u"例え", "r8jz45g"},
    {u"пример", "e1afmkfd"},
    {u"испытание", "80akhbyknj4f"},
    {u"αβγ", "mxacd"},
    {u"مثال", "mgbh0fb"},
    {u"bücher-straße", "bcher-strae-46a18a"},
    {u"abc", "abc-"},
};

std::string Encode(const std::u16string &in, int &rc)
{
  uint32_t len = 0;
  rc = PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), len, nullptr);
  if (rc != pcs_Success) return {};
  std::string out(len, '\0');
  uint32_t cap = len;
  rc = PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), cap, out.data());
  out.resize(cap);
  return out;
}

std::u16string Decode(const std::string &in, int &rc)
{
  uint32_t len = 0;
  rc = PunycodeDecode(static_cast<uint32_t>(in.size()), in.data(), len, nullptr);
  if (rc != pcs_Success) return {};
  std::u16string out(len, u'\0');
  uint32_t cap = len;
  rc = PunycodeDecode(static_cast<uint32_t>(in.size()), in.data(), cap, out.data());
  out.resize(cap);
  return out;
}

}  // namespace

TEST(Punycode, EncodesAndDecodesKnownLabels)
{
  for (const TPunyCase &c : kPunyCases) {
    int rc = -1;
    EXPECT_EQ(Encode(c.Label, rc), c.Code) << c.Code;
    EXPECT_EQ(rc, pcs_Success) << c.Code;
    EXPECT_EQ(Decode(c.Code, rc), c.Label) << c.Code;
    EXPECT_EQ(rc, pcs_Success) << c.Code;
  }
}

TEST(Punycode, MeasuringGivesTheLengthWithoutCapacityTest)
{
  const std::u16string in = u"bücher";
  uint32_t len = 0;  // no capacity at all: measuring ignores it
  ASSERT_EQ(PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), len, nullptr), pcs_Success);
  EXPECT_EQ(len, 9u);
  uint32_t units = 0;
  ASSERT_EQ(PunycodeDecode(9, "bcher-kva", units, nullptr), pcs_Success);
  EXPECT_EQ(units, 6u);
}

TEST(Punycode, TooSmallOutputIsReported)
{
  const std::u16string in = u"bücher";
  char buf[16];
  for (uint32_t cap = 0; cap < 9; ++cap) {
    uint32_t len = cap;
    EXPECT_EQ(PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), len, buf), pcs_BigOutput) << cap;
  }
  uint32_t len = 9;
  EXPECT_EQ(PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), len, buf), pcs_Success);
  EXPECT_EQ(std::string(buf, len), "bcher-kva");

  char16_t units[8];
  for (uint32_t cap = 0; cap < 6; ++cap) {
    uint32_t n = cap;
    EXPECT_EQ(PunycodeDecode(9, "bcher-kva", n, units), pcs_BigOutput) << cap;
  }
}

TEST(Punycode, DecoderRejectsBadInput)
{
  struct {
    std::string In;
    int Rc;
  } cases[] = {
      {"a!", pcs_BadInput},         // '!' is no digit
      {"b\xfc" "cher-kva", pcs_BadInput},  // non-basic byte before the delimiter
      {"bcher-kv", pcs_BadInput},   // ends inside a number
      {"99999999", pcs_Overflow},   // beyond 16 bits
      {"BCHER-KVA", pcs_Success},   // upper-case digits are digits
  };
  for (const auto &c : cases) {
    uint32_t len = 0;
    EXPECT_EQ(PunycodeDecode(static_cast<uint32_t>(c.In.size()), c.In.data(), len, nullptr), c.Rc) << c.In;
  }
}

TEST(Punycode, SixteenBitLimitOverflows)
{
  // Three basic letters before U+4E2D: the first delta is (0x4E2D - 128) * 4.
  const std::u16string in = u"abc\u4E2D";
  uint32_t len = 0;
  EXPECT_EQ(PunycodeEncode(static_cast<uint32_t>(in.size()), in.data(), len, nullptr), pcs_Overflow);
}

// The decoder bounds each delta plus its insertion position by 65535; the
// encoder must refuse (overflow) exactly the labels whose code would cross
// that bound, and every label it accepts must decode to the same units.
TEST(Punycode, EncoderAndDecoderAgreeOnTheSixteenBitBound)
{
  struct {
    std::u16string Label;
    const char *Code;  // nullptr: the encoder refuses with pcs_Overflow
  } cases[] = {
      // A delta of 65533 read from position 1: 65534, still inside.
      {u"\u807F\u0080", "a7466d"},
      // A delta of 65535 read from position 1 would be 65536.
      {u"\u8080\u0080", nullptr},
      {u"\u8081\u0080", nullptr},
      // One basic unit: the delta itself is the bound (65535, then 65537).
      {u"a\u807F", "a-pr7c"},
      {u"a\u8080", nullptr},
      // Code points far apart: the delta of U+6500 (65530) is read from
      // position 7, after the four U+4500.
      {std::u16string{0x2431, 0x6500, 0x0000, 0x0045, 0x4500, 0x4500, 0x4500, 0x4500}, nullptr},
      {u"\uFFFF", "1n7c"},
      {u"\u0080\uFFFF", nullptr},
  };
  for (const auto &c : cases) {
    int rc = -1;
    const std::string code = Encode(c.Label, rc);
    if (c.Code == nullptr) {
      EXPECT_EQ(rc, pcs_Overflow) << code;
      continue;
    }
    EXPECT_EQ(rc, pcs_Success) << c.Code;
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(Decode(code, rc), c.Label) << c.Code;
    EXPECT_EQ(rc, pcs_Success) << c.Code;
  }
  // The codes a plain 32-bit encoder writes for the refused labels are
  // refused by the decoder in the same way.
  const std::string refused[] = {"a9466d", "a-rr7c", std::string("\0E-gnws39naaa4466d", 18)};
  for (const std::string &code : refused) {
    int rc = -1;
    Decode(code, rc);
    EXPECT_EQ(rc, pcs_Overflow) << code;
  }
}

// A label the encoder refuses is copied as its low bytes by IDNToASCII, as
// for any label it cannot encode; one it accepts comes back whole.
TEST(IDNA, LabelsNearTheBoundRoundTripOrAreCopied)
{
  EXPECT_EQ(IDNToASCII(u"\u807F\u0080.de"), "xn--a7466d.de");
  EXPECT_EQ(IDNToUnicode("xn--a7466d.de"), u"\u807F\u0080.de");
  EXPECT_EQ(IDNToASCII(u"\u8080\u0080.de"), "\x80\x80.de");
  const std::u16string far = {0x2431, 0x6500, 0x0000, 0x0045, 0x4500, 0x4500, 0x4500, 0x4500};
  EXPECT_EQ(IDNToASCII(far), std::string("1\0\0E\0\0\0\0", 8));
  EXPECT_EQ(IDNToASCII(u"x." + far + u".y"), std::string("x.1\0\0E\0\0\0\0.y", 12));
}

TEST(Punycode, AdaptFollowsTheRfc)
{
  EXPECT_EQ(PunycodeAdapt(0, 1, true), 0u);
  // First delta of "bücher": (0xFC - 128) * 6 + 1 = 745 -> 745/700 = 1 -> 36 * 1 / 39 = 0
  EXPECT_EQ(PunycodeAdapt(745, 6, true), 0u);
  // 100000/2 = 50000, + 50000/2 = 75000 -> /35 = 2142 -> /35 = 61: k = 72, 72 + 36 * 61 / 99 = 94
  EXPECT_EQ(PunycodeAdapt(100000, 2, false), 94u);
  // 455 is the last delta that leaves k at 0: 36 * 455 / 493 = 33
  EXPECT_EQ(PunycodeAdapt(910, 1000, false), 33u);
}

TEST(IDNA, ToASCII)
{
  struct {
    std::u16string In;
    std::string Out;
  } cases[] = {
      {u"bücher.example", "xn--bcher-kva.example"},
      {u"München", "xn--Mnchen-3ya"},
      {u"example.com.", "example.com."},
      {u"example.com", "example.com"},
      {u"www.пример.испытание", "www.xn--e1afmkfd.xn--80akhbyknj4f"},
      {u"中文.example.", "xn--fiq228c.example."},
      {u"a..b", "a..b"},
      {u".", "."},
      {u"", ""},
      // The 16-bit arithmetic overflows: copied, each unit cut to its low byte.
      {u"abc\u4E2D.de", "abc-.de"},  // 0x4E2D & 0xFF is '-'
      {u"MÜNCHEN.de", "xn--MNCHEN-psa.de"},
      {u"テスト.", "xn--zckzah."},
  };
  for (const auto &c : cases) EXPECT_EQ(IDNToASCII(c.In), c.Out) << c.Out;
}

TEST(IDNA, ToUnicode)
{
  struct {
    std::string In;
    std::u16string Out;
  } cases[] = {
      {"xn--bcher-kva.example", u"bücher.example"},
      {"xn--Mnchen-3ya", u"München"},
      {"example.com.", u"example.com."},
      {"xn--", u"xn--"},                          // prefix alone: widened
      {"XN--bcher-kva", u"XN--bcher-kva"},        // the prefix is lower case only
      {"xn--a!.example", u"xn--a!.example"},      // not decodable: widened
      {"caf\xe9.example", u"caf\u00e9.example"},  // bytes widened one by one
      {"www.xn--e1afmkfd.xn--80akhbyknj4f", u"www.пример.испытание"},
  };
  for (const auto &c : cases) EXPECT_EQ(IDNToUnicode(c.In), c.Out) << c.In;
}

TEST(IDNA, RoundTrips)
{
  const std::u16string names[] = {u"bücher.example", u"MÜNCHEN.de", u"例え.テスト.", u"plain.host.name",
                                  u"bücher-straße.example", u"αβγ.ελ"};
  for (const std::u16string &n : names) EXPECT_EQ(IDNToUnicode(IDNToASCII(n)), n);
}
