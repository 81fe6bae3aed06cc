// The client's "CT:" line field by field, the TransportBlock, and the
// handshake answers byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "qen_zav_keys.h"
#include "qen_zav_proto.h"
#include "qen_zav_svc_handshake.h"
#include "zav_fake_ctx_env.h"

namespace {

using TItems = std::vector<std::pair<std::string, std::string>>;

// The baseline handshake line: every required tag with a valid value, plus NT naming the default
// network.
const TItems kBase = {{"EA", "op@example.org"}, {"VX", "2014004"}, {"PW", "secret"},  {"ON", "Call Op"},
                      {"BC", "PC Only"},        {"CT", "Town"},    {"NN", "Land"},    {"NT", "Test"}};

// The base items with the given ones replaced (an empty name removes one,
// "-TAG" removes TAG) and extra ones appended.
std::string Line(const TItems &changes = {})
{
  // Works on a copy of the base list. "-TAG" drops the first item of that name, a name already
  // present gets its value replaced, and any other pair is appended. Items are joined by one blank
  // each.
  TItems items = kBase;
  for (const auto &c : changes) {
    if (!c.first.empty() && c.first[0] == '-') {
      for (auto it = items.begin(); it != items.end(); ++it)
        if (it->first == c.first.substr(1)) {
          items.erase(it);
          break;
        }
      continue;
    }
    bool found = false;
    for (auto &i : items)
      if (i.first == c.first) {
        i.second = c.second;
        found = true;
      }
    if (!found) items.push_back(c);
  }
  std::string s;
  for (const auto &i : items) {
    if (!s.empty()) s += ' ';
    s += "<" + i.first + ">" + i.second + "</" + i.first + ">";
  }
  return s;
}

// A Unicode part: the type digit and the tagged fields.
std::string U8TF(char type, const std::map<char, std::string> &fields)
{
  // The type digit, then each field encoded by HexBerPutTaggedField, in ascending tag order
  // because std::map keeps its keys sorted.
  std::string s(1, type);
  for (const auto &f : fields) s += HexBerPutTaggedField(f.first, f.second);
  return s;
}

// Tags 0 to 7 hold e-mail, password, callsign, band, description, country, city and network name,
// as the transport block and the error texts below bear out.
const std::map<char, std::string> kUFields = {{'0', "op@example.org"}, {'1', "secret"}, {'2', "Call Op"},
                                              {'3', "PC Only"},        {'4', "Desc"},   {'5', "Länd"},
                                              {'6', "Töwn"},           {'7', "Test"}};

// Two networks, "Test" as the default and "Net01", and a context with a fixed log prefix so that
// logged lines can be compared whole.
class ClientHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    test = env.AddNet("Test");
    net01 = env.AddNet("Net01");
    env.Default = test;
    ctx = std::make_unique<TRecordingCtx>(&env);
    ctx->f_LogPrefix = u"Client: 127.0.0.1 40000 ";
  }
  TFakeCtxEnv env;
  TFakeNet *test = nullptr, *net01 = nullptr;
  std::unique_ptr<TRecordingCtx> ctx;

  // The most recent logged line, or empty when nothing was logged.
  std::u16string LastLine() const { return env.Lines.empty() ? std::u16string() : env.Lines.back(); }
};

// ---------------------------------------------------------------------------
// Refusals: result, cause and error text.

struct TRefusalCase {
  const char *Name;
  std::string Line;
  uint8_t Result;
  TZAVSVCDisconnectCause Cause;
  std::u16string Text;  // the error line after the prefix; empty: none logged
};

