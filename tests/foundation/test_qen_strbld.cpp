/*
 * Exercises the UTF-16 builder, kept in a vector Buf, and the byte builder, kept in a
 * NUL-terminated block Data, through their free functions. The tests cover initial and grown
 * capacities, reuse of storage after Clear, plain and formatted appends and reading lines from a
 * text file. Byte tests check after the calls that Data[Len] is 0 and that Capacity leaves room
 * for it. The parameterised fixture repeats the line-reading cases with read buffers of 3, 16 and
 * 16384 bytes, so lines cross buffer refills.
 */
#include "qen_strbld.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qen_fileutils.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

std::string Content(const TStringBldA &b)
{
  // Takes exactly Len bytes, so embedded NULs stay part of the content.
  return std::string(b.Data, static_cast<size_t>(b.Len));
}

// The invariant of an initialised byte builder.
void ExpectTerminated(const TStringBldA &b)
{
  ASSERT_NE(b.Data, nullptr);
  // Capacity must leave room for the terminating NUL after Len bytes.
  EXPECT_GE(b.Capacity, b.Len + 1);
  EXPECT_EQ(b.Data[b.Len], 0);
}

constexpr uint32_t Tag2(char a, char b)
{
  // Packs two tag letters with the first in the low byte; each letter goes through uint8_t so a
  // high byte is not sign-extended into the upper bits.
  return static_cast<uint8_t>(a) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8);
}

// ---- UTF-16 builder ----

TEST(QenStrBldU, InitialCapacityAndGrowth)
{
  struct Case {
    Int32 n, capacity;
  } cases[] = {{0, 128}, {-5, 128}, {64, 128}, {65, 128}, {100, 192}, {1000, 1536}};
  // The expected figures match n + n/2 rounded up to a multiple of 64 and never below 128: 100 →
  // 150 → 192, 1000 → 1500 → 1536, 65 → 97 → 128.
  for (const auto &c : cases) {
    TStringBldU b;
    StringBldUInit(b, c.n);
    EXPECT_EQ(b.Capacity, c.capacity) << c.n;
    EXPECT_EQ(static_cast<Int32>(b.Buf.size()), b.Capacity);
    EXPECT_EQ(b.Len, 0);
  }

  TStringBldU b;
  StringBldUInit(b, 0);
  StringBldUAddString(b, std::u16string(127, u'x'));
  EXPECT_EQ(b.Capacity, 128);
  // 127 units fit in 128; two more need 129, which moves capacity to 256, and the old content must
  // be carried into the new storage.
  StringBldUAddString(b, u"yz");  // Need = 129
  EXPECT_EQ(b.Capacity, 256);
  EXPECT_EQ(b.Len, 129);
  EXPECT_EQ(StringBldUToString(b), std::u16string(127, u'x') + u"yz");
}

TEST(QenStrBldU, ClearKeepsStorageAndReuseDoesNotGrow)
{
  TStringBldU b;
  StringBldUInit(b, 10);
  for (int i = 0; i < 1000; ++i)
    StringBldUAddChar(b, static_cast<char16_t>(u'a' + i % 26));
  const Int32 capacity = b.Capacity;
  // Recorded to prove that Clear keeps the vector's storage: refilling to the same length must
  // neither grow nor reallocate.
  const char16_t *storage = b.Buf.data();
  EXPECT_EQ(b.Len, 1000);
  EXPECT_EQ(capacity % 64, 0);

  StringBldUClear(b);
  EXPECT_EQ(b.Len, 0);
  EXPECT_EQ(StringBldUToString(b), u"");
  for (int i = 0; i < 1000; ++i)
    StringBldUAddChar(b, u'q');
  EXPECT_EQ(b.Capacity, capacity);
  EXPECT_EQ(b.Buf.data(), storage);
  EXPECT_EQ(StringBldUToString(b), std::u16string(1000, u'q'));
}

TEST(QenStrBldU, UninitialisedBuilderGrowsOnFirstAppend)
{
  TStringBldU b;
  StringBldUAddString(b, u"abc");
  EXPECT_EQ(StringBldUToString(b), u"abc");
  // A builder that was never initialised still grows on its first append, here to 64 units for
  // three.
  EXPECT_EQ(b.Capacity, 64);
}

