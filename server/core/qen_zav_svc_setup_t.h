// The server's settings as read from its configuration file: the record
// TZAVServiceConfig with the [Server] and [System] settings, the four
// system-manager sections and the [Command] section, and the readers that
// fill it. The file is read once, on the main thread, before any other
// thread exists; the record is read-only afterwards.
//
// Every setting has a default and a range; out-of-range numbers, unknown
// words and invalid intervals fall back or are clamped silently. Only a few
// faults raise, each naming the setting as "[Section].Key": the server's
// present address and port, an empty server owner address, the backup port,
// an unknown character-set name, and a bad present address in a manager
// section ("Section [ManagerN]: " in front).
//
// The manager passwords are kept as the file holds them; nothing here ever
// writes one to a log or the console.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"
#include "qen_snps_blcksock.h"
#include "qen_snps_types.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_types.h"

class TIniFileUTF8;

QEN_DECLARE_EXCEPTION(EZAVServiceError, Exception);
// "Empty server owner email address in the parameter [%s].%s"
QEN_DECLARE_EXCEPTION(EZAVServiceInvalidServerOwnerEMail, EZAVServiceError);

// The protocol version the server announces; also the value of ServerVersion
// and LastClientVersion when they are missing or below 1.
inline constexpr int32_t ZAVDefaultServerVersion = 2014004;
// The host a manager section connects to when it names none.
inline constexpr std::u16string_view ZAVDefaultManagerAddress = u"localhost";
inline constexpr int32_t ZAVDefaultManagerPort = 10025;

// The key text old clients get in <KP>: not a secret, the same for every client.
inline constexpr std::u16string_view ZAVDefaultClientKPKey = u"520630";

// One entry of ListenServerPorts.
struct TZAVServiceListenerPortRecord {
  std::u16string PortText;  // the port in decimal
  TSynapseListenerIPVersions IPVersion = ipver_46;
};
using TZAVServiceListenerPortsArray = std::vector<TZAVServiceListenerPortRecord>;

// The server's identity and the server-level defaults of the manager sections.
struct TZAVSrvServParams {
  int32_t ServerVersion = 0;
  std::u16string PresentServerAddress;
  std::u16string PresentServerPort;  // decimal text
  std::u16string ServerOwnerEMail;
  std::u16string ManagerAuthPassword;  // never filled by the reader
  std::u16string BackupServerAddress;
  std::u16string BackupServerPort;
  std::u16string ManagerInvalidPasswordScript;
  bool ManagerEmptyDescription = false;
  std::u16string ConfigFileName;  // the configuration file's path as given
  bool LogExec = true;
  bool LogData = true;
  bool LogReopenLog = true;
  bool ManagerUnicodeClient = true;
  bool ManagerMultiple = true;
};

// The settings of one system-manager section.
struct TZAVSvcSysmanParams {
  std::u16string PresentServerAddress;
  std::u16string PresentServerPort;
  std::u16string ManagerAddress;
  std::u16string ManagerAuthEMail;
  std::u16string ManagerAuthPassword;  // secret: never logged or shown
  std::u16string ManagerInvalidPasswordScript;
  std::u16string ConfigFileName;
  std::u16string ManagerSuccessAuthScript;
  bool ManagerEmptyDescription = false;
  int32_t ManagerPort = ZAVDefaultManagerPort;
  int32_t ManagerDelayAfterConnect = 10;   // seconds, 1..300
  int32_t ManagerReconnectInterval = 60;   // seconds, 1..3600
  int32_t ServerVersion = 0;
  int32_t ManagerLogDebug = 0;
  int32_t ManagerSendBufferSize = 32768;   // bytes
  int32_t ManagerDelayRequestsTicks = 0;
  bool SubstituteSource = true;
  bool ManagerLogErrors = true;
  bool ManagerEnabled = false;
  bool ManagerMultiple = true;
  bool ManagerUnicodeClient = true;
  uint32_t ManagerConfirmEmailToMask = 0;  // bits 1, 2, 4, 8 for the indexes 0..3
  bool ManagerConfirmEmailEnabled = false;
  bool ManagerAuthEnabled = true;
  // Connect and activity time-outs in ms and the IPv4 preference; the
  // proxy type is always none (no setting selects a proxy).
  TZAVConnectionParams ConnectionParams;
};
using TZAVSvcSysmanParamsArray = std::array<TZAVSvcSysmanParams, ZAVManagerCount>;

// The [Command] section.
struct TZAVCommandChannelConfig {
  bool CommandEnabled = false;
  int32_t CommandPort = 10023;
  TSynapseListenerIPVersions CommandIPVersion = ipver_4;
  bool CommandPreferIPv4 = true;
  int32_t CommandLogLevel = 0;
  int32_t CommandTimeout1 = 1;  // read and range-checked only
  int32_t CommandTimeout2 = 2;
};

// The defaults ReadCommandChannelConfig falls back to and the bounds of the
// two time-outs.
struct TZAVCommandChannelDefaults {
  TZAVCommandChannelConfig Values;
  int32_t TimeoutMin = 1;
  int32_t TimeoutMax = 5;
};

