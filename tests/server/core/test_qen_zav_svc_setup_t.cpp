/*
 * Checks how ReadServerConfig turns an INI file into a TZAVServiceConfig, and the helpers that
 * later check and search that config. Each fixture test writes one body to server.ini in its own
 * scratch directory, reads it into a freshly built config and compares fields. The table tests
 * append one "[Section] Key=Value" to a minimal file that holds only the two required [Server]
 * keys, so every other field must keep its default. Error tests catch Exception and compare the
 * whole "class: message" text. The tests outside the fixture call CheckManagerAddresses, the
 * manager lookups, CopySysmanParams, ClampCommandTimeout and the privileged password check
 * directly on configs built by hand.
 */
#include "qen_zav_svc_setup_t.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "qen_ansi_unicode_converter.h"
#include "qen_fileutils.h"
#include "qen_inifile_utf8.h"
#include "qen_syscharset.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

// Converts UTF-16 to UTF-8 so config text can be compared with, and joined onto, the std::string
// literals these tests build.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// The two keys the reader demands; the error table shows that leaving out either one raises an
// exception. The text ends inside an open [Server] section, so appended "Key=value" lines with no
// header of their own are read as [Server] keys.
const std::string kMinimal = "[Server]\nPresentServerPort=10024\nServerOwnerEMail=owner@example.org\n";

// Each test gets a new scratch directory, and path names the single file that every helper
// rewrites before it reads.
class ConfigTest : public ::testing::Test {
 protected:
  // Replaces the whole file, so a later Read in the same test never sees an earlier body.
  void WriteIni(const std::string &body) { WriteFile(path, body); }

  // Any exception from the reader escapes and fails the test; ReadError is the helper for bodies
  // that are meant to fail.
  TZAVServiceConfig Read(const std::string &body)
  {
    WriteIni(body);
    // A new default config on every call, so each checked value comes either from this body or
    // from the reader's defaults.
    TZAVServiceConfig c;
    ReadServerConfig(c, path, GetConverterContext());
    return c;
  }
  // The minimal file with one more setting.
  TZAVServiceConfig ReadSetting(const std::string &section, const std::string &key, const std::string &value)
  {
    // Example: ReadSetting("System", "LogClientLevel", "5") writes kMinimal, then "[System]", then
    // "LogClientLevel=5". The header is needed so the key leaves the [Server] section that
    // kMinimal leaves open.
    return Read(kMinimal + "[" + section + "]\n" + key + "=" + value + "\n");
  }

  // Reads the file and returns the exception's "class: message", or "" when
  // nothing was raised.
  std::string ReadError(const std::string &body)
  {
    WriteIni(body);
    TZAVServiceConfig c;
    // Only Exception and its subclasses are caught here; any other exception still fails the test.
    try {
      ReadServerConfig(c, path, GetConverterContext());
    } catch (const Exception &e) {
      // Gives text such as "EZAVServiceError: Invalid server port in the
      // [Server].PresentServerPort parameter: 0". The tables compare this text whole, so any
      // change to a class name or a message breaks them.
      return std::string(e.ClassName()) + ": " + U8(e.Message());
    }
    // An empty result means the read succeeded; a case that expects an error then fails, with ""
    // shown against the expected text.
    return "";
  }

  // Declared before dir and path, so it is built first and Path() already holds the directory when
  // they are initialised.
  ScratchDir scratch{"qen_svc_setup"};
  const std::string dir = scratch.Path();
  const std::string path = dir + "/server.ini";
};

// The IP version a listen port gets when it names none and IPVersion is not set: ipver_46 when the
// host probe reports IPv6, otherwise ipver_4. This keeps the expectations true on hosts with and
// without IPv6.
TSynapseListenerIPVersions DefaultVersion(const TZAVServiceConfig &c) { return c.IPv6Available ? ipver_46 : ipver_4; }

// ---- Defaults ----

TEST_F(ConfigTest, MinimalFileGivesEveryDefault)
{
  // Only the port and the owner email are set, so every other value checked below is a default.
  const TZAVServiceConfig c = Read(kMinimal);
  EXPECT_TRUE(c.Loaded);
  // IPv6Available comes from probing the host, not from the file, so it is compared with the probe
  // and not with a constant.
  EXPECT_EQ(c.IPv6Available, ZAVProbeIPv6Available());
  // With no ListenServerPorts key, the list holds just the present server port.
  ASSERT_EQ(c.ListenPorts.size(), 1u);
  EXPECT_EQ(c.ListenPorts[0].PortText, u"10024");
  EXPECT_EQ(c.ListenPorts[0].IPVersion, DefaultVersion(c));

  const TZAVSrvServParams &sp = c.ServerParams;
  EXPECT_EQ(sp.ServerVersion, 2014004);
  EXPECT_EQ(sp.PresentServerAddress, u"");
  EXPECT_EQ(sp.PresentServerPort, u"10024");
  EXPECT_EQ(sp.ServerOwnerEMail, u"owner@example.org");
  EXPECT_EQ(sp.ManagerAuthPassword, u"");
  EXPECT_EQ(sp.BackupServerAddress, u"");
  EXPECT_EQ(sp.BackupServerPort, u"");
  EXPECT_EQ(sp.ManagerInvalidPasswordScript, u"");
  EXPECT_FALSE(sp.ManagerEmptyDescription);
  // ConfigFileName records the path that was actually read.
  EXPECT_EQ(U8(sp.ConfigFileName), path);
  EXPECT_TRUE(sp.LogExec && sp.LogData && sp.LogReopenLog && sp.ManagerUnicodeClient && sp.ManagerMultiple);

  EXPECT_EQ(c.LastClientVersion, 2014004);
  EXPECT_EQ(c.ServerCharsetName, u"BIN");
  EXPECT_EQ(c.DefaultNetworkName, u"");
  EXPECT_EQ(c.NetworksFileName, u"networks.cfg");
  EXPECT_EQ(c.AdminsFileName, u"admins.dat");
  EXPECT_EQ(c.MutesFileName, u"mutes.dat");
  EXPECT_EQ(c.BlocksFileName, u"blocks.dat");
  EXPECT_EQ(c.ModesFileName, u"modes.dat");
  EXPECT_EQ(c.RightsFileName, u"rights.dat");
  EXPECT_EQ(c.NoticesFileName, u"notices.dat");
  EXPECT_EQ(c.OwnerFileName, u"owner.dat");
  EXPECT_EQ(c.IntFlagsFileName, u"intflags.cfg");
  EXPECT_EQ(c.PidFile, u"");
  EXPECT_EQ(c.LogFile, u"");
  EXPECT_EQ(c.TempDir, u"");
  EXPECT_EQ(c.DataDir, u"");
  // With no SystemCharsetName key, the process's own system charset is used.
  EXPECT_EQ(U8(c.SystemCharsetName), SystemCharset);
  // The IPVersion setting itself stays ipver_46 even on a host without IPv6; only the listen port
  // entry checked above follows the probe.
  EXPECT_EQ(c.IPVersion, ipver_46);
  EXPECT_FALSE(c.DisableDUPL);
  EXPECT_EQ(c.ClientHandshakeTimeout, 2);
  EXPECT_EQ(c.ClientActivityTimeout, 8);
  EXPECT_EQ(c.ConnectionsPerThread, 500);
  EXPECT_EQ(c.OutputBufferLimit, 131072);
  EXPECT_EQ(c.OutputBufferFactor, 3);
  EXPECT_EQ(c.ManagerSecondaryAuthTime, 40);
  EXPECT_TRUE(c.ManagerSecondaryAuthOnce);
  EXPECT_EQ(c.LogClientLevel, 2);
  EXPECT_TRUE(c.ShortFrames);
  EXPECT_EQ(c.MaxTotalConnections, 1000);
  EXPECT_EQ(c.LimitConnectionsOverhead, 3);
  EXPECT_EQ(c.ManagerMode, smm_Standalone);
  EXPECT_EQ(c.MaxSpeechTime, 300);
  EXPECT_TRUE(c.ServerInfo);
  EXPECT_TRUE(c.NetChangeInfo);
  EXPECT_EQ(c.SpeechPause, 0);
  EXPECT_EQ(c.QuarantineTime, 0);
  EXPECT_FALSE(c.KeepHotWorkerThread);
  EXPECT_EQ(c.WorkerThreadCacheTime, 60);
  EXPECT_TRUE(c.SpeechLimit);
  EXPECT_EQ(c.ClientSessionMaxTime, 0);
  EXPECT_EQ(c.MaxConnectionsPerAddress, 8);
  EXPECT_EQ(c.MaxConnectionsPerAddressPerMeasureTime, 150);
  EXPECT_EQ(c.MaxConnectionsPerAddressMeasureTime, 30);
  EXPECT_EQ(c.AddressCounterHashFactor, 6);
  EXPECT_EQ(c.MaxWaitConnections, 5);
  EXPECT_EQ(c.DefaultCountry, u"");
  EXPECT_EQ(c.DataChangeScript, u"");
  EXPECT_TRUE(c.RereadCompareAttr);
  EXPECT_EQ(c.ListDelimiter, u';');
  EXPECT_EQ(c.ReopenLogSignal, rls_SIGUSR1);
  EXPECT_TRUE(c.LogAdmin);
  EXPECT_TRUE(c.TempMuteBlock);
  EXPECT_FALSE(c.LevelMuteBlock || c.ExactMuteBlock || c.UniqCallsign || c.Corrector1 || c.ExplicitTxReject);
  EXPECT_TRUE(c.AlwaysAllowServerOwner);
  EXPECT_FALSE(c.AlwaysAllowNetworkOwner || c.AlwaysAllowAdmin);
  EXPECT_EQ(c.ConnectScript, u"");

  const TZAVCommandChannelConfig &cmd = c.CommandParams;
  // The command channel is off by default, but its port, version and timeouts still take defaults
  // when there is no [Command] section.
  EXPECT_FALSE(cmd.CommandEnabled);
  EXPECT_EQ(cmd.CommandPort, 10023);
  EXPECT_EQ(cmd.CommandIPVersion, ipver_4);
  EXPECT_TRUE(cmd.CommandPreferIPv4);
  EXPECT_EQ(cmd.CommandLogLevel, 0);
  EXPECT_EQ(cmd.CommandTimeout1, 1);
  EXPECT_EQ(cmd.CommandTimeout2, 2);
}

