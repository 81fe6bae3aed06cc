/*
 * Checks the service's global tables and helpers one table of cases at a time. It covers the
 * config and network option key tables, the clamps applied to configuration numbers, and the text
 * parsers for manager mode, output buffer limit, access info mode, email, extension flags, list
 * text, listen ports and log levels. It also checks the name and minimum log level of every
 * disconnect cause. Each test only calls free functions on literal inputs, so the tests share no
 * state and can run in any order.
 */
#include "qen_zav_svc_globals.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qen_utf8.h"

namespace {

// Converts UTF-16 text to UTF-8 only so that failure messages can print the offending input; the
// u16 string types do not stream readably into gtest output.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// ---- Key tables ----

TEST(ZAVSvcKeyTables, NamesAreUniqueAcrossBothTables)
{
  // One set spans both tables, so a name in ZAVNetOptionKeys that repeats a ZAVSvcConfigKeys name
  // fails too: insert().second is false on the second occurrence.
  std::set<std::u16string> seen;
  for (auto k : ZAVSvcConfigKeys) EXPECT_TRUE(seen.insert(std::u16string(k)).second) << U8(k);
  for (auto k : ZAVNetOptionKeys) EXPECT_TRUE(seen.insert(std::u16string(k)).second) << U8(k);
  // Both counts are pinned, so adding or removing a network key or option shows up here.
  // FindNetOptionKey below accepts only some names of that table as options.
  EXPECT_EQ(znok_Count, 60);
  EXPECT_EQ(znok_OptionCount, 36);
}

TEST(ZAVSvcKeyTables, EnumsPointAtTheirNames)
{
  // Each enum used as an index must land on its exact name; a key inserted into a table without
  // moving its enum would shift these lookups.
  EXPECT_EQ(ZAVSvcConfigKeys[zck_SectionServer], u"Server");
  EXPECT_EQ(ZAVSvcConfigKeys[zck_SectionCommand], u"Command");
  EXPECT_EQ(ZAVSvcConfigKeys[zck_RereadCompareAttr], u"RereadCompareAttr");
  EXPECT_EQ(ZAVSvcConfigKeys[zck_ManagerAuthEnabled], u"ManagerAuthEnabled");
  EXPECT_EQ(ZAVSvcConfigKeys[zck_CommandTimeout2], u"CommandTimeout2");
  EXPECT_EQ(ZAVNetOptionKeys[znok_UniqCallsign], u"UniqCallsign");
  EXPECT_EQ(ZAVNetOptionKeys[znok_IPVersion], u"IPVersion");
  EXPECT_EQ(ZAVNetOptionKeys[znok_AddressCounterHashFactor], u"AddressCounterHashFactor");
  // Section index 0 gives the bare name, and indexes 1 and 3 get their number appended.
  EXPECT_EQ(ZAVManagerSectionName(0), u"Manager");
  EXPECT_EQ(ZAVManagerSectionName(1), u"Manager1");
  EXPECT_EQ(ZAVManagerSectionName(3), u"Manager3");
}

TEST(ZAVSvcKeyTables, FindNetOptionKeyMatchesOptionsOnlyWithoutCase)
{
  // Matching ignores case: "maxclients" and "PARROTENABLE" resolve to their options just like the
  // exact spelling.
  EXPECT_EQ(FindNetOptionKey(u"maxclients"), znok_MaxClients);
  EXPECT_EQ(FindNetOptionKey(u"PARROTENABLE"), znok_ParrotEnable);
  EXPECT_EQ(FindNetOptionKey(u"UniqCallsign"), znok_UniqCallsign);
  // Server keys that share the table are no network options.
  EXPECT_EQ(FindNetOptionKey(u"IPVersion"), -1);
  // MaxWaitConnections is a server setting with its own clamp below, not a network option.
  EXPECT_EQ(FindNetOptionKey(u"MaxWaitConnections"), -1);
  // A prefix of an option name ("MaxClient" of MaxClients) does not match; only whole names do.
  EXPECT_EQ(FindNetOptionKey(u"MaxClient"), -1);
  // Empty text matches nothing.
  EXPECT_EQ(FindNetOptionKey(u""), -1);
}

// ---- Clamps ----

struct ClampCase {
  // Label printed on failure; several rows share one name.
  const char *Name;
  // The clamp or rounding function under test; all of them map an int32 to an int32.
  int32_t (*Fn)(int32_t);
  int32_t In;
  int32_t Out;
};

TEST(ZAVSvcClamps, Table)
{
  // Not every clamp pins an out-of-range value to its bound; the rows show which ones do. Some
  // send invalid input to a default: MaxWaitConnections takes 1 up to the floor 2 but turns 0 and
  // -3 into 5. MeasureTime gives 5 for 0 and 3 but 30 for -1, and ManagerTimeout turns both 0 and
  // -1 into 10. ManagerSendBufferSize rounds up (5000 becomes 8192), keeps 8192, caps 200000 at
  // 131072, raises 0 to 4096, yet gives 32768 for -5. MaxConnectionsPerAddress maps every negative
  // to -1 and keeps 0.
  const ClampCase cases[] = {
      {"ConnectionsPerThread", ClampConnectionsPerThread, 0, 1},
      {"ConnectionsPerThread", ClampConnectionsPerThread, 500, 500},
      {"ConnectionsPerThread", ClampConnectionsPerThread, 5001, 5000},
      {"ManagerIndex", ClampManagerIndex, -1, 0},
      {"ManagerIndex", ClampManagerIndex, 2, 2},
      {"ManagerIndex", ClampManagerIndex, 4, 3},
      {"LogLevel", ClampLogLevel, -5, 0},
      {"LogLevel", ClampLogLevel, 7, 7},
      {"LogLevel", ClampLogLevel, 8, 7},
      {"ManagerDelayRequestsTicks", ClampManagerDelayRequestsTicks, -1, 0},
      {"ManagerDelayRequestsTicks", ClampManagerDelayRequestsTicks, 20001, 20000},
      {"ManagerSendBufferSize", RoundManagerSendBufferSize, -5, 32768},
      {"ManagerSendBufferSize", RoundManagerSendBufferSize, 0, 4096},
      {"ManagerSendBufferSize", RoundManagerSendBufferSize, 5000, 8192},
      {"ManagerSendBufferSize", RoundManagerSendBufferSize, 8192, 8192},
      {"ManagerSendBufferSize", RoundManagerSendBufferSize, 200000, 131072},
      {"ManagerTimeout", ClampManagerTimeout, 0, 10},
      {"ManagerTimeout", ClampManagerTimeout, -1, 10},
      {"ManagerTimeout", ClampManagerTimeout, 1, 1},
      {"ManagerTimeout", ClampManagerTimeout, 45, 30},
      {"MaxWaitConnections", ClampMaxWaitConnections, 1, 2},
      {"MaxWaitConnections", ClampMaxWaitConnections, 7, 7},
      {"MaxWaitConnections", ClampMaxWaitConnections, 5000, 1000},
      {"MaxWaitConnections", ClampMaxWaitConnections, -3, 5},
      {"MaxWaitConnections", ClampMaxWaitConnections, 0, 5},
      {"MaxConnectionsPerAddress", ClampMaxConnectionsPerAddress, -7, -1},
      {"MaxConnectionsPerAddress", ClampMaxConnectionsPerAddress, 0, 0},
      {"MaxConnectionsPerAddress", ClampMaxConnectionsPerAddress, 100001, 100000},
      {"AddressCounterHashFactor", ClampAddressCounterHashFactor, 0, 6},
      {"AddressCounterHashFactor", ClampAddressCounterHashFactor, 2, 3},
      {"AddressCounterHashFactor", ClampAddressCounterHashFactor, 13, 12},
      {"PerMeasureTime", ClampMaxConnectionsPerAddressPerMeasureTime, -1, 150},
      {"PerMeasureTime", ClampMaxConnectionsPerAddressPerMeasureTime, 0, 1},
      {"PerMeasureTime", ClampMaxConnectionsPerAddressPerMeasureTime, 601, 600},
      {"MeasureTime", ClampMaxConnectionsPerAddressMeasureTime, 3, 5},
      {"MeasureTime", ClampMaxConnectionsPerAddressMeasureTime, 0, 5},
      {"MeasureTime", ClampMaxConnectionsPerAddressMeasureTime, 61, 60},
      {"MeasureTime", ClampMaxConnectionsPerAddressMeasureTime, -1, 30},
      {"MaxTotalConnections", ClampMaxTotalConnections, 0, 1000},
      {"MaxTotalConnections", ClampMaxTotalConnections, 1000001, 1000000},
      {"LimitConnectionsOverhead", ClampLimitConnectionsOverhead, -1, 3},
      {"LimitConnectionsOverhead", ClampLimitConnectionsOverhead, 0, 0},
      {"LimitConnectionsOverhead", ClampLimitConnectionsOverhead, 11, 10},
      {"ClientHandshakeTimeout", ClampClientHandshakeTimeout, 0, 2},
      {"ClientHandshakeTimeout", ClampClientHandshakeTimeout, 21, 20},
      {"MaxSpeechTime", ClampMaxSpeechTime, 0, 300},
      {"MaxSpeechTime", ClampMaxSpeechTime, 9, 10},
      {"MaxSpeechTime", ClampMaxSpeechTime, 1801, 1800},
      {"SpeechPause", ClampSpeechPause, -1, 0},
      {"SpeechPause", ClampSpeechPause, 10001, 10000},
      {"ManagerSecondaryAuthTime", ClampManagerSecondaryAuthTime, -1, 0},
      {"ManagerSecondaryAuthTime", ClampManagerSecondaryAuthTime, 301, 300},
      {"QuarantineTime", ClampQuarantineTime, -1, 0},
      {"QuarantineTime", ClampQuarantineTime, 4001, 4000},
      {"ClientActivityTimeout", ClampClientActivityTimeout, 0, 8},
      {"ClientActivityTimeout", ClampClientActivityTimeout, 2, 3},
      {"ClientActivityTimeout", ClampClientActivityTimeout, 31, 30},
      {"OutputBufferFactor", ClampOutputBufferFactor, -1, 3},
      {"OutputBufferFactor", ClampOutputBufferFactor, 0, 1},
      {"OutputBufferFactor", ClampOutputBufferFactor, 11, 10},
  };
  // The name and input go into the message because several rows share a function.
  for (const auto &c : cases) EXPECT_EQ(c.Fn(c.In), c.Out) << c.Name << "(" << c.In << ")";
}

// ---- Value parsers ----

TEST(ZAVSvcParsers, ManagerMode)
{
  // Text to parse, whether it must be accepted, and the mode expected when it is.
  const struct {
    std::u16string_view Text;
    bool Ok;
    TZAVSystemManagerMode Mode;
  } cases[] = {
      {u"z", true, smm_ZAV},         {u"3", true, smm_ZAV},           {u"ZAV", true, smm_ZAV},
      {u" light ", true, smm_Light}, {u"n", true, smm_Notify},        {u"0", true, smm_Standalone},
      {u"S", true, smm_Standalone},  {u"Standalone", true, smm_Standalone},
      {u"4", false, smm_Standalone}, {u"zz", false, smm_Standalone},  {u"", false, smm_Standalone},
      {u"ZA", false, smm_Standalone},
  };
  // m starts as smm_Standalone and is compared only for accepted rows; what a rejected text leaves
  // in m is not asserted.
  for (const auto &c : cases) {
    TZAVSystemManagerMode m = smm_Standalone;
    EXPECT_EQ(ParseManagerMode(c.Text, m), c.Ok) << U8(c.Text);
    if (c.Ok) {
      EXPECT_EQ(m, c.Mode) << U8(c.Text);
    }
  }
}

TEST(ZAVSvcParsers, OutputBufferLimit)
{
  // An unparsable, zero or negative text returns the caller's fallback unchanged. Blanks are
  // trimmed, 100 is raised to the floor 4096, and 16777217 is capped at 16777216.
  EXPECT_EQ(ParseOutputBufferLimit(u"x", 131072), 131072);
  EXPECT_EQ(ParseOutputBufferLimit(u"0", 777), 777);
  EXPECT_EQ(ParseOutputBufferLimit(u"-5", 777), 777);
  EXPECT_EQ(ParseOutputBufferLimit(u" 100 ", 777), 4096);
  EXPECT_EQ(ParseOutputBufferLimit(u"65536", 777), 65536);
  EXPECT_EQ(ParseOutputBufferLimit(u"16777217", 777), 16777216);
}

TEST(ZAVSvcParsers, AccessInfoMode)
{
  // Full names, first letters and the digits 1 to 3 all parse, trimmed and in any case. An unknown
  // word such as "sometimes" yields zsaim_Original rather than an error.
  EXPECT_EQ(ParseAccessInfoMode(u" always "), zsaim_Always);
  EXPECT_EQ(ParseAccessInfoMode(u"a"), zsaim_Always);
  EXPECT_EQ(ParseAccessInfoMode(u"NEVER"), zsaim_Never);
  EXPECT_EQ(ParseAccessInfoMode(u"n"), zsaim_Never);
  EXPECT_EQ(ParseAccessInfoMode(u"2"), zsaim_Never);
  EXPECT_EQ(ParseAccessInfoMode(u"1"), zsaim_Always);
  EXPECT_EQ(ParseAccessInfoMode(u"3"), zsaim_Original);
  EXPECT_EQ(ParseAccessInfoMode(u"o"), zsaim_Original);
  EXPECT_EQ(ParseAccessInfoMode(u"sometimes"), zsaim_Original);
}

TEST(ZAVSvcParsers, IsValidEmail)
{
  // Text and whether it must pass. The local part is loose (empty, dots, '+' and '_' allowed),
  // while after '@' only dotted labels of plain name characters pass.
  const struct {
    std::u16string_view Text;
    bool Valid;
  } cases[] = {
      {u"joe@a.bc", true},
      {u"j.o.e@mail.example.org", true},
      {u"joe+tag@example.org", true},
      {u"@example.org", true},           // empty local part accepted
      {u"j_o@example.org", true},
      {u"j\u00e9@ex\u00e4mple.de", true}, // units of 128 and more anywhere
      {u"joe@a.b", false},               // one-letter last label
      {u"joe@example", false},           // no dot after '@'
      {u"joe@.example.org", false},      // dot right after '@'
      {u"joe@example..org", false},      // empty label
      {u"joe@example.org.", false},      // dot at the end
      {u"joe@ex@ample.org", false},      // second '@'
      {u"jo e@example.org", false},      // blank
      {u"joe@exa_mple.org", false},      // '_' after '@'
      {u"joe@exa+mple.org", false},      // '+' after '@'
      {u"joe,x@example.org", false},
      {u"joe@example.org>", false},
      {u"joe(x)@example.org", false},
      {u"example.org", false},           // no '@'
      {u"", false},
  };
  // The text is printed on failure because the table holds many similar addresses.
  for (const auto &c : cases) EXPECT_EQ(IsValidEmailStr(c.Text), c.Valid) << U8(c.Text);
  // The buffer holds more than the address, so that the length argument is what bounds the check.
  const std::u16string s = u"joe@a.bcXYZ";
  EXPECT_TRUE(IsValidEmail(s.data(), 8));
  EXPECT_FALSE(IsValidEmail(s.data(), 7));
}

TEST(ZAVSvcParsers, ManagerExtFlagsToText)
{
  // Names are joined with ", ", and bits that have no name are dropped: 0x28 | 0x1 prints the same
  // two names as 0x28 would, and 0x7 gives an empty string.
  EXPECT_EQ(ManagerExtFlagsToText(0x38), u"Multiple, ConfirmEmail, UTF8Clients");
  EXPECT_EQ(ManagerExtFlagsToText(0x10), u"ConfirmEmail");
  EXPECT_EQ(ManagerExtFlagsToText(0x28 | 0x1), u"Multiple, UTF8Clients");
  EXPECT_EQ(ManagerExtFlagsToText(0x7), u"");
}

TEST(ZAVSvcParsers, SplitAndNormalizeListText)
{
  // Runs of blanks and tabs split the text and empty parts are dropped, so all-blank text yields
  // no parts at all.
  EXPECT_TRUE(SplitListText(u"").empty());
  EXPECT_TRUE(SplitListText(u" \t ").empty());
  const TArrayOfUnicodeString parts = SplitListText(u"\t a  \t b\t\t\tc   ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], u"a");
  EXPECT_EQ(parts[1], u"b");
  EXPECT_EQ(parts[2], u"c");

  // Blanks before a '/' and repeated slashes collapse: "10024   /4" becomes "10024/4" and "///6"
  // becomes "/6". A blank after a lone '/' stays, as the next row shows.
  EXPECT_EQ(NormalizeListenPortsText(u"10024   /4 10025///6"), u"10024/4 10025/6");
  EXPECT_EQ(NormalizeListenPortsText(u"10024/ 6"), u"10024/ 6");
  // A blank between two slashes goes, so "10024 / /4" also becomes "10024/4".
  EXPECT_EQ(NormalizeListenPortsText(u"10024 / /4"), u"10024/4");
}

TEST(ZAVSvcParsers, ParseListenPort)
{
  // Entry text, whether it parses, and the port and IP version expected when it does.
  const struct {
    std::u16string_view Entry;
    bool Ok;
    int32_t Port;
    TSynapseListenerIPVersions Version;
  } cases[] = {
      {u"10024", true, 10024, ipver_6},      // default version
      {u"10024/4", true, 10024, ipver_4},
      {u"10024/64", true, 10024, ipver_46},
      {u"10024/", true, 10024, ipver_6},
      {u"65535/6", true, 65535, ipver_6},
      {u"0", false, 0, ipver_6},
      {u"65536/4", false, 0, ipver_6},
      {u"abc", false, 0, ipver_6},
      {u"10026/x", false, 0, ipver_6},
      {u"/4", false, 0, ipver_6},
      {u"10024/4/6", false, 0, ipver_6},
  };
  // port and v start at values no valid entry produces, so that a wrong write is visible.
  for (const auto &c : cases) {
    int32_t port = -1;
    TSynapseListenerIPVersions v = ipver_46;
    // ipver_6 is the default version, kept for a bare port and for a trailing '/'; "/64" selects
    // ipver_46.
    EXPECT_EQ(ParseListenPort(c.Entry, ipver_6, port, v), c.Ok) << U8(c.Entry);
    if (c.Ok) {
      EXPECT_EQ(port, c.Port) << U8(c.Entry);
      EXPECT_EQ(v, c.Version) << U8(c.Entry);
    } else {
      // On failure the port must be left untouched: zero, 65536, a non-numeric version, a missing
      // port and two versions are all rejected.
      EXPECT_EQ(port, -1) << U8(c.Entry);
    }
  }
}

// ---- Log levels ----

TEST(ZAVSvcLogLevels, Parse)
{
  // Text, whether it parses, and the level expected. Digits 0 to 7 and words in any case are
  // accepted; "e" alone is rejected while "ex" and "ER" give different levels.
  const struct {
    std::u16string_view Text;
    bool Ok;
    int32_t Level;
  } cases[] = {
      {u"3", true, 3},      {u" 0 ", true, 0},   {u"7", true, 7},     {u"8", false, 0},
      {u"-1", false, 0},    {u" warn ", true, 2}, {u"e", false, 0},    {u"ex", true, 7},
      {u"ER", true, 3},     {u"none", true, 0},  {u"V", true, 6},     {u"ALLX", true, 5},
      {u"login", true, 4},  {u"d", true, 1},     {u"xyz", false, 0},  {u"", false, 0},
      {u"EXTRAS", true, 7},
  };
  // level starts at -99 and must still hold it after a rejected text, so that a failed parse
  // writes nothing.
  for (const auto &c : cases) {
    int32_t level = -99;
    EXPECT_EQ(ParseLogLevel(c.Text, level), c.Ok) << U8(c.Text);
    EXPECT_EQ(level, c.Ok ? c.Level : -99) << U8(c.Text);
  }
}

// ---- Disconnect causes ----

TEST(ZAVSvcDisconnectCauses, NamesAndLevels)
{
  // The array is sized by ZAVSVCDisconnectCauseCount, and the loop requires each cause's value to
  // equal its row, so the rows must follow enum order.
  const struct {
    TZAVSVCDisconnectCause Cause;
    std::u16string_view Name;
    int32_t Level;
  } expected[ZAVSVCDisconnectCauseCount] = {
      {zsdc_DisconnectWithoutAuth, u"HANDSHAKE_NONE", 1},
      {zsdc_HandshakeTimeout, u"HANDSHAKE_TIMEOUT", 1},
      {zsdc_KPAnswerTimeout, u"DISCONNECT_KP_ANSWER_TIMEOUT", 2},
      {zsdc_ManagerTimeout, u"DISCONNECT_MANAGER_TIMEOUT", 5},
      {zsdc_ClientTimeout, u"DISCONNECT_TIMEOUT", 3},
      {zsdc_InvalidConnectString, u"DISCONNECT_INVALID_HANDSHAKE", 1},
      {zsdc_InvalidEmail, u"DISCONNECT_INVALID_EMAIL", 2},
      {zsdc_InvalidCharacter, u"DISCONNECT_INVALID_CHARACTERS", 1},
      {zsdc_InvalidKPAnswer, u"DISCONNECT_INVALID_KP_ANSWER", 1},
      {zsdc_WrongCommand, u"DISCONNECT_INVALID_COMMAND", 1},
      {zsdc_ServerError, u"DISCONNECT_SERVER_ERROR", 3},
      {zsdc_ServerBlock, u"DISCONNECT_SERVER_BLOCK", 3},
      {zsdc_ServerWrongPasssword, u"DISCONNECT_SERVER_WRONG", 3},
      {zsdc_ServerDuplicate, u"DISCONNECT_SERVER_DUPL", 3},
      {zsdc_BandWidthLimit, u"DISCONNECT_BANDWIDTH", 2},
      {zsdc_ManagerError, u"DISCONNECT_MANAGER_ERROR", 3},
      {zsdc_ManagerWrongPassword, u"DISCONNECT_MANAGER_WRONG", 3},
      {zsdc_ManagerDuplicate, u"DISCONNECT_MANAGER_DUPL", 3},
      {zsdc_ManagerBlock, u"DISCONNECT_MANAGER_BLOCK", 3},
      {zsdc_AdminBlock, u"DISCONNECT_ADMIN_BLOCK", 3},
      {zsdc_TerminateByServer, u"DISCONNECT_TERMINATED_BY_SERVER", 4},
      {zsdc_ServerStopped, u"DISCONNECT_SERVER_STOP", 4},
      {zsdc_NetMaxClients, u"DISCONNECT_MAX_CLIENTS", 2},
      {zsdc_MaxClientConnectionsTotal, u"DISCONNECT_LIMIT_CONNECTS_PER_SERVER", 1},
      {zsdc_MaxClientConnectionsPerAddress, u"DISCONNECT_LIMIT_CONNECTS_PER_ADDRESS", 1},
      {zsdc_ServOutOfMemory, u"DISCONNECT_OUT_OF_MEMORY", 1},
      {zsdc_ServInternalError, u"DISCONNECT_INTERNAL_ERROR", 1},
      {zsdc_SocketError, u"DISCONNECT_SOCKET_ERROR", 3},
      {zsdc_GracefullDisconnect, u"DISCONNECT_BY_PEER", 4},
      {zsdc_SessionTimeLimit, u"DISCONNECT_LIMIT_SESSION_TIME", 2},
      {zsdc_ChangeRole, u"DISCONNECT_NEW_ROLE", 4},
      {zsdc_InvalidPeer, u"HANDSHAKE_INVALID_PEER", 1},
      {zsdc_MaxCommandConnections, u"DISCONNECT_MAX_COMMAND_CONNECTIONS", 2},
      {zsdc_CommandWrongCommand, u"DISCONNECT_INVALID_CONTROL_COMMAND", 1},
      {zsdc_PrivilegeViolation, u"DISCONNECT_PRIVILEGE_VIOLATION", 1},
      {zsdc_InvalidAudioData, u"DISCONNECT_INVALID_AUDIO", 1},
      {zsdc_TxTooFast, u"DISCONNECT_TX_TOO_FAST", 1},
      {zsdc_TxTooSlow, u"DISCONNECT_TX_TOO_SLOW", 1},
      {zsdc_ExtProtoViolation, u"DISCONNECT_EXT_PROTO_VIOLATION", 1},
      {zsdc_WrongUnicodePart, u"DISCONNECT_WRONG_UNICODE", 1},
      {zsdc_TooLongString, u"DISCONNECT_TOO_LONG", 1},
      {zsdc_ByOwner, u"DISCONNECT_BY_SERVER_OWNER", 4},
      {zsdc_TooFastConnections, u"DISCONNECT_TOO_FAST_CONNECTIONS", 1},
      {zsdc_BlackEmail, u"DISCONNECT_BLACK_EMAIL", 1},
      {zsdc_BlackSourceIp, u"DISCONNECT_BLACK_SOURCE_IP", 1},
      {zsdc_BlackAddress, u"DISCONNECT_BLACK_ADDRESS", 1},
      {zsdc_NoServer, u"DISCONNECT_NO_ANSWERING_SERVER", 3},
      {zsdc_AccountAlreadyUsed, u"DISCONNECT_ALREADY_USED", 3},
      {zsdc_AccountNotRegistered, u"DISCONNECT_ACCOUNT_NOT_REGISTERED", 3},
      {zsdc_SysmanDynamicPasswordOK, u"DISCONNECT_SYSMAN_DYNPASS_OK", 5},
      {zsdc_SysmanWrongPassword, u"DISCONNECT_SYSMAN_WRONG_PASSWORD", 3},
      {zsdc_SysmanEmailOK, u"DISCONNECT_SYSMAN_EMAIL_OK", 5},
      {zsdc_SysmanServerAddressAlreadyAccupied, u"DISCONNECT_SYSMAN_IP_ALREADY_ACCUPIED", 3},
      {zsdc_SysmanListOfServers, u"DISCONNECT_SYSMAN_LIST_OF_SERVERS", 5},
      {zsdc_SysmanTooManyNetworks, u"DISCONNECT_SYSMAN_TOO_MANY_NETWORKS", 1},
      {zsdc_SysmanWrongNetworksList, u"DISCONNECT_SYSMAN_WRONG_NETWORKS_LIST", 1},
      {zsdc_SysmanOK, u"DISCONNECT_SYSMAN_OK", 4},
      {zsdc_ChangeIntFlags, u"DISCONNECT_NEW_INTERNAL_FLAGS", 4},
  };
  // One loop checks, for every cause, its position, its log name and its minimum log level.
  for (int32_t i = 0; i < ZAVSVCDisconnectCauseCount; ++i) {
    const auto &e = expected[i];
    EXPECT_EQ(static_cast<int32_t>(e.Cause), i);
    EXPECT_EQ(ZAVDisconnectCauseLogName(e.Cause), e.Name) << i;
    EXPECT_EQ(ZAVDisconnectCauseMinLogLevel(e.Cause), e.Level) << U8(e.Name);
  }
}

TEST(ZAVSvcDisconnectCauses, LoggingRule)
{
  // A cause is logged once the given level reaches its minimum: ServerStopped has minimum 4, so
  // level 3 skips it and level 4 logs it.
  EXPECT_FALSE(ZAVDisconnectCauseLogged(zsdc_ServerStopped, 3));
  EXPECT_TRUE(ZAVDisconnectCauseLogged(zsdc_ServerStopped, 4));
  EXPECT_FALSE(ZAVDisconnectCauseLogged(zsdc_SysmanOK, 3));
  EXPECT_TRUE(ZAVDisconnectCauseLogged(zsdc_ByOwner, 4));
  // These causes have minimum 5, so they appear only at the top level.
  for (auto c : {zsdc_ManagerTimeout, zsdc_SysmanDynamicPasswordOK, zsdc_SysmanEmailOK, zsdc_SysmanListOfServers}) {
    EXPECT_FALSE(ZAVDisconnectCauseLogged(c, 4));
    EXPECT_TRUE(ZAVDisconnectCauseLogged(c, 5));
  }
  // Level 0 logs nothing, level 5 logs everything.
  for (int32_t i = 0; i < ZAVSVCDisconnectCauseCount; ++i) {
    // Every index below the count is a valid cause, so the cast covers the whole enum.
    const auto c = static_cast<TZAVSVCDisconnectCause>(i);
    EXPECT_FALSE(ZAVDisconnectCauseLogged(c, 0)) << i;
    EXPECT_TRUE(ZAVDisconnectCauseLogged(c, 5)) << i;
  }
}

} // namespace
