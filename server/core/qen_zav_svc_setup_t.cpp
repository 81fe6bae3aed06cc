/*
 * Reads the service's INI file into a TZAVServiceConfig: the [Server] values first, then [System],
 * each manager section, the rest of [System] and the command channel section. The [Server] values
 * are stored before the manager sections are read because ReadManagerConfig uses them as
 * per-section defaults. Bad present addresses, ports, an empty owner e-mail and a malformed
 * password hash setting throw. Most other values are clamped or fall back to defaults. After
 * loading, CheckManagerAddresses disables incomplete manager sections, and FindManagerByAddress or
 * FindManagerByAddressEmail pick the one enabled section that matches a peer. Privileged passwords
 * are checked against a "salt:hex digest" setting with SHA-256.
 */
#include "qen_zav_svc_setup_t.h"

#include <nettle/sha2.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qen_ansi_unicode_converter.h"
#include "qen_idna.h"
#include "qen_inifile_utf8.h"
#include "qen_syscharset.h"
#include "qen_types.h"
#include "qen_utf8.h"
#include "qen_zav_keys.h"
#include "qen_zav_utils.h"

namespace {

// Map an enum key to its key text by indexing the key tables directly.
inline std::u16string_view CK(TZAVSvcConfigKey key) { return ZAVSvcConfigKeys[key]; }
inline std::u16string_view NK(TZAVNetOptionKey key) { return ZAVNetOptionKeys[key]; }

const std::u16string_view kServer = ZAVSvcConfigKeys[zck_SectionServer];
const std::u16string_view kSystem = ZAVSvcConfigKeys[zck_SectionSystem];

// "[Section].Key"
std::u16string ParamName(std::u16string_view section, std::u16string_view key)
{
  // For example, section "Server" and key "PresentServerPort" give "[Server].PresentServerPort".
  std::u16string s = u"[";
  s += section;
  s += u"].";
  s += key;
  return s;
}

// "Parameter [Section].Key": the context of a character-set check.
std::u16string CharsetContext(std::u16string_view section, std::u16string_view key)
{
  return u"Parameter " + ParamName(section, key);
}

// Always throws. The message names the key inside the given section and quotes the raw value as it
// was read.
[[noreturn]] void RaiseInvalidPresentAddress(std::u16string_view section, std::u16string_view value)
{
  throw EZAVServiceError(u"Invalid present server address: " + ParamName(section, CK(zck_PresentServerAddress)) +
                         u": " + std::u16string(value));
}

// The IDN check of a present server address. An ASCII-only value is first
// decoded from its ASCII form (so a Punycode name is kept in its Unicode
// form) and accepted when the result is still ASCII-only. A value that is
// not ASCII-only must survive the round trip through the ASCII form
// unchanged, and with LimitLength that form must be shorter than 64
// characters. Out receives the value to store.
bool CheckIdnAddress(const std::u16string &value, bool limitLength, std::u16string &out)
{
  // Any std::exception raised by the IDN conversions turns into a rejection instead of reaching
  // the caller.
  try {
    std::u16string v = value;
    // An ASCII value that still decodes to ASCII is stored exactly as written. If decoding yields
    // non-ASCII (a Punycode label), v now holds the Unicode form and goes through the round-trip
    // check below.
    if (IsASCIIString(v)) {
      v = IDNToUnicode(UnicodeToLowBytes(v));
      if (IsASCIIString(v)) {
        out = value;
        return true;
      }
    }
    const std::string ascii = IDNToASCII(v);
    // The limit is used only for the [Server] address; manager sections pass false. With it, 63
    // ASCII characters pass and 64 fail.
    if (limitLength && ascii.size() >= 64) return false;
    // A value that the ASCII conversion would alter in any way is rejected rather than silently
    // rewritten.
    if (IDNToUnicode(ascii) != v) return false;
    out = v;
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// A time interval read as seconds; false when the text is not a valid
// interval. Values beyond the 32-bit range saturate instead of wrapping.
bool ReadIntervalSeconds(const TIniFileUTF8 &ini, std::u16string_view section, std::u16string_view key,
                         std::u16string_view defText, int32_t &seconds)
{
  TDurationParts parts;
  if (!ParseDuration(ini.ReadString(section, key, defText), parts)) return false;
  // On a false return, seconds is left untouched, so callers preset their default into it. A
  // parsed 3,000,000,000 seconds is stored as 2147483647.
  int64_t s = DurationToSeconds(parts);
  if (s < INT32_MIN) s = INT32_MIN;
  if (s > INT32_MAX) s = INT32_MAX;
  seconds = static_cast<int32_t>(s);
  return true;
}

std::u16string SystemCharsetNameU()
{
  std::u16string name;
  // Each byte of SystemCharset is widened by value into one UTF-16 unit, so byte 0xE9 becomes
  // U+00E9.
  for (char c : SystemCharset) name += static_cast<char16_t>(static_cast<unsigned char>(c));
  return name;
}

void ReadListenPorts(TZAVServiceConfig &config, const std::u16string &text)
{
  // The configured IP version is used as the default only when the IPv6 probe succeeded; otherwise
  // IPv4 is used. This depends on IPv6Available and IPVersion being set before this runs.
  const TSynapseListenerIPVersions def = config.IPv6Available ? config.IPVersion : ipver_4;
  std::u16string s = text;
  // An empty list falls back to a single entry: the present port, "/", then the text of the
  // default version.
  if (s.empty()) {
    s = config.ServerParams.PresentServerPort + u"/" + std::u16string(SynapseListenerIPVersionText(def));
  }
  config.ListenPorts.clear();
  for (const std::u16string &entry : SplitListText(NormalizeListenPortsText(s))) {
    int32_t port = 0;
    TSynapseListenerIPVersions version = def;
    // Entries that do not parse are skipped without a message, so an all-invalid list leaves
    // ListenPorts empty. Ports are stored as text re-rendered from the parsed integer.
    if (!ParseListenPort(entry, def, port, version)) continue;
    config.ListenPorts.push_back({IntToStrU(port), version});
  }
}

bool SameNoCase(std::u16string_view a, std::u16string_view b)
{
  return AsciiUpperCaseU(a) == AsciiUpperCaseU(b);
}

// The enabled sections matching the address (and the e-mail address when
// given): 0 with Index set for exactly one, 1 for none, 2 for several.
int32_t FindManager(const TZAVServiceConfig &config, std::u16string_view address,
                    const std::u16string_view *email, int32_t &index)
{
  // Disabled sections never match. When an e-mail is given, both the address and the e-mail must
  // match, ignoring case.
  int32_t count = 0;
  int32_t last = -1;
  for (int32_t i = 0; i < ZAVManagerCount; ++i) {
    const TZAVSvcSysmanParams &m = config.Managers[static_cast<size_t>(i)];
    if (!m.ManagerEnabled || !SameNoCase(m.ManagerAddress, address)) continue;
    if (email != nullptr && !SameNoCase(m.ManagerAuthEMail, *email)) continue;
    ++count;
    last = i;
  }
  // Index is written only on the single-match result. After a return of 1 or 2 it keeps whatever
  // value the caller passed in.
  if (count == 0) return 1;
  if (count > 1) return 2;
  index = last;
  return 0;
}

} // namespace

bool ZAVProbeIPv6Available()
{
  // Tests only whether an IPv6 TCP socket can be created, not whether binding or routing works.
  // SOCK_CLOEXEC keeps the descriptor from being inherited across an exec during its short life.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int32_t ClampCommandTimeout(int32_t value, int32_t def, int32_t min, int32_t max)
{
  return ClampSetting(value, 0, def, min, max);
}

void ReadCommandChannelConfig(const TIniFileUTF8 &ini, std::u16string_view section,
                              const TZAVCommandChannelDefaults &defaults, TZAVCommandChannelConfig &params)
{
  // defaults.Values supplies the fallback for every field. The timeout bounds come from defaults
  // itself.
  const TZAVCommandChannelConfig &d = defaults.Values;
  params.CommandEnabled = ini.ReadBool(section, CK(zck_CommandEnabled), d.CommandEnabled);
  TSynapseListenerIPVersions version = d.CommandIPVersion;
  // The text is unparsable when it is empty (the fallback text) or not a valid version. The reset
  // makes sure the default applies even if the parse wrote to version before failing.
  if (!ParseIPVersion(ini.ReadString(section, CK(zck_CommandIPVersion), u""), version)) {
    version = d.CommandIPVersion;
  }
  params.CommandIPVersion = version;
  params.CommandPort = IniReadPort(ini, section, CK(zck_CommandPort), d.CommandPort);
  params.CommandPreferIPv4 = ini.ReadBool(section, CK(zck_CommandPreferIPv4), d.CommandPreferIPv4);
  const int32_t level = ini.ReadInteger(section, CK(zck_CommandLogLevel), d.CommandLogLevel);
  // Any negative level, for example -1, is replaced by the default level.
  params.CommandLogLevel = level < 0 ? d.CommandLogLevel : level;
  params.CommandTimeout1 =
      ClampCommandTimeout(ini.ReadInteger(section, CK(zck_CommandTimeout1), d.CommandTimeout1),
                          d.CommandTimeout1, defaults.TimeoutMin, defaults.TimeoutMax);
  params.CommandTimeout2 =
      ClampCommandTimeout(ini.ReadInteger(section, CK(zck_CommandTimeout2), d.CommandTimeout2),
                          d.CommandTimeout2, defaults.TimeoutMin, defaults.TimeoutMax);
}

void ReadManagerConfig(const TIniFileUTF8 &ini, int32_t index, const TZAVSrvServParams &server,
                       TZAVSvcSysmanParams &params, void *converterContext)
{
  // The index is clamped before use, because it selects both the section name and the bit cleared
  // in the confirm mask.
  index = ClampManagerIndex(index);
  const std::u16string_view section = ZAVManagerSectionName(index);
  // Resets every field, so no value survives from an earlier read into the same slot.
  params = TZAVSvcSysmanParams{};

  params.ManagerEnabled = ini.ReadBool(section, CK(zck_ManagerEnabled), false);
  params.ServerVersion = ini.ReadInteger(section, CK(zck_ServerVersion), server.ServerVersion);

  const std::u16string address = ini.ReadString(section, CK(zck_PresentServerAddress), u"");
  // An empty value inherits the server's address, which was already checked. A value that is given
  // is checked without the 64-character limit.
  if (address.empty()) {
    params.PresentServerAddress = server.PresentServerAddress;
  } else if (!CheckIdnAddress(address, false, params.PresentServerAddress)) {
    RaiseInvalidPresentAddress(section, address);
  }

  params.PresentServerPort = ini.ReadString(section, CK(zck_PresentServerPort), server.PresentServerPort);
  params.ManagerAddress = ini.ReadString(section, CK(zck_ManagerAddress), ZAVDefaultManagerAddress);
  params.ManagerPort = IniReadPort(ini, section, CK(zck_ManagerPort), ZAVDefaultManagerPort);
  // Defaults to the server owner's e-mail, which ReadServerConfig reads (and requires to be
  // non-empty) before any manager section.
  params.ManagerAuthEMail = ini.ReadString(section, CK(zck_ManagerAuthEMail), server.ServerOwnerEMail);
  params.ManagerAuthPassword = ini.ReadString(section, CK(zck_ManagerAuthPassword), u"");

  // Invalid text leaves 60 in place. The result is then bounded to 1..3600 seconds, so a parsed
  // 7200 becomes 3600.
  int32_t reconnect = 60;
  ReadIntervalSeconds(ini, section, CK(zck_ManagerReconnectInterval), u"60", reconnect);
  params.ManagerReconnectInterval = ClampRange(reconnect, 1, 3600);
  params.ManagerDelayAfterConnect =
      ClampRange(ini.ReadInteger(section, CK(zck_ManagerDelayAfterConnect), 10), 1, 300);

  params.SubstituteSource = ini.ReadBool(section, CK(zck_SubstituteSource), true);
  params.ManagerLogErrors = ini.ReadBool(section, CK(zck_ManagerLogErrors), true);
  params.ManagerLogDebug = ini.ReadInteger(section, CK(zck_ManagerLogDebug), 0);

  TZAVConnectionParams &cp = params.ConnectionParams;
  cp = TZAVConnectionParams{};
  // The configured timeouts are in seconds and stored in milliseconds. A clamped result of 10
  // becomes 10000.
  cp.ConnectTimeout = ClampManagerTimeout(ini.ReadInteger(section, CK(zck_ManagerConnectTimeout), 10)) * 1000;
  cp.ActivityTimeout = ClampManagerTimeout(ini.ReadInteger(section, CK(zck_ManagerActivityTimeout), 8)) * 1000;
  cp.ProxyType = ZAV_PROXY_TYPE_NONE;
  cp.PreferIPv4 = ini.ReadBool(section, CK(zck_ManagerPreferIPv4), true);

  params.ManagerInvalidPasswordScript =
      ini.ReadString(section, CK(zck_ManagerInvalidPasswordScript), server.ManagerInvalidPasswordScript);
  params.ManagerEmptyDescription =
      ini.ReadBool(section, CK(zck_ManagerEmptyDescription), server.ManagerEmptyDescription);
  params.ManagerSuccessAuthScript = ini.ReadString(section, CK(zck_ManagerSuccessAuthScript), u"");
  params.ManagerUnicodeClient = ini.ReadBool(section, CK(zck_ManagerUnicodeClient), server.ManagerUnicodeClient);
  params.ManagerMultiple = ini.ReadBool(section, CK(zck_ManagerMultiple), server.ManagerMultiple);

  params.ConfigFileName = server.ConfigFileName;

  params.ManagerDelayRequestsTicks =
      ClampManagerDelayRequestsTicks(ini.ReadInteger(section, CK(zck_ManagerDelayRequestsTicks), 0));
  params.ManagerSendBufferSize =
      RoundManagerSendBufferSize(ini.ReadInteger(section, CK(zck_ManagerSendBufferSize), 32768));

  const uint32_t mask = static_cast<uint32_t>(ini.ReadInteger(section, CK(zck_ManagerConfirmEmailToMask), 0));
  // Keeps only the low four bits and clears this section's own bit. For index 1 with a configured
  // 0xFF: 0xFF & 0xF = 0xF, then & ~0x2 = 0xD.
  params.ManagerConfirmEmailToMask = mask & 0xFu & ~(1u << index);

  params.ManagerConfirmEmailEnabled = ini.ReadBool(section, CK(zck_ManagerConfirmEmailEnabled), false);
  params.ManagerAuthEnabled = ini.ReadBool(section, CK(zck_ManagerAuthEnabled), true);
}

void ReadServerConfig(TZAVServiceConfig &config, const std::string &fileName, void *converterContext)
{
  // The probe runs first because ReadListenPorts consults IPv6Available.
  config.IPv6Available = ZAVProbeIPv6Available();
  config.Loaded = true;

  const TIniFileUTF8 ini(fileName, true);
  TZAVSrvServParams &sp = config.ServerParams;
  sp.ConfigFileName = SystemCharsetToUnicode(fileName);

  // ---- [Server] ----
  const std::u16string present = ini.ReadString(kServer, CK(zck_PresentServerAddress), u"");
  // The [Server] address must pass the IDN check with the 64-character limit. On success the
  // decoded or original form is stored.
  if (!CheckIdnAddress(present, true, sp.PresentServerAddress)) RaiseInvalidPresentAddress(kServer, present);

  const std::u16string portText = ini.ReadString(kServer, CK(zck_PresentServerPort), u"");
  int32_t port = 0;
  // The port must parse. It is stored as text re-rendered from the parsed integer, not as the raw
  // text.
  if (!ParsePortU(portText, port)) {
    throw EZAVServiceError(u"Invalid server port in the " + ParamName(kServer, CK(zck_PresentServerPort)) +
                           u" parameter: " + portText);
  }
  sp.PresentServerPort = IntToStrU(port);

  TSynapseListenerIPVersions ipVersion = ipver_46;
  // Both a missing value (fallback "46") and unparsable text end as ipver_46.
  if (!ParseIPVersion(ini.ReadString(kServer, NK(znok_IPVersion), u"46"), ipVersion)) ipVersion = ipver_46;
  config.IPVersion = ipVersion;

  sp.ServerOwnerEMail = ini.ReadString(kServer, NK(znok_ServerOwnerEMail), u"");
  // An empty owner e-mail is fatal and has its own exception type, because manager sections use it
  // as their default auth e-mail.
  if (sp.ServerOwnerEMail.empty()) {
    throw EZAVServiceInvalidServerOwnerEMail(u"Empty server owner email address in the parameter " +
                                             ParamName(kServer, NK(znok_ServerOwnerEMail)));
  }

  sp.ServerVersion = ini.ReadInteger(kServer, CK(zck_ServerVersion), -1);
  // A missing value (read as -1), zero or any negative number becomes ZAVDefaultServerVersion.
  if (sp.ServerVersion < 1) sp.ServerVersion = ZAVDefaultServerVersion;

  ReadListenPorts(config, ini.ReadString(kServer, NK(znok_ListenServerPorts), u""));

  const std::u16string backup = ini.ReadString(kServer, NK(znok_BackupServerAddress), u"");
  sp.BackupServerAddress = backup;
  // Only an ASCII value is decoded from its ASCII form. If the conversion fails, the raw text is
  // kept. No value here is rejected, unlike the present address, and non-ASCII text is stored as
  // read.
  if (IsASCIIString(backup)) {
    try {
      sp.BackupServerAddress = IDNToUnicode(UnicodeToLowBytes(backup));
    } catch (const std::exception &) {
      sp.BackupServerAddress = backup;
    }
  }

  sp.BackupServerPort = ini.ReadString(kServer, NK(znok_BackupServerPort), u"");
  // The backup port is optional. When given it must parse, but the raw text is what gets stored.
  if (!sp.BackupServerPort.empty()) {
    int32_t backupPort = 0;
    if (!ParsePortU(sp.BackupServerPort, backupPort)) {
      throw EZAVServiceError(u"Invalid backup server port on parameter " +
                             ParamName(kServer, NK(znok_BackupServerPort)) + u": " + sp.BackupServerPort);
    }
  }

  config.ServerCharsetName = ini.ReadString(kServer, NK(znok_ServerCharsetName), u"BIN");
  // "BIN", also the default, skips the charset check. Any other name must pass CheckCharsetName.
  if (config.ServerCharsetName != u"BIN") {
    CheckCharsetName(config.ServerCharsetName, CharsetContext(kServer, NK(znok_ServerCharsetName)),
                     converterContext);
  }

  config.DefaultCountry = ini.ReadString(kServer, NK(znok_DefaultCountry), u"");
  config.LastClientVersion = ini.ReadInteger(kServer, NK(znok_LastClientVersion), 0);
  if (config.LastClientVersion < 1) config.LastClientVersion = ZAVDefaultServerVersion;
  config.DisableDUPL = ini.ReadBool(kServer, NK(znok_DisableDUPL), false);
  config.DefaultNetworkName = ini.ReadString(kServer, NK(znok_DefaultNetworkName), u"");
  config.ClientHandshakeTimeout =
      ClampClientHandshakeTimeout(ini.ReadInteger(kServer, NK(znok_ClientHandshakeTimeout), 2));
  config.ClientActivityTimeout =
      ClampClientActivityTimeout(ini.ReadInteger(kServer, NK(znok_ClientActivityTimeout), 8));
  config.OutputBufferLimit =
      ParseOutputBufferLimit(ini.ReadString(kServer, NK(znok_OutputBufferLimit), u"131072"), 131072);
  config.OutputBufferFactor = ClampOutputBufferFactor(ini.ReadInteger(kServer, NK(znok_OutputBufferFactor), 3));
  // This value is read from the [System] section, unlike its [Server] neighbours.
  config.LogClientLevel = ini.ReadInteger(kSystem, NK(znok_LogClientLevel), 2);
  config.ShortFrames = ini.ReadBool(kServer, NK(znok_ShortFrames), true);

  TZAVSystemManagerMode mode = smm_Standalone;
  if (!ParseManagerMode(ini.ReadString(kServer, NK(znok_ManagerMode), u"STANDALONE"), mode)) {
    mode = smm_Standalone;
  }
  config.ManagerMode = mode;

  int32_t speech = 300;
  // Invalid text keeps 300 seconds before ClampMaxSpeechTime applies.
  ReadIntervalSeconds(ini, kServer, NK(znok_MaxSpeechTime), u"300", speech);
  config.MaxSpeechTime = ClampMaxSpeechTime(speech);

  config.ServerInfo = ini.ReadBool(kServer, NK(znok_ServerInfo), true);
  config.NetChangeInfo = ini.ReadBool(kServer, NK(znok_NetChangeInfo), true);
  config.SpeechPause = ClampSpeechPause(ini.ReadInteger(kServer, NK(znok_SpeechPause), 0));
  config.QuarantineTime = ClampQuarantineTime(ini.ReadInteger(kServer, NK(znok_QuarantineTime), 0));
  config.SpeechLimit = ini.ReadBool(kServer, NK(znok_SpeechLimit), true);
  config.AlwaysAllowServerOwner = ini.ReadBool(kServer, NK(znok_AlwaysAllowServerOwner), true);
  config.AlwaysAllowNetworkOwner = ini.ReadBool(kServer, NK(znok_AlwaysAllowNetworkOwner), false);
  config.AlwaysAllowAdmin = ini.ReadBool(kServer, NK(znok_AlwaysAllowAdmin), false);
  sp.ManagerInvalidPasswordScript = ini.ReadString(kServer, CK(zck_ManagerInvalidPasswordScript), u"");
  sp.ManagerEmptyDescription = ini.ReadBool(kServer, CK(zck_ManagerEmptyDescription), false);
  sp.ManagerUnicodeClient = ini.ReadBool(kServer, CK(zck_ManagerUnicodeClient), true);
  sp.ManagerMultiple = ini.ReadBool(kServer, CK(zck_ManagerMultiple), true);
  config.ManagerSecondaryAuthTime =
      ClampManagerSecondaryAuthTime(ini.ReadInteger(kServer, NK(znok_ManagerSecondaryAuthTime), 40));
  config.ManagerSecondaryAuthOnce = ini.ReadBool(kServer, NK(znok_ManagerSecondaryAuthOnce), true);

  int32_t session = 0;
  config.ClientSessionMaxTime = 0;
  // Both invalid text and a negative interval leave ClientSessionMaxTime at 0.
  if (ReadIntervalSeconds(ini, kServer, NK(znok_ClientSessionMaxTime), u"0", session) && session >= 0) {
    config.ClientSessionMaxTime = session;
  }

  config.LogAdmin = ini.ReadBool(kServer, NK(znok_LogAdmin), true);
  config.TempMuteBlock = ini.ReadBool(kServer, NK(znok_TempMuteBlock), true);
  config.LevelMuteBlock = ini.ReadBool(kServer, NK(znok_LevelMuteBlock), false);
  config.ExactMuteBlock = ini.ReadBool(kServer, NK(znok_ExactMuteBlock), false);
  config.UniqCallsign = ini.ReadBool(kServer, NK(znok_UniqCallsign), false);
  config.MaxWaitConnections = ClampMaxWaitConnections(ini.ReadInteger(kServer, NK(znok_MaxWaitConnections), 5));
  config.Corrector1 = ini.ReadBool(kServer, NK(znok_Corrector1), false);
  config.ExplicitTxReject = ini.ReadBool(kServer, NK(znok_ExplicitTxReject), false);
  config.ConnectScript = ini.ReadString(kServer, NK(znok_ConnectScript), u"");
  config.StandalonePrivilegedPasswordHash = ini.ReadString(kServer, u"StandalonePrivilegedPasswordHash", u"");
  // The hash setting is optional. When present it must be a salt, a colon and 64 hex digits,
  // otherwise loading fails.
  if (!config.StandalonePrivilegedPasswordHash.empty() &&
      !ZAVIsValidPasswordHashSetting(config.StandalonePrivilegedPasswordHash)) {
    throw EZAVServiceError(u"Invalid password hash (expected salt:64 hex digits) on parameter " +
                           ParamName(kServer, u"StandalonePrivilegedPasswordHash"));
  }
  config.ClientKPKey = ini.ReadString(kServer, u"ClientKPKey", std::u16string(ZAVDefaultClientKPKey));
  // Must be exactly six ASCII decimal digits. For example, "12345" or "12a456" silently fall back
  // to the default key.
  if (config.ClientKPKey.size() != 6 ||
      config.ClientKPKey.find_first_not_of(u"0123456789") != std::u16string::npos) {
    config.ClientKPKey = std::u16string(ZAVDefaultClientKPKey);
  }
  config.MaxTotalConnections =
      ClampMaxTotalConnections(ini.ReadInteger(kServer, NK(znok_MaxTotalConnections), 1000));
  config.LimitConnectionsOverhead =
      ClampLimitConnectionsOverhead(ini.ReadInteger(kServer, NK(znok_LimitConnectionsOverhead), 3));
  config.MaxConnectionsPerAddress =
      ClampMaxConnectionsPerAddress(ini.ReadInteger(kServer, NK(znok_MaxConnectionsPerAddress), 8));
  config.MaxConnectionsPerAddressPerMeasureTime = ClampMaxConnectionsPerAddressPerMeasureTime(
      ini.ReadInteger(kServer, NK(znok_MaxConnectionsPerAddressPerMeasureTime), 150));
  config.MaxConnectionsPerAddressMeasureTime = ClampMaxConnectionsPerAddressMeasureTime(
      ini.ReadInteger(kServer, NK(znok_MaxConnectionsPerAddressMeasureTime), 30));
  config.AddressCounterHashFactor =
      ClampAddressCounterHashFactor(ini.ReadInteger(kServer, NK(znok_AddressCounterHashFactor), 6));

  // ---- [System] ----
  config.ConnectionsPerThread =
      ClampConnectionsPerThread(ini.ReadInteger(kSystem, CK(zck_ConnectionsPerThread), 500));
  config.KeepHotWorkerThread = ini.ReadBool(kSystem, CK(zck_KeepHotWorkerThread), false);
  int32_t cache = 60;
  ReadIntervalSeconds(ini, kSystem, CK(zck_WorkerThreadCacheTime), u"60", cache);
  config.WorkerThreadCacheTime = ClampSetting(cache, 1, 60, 5, 1800);
  sp.LogExec = ini.ReadBool(kSystem, CK(zck_LogExec), true);
  sp.LogReopenLog = ini.ReadBool(kSystem, CK(zck_LogReopenLog), true);
  sp.LogData = ini.ReadBool(kSystem, CK(zck_LogData), true);
  config.ReopenLogSignal = ParseReopenLogSignalDef(ini.ReadString(kSystem, CK(zck_ReopenLogSignal), u"SIGUSR1"));

  // ---- Manager sections ----
  for (int32_t i = 0; i < ZAVManagerCount; ++i) {
    config.Managers[static_cast<size_t>(i)] = TZAVSvcSysmanParams{};
    // Each slot is reset first. An exception from one section goes to ReRaise with a prefix naming
    // that section, so a message shows which section failed.
    try {
      ReadManagerConfig(ini, i, sp, config.Managers[static_cast<size_t>(i)], converterContext);
    } catch (...) {
      ReRaise(u"Section [" + std::u16string(ZAVManagerSectionName(i)) + u"]: ");
    }
  }

  // ---- [System], continued ----
  config.TempDir = ini.ReadString(kSystem, CK(zck_TempDir), u"");
  config.DataDir = ini.ReadString(kSystem, CK(zck_DataDir), u"");
  config.NetworksFileName = ini.ReadString(kSystem, CK(zck_NetworksFileName), u"networks.cfg");
  config.AdminsFileName = ini.ReadString(kSystem, CK(zck_AdminsFileName), u"admins.dat");
  config.MutesFileName = ini.ReadString(kSystem, CK(zck_MutesFileName), u"mutes.dat");
  config.BlocksFileName = ini.ReadString(kSystem, CK(zck_BlocksFileName), u"blocks.dat");
  config.ModesFileName = ini.ReadString(kSystem, CK(zck_ModesFileName), u"modes.dat");
  config.RightsFileName = ini.ReadString(kSystem, CK(zck_RightsFileName), u"rights.dat");
  config.NoticesFileName = ini.ReadString(kSystem, CK(zck_NoticesFileName), u"notices.dat");
  config.OwnerFileName = ini.ReadString(kSystem, CK(zck_OwnerFileName), u"owner.dat");
  config.IntFlagsFileName = ini.ReadString(kSystem, CK(zck_IntFlagsFileName), u"intflags.cfg");
  // Defaults to the process's system charset name. An empty value skips the charset check.
  config.SystemCharsetName = ini.ReadString(kSystem, CK(zck_SystemCharsetName), SystemCharsetNameU());
  if (!config.SystemCharsetName.empty()) {
    CheckCharsetName(config.SystemCharsetName, CharsetContext(kSystem, CK(zck_SystemCharsetName)),
                     converterContext);
  }
  config.PidFile = ini.ReadString(kSystem, CK(zck_PidFile), u"");
  config.LogFile = ini.ReadString(kSystem, CK(zck_LogFile), u"");
  config.DataChangeScript = ini.ReadString(kSystem, CK(zck_DataChangeScript), u"");
  // The delimiter text goes through ParseEscapedChar with ';' as its fallback character.
  config.ListDelimiter = ParseEscapedChar(ini.ReadString(kSystem, CK(zck_ListDelimiter), u";"), u';');
  config.RereadCompareAttr = ini.ReadBool(kSystem, CK(zck_RereadCompareAttr), true);

  // ---- [Command] ----
  TZAVCommandChannelDefaults commandDefaults;  // false, 10023, IPv4, true, 0, 1, 2; bounds 1..5
  ReadCommandChannelConfig(ini, CK(zck_SectionCommand), commandDefaults, config.CommandParams);
}

void CheckManagerAddresses(TZAVServiceConfig &config, const TZAVConfigLineOutput &output)
{
  // Only enabled sections are checked. Every missing field disables the section, and with an
  // output callback each one is reported. A section lacking both address and password gives two
  // ERROR lines and then one WARNING.
  for (int32_t i = 0; i < ZAVManagerCount; ++i) {
    TZAVSvcSysmanParams &m = config.Managers[static_cast<size_t>(i)];
    if (!m.ManagerEnabled) continue;
    const std::u16string section(ZAVManagerSectionName(i));
    bool failed = false;
    auto fault = [&](TZAVSvcConfigKey key, std::u16string_view what) {
      failed = true;
      m.ManagerEnabled = false;
      // The output callback may be empty. The section is then still disabled, just without
      // messages.
      if (output) {
        output(u"ERROR: Parameter " + std::u16string(CK(key)) + u" in section [" + section + u"] is " +
               std::u16string(what));
      }
    };
    if (m.ManagerAddress.empty()) fault(zck_ManagerAddress, u"empty");
    if (m.ManagerPort < 1) fault(zck_ManagerPort, u"invalid");
    if (m.ManagerAuthEMail.empty()) fault(zck_ManagerAuthEMail, u"empty");
    if (m.ManagerAuthPassword.empty()) fault(zck_ManagerAuthPassword, u"empty");
    if (failed && output) {
      output(u"WARNING: Section [" + section + u"] is disabled because of configuration errors");
    }
  }
}

int32_t FindManagerByAddress(const TZAVServiceConfig &config, std::u16string_view address, int32_t &index)
{
  // Matches on address alone, so two enabled sections with the same address give 2 here even if
  // their e-mails differ.
  return FindManager(config, address, nullptr, index);
}

int32_t FindManagerByAddressEmail(const TZAVServiceConfig &config, std::u16string_view address,
                                  std::u16string_view email, int32_t &index)
{
  // Narrows the match by the auth e-mail too, which tells apart sections that share an address.
  return FindManager(config, address, &email, index);
}

void CopySysmanParams(const TZAVSvcSysmanParams &source, TZAVSvcSysmanParams &dest) { dest = source; }

namespace {

int HexNibble(char16_t c)
{
  // Returns 0..15 for a hex digit of either case, and -1 for anything else.
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

bool ZAVIsValidPasswordHashSetting(std::u16string_view setting)
{
  // The salt is everything before the first colon and is not checked itself. Everything after that
  // colon must be exactly 64 hex digits, twice the SHA-256 digest size, so 63 or 65 digits fail.
  const size_t colon = setting.find(u':');
  if (colon == std::u16string_view::npos) return false;
  const std::u16string_view hex = setting.substr(colon + 1);
  if (hex.size() != 2 * SHA256_DIGEST_SIZE) return false;
  for (char16_t c : hex) {
    if (HexNibble(c) < 0) return false;
  }
  return true;
}

bool ZAVCheckPrivilegedPassword(std::u16string_view setting, std::string_view password)
{
  // Validating first guarantees the colon exists and that HexNibble never returns -1 in the
  // decoding loop below.
  if (!ZAVIsValidPasswordHashSetting(setting)) return false;
  const size_t colon = setting.find(u':');
  // The salt is hashed as its UTF-8 bytes. The password bytes are hashed exactly as given.
  const std::string salt = Utf16ToUtf8(std::u16string(setting.substr(0, colon)));
  const std::u16string_view hex = setting.substr(colon + 1);
  uint8_t want[SHA256_DIGEST_SIZE];
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    // Each pair of hex digits becomes one byte, high nibble first. For example, "a3" gives 0xA3.
    want[i] = uint8_t(HexNibble(hex[2 * i]) << 4 | HexNibble(hex[2 * i + 1]));
  }
  sha256_ctx ctx;
  sha256_init(&ctx);
  // The digest covers the salt bytes followed directly by the password bytes, in that order. A
  // stored hash must be made the same way to match.
  sha256_update(&ctx, salt.size(), reinterpret_cast<const uint8_t *>(salt.data()));
  sha256_update(&ctx, password.size(), reinterpret_cast<const uint8_t *>(password.data()));
  uint8_t got[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, got);
  uint8_t diff = 0;  // constant time: every byte is compared
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) diff |= uint8_t(got[i] ^ want[i]);
  // Any differing bit in any byte leaves diff non-zero, so only an exact 32-byte match returns
  // true.
  return diff == 0;
}