// Only [Manager1] is present, and it is empty, while the loop checks every entry. So an empty
// section and a missing one must give the same defaults.
TEST_F(ConfigTest, EmptyManagerSectionsTakeTheirDefaults)
{
  const TZAVServiceConfig c = Read(kMinimal + "[Manager1]\n");
  for (int i = 0; i < ZAVManagerCount; ++i) {
    SCOPED_TRACE(i);
    const TZAVSvcSysmanParams &m = c.Managers[size_t(i)];
    EXPECT_FALSE(m.ManagerEnabled);
    EXPECT_EQ(m.ManagerAddress, ZAVDefaultManagerAddress);
    EXPECT_EQ(m.ManagerPort, 10025);
    // The email, the present port and the version are taken from the [Server] values. 783 shows
    // the same inheritance with server values other than the defaults.
    EXPECT_EQ(m.ManagerAuthEMail, u"owner@example.org");
    EXPECT_EQ(m.ManagerAuthPassword, u"");
    EXPECT_EQ(m.PresentServerAddress, u"");
    EXPECT_EQ(m.PresentServerPort, u"10024");
    EXPECT_EQ(m.ServerVersion, 2014004);
    EXPECT_EQ(m.ManagerReconnectInterval, 60);
    EXPECT_EQ(m.ManagerDelayAfterConnect, 10);
    // Connection timeouts are kept in milliseconds; the manager table shows that
    // ManagerConnectTimeout=4 becomes 4000.
    EXPECT_EQ(m.ConnectionParams.ConnectTimeout, 10000);
    EXPECT_EQ(m.ConnectionParams.ActivityTimeout, 8000);
    EXPECT_EQ(m.ConnectionParams.ProxyType, ZAV_PROXY_TYPE_NONE);
    EXPECT_TRUE(m.ConnectionParams.ProxyAddress.empty());
    EXPECT_EQ(m.ConnectionParams.ProxyPort, 0);
    EXPECT_TRUE(m.ConnectionParams.PreferIPv4);
    EXPECT_EQ(m.ManagerSendBufferSize, 32768);
    EXPECT_EQ(m.ManagerDelayRequestsTicks, 0);
    EXPECT_EQ(m.ManagerLogDebug, 0);
    EXPECT_TRUE(m.SubstituteSource && m.ManagerLogErrors && m.ManagerAuthEnabled);
    EXPECT_TRUE(m.ManagerMultiple && m.ManagerUnicodeClient);
    EXPECT_FALSE(m.ManagerConfirmEmailEnabled || m.ManagerEmptyDescription);
    EXPECT_EQ(m.ManagerConfirmEmailToMask, 0u);
    // Every manager entry carries the same config file name as the server record.
    EXPECT_EQ(m.ConfigFileName, c.ServerParams.ConfigFileName);
  }
}

// ---- Numeric and switch settings: missing, valid, out of range, malformed ----

using TGetter = std::function<int64_t(const TZAVServiceConfig &)>;
// Widens any field (bool, enum or integer) to int64_t so one table can hold them all; a bool reads
// as 0 or 1 and an enum as its underlying value.
#define FIELD(expr) [](const TZAVServiceConfig &c) -> int64_t { return static_cast<int64_t>(c.expr); }

// One row: where a single value is written, a getter that reads the field back, and the value
// expected after the reader's checks.
struct SettingCase {
  const char *Section;
  const char *Key;
  const char *Value;
  TGetter Get;
  int64_t Expected;
};