TEST(QenStrBldU, Appends)
{
  TStringBldU b;
  StringBldUInit(b, 0);
  StringBldUAddString(b, u"Start");
  StringBldUAddColonSpace(b);
  // Int32 min is included because its negation overflows; the expected text shows the full
  // -2147483648.
  StringBldUAddInt(b, std::numeric_limits<Int32>::min());
  StringBldUAddSpace(b);
  StringBldUAddInt64(b, 1234567890123LL);
  // AddSpaceString with an empty string still adds the blank, which is why two blanks precede x in
  // the expectation.
  StringBldUAddSpaceString(b, u"");
  StringBldUAddSpaceString(b, u"x");
  StringBldUAddString(b, u"");
  StringBldUAddChar(b, u'\u00E9');
  EXPECT_EQ(StringBldUToString(b), u"Start: -2147483648 1234567890123  x\u00E9");

  StringBldUClear(b);
  // Each byte becomes one UTF-16 unit with the same value (0x80 → U+0080); lengths of 0 and -1
  // append nothing.
  StringBldUAddAnsiBuf(b, "A\xE9\x80", 3);
  StringBldUAddAnsiBuf(b, "zz", 0);
  StringBldUAddAnsiBuf(b, "zz", -1);
  EXPECT_EQ(StringBldUToString(b), u"A\u00E9\u0080");
}

TEST(QenStrBldU, Escaped)
{
  TStringBldU b;
  StringBldUInit(b, 0);
  // Control bytes and the backslash become \xHH with upper-case hex, four units each, while bytes
  // from 0x20 up pass through as single units of the same value.
  StringBldUAddEscaped(b, "A\t\xE9");
  EXPECT_EQ(StringBldUToString(b), u"A\\x09\u00E9");

  StringBldUClear(b);
  StringBldUAddEscapedBuf(b, "\\\r\n\x1F ", 5);
  EXPECT_EQ(StringBldUToString(b), u"\\x5C\\x0D\\x0A\\x1F ");

  // A long piece that forces growth inside the escape.
  StringBldUClear(b);
  // 300 newlines expand to four units each, 1200 in all, far past the initial 128, so the builder
  // must grow in the middle of escaping.
  std::string in(300, '\n');
  StringBldUAddEscaped(b, in);
  EXPECT_EQ(b.Len, 1200);
  std::u16string expected;
  for (int i = 0; i < 300; ++i)
    expected += u"\\x0A";
  EXPECT_EQ(StringBldUToString(b), expected);
}

TEST(QenStrBldU, HostPort)
{
  struct Case {
    const char16_t *host, *port, *text;
  } cases[] = {
      {u"::0", u"10023", u"[::]:10023"},
      {u"1.2.3.4", u"10023", u"1.2.3.4:10023"},
      {u"[::0]", u"5", u"[::]:5"},
      {u"::1", u"5", u"[::1]:5"},
      {u"[::1]", u"5", u"[::1]:5"},
  };
  for (const auto &c : cases) {
    TStringBldU b;
    StringBldUInit(b, 0);
    StringBldUAddString(b, u">");
    // Hosts containing ':' are bracketed unless already bracketed, "::0" is written as "::", and
    // IPv4 hosts stay bare.
    StringBldUAddHostPort(b, c.host, c.port);
    EXPECT_EQ(StringBldUToString(b), std::u16string(u">") + c.text);
    // The builder form must agree with JoinHostPortU on the same inputs.
    EXPECT_EQ(StringBldUToString(b).substr(1), JoinHostPortU(c.host, c.port));
  }
}

// ---- Byte builder ----

TEST(QenStrBldA, InitialCapacityAndGrowth)
{
  struct Case {
    Int32 n, capacity;
  } cases[] = {{0, 80}, {10, 80}, {63, 80}, {64, 80}, {100, 128}, {1000, 1024}};
  // Expected sizes are multiples of 16, never below 80, and always above the request, leaving room
  // for the NUL.
  for (const auto &c : cases) {
    TStringBldA b;
    StringBldAInit(b, c.n);
    EXPECT_EQ(b.Capacity, c.capacity) << c.n;
    EXPECT_EQ(b.Len, 0);
    ExpectTerminated(b);
  }

  TStringBldA b;
  StringBldAInit(b, 10);
  StringBldAAddString(b, std::string(79, 'a'));
  EXPECT_EQ(b.Capacity, 80);
  // 79 bytes plus the NUL fill 80 exactly, so one more byte forces the block to 128.
  StringBldAAddChar(b, 'b');  // Need = 80
  EXPECT_EQ(b.Capacity, 128);
  EXPECT_EQ(Content(b), std::string(79, 'a') + "b");
  ExpectTerminated(b);
}