TEST_F(ClientHandshakeTest, RefusalsCarryTheirResultCauseAndText)
{
  // Broken structure closes with zsdc_InvalidConnectString, and a bad VX or CEF value refuses with
  // zhr_Blocked and no authentication. Faults in the Unicode part give zsdc_WrongUnicodePart. CEF
  // 9 asks for UTF-8, so it requires a U8TF tag of client type 2 with a non-empty city.
  const TRefusalCase cases[] = {
      {"no tags", "", zhr_Close, zsdc_InvalidConnectString, u"Client connect error: No any tags"},
      {"control char", "<EA>a\x01" "b</EA>", zhr_Close, zsdc_InvalidCharacter,
       u"Client connect error: Invalid characters"},
      {"malformed", "<EA>abc", zhr_Close, zsdc_InvalidConnectString, u"Client connect error: Invalid format"},
      {"duplicate tag", Line({{"EA", "x"}}) + " <EA>y</EA>", zhr_Close, zsdc_InvalidConnectString,
       u"Client connect error: Duplicate tags"},
      {"no EA", Line({{"-EA", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No EA (Email) field"},
      {"empty EA", Line({{"EA", "   "}}), zhr_Close, zsdc_InvalidConnectString, u"Empty EA (Email) field"},
      {"no VX", Line({{"-VX", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No VX (Client version) field"},
      {"no PW", Line({{"-PW", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No PW (Password) field"},
      {"empty PW", Line({{"PW", " "}}), zhr_Close, zsdc_InvalidConnectString, u"Empty PW (Password) field"},
      {"no ON", Line({{"-ON", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No ON (Callsign&OperatorName) field"},
      {"empty BC", Line({{"BC", ""}}), zhr_Close, zsdc_InvalidConnectString, u"Empty BC (Band&Channel) field"},
      {"no CT", Line({{"-CT", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No CT (City&CityPart) field"},
      {"no NN", Line({{"-NN", ""}}), zhr_Close, zsdc_InvalidConnectString, u"No NN (Country) field"},
      {"short U8TF", Line({{"U8TF", "2"}}), zhr_Close, zsdc_InvalidConnectString,
       u"Client connect error: No any tags"},
      {"bad U8TF", Line({{"U8TF", "20Fxyz"}}), zhr_Close, zsdc_InvalidConnectString,
       u"Client connect error: Invalid format"},
      {"empty VX", Line({{"VX", ""}}), zhr_Blocked, zsdc_DisconnectWithoutAuth, u"Empty VX (Client version) field"},
      {"bad VX", Line({{"VX", "abc"}}), zhr_Blocked, zsdc_DisconnectWithoutAuth,
       u"Wrong value of ANSI VX [ClientVersion] field"},
      {"bad CEF", Line({{"CEF", "x1"}}), zhr_Blocked, zsdc_DisconnectWithoutAuth,
       u"Wrong CEF [Brindlex Client-Server extension Flags] field: x1"},
      {"UTF8 without U8TF", Line({{"CEF", "9"}}), zhr_Close, zsdc_WrongUnicodePart, u""},
      {"U8TF of another type", Line({{"CEF", "9"}, {"U8TF", U8TF('1', kUFields)}}), zhr_Close,
       zsdc_WrongUnicodePart, u"Wrong client type on Unicode(UTF8) part"},
      {"empty U8TF city", Line({{"CEF", "9"}, {"U8TF", U8TF('2', {{'0', "a"}, {'1', "b"}, {'2', "c"}, {'3', "d"}, {'6', " "}})}}),
       zhr_Close, zsdc_WrongUnicodePart, u"Empty UTF8 CityCityPart field"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    env.Lines.clear();
    // Each row needs a fresh context, and the short prefix "P " keeps the expected texts short.
    ctx = std::make_unique<TRecordingCtx>(&env);
    ctx->f_LogPrefix = u"P ";
    ctx->Handshake(c.Line);
    EXPECT_EQ(ctx->f_HandshakeResult, c.Result);
    EXPECT_EQ(ctx->GetDisconnectCause(), c.Cause);
    if (c.Text.empty())
      EXPECT_TRUE(env.Lines.empty());
    else
      EXPECT_EQ(LastLine(), u"ERROR: P " + c.Text);
    // No refusal leaves a network assigned.
    EXPECT_EQ(ctx->f_Network, nullptr);
  }
}

TEST_F(ClientHandshakeTest, ErrorLinesFollowTheClientLogLevel)
{
  // At level 0, not even the missing-tags error is logged.
  env.LogLevel = 0;
  ctx->Handshake("");
  EXPECT_TRUE(env.Lines.empty());
  env.LogLevel = 1;
  ctx = std::make_unique<TRecordingCtx>(&env);
  // The same empty Unicode city as in the refusal row.
  ctx->Handshake(Line({{"CEF", "9"}, {"U8TF", U8TF('2', {{'0', "a"}, {'1', "b"}, {'2', "c"}, {'3', "d"}, {'6', " "}})}}));
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_WrongUnicodePart);
  EXPECT_TRUE(env.Lines.empty()) << "empty Unicode fields are logged from level 2 on";
}

TEST_F(ClientHandshakeTest, ProbeIsBlockedWithServerBlock)
{
  // An e-mail of a lone "@", with or without blanks, marks a probe, which is blocked with
  // zsdc_ServerBlock.
  for (const char *ea : {"@", " @ "}) {
    ctx = std::make_unique<TRecordingCtx>(&env);
    // Level 5 lets the probe note be logged. It is an ordinary line without "ERROR: ", and it
    // shows the trimmed "@".
    env.LogLevel = 5;
    env.Lines.clear();
    ctx->Handshake(Line({{"EA", ea}}));
    EXPECT_EQ(ctx->f_HandshakeResult, zhr_Blocked);
    EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_ServerBlock);
    ASSERT_EQ(env.Lines.size(), 1u);
    EXPECT_EQ(env.Lines[0], ctx->f_LogPrefix + u"Brindlex testing server procedure EA=@");
  }
}

TEST_F(ClientHandshakeTest, DefaultsStandInForMissingCountryAndNetwork)
{
  // A missing NN takes the environment's 8-bit default country, and a missing NT takes the default
  // network.
  env.CountryA = "Defland";
  env.CountryUTF8 = "Defländ";
  ctx->Handshake(Line({{"-NN", ""}, {"-NT", ""}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_EQ(ctx->f_Country, "Defland");
  EXPECT_EQ(ctx->f_Network, test->Ptr());

  // Without a default network, a missing NT is refused and logged.
  env.Default = nullptr;
  ctx = std::make_unique<TRecordingCtx>(&env);
  ctx->Handshake(Line({{"-NT", ""}}));
  EXPECT_EQ(ctx->f_HandshakeResult, zhr_Close);
  EXPECT_EQ(LastLine(), ctx->f_LogPrefix.insert(0, u"ERROR: ") + u"No NT (Network/room) field");
}

TEST_F(ClientHandshakeTest, NetworkChoice)
{
  // Names match without regard to case, and an unknown name goes to the default network.
  const std::pair<const char *, TFakeNet *> withDefault[] = {
      {"Net01", net01}, {"NET01", net01}, {"nosuch", test}, {"Test", test}};
  for (const auto &c : withDefault) {
    SCOPED_TRACE(c.first);
    ctx = std::make_unique<TRecordingCtx>(&env);
    ctx->Handshake(Line({{"NT", c.first}}));
    ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
    EXPECT_EQ(ctx->f_Network, c.second->Ptr());
  }
  // Without a default network an unknown name takes the first network.
  env.Default = nullptr;
  // The swap puts Net01 first, so the fallback to the first network can be told apart from "Test".
  std::swap(env.Nets[0], env.Nets[1]);
  ctx = std::make_unique<TRecordingCtx>(&env);
  ctx->Handshake(Line({{"NT", "nosuch"}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_EQ(ctx->f_Network, net01->Ptr());
  // The chosen network's 8-bit name goes into the TransportBlock.
  EXPECT_NE(ctx->f_TransportBlock.find("<NT>Net01</NT>"), std::string::npos);
  // f_NetName keeps the name as the client sent it.
  EXPECT_EQ(ctx->f_NetName, "nosuch");
}

TEST(ClientHandshakeNoNetwork, NoNetworkAtAllBlocks)
{
  // An environment without any network blocks even a valid line.
  TFakeCtxEnv empty;
  TRecordingCtx c(&empty);
  c.Handshake(Line());
  EXPECT_EQ(c.f_HandshakeResult, zhr_Blocked);
  EXPECT_EQ(c.f_Network, nullptr);
}

TEST_F(ClientHandshakeTest, ValuesAreTrimmedAndCut)
{
  // Over-long values: EA of 70, ON of 60 padded with blanks, PW of 120, CT of 65 ending in " x",
  // and DS of 80.
  const std::string ea70(70, 'e'), on60 = "  " + std::string(60, 'o') + "  ";
  ctx->f_RequestId = 7;
  ctx->Handshake(Line({{"EA", ea70}, {"ON", on60}, {"PW", std::string(120, 'p')}, {"BC", " PC Only "},
                       {"CT", std::string(63, 'c') + " x"}, {"DS", std::string(80, 'd')}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  // The e-mail is cut to 64, the callsign to 50 after trimming, the password to 100 and the
  // description to 70.
  EXPECT_EQ(ctx->f_EMail, std::string(64, 'e'));
  EXPECT_EQ(ctx->f_EMailKey, MakeTextSortKey(std::string(64, 'e')));
  EXPECT_EQ(ctx->f_Callsign, std::string(50, 'o'));
  EXPECT_EQ(ctx->f_Password.size(), 100u);
  EXPECT_EQ(ctx->f_City, std::string(63, 'c')) << "cut to 64, then trimmed again";
  EXPECT_EQ(ctx->f_Description.size(), 70u);
  EXPECT_EQ(ctx->f_ClientType, clt_PC);
  EXPECT_EQ(ctx->Status() & zcs_ClientTypeMask, 0x20u);
  // The id is derived from the cut e-mail, and its text form has 24 characters.
  EXPECT_EQ(ctx->f_Id, ZAVSourceIdFromString(std::string(64, 'e')));
  EXPECT_EQ(ctx->f_IdU.size(), 24u);
  EXPECT_EQ(ctx->f_VersionText, "2014004");
  EXPECT_EQ(ctx->f_ClientVersion, 2014004);
  // Version 2014004 yields the bits for clients from 2014003 on.
  EXPECT_EQ(ctx->f_VersionBits, uint32_t(zcvb_From2014003));
  EXPECT_EQ(ctx->f_TextsU[zct_Callsign], std::u16string(50, u'o'));
  // The sort key holds the callsign cut to 21 bytes.
  std::string key = ctx->f_SortKey;
  ASSERT_EQ(key.size(), 88u);
  // The stored key is swapped in place so that the fields sit at fixed byte offsets. The type
  // digit is at 0, the callsign at 42 for 21 bytes, and the request id 7 in the last 4 bytes, low
  // byte first.
  SwapTextSortKey(key.data(), 88);
  EXPECT_EQ(key.substr(42, 21), std::string(21, 'o'));
  EXPECT_EQ(key[0], '2');
  EXPECT_EQ(key.substr(84), std::string("\x07\x00\x00\x00", 4));
}

TEST_F(ClientHandshakeTest, ClientTypeComesFromTheBand)
{
  // The band decides the type: "Crosslink" gives a crosslink, "PC Only" and "Parrot" give a PC,
  // and any other band a gateway. The status word keeps the type shifted left by 4.
  const std::pair<const char *, uint8_t> cases[] = {{"Crosslink", clt_CROSSLINK}, {"Parrot", clt_PC},
                                                    {"PC Only", clt_PC},          {"20m", clt_GATEWAY}};
  for (const auto &c : cases) {
    ctx = std::make_unique<TRecordingCtx>(&env);
    ctx->Handshake(Line({{"BC", c.first}}));
    EXPECT_EQ(ctx->f_ClientType, c.second) << c.first;
    EXPECT_EQ((ctx->Status() & zcs_ClientTypeMask) >> 4, c.second) << c.first;
  }
}

// ---------------------------------------------------------------------------
// Extension flags and the Unicode part.

struct TFlagsCase {
  const char *Name;
  std::string CEF;
  bool WithU8TF;
  uint32_t SEF;
  uint32_t StatusBits;  // of zcs_UTF8 | zcs_ListFormatMask | zcs_ExtendedList | zcs_CacheList | zcs_SoundAck
  bool Utf8Part;
};

TEST_F(ClientHandshakeTest, ExtensionFlagsAreGrantedByTheListFormat)
{
  const std::map<char, std::string> noCity = {{'0', "a"}, {'1', "b"}, {'2', "c"}, {'3', "PC Only"}};
  // Requests and grants in decimal. 9 (8+1) is granted whole with a Unicode part, while 8 alone
  // gets nothing. 7 (4+2+1) gives 5, dropping 2. 2185 (2048+128+8+1) gives 2057, dropping 128.
  // 2177 without a Unicode part also loses 2048, leaving 1. 68 gives nothing.
  const TFlagsCase cases[] = {
      {"none", "", false, 0, 0, false},
      {"UTF8 with ZAV format is dropped", "8", true, 0, 0, false},
      {"NOLIST+UTF8", "9", true, 9, zcs_UTF8 | zcs_ListNOLIST | zcs_ExtendedList, true},
      {"SoundAck with DIFF", "7", false, 0x5, zcs_SoundAck | zcs_ListNOLIST | zcs_ExtendedList, false},
      {"speaker info as cache", "2185", true, 2057, zcs_UTF8 | zcs_ListNOLIST | zcs_ExtendedList | zcs_CacheList, true},
      {"cache needs UTF8", "2177", false, 1, zcs_ListNOLIST | zcs_ExtendedList, false},
      {"ZAV keeps NoMessagesFromServer request only", "68", false, 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    ctx = std::make_unique<TRecordingCtx>(&env);
    TItems items;
    if (!c.CEF.empty()) items.push_back({"CEF", c.CEF});
    if (c.WithU8TF) items.push_back({"U8TF", U8TF('2', kUFields)});
    ctx->Handshake(Line(items));
    ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
    EXPECT_EQ(ctx->SEF(), c.SEF);
    EXPECT_EQ(ctx->Status() & (zcs_UTF8 | zcs_ListFormatMask | zcs_ExtendedList | zcs_CacheList | zcs_SoundAck),
              c.StatusBits);
    EXPECT_EQ(ctx->f_HasUTF8Part, c.Utf8Part);
  }
  // An incomplete Unicode part leaves an 8-bit client.
  ctx = std::make_unique<TRecordingCtx>(&env);
  // Without the city tag the part is incomplete. The client is accepted as 8-bit, 9 loses its 8
  // and leaves 1, and the Unicode list line equals the 8-bit one.
  ctx->Handshake(Line({{"CEF", "9"}, {"U8TF", U8TF('2', noCity)}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_FALSE(ctx->f_HasUTF8Part);
  EXPECT_EQ(ctx->SEF(), 1u);
  EXPECT_EQ(ctx->f_ListLineV1U, ctx->f_ListLineV1);
}

TEST_F(ClientHandshakeTest, UnicodePartFillsTheUtf8Fields)
{
  // The UTF-8 default country fills the missing tag 5.
  env.CountryUTF8 = "Defländ";
  env.CountryU = u"Defländ";
  std::map<char, std::string> f = kUFields;
  // Tags 5 and 7 are removed, and the callsign gets blanks that must be trimmed.
  f.erase('5');
  f.erase('7');
  f['2'] = "  Cäll Öp  ";
  ctx->Handshake(Line({{"CEF", "9"}, {"NT", "Net01"}, {"U8TF", U8TF('2', f)}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_TRUE(ctx->f_HasUTF8Part);
  EXPECT_EQ(ctx->f_CallsignUTF8, "Cäll Öp");
  EXPECT_EQ(ctx->f_TextsU[zct_CallsignU], u"Cäll Öp");
  EXPECT_EQ(ctx->f_CityUTF8, "Töwn");
  EXPECT_EQ(ctx->f_CountryUTF8, "Defländ");
  EXPECT_EQ(ctx->f_TextsU[zct_CountryU], u"Defländ");
  // No network name in the Unicode part: the default network's name, which
  // is looked up before the 8-bit NT.
  EXPECT_EQ(ctx->f_NetNameUTF8, "Test");
  EXPECT_EQ(ctx->f_Network, test->Ptr());
  // The Unicode key is a hex text, a NUL character, then the Unicode callsign.
  std::u16string key = u"6F70406578616D706C652E6F7267";
  key += u'\0';
  key += u"Cäll Öp";
  EXPECT_EQ(ctx->f_TextsU[zct_KeyU], key);
  // A Unicode field is cut by characters, not bytes.
  ctx = std::make_unique<TRecordingCtx>(&env);
  // 60 two-byte characters make 120 bytes; a cut by bytes would keep only 25 characters.
  std::string umlauts;
  for (int i = 0; i < 60; ++i) umlauts += "ä";
  f['2'] = umlauts;
  ctx->Handshake(Line({{"CEF", "9"}, {"U8TF", U8TF('2', f)}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_EQ(ctx->f_CallsignUTF8.size(), 100u) << "50 characters of two bytes";
}

TEST_F(ClientHandshakeTest, ListLinesOfAnAcceptedClient)
{
  ctx->Handshake(Line({{"DS", "Hi"}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  const std::string id = ctx->f_Id;
  EXPECT_EQ(ctx->f_ListLineV0, "<S>0</S><M>0</M><NN>Land</NN><CT>Town</CT><BC>PC Only</BC><CL>2</CL><ON>Call Op</ON><ID>" +
                                   id + "</ID><DS>Hi</DS>\r\n");
  EXPECT_EQ(ctx->f_ListLineV0Len, int32_t(ctx->f_ListLineV0.size()));
  // f_ListLineV0Len caches the line's length, so it must match the text.
  EXPECT_EQ(ctx->f_ListLineV0Len, 4 + 4 + 7 + 7 + 24 + 2 + 82);
  // The TLV line holds the status digits "20", then each field as a tag digit, two hex digits of
  // length and the value. "504Land" is tag 5 with 4 bytes, and "818" gives the id 0x18, that is
  // 24, bytes. Without a Unicode part, V1U equals V1.
  EXPECT_EQ(ctx->f_ListLineV1, "20" "504Land" "604Town" "307PC Only" "207Call Op" "818" + id + "402Hi\r\n");
  EXPECT_EQ(ctx->f_ListLineV1U, ctx->f_ListLineV1);
}

// ---------------------------------------------------------------------------
// TransportBlock

uint32_t U32(const std::string &s, size_t at)
{
  // Reads a 32-bit value stored low byte first.
  return uint8_t(s[at]) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// The block starts with a table of offset and length pairs, 8 bytes per pair; pair n sits at byte
// 8n.
std::string Part(const std::string &block, int pair)
{
  return block.substr(U32(block, size_t(pair) * 8), U32(block, size_t(pair) * 8 + 4));
}

TEST_F(ClientHandshakeTest, TransportBlockWithoutUnicodePart)
{
  // "net01" finds Net01 regardless of case, and part 0 carries the network's own spelling.
  ctx->Handshake(Line({{"NT", "net01"}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  const std::string &b = ctx->f_TransportBlock;
  EXPECT_EQ(Part(b, 0), "CC:<EA>op@example.org</EA><PW>secret</PW><ON>Call Op</ON><CL>2</CL><BC>PC Only</BC>"
                        "<NN>Land</NN><CT>Town</CT><NT>Net01</NT>");
  // Part 0 starts at 72, right after 9 pairs of 8 bytes, so the table holds pairs 0 to 8.
  EXPECT_EQ(U32(b, 0), 72u);
  EXPECT_EQ(Part(b, 1), "<DS></DS>");
  EXPECT_EQ(Part(b, 2), "<IP>127.0.0.1</IP>");
  // Two digits of client type, then length-prefixed fields with two hex digits each: 0E is 14, the
  // e-mail's length, and 06 belongs to "secret".
  EXPECT_EQ(Part(b, 3), "02" "0E" "op@example.org" "06secret" "07Call Op" "07PC Only" "04Town" "04Land");
  EXPECT_EQ(Part(b, 4), "09127.0.0.1");
  EXPECT_EQ(Part(b, 6), "00");
  // Without a Unicode part, both offset and length of pairs 5 and 7 are zero.
  for (int pair : {5, 7}) {
    EXPECT_EQ(U32(b, size_t(pair) * 8), 0u);
    EXPECT_EQ(U32(b, size_t(pair) * 8 + 4), 0u);
  }
  EXPECT_EQ(Part(b, 8), "ZE:0Eop@example.org06secret07Call Op04Land00000000\r\n");
  // Every part starts on a multiple of 8, in the fixed order, and 32 spare
  // bytes follow the last one.
  const int order[] = {0, 1, 6, 2, 3, 4, 8};
  uint32_t last = 0;
  for (int pair : order) {
    const uint32_t off = U32(b, size_t(pair) * 8);
    EXPECT_EQ(off % 8, 0u) << pair;
    EXPECT_GT(off, last) << pair;
    last = off;
  }
  // Pair 8's offset and length sit at bytes 64 and 68. The block ends at part 8's end, rounded up
  // to 8, plus 32.
  EXPECT_EQ(b.size(), ((U32(b, 64) + U32(b, 68) + 7) & ~7u) + 32);
}

TEST_F(ClientHandshakeTest, TransportBlockWithUnicodePart)
{
  ctx->Handshake(Line({{"CEF", "9"}, {"U8TF", U8TF('2', kUFields)}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  const std::string &b = ctx->f_TransportBlock;
  EXPECT_EQ(Part(b, 3).substr(0, 2), "06") << "type 2 + 4 for a complete Unicode part";
  // Part 5 holds the UTF-8 fields and part 7 the description; the ZE line gains a second group of
  // fields.
  EXPECT_EQ(Part(b, 5), "0Eop@example.org06secret07Call Op07PC Only05T\xc3\xb6wn05L\xc3\xa4nd");
  EXPECT_EQ(Part(b, 7), "04Desc");
  EXPECT_EQ(Part(b, 8), "ZE:0Eop@example.org06secret07Call Op04Land0Eop@example.org06secret07Call Op05L\xc3\xa4nd\r\n");
  // With a Unicode part, parts 7, 5 and 8 follow in that order.
  EXPECT_LT(U32(b, 7 * 8), U32(b, 5 * 8));
  EXPECT_LT(U32(b, 5 * 8), U32(b, 8 * 8));
}

// ---------------------------------------------------------------------------
// Answers

const std::string kTail = "<UT>77</UT><BVR>r7348(2022-10-13)-FreeBSD-amd64</BVR>\r\n";

// Copies the builder's content out as a string.
std::string Answer(TStringBldA &b) { return std::string(b.Data, size_t(b.Len)); }

TEST_F(ClientHandshakeTest, ProbeGetsTheBlockAnswer)
{
  ctx->Handshake(Line({{"EA", "@"}}));
  TStringBldA b;
  StringBldAInit(b, 256);
  // For a probe, the refusal names the present server in BN and BP and carries no <EM>.
  ctx->M2_ZAV_Process_ClientError(b);
  ASSERT_EQ(env.HandshakeErrors.size(), 1u);
  EXPECT_EQ(env.HandshakeErrors[0], "2014004\r\n<MT></MT><SV>2014004</SV><AL>BLOCK</AL><BN>present.example</BN>"
                                    "<BP>10024</BP>" + kTail);
  EXPECT_EQ(ctx->GetDisconnectCause(), zsdc_ServerBlock);
}

TEST_F(ClientHandshakeTest, ClientErrorByResult)
{
  struct TCase {
    uint8_t Result;
    bool DisableDUPL;
    const char *Word;
    TZAVSVCDisconnectCause Cause;
  };
  // Duplicate answers BLOCK once DUPL is disabled. The unknown code 9 answers BLOCK with
  // zsdc_ServInternalError and logs a problem line.
  const TCase cases[] = {
      {zhr_Error, false, "BLOCK", zsdc_ServerError},
      {zhr_WrongPassword, false, "WRONG", zsdc_ServerWrongPasssword},
      {zhr_Blocked, false, "BLOCK", zsdc_ServerBlock},
      {zhr_Duplicate, false, "DUPL", zsdc_ServerDuplicate},
      {zhr_Duplicate, true, "BLOCK", zsdc_ServerBlock},
      {9, false, "BLOCK", zsdc_ServInternalError},
  };
  TStringBldA b;
  StringBldAInit(b, 256);
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.Result));
    env.HandshakeErrors.clear();
    env.DisableDUPL = c.DisableDUPL;
    ctx = std::make_unique<TRecordingCtx>(&env);
    // VX 2014003 shows that the answer's first line echoes the client's version.
    ctx->Handshake(Line({{"VX", "2014003"}}));
    ctx->f_HandshakeResult = c.Result;
    ctx->M2_ZAV_Process_ClientError(b);
    EXPECT_EQ(ctx->GetDisconnectCause(), c.Cause);
    ASSERT_EQ(env.HandshakeErrors.size(), 1u);
    EXPECT_EQ(env.HandshakeErrors[0], std::string("2014003\r\n<MT></MT><SV>2014004</SV><AL>") + c.Word +
                                          "</AL><BN></BN><BP></BP><EM>S</EM>" + kTail);
  }
  EXPECT_EQ(LastLine(), u"ERROR: Software problem: ClientError got unknown code 9: answer with BLOCK");
  // Accepted is no error, so the call throws.
  ctx->f_HandshakeResult = zhr_Accepted;
  try {
    ctx->M2_ZAV_Process_ClientError(b);
    FAIL();
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"TZAVSVCContext.M2_ZAV_Process_ClientError: TCP_client_error: there is no any error");
  }
}

TEST_F(ClientHandshakeTest, FullAnswers)
{
  test->NoticeA = "Hello";
  TStringBldA b;
  StringBldAInit(b, 256);
  ctx->Handshake(Line());
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  const std::string id = ctx->f_Id;
  // The third argument adds <EM>S</EM> and the tail.
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, true);
  EXPECT_EQ(Answer(b), "2014004\r\n<MT>Hello</MT><SV>2014004</SV><AL>OK</AL><BN></BN><BP></BP><ID>" + id +
                           "</ID><NT>Test</NT><TT>300</TT><EM>S</EM>" + kTail);
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_EQ(Answer(b), "2014004\r\n<MT>Hello</MT><SV>2014004</SV><AL>OK</AL><BN></BN><BP></BP><ID>" + id +
                           "</ID><NT>Test</NT><TT>300</TT>\r\n");

  // An old client: <KP>, the present server for an empty backup, OWNER for
  // a network owner.
  ctx = std::make_unique<TRecordingCtx>(&env);
  // For an old client <KP> appears, a network owner is answered as OWNER, and with no backup
  // server the present one fills BN and BP. With MaxTx at 0 the answer has no <TT>.
  ctx->Handshake(Line({{"VX", "2010001"}}));
  ctx->f_Privilege = clpr_NETOWNER;
  test->MaxTx = 0;
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_EQ(Answer(b), "2010001\r\n<MT>Hello</MT><SV>2014004</SV><AL>OWNER</AL><BN>present.example</BN>"
                       "<BP>10024</BP><KP>123456</KP><ID>" + id + "</ID><NT>Test</NT>\r\n");

  // A newer owner, with a backup server.
  ctx = std::make_unique<TRecordingCtx>(&env);
  // With a backup server, a newer client gets it in BN and BP. A network owner is named NETOWNER,
  // an admin ADMIN and the server owner OWNER.
  env.BackupAddr = "backup";
  env.BackupPort = "1";
  ctx->Handshake(Line({{"VX", "2014002"}}));
  ctx->f_Privilege = clpr_NETOWNER;
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_NE(Answer(b).find("<AL>NETOWNER</AL><BN>backup</BN><BP>1</BP>"), std::string::npos);
  ctx->f_Privilege = clpr_ADMIN;
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_NE(Answer(b).find("<AL>ADMIN</AL>"), std::string::npos);
  ctx->f_Privilege = clpr_SERVOWNER;
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_NE(Answer(b).find("<AL>OWNER</AL>"), std::string::npos);
  // Privilege 4 has no word, and the call throws.
  ctx->f_Privilege = 4;
  try {
    M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
    FAIL();
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"M2_ZAV_BuildHandshakeOkAnswer: Undetected client mode");
  }
}

TEST_F(ClientHandshakeTest, UnicodeClientGetsUtf8NoticeNameAndCache)
{
  test->NoticeA = "N8";
  test->NoticeUTF8 = "Nü";
  test->NameUTF8 = "Tëst";
  TStringBldA b;
  StringBldAInit(b, 256);
  std::map<char, std::string> f = kUFields;
  f['7'] = "Tëst";
  // CEF 2185 with a full Unicode part, whose tag 7 names "Tëst", selects Test by its UTF-8 name.
  ctx->Handshake(Line({{"CEF", "2185"}, {"U8TF", U8TF('2', f)}}));
  ASSERT_EQ(ctx->f_HandshakeResult, zhr_Accepted);
  EXPECT_EQ(ctx->f_Network, test->Ptr());
  // A Unicode client gets <MTT> with the UTF-8 notice instead of <MT>, plus the granted SEF, the
  // UTF-8 network name and <CZ>.
  M2_ZAV_BuildHandshakeOkAnswer(ctx.get(), b, false);
  EXPECT_EQ(Answer(b), "2014004\r\n<MTT>Nü</MTT><SV>2014004</SV><AL>OK</AL><BN></BN><BP></BP><SEF>2057</SEF><ID>" +
                           ctx->f_Id + "</ID><NT>Tëst</NT><CZ>32</CZ><TT>300</TT>\r\n");
  // A refusal keeps only the UTF-8 bit and carries no ID, NT, CZ or TT.
  M2_ZAV_BuildHandshakeErrorAnswer(ctx.get(), b, false, zhr_Error);
  EXPECT_EQ(Answer(b), "2014004\r\n<MTT>Nü</MTT><SV>2014004</SV><AL>BLOCK</AL><BN></BN><BP></BP><SEF>8</SEF>\r\n");
}

TEST_F(ClientHandshakeTest, ErrorAnswerWords)
{
  TStringBldA b;
  StringBldAInit(b, 256);
  // CEF 5 grants 5, which has no UTF-8 bit.
  ctx->Handshake(Line({{"CEF", "5"}}));
  ASSERT_EQ(ctx->SEF(), 5u);
  // Codes 3 and 5 have words of their own. Codes 2 and 4 and the unknown 0 answer BLOCK, and the 0
  // also logs a line.
  const std::pair<int32_t, const char *> cases[] = {{2, "BLOCK"}, {3, "WRONG"}, {4, "BLOCK"}, {5, "DUPL"}, {0, "BLOCK"}};
  for (const auto &c : cases) {
    M2_ZAV_BuildHandshakeErrorAnswer(ctx.get(), b, false, c.first);
    EXPECT_EQ(Answer(b), std::string("2014004\r\n<MT></MT><SV>2014004</SV><AL>") + c.second +
                             "</AL><BN></BN><BP></BP>\r\n")
        << c.first << ": a client that asked for no UTF-8 has no <SEF> in a refusal";
  }
  EXPECT_EQ(LastLine(), u"ERROR: Client: 127.0.0.1 40000 Software problem: Got unknown error code [0], answer with BLOCK");
  // DisableDUPL turns code 5 into BLOCK.
  env.DisableDUPL = true;
  M2_ZAV_BuildHandshakeErrorAnswer(ctx.get(), b, true, 5);
  EXPECT_EQ(Answer(b), "2014004\r\n<MT></MT><SV>2014004</SV><AL>BLOCK</AL><BN></BN><BP></BP><EM>S</EM>" + kTail);
}

TEST_F(ClientHandshakeTest, NetChangeAnswer)
{
  TStringBldA b;
  StringBldAInit(b, 256);
  TRecordingCtx lone(&env);
  // A context without a network writes nothing.
  M2_ZAV_BuildNetChangeAnswer(&lone, b, true);
  EXPECT_EQ(b.Len, 0);
  ctx->Handshake(Line({{"CEF", "1"}}));
  ctx->f_Privilege = clpr_ADMIN;
  net01->NoticeA = "n";
  ctx->f_Network = net01->Ptr();
  M2_ZAV_BuildNetChangeAnswer(ctx.get(), b, true);
  // The answer starts with byte 0x90, then the privilege word, SEF, network, id, notice and TT,
  // and with the flag EM and the tail.
  EXPECT_EQ(Answer(b), "\x90<AL>ADMIN</AL><SEF>1</SEF><NT>Net01</NT><ID>" + ctx->f_Id +
                           "</ID><MT>n</MT><TT>300</TT><EM>S</EM>" + kTail);
}

TEST(ClientHandshakeMask, PasswordsAreMaskedForTheLog)
{
  const std::string u8 = U8TF('2', {{'0', "a@b"}, {'1', "pässword"}, {'2', "c"}});
  // The plain PW value and the Unicode part's tag 1 become ***, and the other Unicode fields are
  // encoded again unchanged.
  const std::string masked = ZAVMaskHandshakePasswords("<EA>a@b</EA> <PW>secret</PW> <U8TF>" + u8 + "</U8TF>");
  EXPECT_EQ(masked, "<EA>a@b</EA> <PW>***</PW> <U8TF>2" + HexBerPutTaggedField('0', "a@b") +
                        HexBerPutTaggedField('1', "***") + HexBerPutTaggedField('2', "c") + "</U8TF>");
  EXPECT_EQ(masked.find("secret"), std::string::npos);
  // An unparsable Unicode part is hidden whole; a missing close tag too.
  EXPECT_EQ(ZAVMaskHandshakePasswords("<U8TF>2zz</U8TF><PW>x"), "<U8TF>***</U8TF><PW>***");
}

}  // namespace