// Rows show three outcomes: a valid value is kept, an out-of-range number is clamped to the
// nearest bound, and a malformed one falls back to the default. Which of the last two applies
// depends on the key. Example: ClientHandshakeTimeout 0 gives the default 2 but 25 clamps to 20,
// while OutputBufferFactor 0 clamps to 1 but -1 gives the default 3.
TEST_F(ConfigTest, SettingsTable)
{
  // Time values accept unit suffixes: "2m" gives 120, and "1h30m" gives 3600 + 1800 = 5400. "1h"
  // for MaxSpeechTime clamps to 1800, and "5" rises to 10. "100y" clamps instead of wrapping:
  // MaxSpeechTime gives 1800, and ClientSessionMaxTime gives 2147483647, the largest int32 value.
  const SettingCase cases[] = {
      {"Server", "ServerVersion", "0", FIELD(ServerParams.ServerVersion), 2014004},
      {"Server", "ServerVersion", "x", FIELD(ServerParams.ServerVersion), 2014004},
      {"Server", "ServerVersion", "2015001", FIELD(ServerParams.ServerVersion), 2015001},
      {"Server", "LastClientVersion", "-3", FIELD(LastClientVersion), 2014004},
      {"Server", "LastClientVersion", "2013001", FIELD(LastClientVersion), 2013001},
      {"Server", "IPVersion", "6", FIELD(IPVersion), ipver_6},
      {"Server", "IPVersion", "64", FIELD(IPVersion), ipver_46},
      {"Server", "IPVersion", "5", FIELD(IPVersion), ipver_46},
      {"Server", "DisableDUPL", "yes", FIELD(DisableDUPL), 1},
      {"Server", "DisableDUPL", "perhaps", FIELD(DisableDUPL), 0},
      {"Server", "ClientHandshakeTimeout", "5", FIELD(ClientHandshakeTimeout), 5},
      {"Server", "ClientHandshakeTimeout", "0", FIELD(ClientHandshakeTimeout), 2},
      {"Server", "ClientHandshakeTimeout", "25", FIELD(ClientHandshakeTimeout), 20},
      {"Server", "ClientHandshakeTimeout", "abc", FIELD(ClientHandshakeTimeout), 2},
      {"Server", "ClientActivityTimeout", "2", FIELD(ClientActivityTimeout), 3},
      {"Server", "ClientActivityTimeout", "40", FIELD(ClientActivityTimeout), 30},
      {"Server", "OutputBufferLimit", "65536", FIELD(OutputBufferLimit), 65536},
      {"Server", "OutputBufferLimit", "100", FIELD(OutputBufferLimit), 4096},
      {"Server", "OutputBufferLimit", "20000000", FIELD(OutputBufferLimit), 16777216},
      {"Server", "OutputBufferLimit", "lots", FIELD(OutputBufferLimit), 131072},
      {"Server", "OutputBufferFactor", "0", FIELD(OutputBufferFactor), 1},
      {"Server", "OutputBufferFactor", "-1", FIELD(OutputBufferFactor), 3},
      {"Server", "OutputBufferFactor", "11", FIELD(OutputBufferFactor), 10},
      {"System", "LogClientLevel", "5", FIELD(LogClientLevel), 5},
      {"System", "LogClientLevel", "9", FIELD(LogClientLevel), 9},
      {"Server", "LogClientLevel", "5", FIELD(LogClientLevel), 2},  // read from [System] only
      {"Server", "ShortFrames", "no", FIELD(ShortFrames), 0},
      {"Server", "ShortFrames", "maybe", FIELD(ShortFrames), 1},
      {"Server", "ManagerMode", "z", FIELD(ManagerMode), smm_ZAV},
      {"Server", "ManagerMode", "3", FIELD(ManagerMode), smm_ZAV},
      {"Server", "ManagerMode", "ZAV", FIELD(ManagerMode), smm_ZAV},
      {"Server", "ManagerMode", "light", FIELD(ManagerMode), smm_Light},
      {"Server", "ManagerMode", "4", FIELD(ManagerMode), smm_Standalone},
      {"Server", "ManagerMode", "zz", FIELD(ManagerMode), smm_Standalone},
      {"Server", "MaxSpeechTime", "2m", FIELD(MaxSpeechTime), 120},
      {"Server", "MaxSpeechTime", "5", FIELD(MaxSpeechTime), 10},
      {"Server", "MaxSpeechTime", "1h", FIELD(MaxSpeechTime), 1800},
      {"Server", "MaxSpeechTime", "0", FIELD(MaxSpeechTime), 300},
      {"Server", "MaxSpeechTime", "x", FIELD(MaxSpeechTime), 300},
      {"Server", "MaxSpeechTime", "100y", FIELD(MaxSpeechTime), 1800},  // no 32-bit wrap
      {"Server", "ServerInfo", "off", FIELD(ServerInfo), 0},
      {"Server", "NetChangeInfo", "0", FIELD(NetChangeInfo), 0},
      {"Server", "SpeechPause", "250", FIELD(SpeechPause), 250},
      {"Server", "SpeechPause", "20000", FIELD(SpeechPause), 10000},
      {"Server", "QuarantineTime", "-4", FIELD(QuarantineTime), 0},
      {"Server", "QuarantineTime", "5000", FIELD(QuarantineTime), 4000},
      {"Server", "SpeechLimit", "n", FIELD(SpeechLimit), 0},
      {"Server", "AlwaysAllowServerOwner", "no", FIELD(AlwaysAllowServerOwner), 0},
      {"Server", "AlwaysAllowNetworkOwner", "yes", FIELD(AlwaysAllowNetworkOwner), 1},
      {"Server", "AlwaysAllowAdmin", "true", FIELD(AlwaysAllowAdmin), 1},
      {"Server", "ManagerEmptyDescription", "yes", FIELD(ServerParams.ManagerEmptyDescription), 1},
      {"Server", "ManagerUnicodeClient", "no", FIELD(ServerParams.ManagerUnicodeClient), 0},
      {"Server", "ManagerMultiple", "no", FIELD(ServerParams.ManagerMultiple), 0},
      {"Server", "ManagerSecondaryAuthTime", "500", FIELD(ManagerSecondaryAuthTime), 300},
      {"Server", "ManagerSecondaryAuthTime", "-1", FIELD(ManagerSecondaryAuthTime), 0},
      {"Server", "ManagerSecondaryAuthOnce", "no", FIELD(ManagerSecondaryAuthOnce), 0},
      {"Server", "ClientSessionMaxTime", "1d", FIELD(ClientSessionMaxTime), 86400},
      {"Server", "ClientSessionMaxTime", "1h30m", FIELD(ClientSessionMaxTime), 5400},
      {"Server", "ClientSessionMaxTime", "x", FIELD(ClientSessionMaxTime), 0},
      {"Server", "ClientSessionMaxTime", "100y", FIELD(ClientSessionMaxTime), 2147483647},
      {"Server", "LogAdmin", "no", FIELD(LogAdmin), 0},
      {"Server", "TempMuteBlock", "no", FIELD(TempMuteBlock), 0},
      {"Server", "LevelMuteBlock", "yes", FIELD(LevelMuteBlock), 1},
      {"Server", "ExactMuteBlock", "yes", FIELD(ExactMuteBlock), 1},
      {"Server", "UniqCallsign", "1", FIELD(UniqCallsign), 1},
      {"Server", "MaxWaitConnections", "1", FIELD(MaxWaitConnections), 2},
      {"Server", "MaxWaitConnections", "7", FIELD(MaxWaitConnections), 7},
      {"Server", "MaxWaitConnections", "5000", FIELD(MaxWaitConnections), 1000},
      {"Server", "MaxWaitConnections", "-3", FIELD(MaxWaitConnections), 5},
      {"Server", "Corrector1", "yes", FIELD(Corrector1), 1},
      {"Server", "ExplicitTxReject", "yes", FIELD(ExplicitTxReject), 1},
      {"Server", "MaxTotalConnections", "0", FIELD(MaxTotalConnections), 1000},
      {"Server", "MaxTotalConnections", "2000000", FIELD(MaxTotalConnections), 1000000},
      {"Server", "LimitConnectionsOverhead", "11", FIELD(LimitConnectionsOverhead), 10},
      {"Server", "MaxConnectionsPerAddress", "-5", FIELD(MaxConnectionsPerAddress), -1},
      {"Server", "MaxConnectionsPerAddress", "0", FIELD(MaxConnectionsPerAddress), 0},
      {"Server", "MaxConnectionsPerAddressPerMeasureTime", "0", FIELD(MaxConnectionsPerAddressPerMeasureTime), 1},
      {"Server", "MaxConnectionsPerAddressPerMeasureTime", "-1", FIELD(MaxConnectionsPerAddressPerMeasureTime),
       150},
      {"Server", "MaxConnectionsPerAddressMeasureTime", "3", FIELD(MaxConnectionsPerAddressMeasureTime), 5},
      {"Server", "MaxConnectionsPerAddressMeasureTime", "0", FIELD(MaxConnectionsPerAddressMeasureTime), 5},
      {"Server", "MaxConnectionsPerAddressMeasureTime", "61", FIELD(MaxConnectionsPerAddressMeasureTime), 60},
      {"Server", "MaxConnectionsPerAddressMeasureTime", "-1", FIELD(MaxConnectionsPerAddressMeasureTime), 30},
      {"Server", "AddressCounterHashFactor", "1", FIELD(AddressCounterHashFactor), 3},
      {"Server", "AddressCounterHashFactor", "20", FIELD(AddressCounterHashFactor), 12},
      {"System", "ConnectionsPerThread", "0", FIELD(ConnectionsPerThread), 1},
      {"System", "ConnectionsPerThread", "9999", FIELD(ConnectionsPerThread), 5000},
      {"System", "KeepHotWorkerThread", "yes", FIELD(KeepHotWorkerThread), 1},
      {"System", "WorkerThreadCacheTime", "2m", FIELD(WorkerThreadCacheTime), 120},
      {"System", "WorkerThreadCacheTime", "3", FIELD(WorkerThreadCacheTime), 5},
      {"System", "WorkerThreadCacheTime", "1h", FIELD(WorkerThreadCacheTime), 1800},
      {"System", "WorkerThreadCacheTime", "0", FIELD(WorkerThreadCacheTime), 60},
      {"System", "WorkerThreadCacheTime", "x", FIELD(WorkerThreadCacheTime), 60},
      {"System", "LogExec", "no", FIELD(ServerParams.LogExec), 0},
      {"System", "LogReopenLog", "no", FIELD(ServerParams.LogReopenLog), 0},
      {"System", "LogData", "no", FIELD(ServerParams.LogData), 0},
      {"System", "ReopenLogSignal", "SIGUSR2", FIELD(ReopenLogSignal), rls_SIGUSR2},
      {"System", "ReopenLogSignal", "SIGHUP", FIELD(ReopenLogSignal), rls_SIGUSR1},
      {"System", "ListDelimiter", ",", FIELD(ListDelimiter), ','},
      {"System", "ListDelimiter", "\\t", FIELD(ListDelimiter), '\t'},
      {"System", "ListDelimiter", "\\x7C", FIELD(ListDelimiter), '|'},
      {"System", "RereadCompareAttr", "no", FIELD(RereadCompareAttr), 0},
      {"Command", "CommandEnabled", "yes", FIELD(CommandParams.CommandEnabled), 1},
      {"Command", "CommandPort", "10099", FIELD(CommandParams.CommandPort), 10099},
      {"Command", "CommandPort", "0", FIELD(CommandParams.CommandPort), 10023},
      {"Command", "CommandPort", "70000", FIELD(CommandParams.CommandPort), 10023},
      {"Command", "CommandIPVersion", "64", FIELD(CommandParams.CommandIPVersion), ipver_46},
      {"Command", "CommandIPVersion", "6", FIELD(CommandParams.CommandIPVersion), ipver_6},
      {"Command", "CommandIPVersion", "5", FIELD(CommandParams.CommandIPVersion), ipver_4},
      {"Command", "CommandPreferIPv4", "no", FIELD(CommandParams.CommandPreferIPv4), 0},
      {"Command", "CommandLogLevel", "-2", FIELD(CommandParams.CommandLogLevel), 0},
      {"Command", "CommandLogLevel", "9", FIELD(CommandParams.CommandLogLevel), 9},
      {"Command", "CommandTimeout1", "9", FIELD(CommandParams.CommandTimeout1), 5},
      {"Command", "CommandTimeout1", "0", FIELD(CommandParams.CommandTimeout1), 1},
      {"Command", "CommandTimeout1", "-3", FIELD(CommandParams.CommandTimeout1), 1},
      {"Command", "CommandTimeout2", "-3", FIELD(CommandParams.CommandTimeout2), 2},
      {"Command", "CommandTimeout2", "4", FIELD(CommandParams.CommandTimeout2), 4},
  };
  // Switches ignore words they don't know: "perhaps" leaves DisableDUPL false and "maybe" leaves
  // ShortFrames true. An unknown IP version number returns each key's own default: IPVersion "5"
  // gives ipver_46, CommandIPVersion "5" gives ipver_4. ManagerMode takes "z", "3" or "ZAV", and
  // anything else keeps standalone. A negative MaxConnectionsPerAddress becomes -1, while 0 is
  // kept.
  for (const SettingCase &c : cases) {
    SCOPED_TRACE(std::string("[") + c.Section + "]." + c.Key + "=" + c.Value);
    // Each row reads a fresh file, so rows cannot affect one another. ListDelimiter escapes such
    // as "\t" and "\x7C" are decoded to one character, and LogClientLevel is read only from
    // [System].
    const TZAVServiceConfig cfg = ReadSetting(c.Section, c.Key, c.Value);
    EXPECT_EQ(c.Get(cfg), c.Expected);
  }
}