TEST(QenStrBldA, ZeroClearFreeEnsure)
{
  TStringBldA b;
  StringBldAZero(b);
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0);
  // Called while Data is null to show Clear tolerates a builder that has no block.
  StringBldAClear(b);  // harmless without a block

  StringBldAInit(b, 0);
  StringBldAAddString(b, std::string(500, 'x'));
  const Int32 capacity = b.Capacity;
  const char *block = b.Data;
  StringBldAClear(b);
  EXPECT_EQ(b.Len, 0);
  EXPECT_EQ(b.Capacity, capacity);
  EXPECT_EQ(b.Data, block);
  ExpectTerminated(b);

  // Reuse up to the former size does not allocate.
  for (int i = 0; i < 50; ++i)
    StringBldAAddString(b, "0123456789");
  EXPECT_EQ(b.Data, block);

  // The test expects Ensure to need room for the given length plus the NUL: capacity - 1 fits,
  // while capacity triggers growth.
  StringBldAEnsure(b, capacity - 1);  // fits already
  EXPECT_EQ(b.Data, block);
  StringBldAEnsure(b, capacity);
  // Ensure grows to capacity + capacity/4 + 31 rounded down to a multiple of 16; a capacity of
  // 512, for example, gives 671 & ~15 = 656.
  EXPECT_EQ(b.Capacity, (capacity + capacity / 4 + 31) & ~15);
  EXPECT_EQ(b.Len, 500);  // content kept across the new block
  EXPECT_EQ(std::memcmp(b.Data + 490, "0123456789", 10), 0);
  ExpectTerminated(b);

  StringBldAFree(b);
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0);
  EXPECT_EQ(b.Len, 0);
  // Free resets Data, Capacity and Len, so a second Free on the same builder has nothing to
  // release.
  StringBldAFree(b);  // second free does nothing
}

TEST(QenStrBldA, ZeroedBuilderGrowsOnFirstAppend)
{
  TStringBldA b;
  StringBldAAddString(b, "abc");
  EXPECT_EQ(Content(b), "abc");
  ExpectTerminated(b);
}

TEST(QenStrBldA, MoveTransfersTheBlock)
{
  TStringBldA a;
  StringBldAInit(a, 0);
  StringBldAAddString(a, "moved");
  const char *block = a.Data;
  // Move construction and move assignment must hand over the same block and leave the source's
  // Data null.
  TStringBldA b(std::move(a));
  EXPECT_EQ(a.Data, nullptr);
  EXPECT_EQ(b.Data, block);
  EXPECT_EQ(Content(b), "moved");
  TStringBldA c;
  StringBldAInit(c, 0);
  // c already holds a block from Init before the assignment; only its ending up with b's block is
  // checked.
  c = std::move(b);
  EXPECT_EQ(c.Data, block);
  EXPECT_EQ(b.Data, nullptr);
}

TEST(QenStrBldA, Appends)
{
  TStringBldA b;
  StringBldAInit(b, 0);
  StringBldAAddString(b, "RX");
  StringBldAAddString(b, "");
  StringBldAAddChar(b, '0');
  StringBldAAddCRLF(b);
  StringBldAAddCharCRLF(b, 'P');
  StringBldAAddStringCRLF(b, "");
  StringBldAAddStringCRLF(b, "ab");
  // Each byte is written as two upper-case hex digits with a leading zero: 0x0F → "0F".
  StringBldAAddHexByte(b, 0x0F);
  StringBldAAddHexByte(b, 0xA5);
  StringBldAAddBuf(b, "xyz", 2);
  StringBldAAddBuf(b, "xyz", 0);
  // Lengths of 0 and -2 make AddBuf append nothing.
  StringBldAAddBuf(b, "xyz", -2);
  // With a negative length the data is dropped but the CRLF is still written; it is the "\r\n"
  // right after "xy" in the expectation.
  StringBldAAddBufCRLF(b, "xyz", -2);
  StringBldAAddBufCRLF(b, "xyz", 3);
  StringBldAAddInt(b, -42);
  StringBldAAddIntCRLF(b, 0);
  EXPECT_EQ(Content(b), "RX0\r\nP\r\n\r\nab\r\n0FA5xy\r\nxyz\r\n-420\r\n");
  ExpectTerminated(b);
}

TEST(QenStrBldA, EveryAppendKeepsTheNulAcrossGrowth)
{
  TStringBldA b;
  StringBldAInit(b, 0);
  std::string expected;
  // Cycles through five append kinds for 400 steps so the block grows several times in the middle
  // of the mix, and checks the NUL and capacity after each call.
  for (int i = 0; i < 400; ++i) {
    switch (i % 5) {
      case 0: StringBldAAddChar(b, 'c'); expected += 'c'; break;
      case 1: StringBldAAddInt(b, i); expected += std::to_string(i); break;
      case 2: StringBldAAddCRLF(b); expected += "\r\n"; break;
      case 3: StringBldAAddString(b, "0123456789ABCDEF"); expected += "0123456789ABCDEF"; break;
      case 4: StringBldAAddHexByte(b, 0xE9); expected += "E9"; break;
    }
    ASSERT_EQ(b.Data[b.Len], 0) << i;
    ASSERT_GE(b.Capacity, b.Len + 1) << i;
    // Capacity stays a multiple of 16 across every growth.
    ASSERT_EQ(b.Capacity % 16, 0) << i;
  }
  EXPECT_EQ(Content(b), expected);
}

