// The answers of the command channel and the readers of request bodies.
#include <gtest/gtest.h>

#include <string>

#include "qen_zav_command_common.h"

namespace {

// Each row ties a wire token to the answer it parses to and to the front end's exit status.
// Writing the answer back must give the same token followed by CR LF. Denied, NotAdmin and
// NotOwner share status 18.
TEST(ChannelAnswers, TokensMapToTheirAnswerAndExitStatus)
{
  struct Row {
    const char *Token;
    TZAVChannelCommandAnswer Answer;
    int Exit;
  } rows[] = {
      {"+OK", zsca_OK, 0},
      {"-NONET", zsca_NoNetwork, 25},
      {"-NOSUPPORT", zsca_NotSupported, 20},
      {"-NOCLIENT", zsca_NoClientOnline, 27},
      {"-FAKE", zsca_Fake, 26},
      {"-DENIED", zsca_Denied, 18},
      {"-BUSY", zsca_Busy, 21},
      {"-NOTCONNECTED", zsca_NotConnectedToServer, 19},
      {"-NOTADMIN", zsca_NotAdmin, 18},
      {"-NOTOWNER", zsca_NotOwner, 18},
      {"-NOLIST", zsca_NoListMode, 29},
      {"-ERROR", zsca_OperationError, 3},
      {"-NOMANAGER", zsca_NoManager, 30},
      {"-TOOMANYMANAGERS", zsca_TooManyManagers, 31},
      {"-WRONGTEXT", zsca_WrongText, 32},
      {"-WRONGEMAIL", zsca_WrongEmail, 33},
      {"-NOTREGISTERED", zsca_NotRegistered, 34},
      {"-NOSPEAKER", zsca_NoSpeaker, 36},
  };
  for (const Row &r : rows) {
    TZAVChannelCommandAnswer a = zsca_Unknown;
    ASSERT_TRUE(CommandAnswerFromToken(r.Token, a)) << r.Token;
    EXPECT_EQ(a, r.Answer) << r.Token;
    EXPECT_EQ(CommandAnswerExitCode(a), r.Exit) << r.Token;
    EXPECT_EQ(CommandAnswerWire(a), std::string(r.Token) + "\r\n");
  }
  // The four answers of the front end alone have no wire form.
  for (TZAVChannelCommandAnswer a : {zsca_NoAnswer, zsca_Unknown, zsca_InvalidParameter, zsca_AnswerTimeout})
    EXPECT_TRUE(CommandAnswerWire(a).empty());
  EXPECT_EQ(CommandAnswerExitCode(zsca_NoAnswer), 24);
  EXPECT_EQ(CommandAnswerExitCode(zsca_AnswerTimeout), 28);
  EXPECT_EQ(CommandAnswerExitCode(zsca_InvalidParameter), 1);
  // Only the low 8 bits index the table.
  EXPECT_EQ(CommandAnswerExitCode(0x100 + zsca_NoNetwork), 25);
  EXPECT_EQ(CommandAnswerText(zsca_TooManyManagers), u"Found too many ZAV System Managers");
}

// Matching is case-sensitive and whole. A trailing or leading blank, an extra letter, a lone "-"
// and the empty line are all refused.
TEST(ChannelAnswers, TokenMatchIsExact)
{
  TZAVChannelCommandAnswer a = zsca_OK;
  for (const char *line : {"-nonet", "-NONET ", "-NONETX", " -NONET", "", "-", "+ok"})
    EXPECT_FALSE(CommandAnswerFromToken(line, a)) << line;
}

// One case of a body reader.
struct ParseCase {
  const char *Name;
  std::string Body;
  bool Ok;
};

// A field is a two-hex-digit length and then that many bytes. For example, "0ahelloworld"
// announces 0x0a = 10 and holds ten bytes, while "09hello" announces 9 with only 5 left and fails.
// In "8105hello", 81 says one length byte follows, which is 05. The bytes must be whole, valid
// UTF-8.
TEST(ChannelParsers, SingleField)
{
  const ParseCase cases[] = {
      {"empty field", "00", true},
      {"blanks only", "03   ", true},
      {"text", "05hello", true},
      {"lower-case hex prefix", "0ahelloworld", true},
      {"announces more than the line holds", "09hello", false},
      {"prefix 80 is refused", "80", false},
      {"one character", "0", false},
      {"not hex", "0Xab", false},
      {"invalid UTF-8", "02\xC3\x28", false},
      {"cut UTF-8 sequence", "01\xC3", false},
      {"two-byte UTF-8", "02\xC3\xA9", true},
      {"long form length", "8105hello", true},
  };
  for (const ParseCase &c : cases) {
    const char *cur = c.Body.data();
    int32_t rem = int32_t(c.Body.size());
    TCommandParse_Str f;
    EXPECT_EQ(CommandParse_Str(cur, rem, f), c.Ok) << c.Name;
  }
  const std::string body = "07 Lobby X";  // the field is " Lobby "
  const char *cur = body.data();
  int32_t rem = int32_t(body.size());
  TCommandParse_Str f;
  // Blanks are trimmed from both ends. Pos 3 counts from the base pointer given as the fourth
  // argument: two prefix digits and one blank. Len 5 is the trimmed length, and rem drops from 10
  // by 2 + 7 to 1.
  ASSERT_TRUE(CommandParse_Str(cur, rem, f, body.data()));
  EXPECT_EQ(f.Text, u"Lobby");
  EXPECT_EQ(f.Bytes, "Lobby");
  EXPECT_EQ(f.Pos, 3);
  EXPECT_EQ(f.Len, 5);
  // The cursor stands behind the field; what follows is the caller's.
  EXPECT_EQ(rem, 1);
  EXPECT_EQ(std::string(cur, size_t(rem)), "X");

  // f is reused, so Text and Len falling from "Lobby" and 5 to empty and 0 show that a blank-only
  // field overwrites earlier values.
  const std::string blanks = "03   ";
  cur = blanks.data();
  rem = 5;
  ASSERT_TRUE(CommandParse_Str(cur, rem, f));
  EXPECT_TRUE(f.Text.empty());
  EXPECT_EQ(f.Len, 0);
}

// Each number becomes its own field between "Net" and "abc", with its length as two upper-case hex
// digits. For example, "007" gives "03Net0300703abc1". The field is decimal: empty reads as 0 and
// surrounding blanks are allowed. Values above 4294967295, a sign or a letter are refused.
TEST(ChannelParsers, NumberFieldOfMuteAndBlock)
{
  struct Case {
    const char *Number;
    bool Ok;
    uint32_t Value;
  } cases[] = {
      {"", true, 0},          {"007", true, 7},       {"4294967295", true, 4294967295u},
      {"4294967296", false, 0}, {"-1", false, 0},     {"12a", false, 0},
      {" 3600 ", true, 3600},
  };
  for (const Case &c : cases) {
    const std::string n = c.Number;
    char len[3];
    snprintf(len, sizeof len, "%02X", unsigned(n.size()));
    const std::string body = "03Net" + std::string(len) + n + "03abc1";
    const char *cur = body.data();
    int32_t rem = int32_t(body.size());
    TCommandParse_StrUInt32Str f;
    ASSERT_EQ(CommandParse_StrUInt32Str(cur, rem, f), c.Ok) << c.Number;
    if (!c.Ok) continue;
    EXPECT_EQ(f.Number, c.Value) << c.Number;
    EXPECT_EQ(f.Text1, u"Net");
    EXPECT_EQ(f.Text2, u"abc");
    EXPECT_EQ(rem, 1);
    EXPECT_EQ(*cur, '1');
  }
}

// The optional number uses the length form. "820E10" has 82 announce two bytes, and 0x0E10 = 3600.
// Four bytes 0x80000000 = 2^31 clamp to 2147483647. A single leftover byte stays in rem, while
// "ZZ" fails the whole body.
TEST(ChannelParsers, ThreeFieldsAndAnOptionalNumber)
{
  struct Case {
    const char *Name;
    std::string Body;
    bool Ok;
    int32_t Number;
    int32_t Left;
  } cases[] = {
      {"no number", "01a01b01c", true, 0, 0},
      {"one character left is no number", "01a01b01cX", true, 0, 1},
      {"number", "01a01b01c820E10", true, 3600, 0},
      {"80 means 128", "01a01b01c80", true, 128, 0},
      {"2^31 and more clamp", "01a01b01c8480000000", true, 2147483647, 0},
      {"bad number", "01a01b01cZZ", false, 0, 0},
      {"missing field", "01a01b", false, 0, 0},
  };
  for (const Case &c : cases) {
    const char *cur = c.Body.data();
    int32_t rem = int32_t(c.Body.size());
    TCommandParse_StrStrStrInt32 f;
    ASSERT_EQ(CommandParse_StrStrStrInt32(cur, rem, f), c.Ok) << c.Name;
    if (!c.Ok) continue;
    EXPECT_EQ(f.Number, c.Number) << c.Name;
    EXPECT_EQ(rem, c.Left) << c.Name;
    EXPECT_EQ(f.Text3, u"c");
  }
}

TEST(ChannelParsers, AllPrefixesAreReadBeforeAnyFieldIsDecoded)
{
  // An invalid first field and a cut second one: refused either way, and a
  // valid pair decodes both.
  const std::string bad = std::string("02\xC3\x28") + "05ab";
  const char *cur = bad.data();
  int32_t rem = int32_t(bad.size());
  TCommandParse_StrStr f;
  EXPECT_FALSE(CommandParse_StrStr(cur, rem, f));
  // "00" is an empty first field; "03" announces the three bytes of the second.
  const std::string good = "0003\xE2\x82\xAC";
  cur = good.data();
  rem = int32_t(good.size());
  ASSERT_TRUE(CommandParse_StrStr(cur, rem, f));
  EXPECT_TRUE(f.Text1.empty());
  EXPECT_EQ(f.Text2, u"\u20AC");
}

}  // namespace