// ---- Text settings ----

using TTextGetter = std::function<std::u16string(const TZAVServiceConfig &)>;
// Returns the text field as it stands, with no conversion.
#define TEXT(expr) [](const TZAVServiceConfig &c) -> std::u16string { return c.expr; }

// Shows the normalising applied to text keys. Surrounding blanks are trimmed, a leading zero is
// dropped from the port ("010024" gives "10024"), and a punycode host name is stored in its
// Unicode form. UTF-8 input is kept as written, and file names and script paths are stored
// unchanged.
TEST_F(ConfigTest, TextSettingsTable)
{
  // Same shape as SettingCase, except that the getter and expected value are UTF-16 text.
  const struct {
    const char *Section;
    const char *Key;
    const char *Value;
    TTextGetter Get;
    std::u16string Expected;
  } cases[] = {
      {"Server", "PresentServerPort", "010024", TEXT(ServerParams.PresentServerPort), u"10024"},
      {"Server", "PresentServerAddress", " zav.example.org ", TEXT(ServerParams.PresentServerAddress),
       u"zav.example.org"},
      {"Server", "PresentServerAddress", "xn--mnchen-3ya.de", TEXT(ServerParams.PresentServerAddress),
       u"m\u00fcnchen.de"},
      {"Server", "PresentServerAddress", "m\xc3\xbcnchen.de", TEXT(ServerParams.PresentServerAddress),
       u"m\u00fcnchen.de"},
      {"Server", "BackupServerAddress", "xn--mnchen-3ya.de", TEXT(ServerParams.BackupServerAddress),
       u"m\u00fcnchen.de"},
      {"Server", "BackupServerAddress", "backup.example.org", TEXT(ServerParams.BackupServerAddress),
       u"backup.example.org"},
      {"Server", "BackupServerPort", " 10025 ", TEXT(ServerParams.BackupServerPort), u"10025"},
      {"Server", "ServerCharsetName", "CP1251", TEXT(ServerCharsetName), u"CP1251"},
      {"Server", "ServerCharsetName", "BIN", TEXT(ServerCharsetName), u"BIN"},
      {"Server", "DefaultCountry", "Germany", TEXT(DefaultCountry), u"Germany"},
      {"Server", "DefaultNetworkName", "Lobby", TEXT(DefaultNetworkName), u"Lobby"},
      {"Server", "ManagerInvalidPasswordScript", "/bin/true", TEXT(ServerParams.ManagerInvalidPasswordScript),
       u"/bin/true"},
      {"Server", "ConnectScript", "/bin/false", TEXT(ConnectScript), u"/bin/false"},
      {"System", "TempDir", "/tmp/zav", TEXT(TempDir), u"/tmp/zav"},
      {"System", "DataDir", "data", TEXT(DataDir), u"data"},
      {"System", "NetworksFileName", "rooms.cfg", TEXT(NetworksFileName), u"rooms.cfg"},
      {"System", "AdminsFileName", "a.dat", TEXT(AdminsFileName), u"a.dat"},
      {"System", "MutesFileName", "m.dat", TEXT(MutesFileName), u"m.dat"},
      {"System", "BlocksFileName", "b.dat", TEXT(BlocksFileName), u"b.dat"},
      {"System", "ModesFileName", "o.dat", TEXT(ModesFileName), u"o.dat"},
      {"System", "RightsFileName", "r.dat", TEXT(RightsFileName), u"r.dat"},
      {"System", "NoticesFileName", "n.dat", TEXT(NoticesFileName), u"n.dat"},
      {"System", "OwnerFileName", "w.dat", TEXT(OwnerFileName), u"w.dat"},
      {"System", "IntFlagsFileName", "f.cfg", TEXT(IntFlagsFileName), u"f.cfg"},
      {"System", "SystemCharsetName", "ISO-8859-1", TEXT(SystemCharsetName), u"ISO-8859-1"},
      {"System", "PidFile", "zav.pid", TEXT(PidFile), u"zav.pid"},
      {"System", "LogFile", "zav.log", TEXT(LogFile), u"zav.log"},
      {"System", "DataChangeScript", "/usr/local/bin/hook", TEXT(DataChangeScript), u"/usr/local/bin/hook"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("[") + c.Section + "]." + c.Key + "=" + c.Value);
    const TZAVServiceConfig cfg = ReadSetting(c.Section, c.Key, c.Value);
    // Both sides pass through U8, so the comparison and any failure output deal in UTF-8 strings.
    EXPECT_EQ(U8(c.Get(cfg)), U8(c.Expected));
  }
}

