/*
 * These tests check the hex encoders and decoders, the blank-skipping decoder, the stream
 * decoders, HexToCardinal and the CRC-16 and CRC-32 updaters against expected values that are
 * built apart from the code under test, either with snprintf or as fixed check values. The buffer
 * tests fill the output with '#' guard bytes, so any write past the reported end shows up.
 * PatternBytes supplies inputs long enough to cross the decoders' internal chunks. TLimitedBuf
 * accepts only a few bytes, which forces a short write.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "qen_hex.h"

namespace {

// Takes ints so that 0 and values of 0x80 and above can be listed plainly; each value is narrowed
// to char, so 0xAB becomes the single byte 0xAB.
std::string Bytes(std::initializer_list<int> v)
{
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// Expected hex text built with the C library, independently of the encoder.
std::string PrintfHex(const std::string &bytes, bool lower = false)
{
  std::string r;
  char pair[3];
  // Each byte is read as unsigned char so that bytes of 0x80 and above print as two digits rather
  // than a sign-extended int; pair holds two digits plus the terminator that snprintf writes.
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", c);
    r += pair;
  }
  return r;
}

// Every byte value from 0 to 255 in order, so one call covers every digit pair in both directions.
std::string AllBytes()
{
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(char(b));
  return s;
}

} // namespace

// ---------------------------------------------------------------- encoders

TEST(HexEncode, UpperCaseDigitsForEveryByte)
{
  EXPECT_EQ(HexEncode(Bytes({0x00, 0xAB, 0xFF})), "00ABFF");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncodeU(""), u"");
  const std::string all = AllBytes();
  EXPECT_EQ(HexEncode(all), PrintfHex(all));
  const std::string hex = PrintfHex(all);
  // Widening each char of the narrow text is exact here because every hex digit is ASCII.
  EXPECT_EQ(HexEncodeU(all), std::u16string(hex.begin(), hex.end()));
}

TEST(HexEncode, BufferFormsReturnTheEndAndWriteNothingForNoCount)
{
  const unsigned char src[] = {0x12, 0xEF};
  char out[8];
  // The '#' fill makes any write past 2 * count characters visible; "12EF##" shows that exactly
  // four digits were written and no terminator.
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(HexEncodeBuf(out, src, 2), out + 4);
  EXPECT_EQ(std::string(out, 6), "12EF##");
  // Zero and negative counts both return Dest untouched; out[0] still holding '1' proves that
  // nothing was overwritten.
  EXPECT_EQ(HexEncodeBuf(out, src, 0), out);
  EXPECT_EQ(HexEncodeBuf(out, src, -3), out);
  EXPECT_EQ(out[0], '1');

  char16_t wout[6];
  std::fill(std::begin(wout), std::end(wout), u'#');
  EXPECT_EQ(HexEncodeBufW(wout, src, 2), wout + 4);
  EXPECT_EQ(std::u16string(wout, 6), u"12EF##");
  EXPECT_EQ(HexEncodeBufW(wout, src, -1), wout);
}

// ---------------------------------------------------------------- strict decoding

TEST(HexDecode, AcceptsPairsOfEitherCase)
{
  EXPECT_EQ(HexDecodeStr("0a1B"), Bytes({0x0A, 0x1B}));
  EXPECT_EQ(HexDecodeStr(""), "");
  EXPECT_EQ(HexDecode("00", 0), "");
  EXPECT_EQ(HexDecode("00", -2), "");
  const std::string all = AllBytes();
  // A round trip over all 256 bytes in upper and in lower case covers every digit of either case.
  EXPECT_EQ(HexDecodeStr(PrintfHex(all)), all);
  EXPECT_EQ(HexDecodeStr(PrintfHex(all, true)), all);
}

TEST(HexDecode, RefusesAnythingButPairsOfDigits)
{
  struct Case {
    std::string hex;
    // True when the input should raise EInvalidHexLengthError, false for
    // EInvalidHexCharacterError.
    bool lengthError; // else a character error
  } cases[] = {
      {"0a1", true},   {"A", true},    {"0G", false},  {" 0", false}, {"0 ", false},
      {"0x1B", false}, {"+1", false},  {"-1", false},  {"g0", false}, {"1\xC3", false},
      {std::string("\0" "0", 2), false},
  };
  // Each case must throw, and the catch branch that runs shows which error type was raised;
  // falling through to ADD_FAILURE means nothing was thrown.
  for (const auto &c : cases) {
    const std::string &hex = c.hex;
    try {
      HexDecodeStr(hex);
      ADD_FAILURE() << "no exception for " << c.hex;
    } catch (const EInvalidHexLengthError &e) {
      EXPECT_TRUE(c.lengthError) << c.hex;
      EXPECT_EQ(e.Message(), u"Invalid HEX length");
      EXPECT_STREQ(e.ClassName(), "EInvalidHexLengthError");
    } catch (const EInvalidHexCharacterError &e) {
      EXPECT_FALSE(c.lengthError) << c.hex;
      EXPECT_EQ(e.Message(), u"Invalid HEX character");
      EXPECT_STREQ(e.ClassName(), "EInvalidHexCharacterError");
    }
  }
  // Both are conversion errors of the one base class.
  EXPECT_THROW(HexDecodeStr("0"), EInvalidHexError);
  EXPECT_THROW(HexDecodeStr("zz"), EInvalidHexError);
}

TEST(HexDecode, BufferKeepsEarlierPairsAndWritesNothingForAnOddLength)
{
  char out[4];
  std::memset(out, '#', sizeof out);
  // An odd length throws before any pair is decoded, so all four guard bytes stay '#'.
  EXPECT_THROW(HexDecodeBuf(out, "0a1", 3), EInvalidHexLengthError);
  EXPECT_EQ(std::string(out, 4), "####");
  // The fault sits in the third pair, so the first two bytes, 0x0A and 0x1B, are already stored
  // when the exception leaves.
  EXPECT_THROW(HexDecodeBuf(out, "0a1BZ0", 6), EInvalidHexCharacterError);
  EXPECT_EQ(std::string(out, 4), Bytes({0x0A, 0x1B}) + "##");
  EXPECT_EQ(HexDecodeBuf(out, "ff", 0), out);
  // The return value is Dest plus the number of bytes written: four digits give out + 2.
  EXPECT_EQ(HexDecodeBuf(out, "fFeE", 4), out + 2);
  EXPECT_EQ(std::string(out, 2), Bytes({0xFF, 0xEE}));
}

// ---------------------------------------------------------------- tolerant decoding

TEST(HexDecodeLoose, SkipsBlanksAndControlsAnywhere)
{
  struct Case {
    std::string hex;
    // -1 on any fault, otherwise the number of bytes written; an input of only blanks gives 0.
    int32_t result;
    std::string bytes; // the first |result| bytes of the output
  } cases[] = {
      {"\t0 a\r\n1b ", 2, Bytes({0x0A, 0x1B})},
      {"0a1", -1, ""},
      {"0x1B", -1, ""},
      {"", 0, ""},
      {" \t\r\n", 0, ""},
      {std::string("A\0" "b", 3), 1, Bytes({0xAB})},
      {"FF\x7F", -1, ""},  // DEL is not a blank
      {"FF\xA0", -1, ""},  // nor is a high byte
      {"12 34 56 78", 4, Bytes({0x12, 0x34, 0x56, 0x78})},
  };
  for (const auto &c : cases) {
    char out[16];
    // 16 bytes is more than the largest expected output, which is 4 bytes.
    const int32_t r = HexDecodeLoose(out, c.hex.data(), int32_t(c.hex.size()));
    EXPECT_EQ(r, c.result) << c.hex;
    // The bytes are compared only on success, since a fault says nothing about the full output.
    if (r > 0) {
      EXPECT_EQ(std::string(out, size_t(r)), c.bytes) << c.hex;
    }
  }
}

TEST(HexDecodeLoose, BytesBeforeAFaultStayWritten)
{
  char out[4] = {'#', '#', '#', '#'};
  // Decoding stops at 'x' after two complete bytes; out[2] stays '#', so nothing is written for
  // the fault.
  EXPECT_EQ(HexDecodeLoose(out, "0a 1b x", 7), -1);
  EXPECT_EQ(std::string(out, 3), Bytes({0x0A, 0x1B}) + "#");
  // A negative length is treated as empty input and gives 0, not -1.
  EXPECT_EQ(HexDecodeLoose(out, "ab", -5), 0);
}

// An odd digit count, or a fault between the two digits of a pair, must not
// leave the waiting high digit in Dest: only completed bytes are written, so
// a buffer of exactly Len div 2 bytes is never overrun. Every odd run of
// digits is tried bare, with one blank, TAB or NUL in every place, and
// spread over blanks and a line break; the guard bytes behind the completed
// pairs must stay untouched.
TEST(HexDecodeLoose, OddDigitCountsWriteOnlyCompletedBytes)
{
  const std::string digitRuns[] = {"1", "a", "123", "0aF", "12345", "FfEeD", "123456789"};
  for (const std::string &digits : digitRuns) {
    std::vector<std::string> inputs = {digits};
    // Inserts a space, TAB or NUL at every position from the front to just past the last digit, so
    // the odd digit count remains while the lone digit moves around.
    for (char blank : {' ', '\t', '\0'})
      for (size_t at = 0; at <= digits.size(); ++at) {
        std::string hex = digits;
        hex.insert(at, 1, blank);
        inputs.push_back(hex);
      }
    // For "123" this gives " 1 \r\n23 ": the first digit is cut off from the rest by a line break.
    const std::string spread = " " + std::string(1, digits[0]) + " \r\n" + digits.substr(1) + " ";
    inputs.push_back(spread);

    for (const std::string &hex : inputs) {
      // room is the Len div 2 buffer size a caller would allocate. For "123" with one blank, the
      // size is 4, room is 2 and whole is 1, and four more guard bytes follow.
      const size_t room = hex.size() / 2;
      const size_t whole = digits.size() / 2; // pairs completed before the end
      std::string out(room + 4, '#');
      EXPECT_EQ(HexDecodeLoose(out.data(), hex.data(), int32_t(hex.size())), -1) << hex;
      // The completed bytes must match a strict decode of the even prefix; for "12345" that prefix
      // is "1234", giving 0x12 0x34.
      EXPECT_EQ(out.substr(0, whole), HexDecodeStr(digits.substr(0, 2 * whole))) << hex;
      // Everything after the completed bytes, including the four extra guard bytes, must still be
      // '#'.
      EXPECT_EQ(out.substr(whole), std::string(room + 4 - whole, '#')) << hex;
    }
  }
}

TEST(HexDecodeLoose, FaultInsideAPairLeavesNoHalfByte)
{
  struct Case {
    std::string hex;
    size_t whole; // bytes completed before the fault
  } cases[] = {
      {"0a 1x", 1}, {"0a1 x", 1}, {"1x", 0}, {"0a1b2\x7F", 2}, {"f g", 0},
  };
  for (const auto &c : cases) {
    std::string out(c.hex.size() / 2 + 4, '#');
    EXPECT_EQ(HexDecodeLoose(out.data(), c.hex.data(), int32_t(c.hex.size())), -1) << c.hex;
    // None of the decoded bytes in these cases is 0x23 ('#'), so the first '#' marks exactly how
    // many bytes were written.
    EXPECT_EQ(out.find_first_of('#'), c.whole) << c.hex;
    EXPECT_EQ(out.find_first_not_of('#', c.whole), std::string::npos) << c.hex;
  }
}

TEST(HexFilters, CopyWithoutBlanksAndFilterDigits)
{
  // The string is split after "\x0B" and "\x0C" so that the escapes do not swallow the hex letters
  // 'd' and 'e' that follow them.
  const std::string src = std::string("a\tb\nc\x0B" "d\x0C" "e\rf g\x01h\x08", 16);
  char out[32];
  char *end = CopyWithoutBlanks(out, src.data(), int32_t(src.size()));
  // 9 to 13 and 32 go; other control bytes stay.
  EXPECT_EQ(std::string(out, end), std::string("abcdefg\x01h\x08", 10));
  // A zero length copies nothing and returns Dest.
  EXPECT_EQ(CopyWithoutBlanks(out, "abc", 0), out);

  const std::string digits = " 0a\x01" "F\t9b ";
  const int32_t n = HexFilterDigits(out, digits.data(), int32_t(digits.size()));
  // Blanks and the 0x01 control byte are dropped and the lower-case digits come back in upper
  // case: " 0a\x01F\t9b " gives the 5 digits "0AF9B".
  EXPECT_EQ(std::string(out, size_t(n)), "0AF9B");
  // A non-hex letter that is not a blank or a control byte raises, unlike the skipped bytes above.
  EXPECT_THROW(HexFilterDigits(out, "12g", 3), EInvalidHexCharacterError);
  EXPECT_EQ(HexFilterDigits(out, "12", 0), 0);
}

// ---------------------------------------------------------------- stream decoders

namespace {

// A stream buffer that takes at most Limit bytes and refuses the rest.
class TLimitedBuf : public std::streambuf {
 public:
  explicit TLimitedBuf(size_t limit) : f_Limit(limit) {}
  std::string Data;

 protected:
  // A return below n is a short write, which std::ostream::write reports by setting badbit.
  std::streamsize xsputn(const char *s, std::streamsize n) override
  {
    // The subtraction cannot wrap, because Data never grows past f_Limit.
    const size_t take = std::min(size_t(n), f_Limit - Data.size());
    Data.append(s, take);
    return std::streamsize(take);
  }
  int_type overflow(int_type ch) override
  {
    // An EOF argument is a flush request, not a character, so it is acknowledged as success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    // Returning EOF once the limit is reached tells the stream that the put failed.
    if (Data.size() >= f_Limit) return traits_type::eof();
    Data.push_back(char(ch));
    return ch;
  }

 private:
  size_t f_Limit;
};

std::string PatternBytes(size_t n)
{
  std::string s(n, '\0');
  // Adding i / 256 shifts the pattern in each block of 256 bytes so that it does not repeat: i =
  // 256 gives (1792 + 1) & 0xFF = 1, not 0.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 256) & 0xFF);
  return s;
}

} // namespace

TEST(HexDecodeToStream, DecodesInputLongerThanOneChunk)
{
  // The sizes straddle 16384, the number of bytes the next test shows written per chunk. Odd sizes
  // use lower-case digits, so both cases pass through the chunked path.
  for (size_t n : {size_t(0), size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(40000)}) {
    const std::string data = PatternBytes(n);
    const std::string hex = PrintfHex(data, n % 2 == 1);
    std::ostringstream out;
    HexDecodeToStream(hex.data(), int32_t(hex.size()), out);
    EXPECT_EQ(out.str(), data) << n;
  }
}

TEST(HexDecodeToStream, OddTailRaisesAfterTheEarlierChunksWereWritten)
{
  std::string hex = PrintfHex(PatternBytes(20000)) + "A";
  std::ostringstream out;
  EXPECT_THROW(HexDecodeToStream(hex.data(), int32_t(hex.size()), out), EInvalidHexLengthError);
  // The trailing odd digit is reported only after the first 16384-byte chunk has already gone to
  // the stream.
  EXPECT_EQ(out.str(), PatternBytes(16384));

  hex = PrintfHex(PatternBytes(20000));
  // Digit 34000 is the high digit of byte 17000, which lies in the second chunk, so only the first
  // chunk was written.
  hex[2 * 17000] = 'x';
  std::ostringstream out2;
  EXPECT_THROW(HexDecodeToStream(hex.data(), int32_t(hex.size()), out2), EInvalidHexCharacterError);
  EXPECT_EQ(out2.str(), PatternBytes(16384));
}

TEST(HexDecodeToStream, ShortWriteRaises)
{
  const std::string hex = PrintfHex(PatternBytes(100));
  // Each sink accepts 10 of the 100 bytes; the refused rest must raise EStreamWriteError in both
  // decoders.
  TLimitedBuf sink(10);
  std::ostream out(&sink);
  EXPECT_THROW(HexDecodeToStream(hex.data(), int32_t(hex.size()), out), EStreamWriteError);
  TLimitedBuf sink2(10);
  std::ostream out2(&sink2);
  EXPECT_THROW(HexDecodeLooseToStream(hex.data(), int32_t(hex.size()), out2), EStreamWriteError);
}

TEST(HexDecodeLooseToStream, SkipsBlanksAcrossFlushes)
{
  // Blanks, line breaks and lower case spread over several 8192-digit flushes.
  const std::string data = PatternBytes(10000);
  std::string hex;
  const std::string plain = PrintfHex(data, true);
  // A space follows every digit whose index is a multiple of 3, and a CRLF follows every 64th
  // digit, so blanks fall both inside pairs and across flush boundaries.
  for (size_t i = 0; i < plain.size(); ++i) {
    hex.push_back(plain[i]);
    if (i % 3 == 0) hex.push_back(' ');
    if (i % 64 == 63) hex += "\r\n";
  }
  std::ostringstream out;
  HexDecodeLooseToStream(hex.data(), int32_t(hex.size()), out);
  EXPECT_EQ(out.str(), data);

  std::ostringstream empty;
  // Input made only of blanks writes nothing and does not throw.
  HexDecodeLooseToStream(" \n ", 3, empty);
  EXPECT_EQ(empty.str(), "");
}

TEST(HexDecodeLooseToStream, FaultsRaiseAfterEarlierFlushes)
{
  const std::string data = PatternBytes(5000); // 10000 digits: one full flush of 4096 bytes
  // " 7" leaves one unpaired digit at the end, after the first 4096-byte flush has been written.
  std::string hex = PrintfHex(data) + " 7";
  std::ostringstream out;
  EXPECT_THROW(HexDecodeLooseToStream(hex.data(), int32_t(hex.size()), out), EInvalidHexLengthError);
  EXPECT_EQ(out.str(), data.substr(0, 4096));

  hex = PrintfHex(data);
  // Digit 9000 lies past the first 8192 digits, so the fault comes after exactly one flush.
  hex[9000] = 'Q';
  std::ostringstream out2;
  EXPECT_THROW(HexDecodeLooseToStream(hex.data(), int32_t(hex.size()), out2),
               EInvalidHexCharacterError);
  EXPECT_EQ(out2.str(), data.substr(0, 4096));
}

// ---------------------------------------------------------------- HexToCardinal

TEST(HexToCardinal, ParsesWithLeadingBlanksOnly)
{
  struct Case {
    std::u16string text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {u"  1f", true, 31},
      {u"\t\r\n1F", true, 31},
      {u"0000000000ff", true, 255},
      {u"FFFFFFFF", true, 0xFFFFFFFFu},
      {u"0FFFFFFFF", true, 0xFFFFFFFFu},
      {u"10000000", true, 0x10000000u},
      {u"0", true, 0},
      {u"", false, 0},
      {u"   ", false, 0},
      {u"1f ", false, 0},
      {u"-1", false, 0},
      {u"0x10", false, 0},
      {u"100000000", false, 0},
      {u"1 2", false, 0},
      {u"\u0661", false, 0},   // a non-ASCII digit
      {u"\uFF21", false, 0},   // full-width A
      {u"\u0141", false, 0},   // a unit whose low byte is 'A'
  };
  for (const auto &c : cases) {
    // The 0xDEADBEEF preset shows that a failed parse leaves the output untouched.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(HexToCardinal(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 0xDEADBEEFu);
  }
}

// ---------------------------------------------------------------- checksums

TEST(Crc16, MatchesPublishedCheckValuesAndIndependentValues)
{
  // 0xBB3D: CRC-16/ARC; 0x4B37: CRC-16/MODBUS. The rest were computed with a
  // separate reference implementation.
  struct Case {
    uint16_t start;
    std::string data;
    uint16_t crc;
  } cases[] = {
      {0x0000, "123456789", 0xBB3D},
      {0xFFFF, "123456789", 0x4B37},
      {31250, "127.0.0.1", 0x7D5D},
      {0x1234, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16), 0xCD8E},
      {0xADB9, "kAFQmDzST7DWlj99KOF/cg", 0xBFFD},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Crc16Update(c.start, c.data.data(), int32_t(c.data.size())), c.crc) << c.data;
}

TEST(Crc16, NothingToDoKeepsTheStartValue)
{
  EXPECT_EQ(Crc16Update(0xABCD, "x", 0), 0xABCD);
  EXPECT_EQ(Crc16Update(0xABCD, "x", -1), 0xABCD);
  // A zero length, a negative length and a null pointer each return the start value unchanged.
  EXPECT_EQ(Crc16Update(0xABCD, nullptr, 5), 0xABCD);
  // A result fed back continues the CRC.
  EXPECT_EQ(Crc16Update(Crc16Update(0, "1234", 4), "56789", 5), 0xBB3D);
}

TEST(Crc32, MatchesTheStandardCrc32)
{
  // Expected values from an independent implementation of CRC-32/ISO-HDLC.
  const std::string all = AllBytes();
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32UpdateStr(0, "The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(Crc32UpdateStr(0, all), 0x29058C73u);
  // The empty input leaves the start value unchanged, 0 or 0x12345678.
  EXPECT_EQ(Crc32UpdateStr(0, ""), 0u);
  EXPECT_EQ(Crc32UpdateStr(0x12345678, ""), 0x12345678u);
  EXPECT_EQ(Crc32Update(0x12345678, "abc", 0), 0x12345678u);
  EXPECT_EQ(Crc32Update(0x12345678, "abc", -4), 0x12345678u);
}

TEST(Crc32, ContinuesOverConcatenatedData)
{
  EXPECT_EQ(Crc32Update(Crc32Update(0, "12345", 5), "6789", 4), 0xCBF43926u);
  const std::string all = AllBytes();
  uint32_t c = 0;
  // 256 bytes are fed in 7-byte pieces, and substr shortens the last piece to 4 bytes; the chained
  // result must equal the single-pass value.
  for (size_t i = 0; i < all.size(); i += 7) c = Crc32UpdateStr(c, all.substr(i, 7));
  EXPECT_EQ(c, 0x29058C73u);
}