TEST(QenStrBldA, Align8AndStripCR)
{
  TStringBldA b;
  StringBldAInit(b, 0);
  StringBldAAddString(b, "12345678");
  // Align8 pads Len up to the next multiple of 8 with zero bytes; a length already aligned is left
  // as is.
  StringBldAAlign8(b);
  EXPECT_EQ(b.Len, 8);
  StringBldAAddChar(b, '9');
  StringBldAAlign8(b);
  EXPECT_EQ(b.Len, 16);
  ExpectTerminated(b);
  // The padding is zeroed.
  EXPECT_EQ(std::string(b.Data + 9, 7), std::string(7, '\0'));

  // Across growth: 79 bytes in a block of 80.
  StringBldAClear(b);
  StringBldAAddString(b, std::string(77, 'a'));
  // 77 bytes pad to 80, which with the NUL needs 81 bytes, one more than the block of 80, so
  // padding itself must grow the block.
  StringBldAAlign8(b);
  EXPECT_EQ(b.Len, 80);
  ExpectTerminated(b);

  StringBldAClear(b);
  StringBldAAddString(b, "ab\r");
  // StripCR removes one trailing CR; a second call finds none, and an empty builder stays empty.
  StringBldAStripCR(b);
  EXPECT_EQ(Content(b), "ab");
  StringBldAStripCR(b);
  EXPECT_EQ(Content(b), "ab");
  ExpectTerminated(b);
  StringBldAClear(b);
  StringBldAStripCR(b);
  EXPECT_EQ(b.Len, 0);
}

TEST(QenStrBldA, Tags)
{
  TStringBldA b;
  StringBldAInit(b, 0);
  StringBldAAddTag2(b, Tag2('C', 'T'), "v");
  StringBldAAddTag2(b, Tag2('E', 'M'), "");
  StringBldAAddTag2Buf(b, Tag2('N', 'K'), "abc", 2);
  // The three-letter tag is packed like Tag2, with the third letter in bits 16 to 23.
  StringBldAAddTag3Buf(b, 'V' | ('E' << 8) | ('R' << 16), "1.0", 3);
  EXPECT_EQ(Content(b), "<CT>v</CT><EM></EM><NK>ab</NK><VER>1.0</VER>");
  ExpectTerminated(b);

  StringBldAClear(b);
  // The three NULs are copied by length: the open tag, close tag and data give 4 + 5 + 3 bytes.
  StringBldAAddTag2(b, Tag2('T', 'X'), std::string(3, '\0'));
  EXPECT_EQ(b.Len, 9 + 3);
}

TEST(QenStrBldA, HexBer)
{
  struct Case {
    size_t payload;
    const char *header;
  } cases[] = {
      {0, "00"},       {1, "01"},       {127, "7F"},       {128, "8180"},
      {200, "81C8"},   {255, "81FF"},   {256, "820100"},   {300, "82012C"},
      {65535, "82FFFF"}, {65536, "83010000"},
  };
  // The header is a BER length in hex: below 128 it is one byte, and from 128 on a 0x8n byte gives
  // the count n of big-endian length bytes that follow, e.g. 300 → 82 01 2C.
  for (const auto &c : cases) {
    std::string payload(c.payload, 'p');
    TStringBldA b;
    StringBldAInit(b, 0);
    StringBldAAddChar(b, '>');
    StringBldAAddHexBer(b, payload);
    EXPECT_EQ(Content(b), ">" + std::string(c.header) + payload) << c.payload;
    ExpectTerminated(b);
  }

  struct NumCase {
    uint32_t v;
    const char *text;
  } numbers[] = {
      {0, "00"},           {127, "7F"},           {128, "8180"},
      {16777215, "83FFFFFF"}, {16777216, "8401000000"}, {4294967295u, "84FFFFFFFF"},
  };
  for (const auto &c : numbers) {
    TStringBldA b;
    StringBldAInit(b, 0);
    // Numbers use the same form with no payload: 16777216 needs four bytes, so "84" is followed by
    // "01000000".
    StringBldAAddHexBerNumber(b, c.v);
    EXPECT_EQ(Content(b), c.text) << c.v;
  }
}