// ---- Listen ports ----

TEST_F(ConfigTest, ListenPorts)
{
  {
    // The entries are split on blanks and tabs. "10024 /4" still gives 10024 ipver_4, and
    // "10025//6" gives ipver_6. "abc" is dropped, and so is "10026/x", because of its bad suffix.
    // "10027/" gets the default version, and the final repeat of 10024 is kept, giving four
    // entries.
    const TZAVServiceConfig c =
        Read(kMinimal + "IPVersion=6\nListenServerPorts=10024 /4\t10025//6  abc 10026/x 10027/ 10024\n");
    // IPVersion=6 makes the default for unsuffixed ports ipver_6, but only when the probe reports
    // IPv6.
    const TSynapseListenerIPVersions def = c.IPv6Available ? ipver_6 : ipver_4;
    ASSERT_EQ(c.ListenPorts.size(), 4u);
    EXPECT_EQ(c.ListenPorts[0].PortText, u"10024");
    EXPECT_EQ(c.ListenPorts[0].IPVersion, ipver_4);
    EXPECT_EQ(c.ListenPorts[1].PortText, u"10025");
    EXPECT_EQ(c.ListenPorts[1].IPVersion, ipver_6);
    EXPECT_EQ(c.ListenPorts[2].PortText, u"10027");
    EXPECT_EQ(c.ListenPorts[2].IPVersion, def);
    EXPECT_EQ(c.ListenPorts[3].PortText, u"10024");  // duplicates are kept
  }
  {
    // A slash followed by a blank ends the entry with the default version, and the "6" after it is
    // read as a separate port.
    const TZAVServiceConfig c = Read(kMinimal + "ListenServerPorts=10024/ 6\n");
    ASSERT_EQ(c.ListenPorts.size(), 2u);
    EXPECT_EQ(c.ListenPorts[0].PortText, u"10024");
    EXPECT_EQ(c.ListenPorts[0].IPVersion, DefaultVersion(c));
    EXPECT_EQ(c.ListenPorts[1].PortText, u"6");
    EXPECT_EQ(c.ListenPorts[1].IPVersion, DefaultVersion(c));
  }
  {
    // An empty list stands for the present port with the configured version.
    const TZAVServiceConfig c = Read(kMinimal + "IPVersion=4\nListenServerPorts=\n");
    // Here the fallback port takes IPVersion=4 from the file, not the probe-based default.
    ASSERT_EQ(c.ListenPorts.size(), 1u);
    EXPECT_EQ(c.ListenPorts[0].PortText, u"10024");
    EXPECT_EQ(c.ListenPorts[0].IPVersion, ipver_4);
  }
  {
    // When every entry is invalid the list stays empty; unlike an empty value, there is no
    // fallback to the present port.
    const TZAVServiceConfig c = Read(kMinimal + "ListenServerPorts=none at all\n");
    EXPECT_TRUE(c.ListenPorts.empty());
  }
}

// ---- Errors ----

TEST_F(ConfigTest, ErrorsNameTheSetting)
{
  // Every case names the failing key. A missing port gives a message with an empty tail, and ports
  // 0 and 65536 fall outside 1..65535. An email made only of blanks counts as empty. Errors from a
  // manager section get a "Section [Manager2]: " prefix, and charset errors come from the
  // converter's exception class.
  const std::string owner = "ServerOwnerEMail=owner@example.org\n";
  const std::string port = "PresentServerPort=10024\n";
  // A two-byte character, 60 letters and ".de". It is rejected as [Server].PresentServerAddress
  // here but accepted in a manager section at 702.
  const std::string longName = "\xc3\xa9" + std::string(60, 'a') + ".de";
  const struct {
    std::string Body;
    std::string Error;
  } cases[] = {
      {"[Server]\n" + owner,
       "EZAVServiceError: Invalid server port in the [Server].PresentServerPort parameter: "},
      {"[Server]\nPresentServerPort=0\n" + owner,
       "EZAVServiceError: Invalid server port in the [Server].PresentServerPort parameter: 0"},
      {"[Server]\nPresentServerPort=65536\n" + owner,
       "EZAVServiceError: Invalid server port in the [Server].PresentServerPort parameter: 65536"},
      {"[Server]\nPresentServerPort=ten\n" + owner,
       "EZAVServiceError: Invalid server port in the [Server].PresentServerPort parameter: ten"},
      {"[Server]\n" + port,
       "EZAVServiceInvalidServerOwnerEMail: Empty server owner email address in the parameter "
       "[Server].ServerOwnerEMail"},
      {"[Server]\n" + port + "ServerOwnerEMail=   \n",
       "EZAVServiceInvalidServerOwnerEMail: Empty server owner email address in the parameter "
       "[Server].ServerOwnerEMail"},
      {kMinimal + "BackupServerPort=99999\n",
       "EZAVServiceError: Invalid backup server port on parameter [Server].BackupServerPort: 99999"},
      {kMinimal + "PresentServerAddress=" + longName + "\n",
       "EZAVServiceError: Invalid present server address: [Server].PresentServerAddress: " + longName},
      {kMinimal + "PresentServerAddress=xn--mnchen-3ya.\xc3\xa9\n",
       "EZAVServiceError: Invalid present server address: [Server].PresentServerAddress: "
       "xn--mnchen-3ya.\xc3\xa9"},
      {kMinimal + "[Manager2]\nPresentServerAddress=xn--mnchen-3ya.\xc3\xa9\n",
       "EZAVServiceError: Section [Manager2]: Invalid present server address: [Manager2].PresentServerAddress: "
       "xn--mnchen-3ya.\xc3\xa9"},
      {kMinimal + "ServerCharsetName=NO-SUCH-CHARSET-X\n",
       "EAnsiUnicodeConverterInvalidCharsetName: Parameter [Server].ServerCharsetName: Invalid or unknown "
       "charset name: NO-SUCH-CHARSET-X"},
      {kMinimal + "[System]\nSystemCharsetName=no-such-charset-y\n",
       "EAnsiUnicodeConverterInvalidCharsetName: Parameter [System].SystemCharsetName: Invalid or unknown "
       "charset name: no-such-charset-y"},
  };
  // Each body gets a file of its own; a case that read without error would be reported as "".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Body);
    EXPECT_EQ(ReadError(c.Body), c.Error);
  }
}

