/*
 * Checks the ZAV enumeration values against their text tables, the option names, the text and
 * normalization of extension flags, client type parsing, clearing of a client record and parsing
 * of the reopen-log signal. Each test is table-driven. A vector of inputs and expected results is
 * run through the function under test, and the input is streamed into the failure message so a
 * failing row can be told apart. The helpers in the unnamed namespace turn fixed arrays into
 * vectors so whole tables can be compared, and shorten UTF-16 text to bytes for those messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qen_zav_types.h"

namespace {

// Each UTF-16 unit is converted to a single char, which is enough to print the ASCII test inputs
// readably.
std::string Narrow(std::u16string_view s)
{
  return std::string(s.begin(), s.end());
}

// The array is taken by reference, so N is the table's declared length; a table with an extra or
// missing entry fails the comparison instead of being cut to the expected size.
template <size_t N>
std::vector<std::u16string_view> Texts(const std::u16string_view (&table)[N])
{
  return std::vector<std::u16string_view>(table, table + N);
}

} // namespace

TEST(ZavEnumerations, ValuesAndTextForms)
{
  using V = std::vector<std::u16string_view>;
  EXPECT_EQ(clt_CROSSLINK, 0);
  EXPECT_EQ(clt_GATEWAY, 1);
  EXPECT_EQ(clt_PC, 2);
  // Each text table is compared whole, so its order must match the enumeration values checked
  // above it.
  EXPECT_EQ(Texts(ZAVClientTypeText), (V{u"CROSSLINK", u"GATEWAY", u"PC"}));
  EXPECT_EQ(Texts(ZAVClientTypeShortText), (V{u"CL", u"GW", u"PC"}));
  // The letter tables are read by an explicit count, so exactly one letter per enumeration value
  // is compared.
  EXPECT_EQ(std::string(ZAVClientTypeLetter, 3), "CGP");

  EXPECT_EQ(clpr_SERVOWNER, 3);
  EXPECT_EQ(Texts(ZAVClientPrivilegeText), (V{u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER"}));
  EXPECT_EQ(std::string(ZAVClientPrivilegeLetter, 4), "UANS");

  EXPECT_EQ(vs_Absent, 2);
  EXPECT_EQ(Texts(ZAVVisibleStatusText), (V{u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"}));
  EXPECT_EQ(Texts(ZAVVisibleStatusShortText), (V{u"AV", u"NA", u"AB"}));

  EXPECT_EQ(smm_ZAV, 3);
  EXPECT_EQ(Texts(ZAVSystemManagerModeText), (V{u"STANDALONE", u"NOTIFY", u"LIGHT", u"ZAV"}));

  EXPECT_EQ(zplf_DIFF, 3);
  EXPECT_EQ(Texts(ZAVProtoListFormatText), (V{u"ZAV", u"NOLIST", u"COUNT", u"DIFF"}));
  EXPECT_EQ(std::string(ZAVProtoListFormatLetter, 4), "ZNCD");

  EXPECT_EQ(ZAV_PROXY_TYPE_SOCKS5, 4);
  EXPECT_EQ(Texts(ZAVProxyTypeText), (V{u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"}));

  EXPECT_EQ(rls_SIGUSR2, 1);
  EXPECT_EQ(Texts(ZAVReopenLogSignalText), (V{u"SIGUSR1", u"SIGUSR2"}));

  EXPECT_EQ(dpc_DynEMailServer, 2);
  EXPECT_EQ(Texts(ZAVPasswordCycleText), (V{u"Static", u"Dynamic/EMail", u"Dynamic/Server"}));

  EXPECT_EQ(ZAVExecLogPrefix, u"EXEC: ");
}

TEST(ZavEnumerations, OptionNames)
{
  // Pins both the order and the count of ZAVOptionNames, since the loop below indexes into it from
  // entry 8.
  const std::vector<std::u16string_view> expected = {
      u"ProxyType",      u"ProxyAddress",    u"ProxyPort",
      u"ConnectTimeout", u"ActivityTimeout", u"ProxyConnectTimeout",
      u"ListenOnly",     u"ListFormat",      u"SoundAck",
      u"UTF8",           u"ShortFrames",     u"NoMessagesFromServer",
      u"SpeakerInfo",    u"TempMuteBlock",   u"NetChangeInfo",
      u"MoveClient",     u"CacheList",       u"Extender1",
      u"ManagerAddress", u"ManagerPort",     u"LogChannelCommands",
      u"ReopenLogSignal"};
  EXPECT_EQ(Texts(ZAVOptionNames), expected);

  // Entries 8 to 17 name the extension flags from 0x4 up, 0x20 left out.
  const uint32_t bits[10] = {0x4, 0x8, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000};
  // Ties each flag name to its option name: bits[i] must render as entry 8 + i, e.g. 0x40 (i = 3)
  // as entry 11, NoMessagesFromServer.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ZAVExtFlagsToText(bits[i]), ZAVOptionNames[8 + i]) << i;
}

TEST(ZavExtFlags, Text)
{
  // The low two bits are a list format named first (0 gives nothing, 1 NOLIST, 2 COUNT, 3 DIFF).
  // The flag names follow in a fixed order that is not bit order, with UTF8 (0x8) before SoundAck
  // (0x4). 0x20 and bits from 0x2000 up add nothing.
  const std::vector<std::pair<uint32_t, std::u16string>> cases = {
      {0x0, u""},
      {0x8, u"UTF8"},
      {0x0D, u"NOLIST, UTF8, SoundAck"},
      {0x20, u""},
      {0x2, u"COUNT"},
      {0x3 | 0x20 | 0x1000, u"DIFF, Extender1"},
      {0x1FFF,
       u"DIFF, UTF8, SoundAck, ShortFrames, NoMessagesFromServer, SpeakerInfo, TempMuteBlock, "
       u"NetChangeInfo, MoveClient, CacheList, Extender1"},
      {0xFFFFE000, u""}, // bits without a name
  };
  for (const auto &c : cases)
    EXPECT_EQ(ZAVExtFlagsToText(c.first), c.second) << std::hex << c.first;
}

TEST(ZavExtFlags, Normalize)
{
  // For example, 0x0883 (DIFF with 0x80 and 0x800 but without UTF8 0x8) becomes 0x1, NOLIST alone.
  // With UTF8 set, as in 0x1FFB, nothing changes.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0x1FFC, 0x40},   // classic list: only NoMessagesFromServer
      {0x0E82, 0x402},  // COUNT without UTF8
      {0x0E81, 0x401},  // NOLIST without UTF8
      {0x0883, 0x1},    // DIFF without UTF8 becomes NOLIST
      {0x1FFB, 0x1FFB}, // DIFF with UTF8: unchanged
      {0x1FFA, 0x1FFA}, // COUNT with UTF8: unchanged
      {0x0023, 0x0021}, // the unnamed bit passes like the named ones
      {0x0, 0x0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ZAVExtFlagsNormalize(c.first), c.second) << std::hex << c.first;
}

TEST(ZavClientType, FromText)
{
  // Matching is exact and case-sensitive, with GATEWAY as the fallback: "crosslink", "PC", a
  // trailing space and the empty string all give clt_GATEWAY, while "Parrot" gives clt_PC like "PC
  // Only".
  const std::vector<std::pair<std::string, TZAVClientType>> cases = {
      {"Crosslink", clt_CROSSLINK}, {"crosslink", clt_GATEWAY}, {"PC Only", clt_PC},
      {"PC Only ", clt_GATEWAY},    {"Parrot", clt_PC},         {"", clt_GATEWAY},
      {"Gateway", clt_GATEWAY},     {"PC", clt_GATEWAY},
  };
  for (const auto &c : cases) EXPECT_EQ(ZAVClientTypeFromText(c.first), c.second) << c.first;
}

TEST(ZavClientRec, Clear)
{
  TZAVClientRec rec;
  rec.ID = u"id";
  rec.ON = rec.NN = rec.CT = rec.BC = rec.DS = u"x";
  rec.StatusLow = 2;
  rec.StatusBit3 = rec.StatusBit2 = rec.Utf8 = 1;
  rec.ClientType = clt_CROSSLINK;
  // Clearing sets ClientType to clt_PC (2), not to the zero value clt_CROSSLINK, so the record is
  // not simply zero-filled.
  ZAVClientRecClear(rec);
  EXPECT_TRUE(rec.ID.empty() && rec.ON.empty() && rec.NN.empty() && rec.CT.empty() &&
              rec.BC.empty() && rec.DS.empty());
  EXPECT_EQ(rec.StatusLow, 0);
  EXPECT_EQ(rec.StatusBit3, 0);
  EXPECT_EQ(rec.StatusBit2, 0);
  EXPECT_EQ(rec.Utf8, 0);
  EXPECT_EQ(rec.ClientType, clt_PC);
}

TEST(ZavReopenLogSignal, Parse)
{
  struct Case {
    std::u16string text;
    bool ok;
    TZAVReopenLogSignal signal;
  };
  // The rows fix the grammar. Case is ignored and blanks are trimmed, including U+3000 and U+00A0.
  // A word SIGUSR, USR or U must be followed by 1 or 2, and text after that digit is ignored
  // (SIGUSR2X, U12). The bare digits 0 and 1 mean SIGUSR1 and SIGUSR2.
  const std::vector<Case> cases = {
      {u"SIGUSR1", true, rls_SIGUSR1},  {u"SIGUSR2", true, rls_SIGUSR2},
      {u" sigusr2", true, rls_SIGUSR2}, {u"usr1", true, rls_SIGUSR1},
      {u"USR2", true, rls_SIGUSR2},     {u"U1", true, rls_SIGUSR1},
      {u"u2", true, rls_SIGUSR2},       {u"U12", true, rls_SIGUSR1},
      {u"SIGUSR2X", true, rls_SIGUSR2}, {u"\u3000U2\u00A0", true, rls_SIGUSR2},
      {u"0", true, rls_SIGUSR1},        {u"1", true, rls_SIGUSR2},
      {u" 1 ", true, rls_SIGUSR2},      {u"2", false, rls_SIGUSR1},
      {u"-1", false, rls_SIGUSR1},      {u"SIGHUP", false, rls_SIGUSR1},
      {u"", false, rls_SIGUSR1},        {u"U", false, rls_SIGUSR1},
      {u"SIG", false, rls_SIGUSR1},     {u"SIGUSR", false, rls_SIGUSR1},
      {u"US R1", false, rls_SIGUSR1},
  };
  for (const Case &c : cases) {
    // The output is seeded with rls_SIGUSR2 so a failed parse can be seen to leave it alone. The
    // seed also shows that the default variant answers rls_SIGUSR1 on failure rather than echoing
    // the seed.
    TZAVReopenLogSignal signal = rls_SIGUSR2;
    EXPECT_EQ(ParseReopenLogSignal(c.text, signal), c.ok) << Narrow(c.text);
    // Untouched on failure.
    EXPECT_EQ(signal, c.ok ? c.signal : rls_SIGUSR2) << Narrow(c.text);
    // ParseReopenLogSignalDef falls back to rls_SIGUSR1 for every rejected text.
    EXPECT_EQ(ParseReopenLogSignalDef(c.text), c.signal) << Narrow(c.text);
  }
}