struct TZAVServiceConfig {
  bool IPv6Available = false;
  bool Loaded = false;
  TZAVServiceListenerPortsArray ListenPorts;
  TZAVSrvServParams ServerParams;
  int32_t LastClientVersion = ZAVDefaultServerVersion;
  std::u16string ServerCharsetName;
  std::u16string DefaultNetworkName;
  std::u16string NetworksFileName;
  std::u16string AdminsFileName;
  std::u16string MutesFileName;
  std::u16string BlocksFileName;
  std::u16string ModesFileName;
  std::u16string RightsFileName;
  std::u16string NoticesFileName;
  std::u16string OwnerFileName;
  std::u16string IntFlagsFileName;
  std::u16string PidFile;
  std::u16string LogFile;
  std::u16string TempDir;
  std::u16string DataDir;
  std::u16string SystemCharsetName;
  TSynapseListenerIPVersions IPVersion = ipver_46;
  bool DisableDUPL = false;
  int32_t ClientHandshakeTimeout = 2;
  int32_t ClientActivityTimeout = 8;
  int32_t ConnectionsPerThread = 500;
  int32_t OutputBufferLimit = 131072;
  int32_t OutputBufferFactor = 3;
  int32_t ManagerSecondaryAuthTime = 40;
  bool ManagerSecondaryAuthOnce = true;
  int32_t LogClientLevel = 2;
  bool ShortFrames = true;
  int32_t MaxTotalConnections = 1000;
  int32_t LimitConnectionsOverhead = 3;
  TZAVSystemManagerMode ManagerMode = smm_Standalone;
  TZAVSvcSysmanParamsArray Managers;
  int32_t MaxSpeechTime = 300;  // seconds
  bool ServerInfo = true;
  bool NetChangeInfo = true;
  int32_t SpeechPause = 0;
  int32_t QuarantineTime = 0;
  bool KeepHotWorkerThread = false;
  int32_t WorkerThreadCacheTime = 60;  // seconds
  bool SpeechLimit = true;
  int32_t ClientSessionMaxTime = 0;  // seconds, 0: no limit
  int32_t MaxConnectionsPerAddress = 8;
  int32_t MaxConnectionsPerAddressPerMeasureTime = 150;
  int32_t MaxConnectionsPerAddressMeasureTime = 30;
  int32_t AddressCounterHashFactor = 6;
  int32_t MaxWaitConnections = 5;
  std::u16string DefaultCountry;
  std::u16string DataChangeScript;
  bool RereadCompareAttr = true;
  char16_t ListDelimiter = u';';
  TZAVReopenLogSignal ReopenLogSignal = rls_SIGUSR1;
  bool LogAdmin = true;
  bool TempMuteBlock = true;
  bool LevelMuteBlock = false;
  bool ExactMuteBlock = false;
  bool UniqCallsign = false;
  bool Corrector1 = false;
  bool ExplicitTxReject = false;
  bool AlwaysAllowServerOwner = true;
  bool AlwaysAllowNetworkOwner = false;
  bool AlwaysAllowAdmin = false;
  std::u16string ConnectScript;
  // STANDALONE mode grants ADMIN, NETOWNER and SERVOWNER only to a client
  // whose handshake password matches this "salt:hex" value (hex = SHA-256
  // of the salt followed by the password). Empty: such clients are users.
  std::u16string StandalonePrivilegedPasswordHash;
  // The six-digit key text answered in <KP> to clients older than 2010002.
  std::u16string ClientKPKey = std::u16string(ZAVDefaultClientKPKey);
  TZAVCommandChannelConfig CommandParams;
};

// Whether Setting ("salt:hex", [Server].StandalonePrivilegedPasswordHash) is
// well formed: a salt without ':' and 64 hex digits.
bool ZAVIsValidPasswordHashSetting(std::u16string_view setting);
// Whether Password matches Setting: SHA-256 of the salt's UTF-8 bytes
// followed by the password bytes, compared in constant time. False for an
// empty or malformed setting.
bool ZAVCheckPrivilegedPassword(std::u16string_view setting, std::string_view password);

// Whether this system can open IPv6 sockets.
bool ZAVProbeIPv6Available();

// Reads the whole configuration file (FileName: bytes in the system
// character set; the file must exist) into Config. Raises on the faults
// listed at the top of this header and on the INI file's own errors.
void ReadServerConfig(TZAVServiceConfig &config, const std::string &fileName, void *converterContext);

// Reads the manager section of Index (0..3) into Params, taking the
// server-level defaults from Server. Raises EZAVServiceError "Invalid present
// server address: [%s].%s: %s" for a bad present address.
void ReadManagerConfig(const TIniFileUTF8 &ini, int32_t index, const TZAVSrvServParams &server,
                       TZAVSvcSysmanParams &params, void *converterContext);

// Reads the [Command] keys of Section in the order CommandEnabled,
// CommandIPVersion, CommandPort, CommandPreferIPv4, CommandLogLevel,
// CommandTimeout1, CommandTimeout2.
void ReadCommandChannelConfig(const TIniFileUTF8 &ini, std::u16string_view section,
                              const TZAVCommandChannelDefaults &defaults, TZAVCommandChannelConfig &params);
// A negative value gives Def; below Min gives Min; above Max gives Max.
int32_t ClampCommandTimeout(int32_t value, int32_t def, int32_t min = 1, int32_t max = 5);

// One line of output for CheckManagerAddresses.
using TZAVConfigLineOutput = std::function<void(const std::u16string &line)>;

// Disables every enabled manager section that lacks an address, a port, an
// e-mail address or a password, with an "ERROR: " line for each fault and a
// "WARNING: " line for the section.
void CheckManagerAddresses(TZAVServiceConfig &config, const TZAVConfigLineOutput &output);

// The enabled manager section whose ManagerAddress (and ManagerAuthEMail)
// equals the given text with ASCII letters compared without case: 0 when
// exactly one matches (Index set to it), 1 when none, 2 when several.
int32_t FindManagerByAddress(const TZAVServiceConfig &config, std::u16string_view address, int32_t &index);
int32_t FindManagerByAddressEmail(const TZAVServiceConfig &config, std::u16string_view address,
                                  std::u16string_view email, int32_t &index);

void CopySysmanParams(const TZAVSvcSysmanParams &source, TZAVSvcSysmanParams &dest);