TEST_F(ConfigTest, MissingOrMalformedFileRaisesTheFileErrors)
{
  TZAVServiceConfig c;
  // A file that doesn't exist raises EFileExceptionOpenError out of ReadServerConfig itself.
  EXPECT_THROW(ReadServerConfig(c, dir + "/absent.ini", GetConverterContext()), EFileExceptionOpenError);
  EXPECT_EQ(ReadError(kMinimal + "[ ]\n"), "EIniFileUTF8ExceptionWrongFormat: Wrong format on text line 4");
  EXPECT_EQ(ReadError(kMinimal + "Key=a\x01b\n"),
            "EIniFileUTF8ExceptionInvalidCharacters: Invalid characters on text line 4");
}

TEST_F(ConfigTest, LongUnicodeAddressIsAcceptedInAManagerSection)
{
  // The same name the [Server] case in ErrorsNameTheSetting rejects.
  const std::string longName = "\xc3\xa9" + std::string(60, 'a') + ".de";
  const TZAVServiceConfig c = Read(kMinimal + "[Manager3]\nPresentServerAddress=" + longName + "\n");
  // [Manager3] fills entry 3 and keeps the text exactly as written.
  EXPECT_EQ(U8(c.Managers[3].PresentServerAddress), longName);
}

// ---- Manager sections ----

TEST_F(ConfigTest, EveryManagerSectionFillsItsOwnEntry)
{
  // Each pass enables just one section and checks that all the others keep their defaults, so no
  // section can write into another's entry.
  for (int i = 0; i < ZAVManagerCount; ++i) {
    SCOPED_TRACE(i);
    const std::string section = U8(ZAVManagerSectionName(i));
    // "1100" plus the index gives 11000 + i only for single-digit indexes, e.g. i = 3 gives 11003.
    const TZAVServiceConfig c = Read(kMinimal + "[" + section +
                                     "]\nManagerEnabled=yes\nManagerAddress=sysman" + std::to_string(i) +
                                     ".example.org\nManagerPort=1100" + std::to_string(i) + "\n");
    for (int j = 0; j < ZAVManagerCount; ++j) {
      const TZAVSvcSysmanParams &m = c.Managers[size_t(j)];
      EXPECT_EQ(m.ManagerEnabled, i == j) << j;
      EXPECT_EQ(m.ManagerPort, i == j ? 11000 + i : 10025) << j;
      if (i == j) {
        EXPECT_EQ(U8(m.ManagerAddress), "sysman" + std::to_string(i) + ".example.org");
      }
    }
  }
}

TEST_F(ConfigTest, ManagerSettingsTable)
{
  using TMGetter = std::function<int64_t(const TZAVSvcSysmanParams &)>;
// The manager version of FIELD: it widens a field of one manager entry to int64_t.
#define MFIELD(expr) [](const TZAVSvcSysmanParams &m) -> int64_t { return static_cast<int64_t>(m.expr); }
  // Rows spread over indexes 0 to 3 so that several sections read the same keys. Examples: "1m30s"
  // gives 90 and "2h" clamps to 3600 for ManagerReconnectInterval. ManagerConnectTimeout 45 clamps
  // to 30000 ms, and -1 gives the default 10000. ManagerSendBufferSize 5000 rises to 8192, 200000
  // falls to 131072, and -5 gives the default 32768.
  const struct {
    int Index;
    const char *Key;
    const char *Value;
    TMGetter Get;
    int64_t Expected;
  } cases[] = {
      {0, "ServerVersion", "5", MFIELD(ServerVersion), 5},
      {0, "ManagerPort", "0", MFIELD(ManagerPort), 10025},
      {0, "ManagerPort", "x", MFIELD(ManagerPort), 10025},
      {0, "ManagerReconnectInterval", "2h", MFIELD(ManagerReconnectInterval), 3600},
      {0, "ManagerReconnectInterval", "0", MFIELD(ManagerReconnectInterval), 1},
      {0, "ManagerReconnectInterval", "abc", MFIELD(ManagerReconnectInterval), 60},
      {0, "ManagerReconnectInterval", "1m30s", MFIELD(ManagerReconnectInterval), 90},
      {1, "ManagerDelayAfterConnect", "0", MFIELD(ManagerDelayAfterConnect), 1},
      {1, "ManagerDelayAfterConnect", "301", MFIELD(ManagerDelayAfterConnect), 300},
      {1, "SubstituteSource", "no", MFIELD(SubstituteSource), 0},
      {1, "ManagerLogErrors", "no", MFIELD(ManagerLogErrors), 0},
      {1, "ManagerLogDebug", "9", MFIELD(ManagerLogDebug), 9},
      {2, "ManagerConnectTimeout", "45", MFIELD(ConnectionParams.ConnectTimeout), 30000},
      {2, "ManagerConnectTimeout", "-1", MFIELD(ConnectionParams.ConnectTimeout), 10000},
      {2, "ManagerConnectTimeout", "4", MFIELD(ConnectionParams.ConnectTimeout), 4000},
      {2, "ManagerActivityTimeout", "0", MFIELD(ConnectionParams.ActivityTimeout), 10000},
      {2, "ManagerActivityTimeout", "31", MFIELD(ConnectionParams.ActivityTimeout), 30000},
      {2, "ManagerPreferIPv4", "no", MFIELD(ConnectionParams.PreferIPv4), 0},
      {3, "ManagerSendBufferSize", "5000", MFIELD(ManagerSendBufferSize), 8192},
      {3, "ManagerSendBufferSize", "200000", MFIELD(ManagerSendBufferSize), 131072},
      {3, "ManagerSendBufferSize", "-5", MFIELD(ManagerSendBufferSize), 32768},
      {3, "ManagerDelayRequestsTicks", "30000", MFIELD(ManagerDelayRequestsTicks), 20000},
      {3, "ManagerDelayRequestsTicks", "-1", MFIELD(ManagerDelayRequestsTicks), 0},
      {2, "ManagerConfirmEmailToMask", "15", MFIELD(ManagerConfirmEmailToMask), 11},
      {0, "ManagerConfirmEmailToMask", "255", MFIELD(ManagerConfirmEmailToMask), 14},
      {3, "ManagerConfirmEmailToMask", "9", MFIELD(ManagerConfirmEmailToMask), 1},
      {1, "ManagerConfirmEmailEnabled", "yes", MFIELD(ManagerConfirmEmailEnabled), 1},
      {1, "ManagerAuthEnabled", "no", MFIELD(ManagerAuthEnabled), 0},
      {0, "ManagerEmptyDescription", "yes", MFIELD(ManagerEmptyDescription), 1},
      {0, "ManagerUnicodeClient", "no", MFIELD(ManagerUnicodeClient), 0},
      {0, "ManagerMultiple", "no", MFIELD(ManagerMultiple), 0},
  };
#undef MFIELD
  // The section name comes from ZAVManagerSectionName, so the rows depend on its mapping from
  // index to section.
  for (const auto &c : cases) {
    const std::string section = U8(ZAVManagerSectionName(c.Index));
    SCOPED_TRACE("[" + section + "]." + c.Key + "=" + c.Value);
    const TZAVServiceConfig cfg = ReadSetting(section, c.Key, c.Value);
    EXPECT_EQ(c.Get(cfg.Managers[size_t(c.Index)]), c.Expected);
    // None of the keys set in these rows turns on a proxy.
    EXPECT_EQ(cfg.Managers[size_t(c.Index)].ConnectionParams.ProxyType, ZAV_PROXY_TYPE_NONE);
  }
}

