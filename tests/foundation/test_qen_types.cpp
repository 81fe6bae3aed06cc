/*
 * Tests the base helpers: a 32-bit tick counter with wrap-around arithmetic and a replaceable
 * source, descriptor helpers, and byte and word memory routines. It also covers decimal writers
 * that fill buffers from the right, host and port joining, search, replace and trim, UTF-8 checks
 * and decoding, integer and boolean parsing, and exception classes. Many tables run one text
 * through the UTF-16, NUL-terminated and length-bounded forms to keep them in agreement. Failed
 * parses must leave the output variable untouched.
 */
#include "qen_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zav_test_support.h"

namespace {

std::u16string U(const char *s)
{
  std::u16string r;
  // Widens each byte as unsigned, so a byte such as 0xE9 becomes U+00E9 rather than a
  // sign-extended unit.
  while (*s)
    r.push_back(static_cast<uint8_t>(*s++));
  return r;
}

// ---- Tick ----

TEST(QenTypesTick, DifferencesWrapModulo32Bits)
{
  // Elapsed time is end minus start modulo 2^32: 4294967280 to 16 crosses zero, 16 up to 2^32 and
  // 16 after it, 32 in all.
  EXPECT_EQ(TickElapsed(4294967280u, 16u), 32u);
  // 5 - 10 wraps to 2^32 - 5.
  EXPECT_EQ(TickSub(5u, 10u), 4294967291u);
  EXPECT_EQ(TickElapsed(TickSub(7u, 100u), 7u), 100u);
}

TEST(QenTypesTick, MonotonicAndReplaceableForTests)
{
  TQenTick32 a = GetTick32();
  usleep(20000);
  TQenTick32 b = GetTick32();
  // A 20 ms sleep must read as at least 15 ticks; the upper bound catches a counter running far
  // too fast.
  EXPECT_GE(TickElapsed(a, b), 15u);
  EXPECT_LT(TickElapsed(a, b), 5000u);

  // The fake source starts 6 below 2^32, so adding 20 wraps to 14.
  g_FakeTick = 4294967290u;
  SetTick32SourceForTests(FakeTick);
  TQenTick32 start = GetTick32();
  g_FakeTick += 20;  // wraps past 2^32
  EXPECT_EQ(GetTick32(), 14u);
  EXPECT_EQ(TickElapsed(start, GetTick32()), 20u);

  // nullptr restores the real clock, which later tests rely on; b and c are both real readings, so
  // their difference is small.
  SetTick32SourceForTests(nullptr);
  TQenTick32 c = GetTick32();
  EXPECT_LT(TickElapsed(b, c), 5000u);  // the clock is back
}

// ---- Descriptors ----

TEST(QenTypesFd, CloseVarAndNonBlocking)
{
  int fds[2];
  // O_CLOEXEC keeps the pipe from passing into any child process started during the run.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int32_t r = fds[0], w = fds[1];

  EXPECT_EQ(FdSetNonBlocking(r), 0);
  EXPECT_NE(fcntl(r, F_GETFL) & O_NONBLOCK, 0);
  char c;
  // A read on an empty non-blocking pipe fails at once with EAGAIN instead of hanging the test.
  EXPECT_EQ(read(r, &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  FdCloseVar(r);
  EXPECT_EQ(r, -1);
  // fds[0] still holds the old number, so F_GETFD failing shows the descriptor was closed, not
  // just the variable reset.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // really closed
  FdCloseVar(r);                          // second call does nothing
  EXPECT_EQ(r, -1);
  FdCloseVar(w);

  // On a closed descriptor the call returns the errno value, here EBADF, instead of -1.
  EXPECT_EQ(FdSetNonBlocking(fds[0]), EBADF);
  int32_t none = -1;
  FdCloseVar(none);
  EXPECT_EQ(none, -1);
}

// ---- Memory ----

TEST(QenTypesMemory, CopyCompareEqual)
{
  char dst[32] = {};
  const char src[] = "0123456789abcdefghij";
  // MoveBytes returns the end of the copied range in dst; counts of 0 or below copy nothing and
  // return dst.
  EXPECT_EQ(MoveBytes(dst, src, 20), dst + 20);
  EXPECT_EQ(std::memcmp(dst, src, 20), 0);
  EXPECT_EQ(MoveBytes(dst, src, 0), dst);
  EXPECT_EQ(MoveBytes(dst, src, -3), dst);

  // Zero and negative lengths compare as equal.
  EXPECT_TRUE(MemEqual("abc", "xyz", 0));
  EXPECT_TRUE(MemEqual("abc", "xyz", -1));
  EXPECT_TRUE(MemEqual(src, dst, 20));
  dst[13] ^= 1;
  EXPECT_FALSE(MemEqual(src, dst, 20));

  const char a80[] = {'\x80'}, a01[] = {'\x01'};
  // Bytes compare as unsigned, and the result is their difference: 0x80 - 0x01 = 0x7F.
  EXPECT_GT(CompareBytes(a80, a01, 1), 0);  // unsigned compare
  EXPECT_EQ(CompareBytes(a80, a01, 1), 0x7F);
  EXPECT_LT(CompareBytes(a01, a80, 1), 0);
  EXPECT_EQ(CompareBytes("abc", "abd", 0), 0);
  // A difference after whole 8-byte words.
  EXPECT_EQ(CompareBytes("0123456789Ab", "0123456789AB", 12), 'b' - 'B');
  EXPECT_EQ(CompareBytes("0123456789AB", "0123456789AB", 12), 0);
}

TEST(QenTypesMemory, Searches)
{
  const char s[] = "abcdefghijklmnopqrstuvw\nxyz\n";
  const auto n = static_cast<Int32>(sizeof s - 1);
  // FindByte takes the byte first; the 'x' at offset 24 lies outside an area of 24 bytes, so it is
  // not found there.
  EXPECT_EQ(FindByte('a', s, n), s);
  EXPECT_EQ(FindByte('x', s, n), s + 24);
  EXPECT_EQ(FindByte('x', s, 24), nullptr);
  EXPECT_EQ(FindByte('a', s, 0), nullptr);
  const char hi[] = {'a', '\xFF'};
  // The byte is passed as the int 0xFF and must still match a char holding 0xFF.
  EXPECT_EQ(FindByte(0xFF, hi, 2), hi + 1);

  EXPECT_EQ(FindLF(s, n), s + 23);
  EXPECT_EQ(FindLF(s, 23), nullptr);
  EXPECT_EQ(FindLF(s, 0), nullptr);

  const char16_t w[] = u"ab\u00E9ab\u00E9";
  // FindWord takes the area first and the unit second, unlike FindByte; CountWord puts the count
  // before the unit.
  EXPECT_EQ(FindWord(w, u'\u00E9', 6), w + 2);
  EXPECT_EQ(FindWord(w, u'z', 6), nullptr);
  EXPECT_EQ(FindWord(w, u'a', 0), nullptr);
  EXPECT_EQ(CountWord(w, 6, u'\u00E9'), 2);
  EXPECT_EQ(CountWord(w, 0, u'a'), 0);

  // Copies exactly n bytes, embedded NULs included; a negative count gives an empty string.
  EXPECT_EQ(BufToAnsiString("ab\0c", 4), std::string("ab\0c", 4));
  EXPECT_EQ(BufToAnsiString("ab", -1), "");
}

// ---- Decimal text ----

TEST(QenTypesDecimal, StringForms)
{
  struct Case {
    Int64 v;
    const char *text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-7, "-7"},
      {10, "10"},
      {2147483647, "2147483647"},
      {-2147483647, "-2147483647"},
      {std::numeric_limits<Int32>::min(), "-2147483648"},
  };
  for (const auto &c : cases) {
    // The 32-bit forms get the same values narrowed; every table value fits in Int32.
    auto v32 = static_cast<Int32>(c.v);
    EXPECT_EQ(IntToStrA(v32), c.text);
    EXPECT_EQ(IntToStrU(v32), U(c.text));
    EXPECT_EQ(Int64ToStrA(c.v), c.text);
    EXPECT_EQ(Int64ToStrU(c.v), U(c.text));
  }
  // Int64 min has no positive counterpart, so it is checked on its own.
  EXPECT_EQ(Int64ToStrU(std::numeric_limits<Int64>::min()), u"-9223372036854775808");
  EXPECT_EQ(Int64ToStrU(std::numeric_limits<Int64>::max()), u"9223372036854775807");
  EXPECT_EQ(Int64ToStrA(-1000000000000LL), "-1000000000000");
}

TEST(QenTypesDecimal, BufferWritersRightAlign)
{
  char buf[12];
  std::memset(buf, 'x', sizeof buf);
  Int32 size = 12;
  // Digits go at the right end with a NUL after them: in 12 chars, "-305" and its NUL start at 12
  // - 5 = 7, and size becomes the text length 4.
  char *p = IntToDecBuf(-305, buf, size);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(p, buf + 7);
  EXPECT_STREQ(p, "-305");

  size = 12;
  // Int32 min needs 11 chars plus the NUL, exactly the 12 given, so it starts at buf.
  p = IntToDecBuf(std::numeric_limits<Int32>::min(), buf, size);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(p, buf);
  EXPECT_STREQ(p, "-2147483648");

  char16_t wbuf[21];
  size = 21;
  // Int64 min needs 20 units plus the NUL, the whole 21-unit buffer.
  char16_t *wp = Int64ToDecBufW(std::numeric_limits<Int64>::min(), wbuf, size);
  EXPECT_EQ(size, 20);
  EXPECT_EQ(wp, wbuf);
  EXPECT_EQ(std::u16string(wp), u"-9223372036854775808");

  size = 12;
  // Only the first 12 of the 21 units are used, so "0" lands at offset 10 and its NUL at 11.
  wp = IntToDecBufW(0, wbuf, size);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(wp, wbuf + 10);
  EXPECT_EQ(std::u16string(wp), u"0");
}

TEST(QenTypesDecimal, CheckedWriterRaisesWhenTooSmall)
{
  char buf[16];
  Int32 size = 2;
  // The size counts the NUL: 2 fits the one digit of 7, which lands at buf, and size comes back as
  // the text length 1.
  char *p = IntToDecBufChecked(buf, 7, size);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(p, buf);
  EXPECT_STREQ(p, "7");

  struct Case {
    Int32 value;
    Int32 size;
    bool fits;
  } cases[] = {
      {7, 1, false},       {7, 0, false},       {-7, 2, false},
      {-7, 3, true},       {12345, 5, false},   {12345, 6, true},
      {std::numeric_limits<Int32>::min(), 11, false},
      {std::numeric_limits<Int32>::min(), 12, true},
      {std::numeric_limits<Int32>::max(), 10, false},
      {std::numeric_limits<Int32>::max(), 11, true},
  };
  // A value fits only when the size exceeds its text length by one for the NUL: 3 for -7, 12 for
  // Int32 min.
  for (const auto &c : cases) {
    Int32 s = c.size;
    if (c.fits) {
      p = IntToDecBufChecked(buf, c.value, s);
      EXPECT_EQ(std::string(p), IntToStrA(c.value));
      EXPECT_EQ(s, c.size - 1) << c.value;
    } else {
      try {
        IntToDecBufChecked(buf, c.value, s);
        ADD_FAILURE() << "no exception for " << c.value << " in " << c.size;
      } catch (const Exception &e) {
        // Too small a size throws the base Exception class itself, not a subclass, with a fixed
        // message.
        EXPECT_EQ(e.Message(), u"Buffer too small");
        EXPECT_STREQ(e.ClassName(), "Exception");
      }
    }
  }
}

TEST(QenTypesDecimal, PutDecRight)
{
  char buf[8];
  std::memset(buf, '.', sizeof buf);
  Int32 width = 3;
  // The last width digits are written so they end at buf + width, and the start of the digits is
  // returned: 12345 in 3 keeps "345".
  char *p = PutDecRight(buf, 12345, width);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(p, buf);
  EXPECT_EQ(std::string(buf, 3), "345");

  std::memset(buf, '.', sizeof buf);
  width = 4;
  // 0 in a width of 4 writes one digit at the right end, leaves the dots before it untouched and
  // sets width to 1.
  p = PutDecRight(buf, 0, width);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(p, buf + 3);
  EXPECT_EQ(std::string(buf, 4), "...0");

  std::memset(buf, '.', sizeof buf);
  width = 6;
  p = PutDecRight(buf, -42, width);  // the absolute value, no sign
  EXPECT_EQ(width, 2);
  EXPECT_EQ(std::string(buf, 6), "....42");

  // A negative width writes nothing, returns buf and resets width to 0.
  width = -1;
  EXPECT_EQ(PutDecRight(buf, 5, width), buf);
  EXPECT_EQ(width, 0);
}

TEST(QenTypesDecimal, PutDecZeroPadded)
{
  char buf[8] = {};
  // Writes exactly width digits with leading zeros, keeps the low digits of a longer value (1234
  // in 2 gives "34"), drops any sign and returns the end.
  EXPECT_EQ(PutDecZeroPaddedA(buf, 7, 3), buf + 3);
  EXPECT_EQ(std::string(buf, 3), "007");
  EXPECT_EQ(PutDecZeroPaddedA(buf, 1234, 2), buf + 2);
  EXPECT_EQ(std::string(buf, 2), "34");
  EXPECT_EQ(PutDecZeroPaddedA(buf, -5, 2), buf + 2);
  EXPECT_EQ(std::string(buf, 2), "05");
  // Width 0 writes nothing.
  EXPECT_EQ(PutDecZeroPaddedA(buf, 5, 0), buf);

  char16_t w[8] = {};
  EXPECT_EQ(PutDecZeroPaddedU(w, 2024, 4), w + 4);
  EXPECT_EQ(std::u16string(w, 4), u"2024");
  EXPECT_EQ(PutDecZeroPaddedU(w, 9, 3), w + 3);
  EXPECT_EQ(std::u16string(w, 3), u"009");
}

// ---- Other ----

TEST(QenTypesOther, RaiseNotImplemented)
{
  try {
    // An empty detail gives the bare message; otherwise ": " and the detail are appended.
    RaiseNotImplemented(u"");
    FAIL();
  } catch (const ENotImplemented &e) {
    EXPECT_EQ(e.Message(), u"Not implemented");
    EXPECT_STREQ(e.ClassName(), "ENotImplemented");
  }
  try {
    RaiseNotImplemented(u"proxy");
    FAIL();
  } catch (const ENotImplemented &e) {
    EXPECT_EQ(e.Message(), u"Not implemented: proxy");
  }
  EXPECT_TRUE(AlwaysTrue());
}

TEST(QenTypesOther, WaiterExceptionsDeriveFromTheirBase)
{
  try {
    // ClassName reports the most derived class even when the exception is caught as its base.
    throw EWaiterErrorKQueue(u"x");
  } catch (const EWaiterException &e) {
    EXPECT_STREQ(e.ClassName(), "EWaiterErrorKQueue");
  }
  // The numeric values of wr_Timeout and wr_Error are fixed by this check.
  EXPECT_EQ(static_cast<int>(wr_Timeout), 0);
  EXPECT_EQ(static_cast<int>(wr_Error), 3);
}

// ---- Host and port ----

TEST(QenTypesText, HostPort)
{
  struct Case {
    const char *host, *port, *joined;
  } cases[] = {
      {"::0", "10023", "[::]:10023"},
      {"1.2.3.4", "10023", "1.2.3.4:10023"},
      {"[::0]", "5", "[::]:5"},
      {"::1", "5", "[::1]:5"},
      {"[fe80::1]", "7", "[fe80::1]:7"},
      {"", "7", ":7"},
      {"host.example", "", "host.example:"},
  };
  // Any host containing ':' is bracketed unless already bracketed, and the IPv6 any address "::0"
  // becomes "::"; an empty host or port still keeps the colon.
  for (const auto &c : cases) {
    EXPECT_EQ(JoinHostPortA(c.host, c.port), c.joined);
    EXPECT_EQ(JoinHostPortU(U(c.host), U(c.port)), U(c.joined));
  }
  EXPECT_EQ(NormalizeIPv6AnyU(u"::0"), u"::");
  EXPECT_EQ(NormalizeIPv6AnyA("[::0]"), "[::]");
  // Only the exact "::0" form, bare or bracketed, is rewritten; "::00" stays as is.
  EXPECT_EQ(NormalizeIPv6AnyA("::00"), "::00");
}

// ---- Search and replace ----

TEST(QenTypesText, PositionsAndReplace)
{
  // Positions are 1-based with 0 for not found; PosU takes the pattern first and the text second.
  EXPECT_EQ(CharPosU(u'b', u"abcb"), 2);
  EXPECT_EQ(CharPosU(u'z', u"abc"), 0);
  EXPECT_EQ(CharPosU(u'a', u""), 0);
  EXPECT_EQ(PosU(u"bcd", u"ab"), 0);
  EXPECT_EQ(PosU(u"cb", u"abcb"), 3);
  // An empty pattern counts as not found.
  EXPECT_EQ(PosU(u"", u"ab"), 0);
  EXPECT_EQ(PosU(u"a", u""), 0);

  struct Case {
    const char *s, *pattern, *newText;
    Int32 flags;
    const char *result;
  } cases[] = {
      {"aaa", "a", "b", 0, "baa"},
      {"aaa", "a", "b", 1, "bbb"},
      {"xay", "a", "aa", 1, "xaay"},
      {"abab", "ab", "", 1, "" },
      {"abc", "", "x", 1, "abc"},
      {"", "a", "x", 1, ""},
      {"abc", "z", "x", 1, "abc"},
      {"aXbXc", "X", "--", 3, "a--b--c"},  // other bits ignored
      {"aXbXc", "X", "--", 2, "a--bXc"},
  };
  // Bit 0 of flags replaces every match instead of the first, and other bits change nothing (2
  // acts like 0, 3 like 1). Inserted text is not rescanned, so "xay" with a → aa gives "xaay", and
  // an empty pattern leaves the text unchanged.
  for (const auto &c : cases)
    EXPECT_EQ(StringReplaceU(U(c.s), U(c.pattern), U(c.newText), c.flags), U(c.result))
        << c.s << " " << c.pattern;
}

// ---- Trimming ----

TEST(QenTypesText, Trims)
{
  // TrimU removes Unicode blanks such as U+3000, U+00A0 and U+0085 as well as code points up to
  // 32, NUL included.
  EXPECT_EQ(TrimU(u"\u3000a\u00A0"), u"a");
  EXPECT_EQ(TrimU(u"\u0085 a b\t\r\n"), u"a b");
  EXPECT_EQ(TrimU(u" \t \u3000"), u"");
  EXPECT_EQ(TrimU(u"ab"), u"ab");
  EXPECT_EQ(TrimU(std::u16string(u"\0x\0", 3)), u"x");
  EXPECT_EQ(TrimA(std::string("\0 a b \x1f", 7)), "a b");
  // TrimA treats only bytes 0 to 32 as blanks, so 0xA0 stays.
  EXPECT_EQ(TrimA("\xA0x\xA0"), "\xA0x\xA0");  // only 0..32 in bytes
  EXPECT_EQ(TrimA("   "), "");

  const char s[] = "  ab c \r\n";
  const char *p = s;
  Int32 n = sizeof s - 1;
  // TrimBuf moves p past leading blanks, sets n to the trimmed length and returns it: the 9 bytes
  // of s give p = s + 2 and 4.
  EXPECT_EQ(TrimBuf(p, n), 4);
  EXPECT_EQ(p, s + 2);
  EXPECT_EQ(std::string(p, n), "ab c");

  p = s;
  n = sizeof s - 1;
  // The left trim drops 2 of 9 bytes, giving 7; the right trim drops " \r\n", leaves p in place
  // and gives 6.
  EXPECT_EQ(TrimBufLeft(p, n), 7);
  EXPECT_EQ(p, s + 2);
  p = s;
  n = sizeof s - 1;
  EXPECT_EQ(TrimBufRight(p, n), 6);
  EXPECT_EQ(p, s);

  p = s;
  n = 2;  // all blank
  EXPECT_EQ(TrimBuf(p, n), 0);
  // A negative n is clamped to 0.
  n = -4;
  EXPECT_EQ(TrimBuf(p, n), 0);
  EXPECT_EQ(n, 0);
}

// ---- Tests and conversions ----

TEST(QenTypesText, ControlCharsAndRoundTrip)
{
  // Bytes below 32 count as control, except tab; NUL counts, while 0x7F and high bytes do not.
  EXPECT_FALSE(HasControlChars("\t", 1));
  EXPECT_FALSE(HasControlChars("\x7F", 1));
  EXPECT_FALSE(HasControlChars("\xFF\x80 a", 4));
  EXPECT_TRUE(HasControlChars("\x1B", 1));
  EXPECT_TRUE(HasControlChars("ab\n", 3));
  EXPECT_TRUE(HasControlChars("\0", 1));
  EXPECT_FALSE(HasControlChars("\n", 0));

  // Well-formed UTF-8, four-byte forms included, is accepted; lone high bytes, overlong forms,
  // encoded surrogates and cut-off sequences are rejected.
  EXPECT_TRUE(IsAnsiRoundTrip("\xC3\xA9"));
  EXPECT_FALSE(IsAnsiRoundTrip("\xE9"));
  EXPECT_TRUE(IsAnsiRoundTrip("plain ascii"));
  EXPECT_TRUE(IsAnsiRoundTrip(""));
  EXPECT_TRUE(IsAnsiRoundTrip("\xF0\x9F\x98\x80"));  // four-byte form
  EXPECT_FALSE(IsAnsiRoundTrip("\xC0\x80"));         // overlong
  EXPECT_FALSE(IsAnsiRoundTrip("\xED\xA0\x80"));     // coded surrogate
  EXPECT_FALSE(IsAnsiRoundTrip("a?\xE2\x82"));       // cut off

  // A byte that is not valid UTF-8 becomes '?', while a four-byte sequence becomes a surrogate
  // pair.
  EXPECT_EQ(AnsiToUnicodeRTL("A\xE9" "B"), u"A?B");
  EXPECT_EQ(AnsiToUnicodeRTL("\xF0\x9F\x98\x80"), u"\U0001F600");
}

// ---- Integer parsing ----

TEST(QenTypesParse, Int32StringTable)
{
  struct Case {
    const char *text;
    bool ok;
    Int32 value;
  } cases[] = {
      {" 42", true, 42},
      {"\t\r\n 42", true, 42},
      {"42 ", false, 0},
      {"+7", true, 7},
      {"-", false, 0},
      {"+", false, 0},
      {"- 7", false, 0},
      {"--7", false, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"-2147483648", true, std::numeric_limits<Int32>::min()},
      {"-2147483649", false, 0},
      {"21474836470", false, 0},
      {"0000000000002147483647", true, 2147483647},
      {"-0", true, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
  };
  // Leading blanks, including tab, CR and LF, and one sign are allowed, trailing text is not, and
  // overflow fails instead of wrapping; leading zeros do not count toward overflow.
  for (const auto &c : cases) {
    std::u16string u = U(c.text);
    // -99 marks an untouched output, since a failure must leave the value as it was.
    Int32 v = -99;
    EXPECT_EQ(TryStrToIntU(u, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;

    // The byte forms take the same text.
    Int32 vp = -99, vb = -99;
    EXPECT_EQ(TryPCharToInt(c.text, vp), c.ok) << c.text;
    EXPECT_EQ(vp, c.ok ? c.value : -99) << c.text;
    EXPECT_EQ(TryBufToInt(c.text, static_cast<Int32>(std::strlen(c.text)), vb), c.ok) << c.text;
    EXPECT_EQ(vb, c.ok ? c.value : -99) << c.text;
  }
  Int32 v = -99;
  // A non-ASCII digit fails.
  EXPECT_FALSE(TryStrToIntU(u"\u0661", v));  // only ASCII digits
  EXPECT_EQ(v, -99);
}

TEST(QenTypesParse, NulHandlingDiffersByForm)
{
  Int32 v = 0;
  // The area forms treat NUL as a blank.
  EXPECT_TRUE(TryBufToInt("\0" "12", 3, v));
  EXPECT_EQ(v, 12);
  Int64 v64 = 0;
  EXPECT_TRUE(TryBufToInt64("\0\0" "-5", 4, v64));
  EXPECT_EQ(v64, -5);
  // A NUL after the digits is trailing text and fails, and a zero length leaves no digits.
  EXPECT_FALSE(TryBufToInt("12\0", 3, v));  // but not after the digits
  EXPECT_FALSE(TryBufToInt("12", 0, v));
  // A NUL ends the NUL-terminated and string forms.
  v = 0;
  // In the string form a NUL ends the number, so text after it is ignored, but a leading NUL
  // leaves nothing to parse.
  EXPECT_TRUE(TryStrToIntU(std::u16string(u"34\0x", 4), v));
  EXPECT_EQ(v, 34);
  EXPECT_FALSE(TryStrToIntU(std::u16string(u"\0" "34", 3), v));
  // A null pointer fails instead of being read.
  EXPECT_FALSE(TryPCharToInt(nullptr, v));
}

TEST(QenTypesParse, Int64Table)
{
  struct Case {
    const char *text;
    bool ok;
    Int64 value;
  } cases[] = {
      {"9223372036854775807", true, std::numeric_limits<Int64>::max()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, std::numeric_limits<Int64>::min()},
      {"-9223372036854775809", false, 0},
      {"92233720368547758070", false, 0},
      {" +4294967296", true, 4294967296LL},
      {"4294967296 ", false, 0},
      {"-", false, 0},
      {"", false, 0},
  };
  // Same rules at 64 bits; 4294967296 checks a value beyond the 32-bit range.
  for (const auto &c : cases) {
    Int64 v = -99, vb = -99;
    EXPECT_EQ(TryStrToInt64U(U(c.text), v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -99) << c.text;
    EXPECT_EQ(TryBufToInt64(c.text, static_cast<Int32>(std::strlen(c.text)), vb), c.ok) << c.text;
    EXPECT_EQ(vb, c.ok ? c.value : -99) << c.text;
  }
}

TEST(QenTypesParse, Bool)
{
  struct Case {
    const char16_t *text;
    bool ok;
    bool value;
  } cases[] = {
      {u"yes", true, true},    {u"0", true, false},   {u"-5", true, true},
      {u"maybe", false, false}, {u" true", false, false}, {u"TRUE", true, true},
      {u"On", true, true},     {u"t", true, true},    {u"Y", true, true},
      {u"false", true, false}, {u"no", true, false},  {u"oFF", true, false},
      {u"f", true, false},     {u"N", true, false},   {u"", false, false},
      {u" 1", true, true},  // the integer rule skips leading blanks
      {u"yes ", false, false}, {u"9223372036854775808", false, false},
      {u"\u0131", false, false},  // no non-ASCII case folding
  };
  for (const auto &c : cases) {
    // Preset to the opposite of the expected value, so a success that does not write and a failure
    // that does both show.
    bool b = !c.value;  // so that an untouched B shows
    bool untouched = b;
    // Words match case-insensitively in ASCII only; other text goes through integer parsing, where
    // nonzero is true, so leading blanks pass but trailing ones and 64-bit overflow fail.
    EXPECT_EQ(TryStrToBool(c.text, b), c.ok);
    EXPECT_EQ(b, c.ok ? c.value : untouched);
  }
  bool b = true;
  EXPECT_FALSE(TryStrToBool(u"maybe", b));
  EXPECT_TRUE(b);
}

// ---- UTF-8 ----

TEST(QenTypesUtf8, DecodeTable)
{
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\x41\xC3\xA9", u"A\u00E9"},
      {"\x41\xC3\x41", u"A"},              // lead without continuation
      {"\x41\xFF\x42", u"A"},              // cannot start a character
      {"\x41\x80\x42", u"A"},              // stray continuation
      {"\xF0\x9F\x98\x80", u"\uF600"},     // low 16 bits, not a pair
      {"\x41\xE2\x82", u"A"},              // cut off by the end
      {"\xE2\x82\xAC!", u"\u20AC!"},
      {"\xC0\x80x", std::u16string(u"\0x", 2)},  // overlong accepted
      {"\xF8\x88\x80\x80\x80", u""},
      {"", u""},
      {std::string("ab\0c", 4), std::u16string(u"ab\0c", 4)},
  };
  for (const auto &c : cases) {
    // Decoding stops at an invalid sequence and keeps what came before; characters above U+FFFF
    // keep only their low 16 bits, and overlong forms are accepted.
    EXPECT_EQ(UTF8StrDecode(c.in), c.out);
    EXPECT_EQ(UTF8BufDecode(c.in.data(), static_cast<Int32>(c.in.size())), c.out);
  }
  // Continuation bytes are read only inside the N bytes.
  const char s[] = "\x41\xC3\xA9";
  // With n = 2 the second byte of the pair lies outside the area, so only the first character is
  // decoded; a negative n gives empty.
  EXPECT_EQ(UTF8BufDecode(s, 2), u"A");
  EXPECT_EQ(UTF8BufDecode(s, -1), u"");
}

TEST(QenTypesUtf8, CountsAndSizes)
{
  const std::string s = "a\xC3\xA9 b";  // "aé b"
  const auto n = static_cast<Int32>(s.size());
  EXPECT_EQ(UTF8CharCount(s.data(), n), 4);
  EXPECT_EQ(UTF8CharCount(s.data(), 0), 0);
  // The byte length of the first k characters, capped at n: 2 characters span 1 + 2 = 3 bytes.
  EXPECT_EQ(UTF8CharsToBytes(s.data(), n, 2), 3);
  EXPECT_EQ(UTF8CharsToBytes(s.data(), n, 1), 1);
  EXPECT_EQ(UTF8CharsToBytes(s.data(), n, 4), n);
  EXPECT_EQ(UTF8CharsToBytes(s.data(), n, 9), n);
  EXPECT_EQ(UTF8CharsToBytes(s.data(), n, 0), 0);
  // With n = 2 the two-byte character is cut off, yet the first character still maps to 1 byte.
  EXPECT_EQ(UTF8CharsToBytes(s.data(), 2, 1), 1);

  EXPECT_EQ(UTF8EncodedSize(u""), 0);
  EXPECT_EQ(UTF8EncodedSize(u"a\u00E9\u20AC"), 1 + 2 + 3);
  EXPECT_EQ(UTF8EncodedSize(u"\u07FF\u0800"), 2 + 3);
  // Sizes go by code unit: below 0x80 one byte, below 0x800 two, otherwise three, so a surrogate
  // pair counts 6 rather than 4.
  EXPECT_EQ(UTF8EncodedSize(u"\U0001F600"), 6);  // each surrogate counts 3
}

// ---- Escaping ----

TEST(QenTypesText, EscapeControlChars)
{
  // The backslash and bytes below 32 become \xHH, while 0x7F and high bytes pass through as single
  // units of the same value.
  EXPECT_EQ(EscapeControlChars("a\r\\"), u"a\\x0D\\x5C");
  EXPECT_EQ(EscapeControlChars(std::string("\0\x1F\x7F\xE9", 4)), u"\\x00\\x1F\u007F\u00E9");
  EXPECT_EQ(EscapeControlChars(""), u"");
  const char b[] = "x\ty";
  std::u16string r = EscapeControlCharsBuf(b, 3);
  EXPECT_EQ(r, u"x\\x09y");
  // The tab becomes four units, so 3 bytes give 6 units.
  EXPECT_EQ(r.size(), 3u + 3u);
  EXPECT_EQ(EscapeControlCharsBuf(b, 0), u"");
}

}  // namespace