// ---- Line reading ----

// A file in a private directory, read through a text file with a buffer of
// BufSize bytes (small buffers make lines cross refills).
class QenStrBldReadLn : public ::testing::TestWithParam<int32_t> {
 protected:
  // GetParam gives the read buffer size, so every test runs with 3, 16 and 16384 bytes.
  void SetUp() override { buf.resize(static_cast<size_t>(GetParam())); }
  void TearDown() override { TextFileClose(f); }
  void Open(const std::string &text)
  {
    // Closes any file opened by an earlier Open in the same test before the path is rewritten.
    TextFileClose(f);
    // Binary mode writes the CR and LF bytes exactly as given.
    FILE *w = fopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), w), text.size());
    fclose(w);
    TextFileResetChecked(f, path, buf.data(), static_cast<int32_t>(buf.size()));
    StringBldAInit(b, 0);
  }
  std::string Next(Int32 maxLen)
  {
    // Reads the next line and keeps at most maxLen bytes; the result must be NUL-terminated even
    // when empty.
    StringBldAReadLnLimited(f, b, maxLen);
    EXPECT_EQ(b.Data[b.Len], 0);
    return Content(b);
  }

  // dir and path are initialised from scratch, so scratch must stay declared before them, because
  // members are initialised in declaration order.
  ScratchDir scratch{"qen_strbld"};
  const std::string dir = scratch.Path();
  const std::string path = dir + "/lines.txt";
  std::vector<char> buf;
  TTextFile f;
  TStringBldA b;
};

TEST_P(QenStrBldReadLn, LimitsSkipsAndDropsOneCR)
{
  Open("abcdefg\r\n\nab\r\nabc\r\r\nlast\r");
  // With a limit of 4, "abcdefg" keeps "abcd" and the rest of the line is discarded, so the next
  // call starts on the following line.
  EXPECT_EQ(Next(4), "abcd");  // the rest of the long line is skipped
  EXPECT_EQ(Next(4), "");      // an empty line
  EXPECT_EQ(Next(4), "ab");
  // "abc\r\r\n" loses only the CR directly before the LF.
  EXPECT_EQ(Next(10), "abc\r");   // only one CR is dropped
  EXPECT_EQ(Next(10), "last\r");  // no LF at the end: kept as read
  // Past the end of the file every call returns an empty line.
  EXPECT_EQ(Next(10), "");
  EXPECT_EQ(Next(10), "");
}

TEST_P(QenStrBldReadLn, CRDroppedAfterTruncation)
{
  Open("abc\r\nxyz");
  // The four bytes kept are "abc\r", and that CR is still dropped because an LF followed it in the
  // file.
  EXPECT_EQ(Next(4), "abc");
  EXPECT_EQ(Next(4), "xyz");
  EXPECT_EQ(Next(4), "");
}

TEST_P(QenStrBldReadLn, LongLinesGrowTheBuilder)
{
  std::string line(100000, 'L');
  line[5] = '\0';  // a NUL is data like any other byte
  Open(line + "\r\n" + "next\n");
  // The 100000-byte line dwarfs every buffer size, so reading crosses many refills; only the first
  // 2048 bytes are kept, including the NUL at offset 5.
  EXPECT_EQ(Next(2048), line.substr(0, 2048));
  EXPECT_EQ(Next(2048), "next");
  EXPECT_EQ(Next(std::numeric_limits<Int32>::max()), "");

  Open(line + "\n");
  EXPECT_EQ(Next(std::numeric_limits<Int32>::max()), line);
  // A limit of 0 at the end of the file still yields an empty line.
  EXPECT_EQ(Next(0), "");
}

TEST_P(QenStrBldReadLn, ReadErrorRaisesTheFileMessage)
{
  // A directory opens for reading but cannot be read.
  TextFileResetChecked(f, dir, buf.data(), static_cast<int32_t>(buf.size()));
  StringBldAInit(b, 0);
  try {
    StringBldAReadLnLimited(f, b, 100);
    FAIL() << "no exception";
  } catch (const EFileException &e) {
    // The message embeds the EISDIR number in brackets, the quoted path and the system text for
    // that errno, converted to UTF-16.
    EXPECT_EQ(e.Message(), Utf8ToUtf16("error [" + std::to_string(EISDIR) + "] of reading file \"" +
                                       dir + "\": " + SysErrorMessageA(EISDIR)));
  }
  // A failed read leaves the builder empty.
  EXPECT_EQ(b.Len, 0);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, QenStrBldReadLn, ::testing::Values(3, 16, 16384));

}  // namespace