TEST_F(ConfigTest, ManagerSectionsInheritAndOverrideServerLevelValues)
{
  // [Server] changes the values managers inherit, and only [Manager1] overrides them.
  const TZAVServiceConfig c = Read(
      "[Server]\nPresentServerPort=10024\nServerOwnerEMail=owner@example.org\nPresentServerAddress=zav.example.org\n"
      "ServerVersion=2015000\nManagerInvalidPasswordScript=/srv/bad-pass\nManagerEmptyDescription=yes\n"
      "ManagerUnicodeClient=no\nManagerMultiple=no\n"
      "[Manager1]\nPresentServerAddress=xn--mnchen-3ya.de\nPresentServerPort=555\nManagerAuthEMail=me@example.org\n"
      "ManagerAuthPassword=s3cret\nManagerInvalidPasswordScript=/srv/other\nManagerSuccessAuthScript=/srv/ok\n"
      "ManagerMultiple=yes\nServerVersion=7\n");
  // No section of its own, so it takes the [Server] address, port, version, password script and
  // the three switches. The auth email comes from ServerOwnerEMail, and the password is empty.
  const TZAVSvcSysmanParams &inherit = c.Managers[0];
  EXPECT_EQ(inherit.PresentServerAddress, u"zav.example.org");
  EXPECT_EQ(inherit.PresentServerPort, u"10024");
  EXPECT_EQ(inherit.ServerVersion, 2015000);
  EXPECT_EQ(inherit.ManagerAuthEMail, u"owner@example.org");
  EXPECT_EQ(inherit.ManagerAuthPassword, u"");
  EXPECT_EQ(inherit.ManagerInvalidPasswordScript, u"/srv/bad-pass");
  EXPECT_TRUE(inherit.ManagerEmptyDescription);
  EXPECT_FALSE(inherit.ManagerUnicodeClient);
  EXPECT_FALSE(inherit.ManagerMultiple);

  // Its own values win, the punycode address is converted as at server level, and ServerVersion=7
  // is kept without the server-level default.
  const TZAVSvcSysmanParams &own = c.Managers[1];
  EXPECT_EQ(own.PresentServerAddress, u"m\u00fcnchen.de");
  EXPECT_EQ(own.PresentServerPort, u"555");
  EXPECT_EQ(own.ServerVersion, 7);
  EXPECT_EQ(own.ManagerAuthEMail, u"me@example.org");
  EXPECT_EQ(own.ManagerAuthPassword, u"s3cret");
  EXPECT_EQ(own.ManagerInvalidPasswordScript, u"/srv/other");
  EXPECT_EQ(own.ManagerSuccessAuthScript, u"/srv/ok");
  EXPECT_TRUE(own.ManagerMultiple);
  // The server record itself never holds a manager password.
  EXPECT_EQ(c.ServerParams.ManagerAuthPassword, u"");
}

// ---- The sample configuration of the project ----

TEST(SampleConfig, LoadsAsALocalStandaloneServer)
{
  // SourcePath finds sample/server.ini in the source tree, so this test breaks when that file
  // changes.
  TZAVServiceConfig c;
  ReadServerConfig(c, SourcePath("sample/server.ini"), GetConverterContext());
  EXPECT_EQ(c.ServerParams.PresentServerPort, u"10024");
  EXPECT_EQ(c.ServerParams.ServerOwnerEMail, u"owner@example.org");
  ASSERT_EQ(c.ListenPorts.size(), 1u);
  EXPECT_EQ(c.ListenPorts[0].PortText, u"10024");
  // ipver_4 whatever the probe says, so the sample must set the version explicitly.
  EXPECT_EQ(c.ListenPorts[0].IPVersion, ipver_4);
  EXPECT_TRUE(c.CommandParams.CommandEnabled);
  EXPECT_EQ(c.CommandParams.CommandPort, 10023);
  EXPECT_EQ(c.ManagerMode, smm_Standalone);
  // No manager is enabled and none carries a password.
  for (const auto &m : c.Managers) {
    EXPECT_FALSE(m.ManagerEnabled);
    EXPECT_TRUE(m.ManagerAuthPassword.empty());
  }
  EXPECT_EQ(c.ListDelimiter, u';');
  EXPECT_EQ(c.PidFile, u"./zavserver.pid");
}

// ---- Address check and lookups ----

TEST(ManagerAddresses, CheckDisablesIncompleteSections)
{
  // A default config whose every manager is then made complete; each entry below is broken in a
  // different way.
  TZAVServiceConfig c;
  for (auto &m : c.Managers) {
    m.ManagerEnabled = true;
    m.ManagerAddress = u"sysman.example.org";
    m.ManagerPort = 10025;
    m.ManagerAuthEMail = u"owner@example.org";
    m.ManagerAuthPassword = u"pw-Secret-1";
  }
  c.Managers[0].ManagerAuthPassword.clear();
  c.Managers[1].ManagerAddress.clear();
  c.Managers[1].ManagerPort = 0;
  c.Managers[1].ManagerAuthEMail.clear();
  c.Managers[1].ManagerAuthPassword.clear();
  // Entry 2 is disabled with a missing password, to show that disabled sections produce no lines.
  c.Managers[2].ManagerEnabled = false;
  c.Managers[2].ManagerAuthPassword.clear();  // not examined while disabled

  std::vector<std::string> lines;
  // Lines are sent through the callback: one ERROR for each bad field, in field order, then one
  // WARNING for the section. Entry 0 is reported as [Manager] and entry 1 as [Manager1].
  CheckManagerAddresses(c, [&](const std::u16string &line) { lines.push_back(U8(line)); });
  const std::vector<std::string> expected = {
      "ERROR: Parameter ManagerAuthPassword in section [Manager] is empty",
      "WARNING: Section [Manager] is disabled because of configuration errors",
      "ERROR: Parameter ManagerAddress in section [Manager1] is empty",
      "ERROR: Parameter ManagerPort in section [Manager1] is invalid",
      "ERROR: Parameter ManagerAuthEMail in section [Manager1] is empty",
      "ERROR: Parameter ManagerAuthPassword in section [Manager1] is empty",
      "WARNING: Section [Manager1] is disabled because of configuration errors",
  };
  EXPECT_EQ(lines, expected);
  // Any section that gets an ERROR also has ManagerEnabled cleared; entry 3 was complete and stays
  // enabled.
  EXPECT_FALSE(c.Managers[0].ManagerEnabled);
  EXPECT_FALSE(c.Managers[1].ManagerEnabled);
  EXPECT_FALSE(c.Managers[2].ManagerEnabled);
  EXPECT_TRUE(c.Managers[3].ManagerEnabled);
  // No line may contain the configured password text.
  for (const auto &l : lines) EXPECT_EQ(l.find("pw-Secret-1"), std::string::npos);
}

TEST(ManagerAddresses, FindByAddressAndEmail)
{
  TZAVServiceConfig c;
  // Resets entry 0 to a default-built record before the fields below are set.
  c.Managers[0] = {};
  c.Managers[0].ManagerEnabled = true;
  c.Managers[0].ManagerAddress = u"Sysman.Example.org";
  c.Managers[0].ManagerAuthEMail = u"a@example.org";
  c.Managers[2].ManagerEnabled = true;
  c.Managers[2].ManagerAddress = u"sysman.example.ORG";
  c.Managers[2].ManagerAuthEMail = u"b@example.org";
  c.Managers[3].ManagerEnabled = false;
  c.Managers[3].ManagerAddress = u"other.example.org";

  int32_t index = -1;
  // Addresses match without regard to case. Two enabled matches (entries 0 and 2) return 2, while
  // a disabled or unknown address returns 1. Neither result writes index, so it is still -1 at
  // 894.
  EXPECT_EQ(FindManagerByAddress(c, u"SYSMAN.example.org", index), 2);
  EXPECT_EQ(FindManagerByAddress(c, u"other.example.org", index), 1);  // disabled
  EXPECT_EQ(FindManagerByAddress(c, u"nowhere", index), 1);
  EXPECT_EQ(index, -1);
  // The email is also compared without regard to case, and it narrows the two matches to entry 2,
  // which returns 0 and sets index.
  EXPECT_EQ(FindManagerByAddressEmail(c, u"sysman.example.org", u"B@EXAMPLE.ORG", index), 0);
  EXPECT_EQ(index, 2);
  // An address that matches but an email that matches no entry returns 1.
  EXPECT_EQ(FindManagerByAddressEmail(c, u"sysman.example.org", u"c@example.org", index), 1);
  // With entry 2 disabled only entry 0 matches, so the address lookup alone now returns 0 and
  // index becomes 0.
  c.Managers[2].ManagerEnabled = false;
  EXPECT_EQ(FindManagerByAddress(c, u"sysman.example.org", index), 0);
  EXPECT_EQ(index, 0);
}

// Covers plain strings, the mask and the nested ConnectionParams, including a bool changed from
// its default.
TEST(ManagerAddresses, CopyKeepsEveryField)
{
  TZAVSvcSysmanParams a;
  a.ManagerAddress = u"x.example.org";
  a.ManagerAuthPassword = u"pw";
  a.ManagerConfirmEmailToMask = 6;
  a.ConnectionParams.ConnectTimeout = 12000;
  a.ConnectionParams.PreferIPv4 = false;
  TZAVSvcSysmanParams b;
  CopySysmanParams(a, b);
  EXPECT_EQ(b.ManagerAddress, a.ManagerAddress);
  EXPECT_EQ(b.ManagerAuthPassword, a.ManagerAuthPassword);
  EXPECT_EQ(b.ManagerConfirmEmailToMask, 6u);
  EXPECT_EQ(b.ConnectionParams.ConnectTimeout, 12000);
  EXPECT_FALSE(b.ConnectionParams.PreferIPv4);
}

TEST(CommandChannel, ClampTimeout)
{
  // A negative value gives the default 2, and 0 clamps up to 1. 3 is kept, and 6 falls to 5 under
  // the default bounds. With explicit bounds 1..10, 6 is kept.
  EXPECT_EQ(ClampCommandTimeout(-1, 2), 2);
  EXPECT_EQ(ClampCommandTimeout(0, 2), 1);
  EXPECT_EQ(ClampCommandTimeout(3, 2), 3);
  EXPECT_EQ(ClampCommandTimeout(6, 2), 5);
  EXPECT_EQ(ClampCommandTimeout(6, 2, 1, 10), 6);
}

} // namespace

namespace {

// "salt:" + SHA-256("salt" + password) in hex, made the way the README tells
// an administrator to make it (printf '%s' "$salt$password" | sha256sum).
const char *kHashOfSecret = "s1:f9b1214b8df1807692f471b9644de543bee606254884c13ba2e18f598eb2924d";

}  // namespace

// Empty by default, and a well-formed value is stored unchanged.
TEST_F(ConfigTest, StandalonePrivilegedPasswordHash)
{
  EXPECT_EQ(Read(kMinimal).StandalonePrivilegedPasswordHash, u"");
  EXPECT_EQ(Read(kMinimal + "StandalonePrivilegedPasswordHash=" + kHashOfSecret + "\n").StandalonePrivilegedPasswordHash,
            Utf8ToUtf16(kHashOfSecret));
  // The three bad values are one with no colon, one with a hex part that is too short, and one
  // whose hex part holds a character that isn't a hex digit. All three raise the same message.
  for (const char *bad : {"nocolon", "s1:abc", "s1:zbd09fec3f34fb7dbf6ea66b2a0cb1ec4c2f74f2c6c0e66dc93eb9d98b4cd3df"}) {
    EXPECT_EQ(ReadError(kMinimal + "StandalonePrivilegedPasswordHash=" + bad + "\n"),
              "EZAVServiceError: Invalid password hash (expected salt:64 hex digits) on parameter "
              "[Server].StandalonePrivilegedPasswordHash")
        << bad;
  }
}

// The password check is case-sensitive and rejects an empty password. An empty setting or one with
// no colon rejects every password.
TEST(PrivilegedPassword, MatchesOnlyTheRightPassword)
{
  const std::u16string setting = Utf8ToUtf16(kHashOfSecret);
  EXPECT_TRUE(ZAVCheckPrivilegedPassword(setting, "secret"));
  EXPECT_FALSE(ZAVCheckPrivilegedPassword(setting, "Secret"));
  EXPECT_FALSE(ZAVCheckPrivilegedPassword(setting, ""));
  EXPECT_FALSE(ZAVCheckPrivilegedPassword(u"", "secret"));
  EXPECT_FALSE(ZAVCheckPrivilegedPassword(u"s1", "secret"));
}

// With no key the default is used, and a six-digit value is kept.
TEST_F(ConfigTest, ClientKPKeyIsSixDigits)
{
  EXPECT_EQ(Read(kMinimal).ClientKPKey, u"520630");
  EXPECT_EQ(Read(kMinimal + "ClientKPKey=123456\n").ClientKPKey, u"123456");
  // Values that are too short, too long or not all digits keep the default; they do not raise an
  // exception.
  for (const char *bad : {"12345", "1234567", "12a456"}) {
    EXPECT_EQ(Read(kMinimal + "ClientKPKey=" + bad + "\n").ClientKPKey, u"520630") << bad;
  }
}
