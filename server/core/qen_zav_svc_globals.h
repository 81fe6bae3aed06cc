// Constants and small value routines the server core shares: the key names
// of the configuration file (one table for the server file's sections,
// identity, system, manager and command keys, one for the network options
// and the server keys that share their purpose), the manager-mode words and
// tags, the access-info modes, the value parsers and range clamps of the
// settings, the client log levels with their parser, and the disconnect
// causes with their log names and minimum log levels.
//
// Every table is constant data indexed by its enumeration; every routine is
// a pure function that does not raise, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_snps_types.h"
#include "qen_types.h"
#include "qen_zav_types.h"

// ---- Manager sections ----

enum TZAVSVCManagerIndex : uint8_t { zmi_Manager0, zmi_Manager1, zmi_Manager2, zmi_Manager3 };
inline constexpr int32_t ZAVManagerCount = 4;

// ---- Access-info mode of a network ----

enum TZAVSVCAccessInfoMode : uint8_t { zsaim_Original, zsaim_Always, zsaim_Never };
inline constexpr std::u16string_view ZAVSVCAccessInfoModeText[3] = {u"ORIGINAL", u"ALWAYS", u"NEVER"};

// ---- Key names of the configuration file ----
//
// Sections, the keys the server section shares with the manager sections,
// the [System] keys, the manager keys and the [Command] keys.
enum TZAVSvcConfigKey : int32_t {
  // sections
  zck_SectionServer,
  zck_SectionSystem,
  zck_SectionManager0,  // "Manager"; the next three follow in index order
  zck_SectionManager1,
  zck_SectionManager2,
  zck_SectionManager3,
  zck_SectionCommand,
  // [Server] keys that are also manager-section keys
  zck_PresentServerAddress,
  zck_PresentServerPort,
  zck_ServerVersion,
  zck_ManagerInvalidPasswordScript,
  zck_ManagerEmptyDescription,
  zck_ManagerUnicodeClient,
  zck_ManagerMultiple,
  // [System]
  zck_ConnectionsPerThread,
  zck_KeepHotWorkerThread,
  zck_WorkerThreadCacheTime,
  zck_LogExec,
  zck_LogReopenLog,
  zck_LogData,
  zck_ReopenLogSignal,
  zck_TempDir,
  zck_DataDir,
  zck_NetworksFileName,
  zck_AdminsFileName,
  zck_MutesFileName,
  zck_BlocksFileName,
  zck_ModesFileName,
  zck_RightsFileName,
  zck_NoticesFileName,
  zck_OwnerFileName,
  zck_IntFlagsFileName,
  zck_SystemCharsetName,
  zck_PidFile,
  zck_LogFile,
  zck_DataChangeScript,
  zck_ListDelimiter,
  zck_RereadCompareAttr,
  // manager sections
  zck_ManagerEnabled,
  zck_ManagerAddress,
  zck_ManagerPort,
  zck_ManagerAuthEMail,
  zck_ManagerAuthPassword,
  zck_ManagerReconnectInterval,
  zck_ManagerDelayAfterConnect,
  zck_SubstituteSource,
  zck_ManagerLogErrors,
  zck_ManagerLogDebug,
  zck_ManagerConnectTimeout,
  zck_ManagerActivityTimeout,
  zck_ManagerPreferIPv4,
  zck_ManagerSuccessAuthScript,
  zck_ManagerDelayRequestsTicks,
  zck_ManagerSendBufferSize,
  zck_ManagerConfirmEmailToMask,
  zck_ManagerConfirmEmailEnabled,
  zck_ManagerAuthEnabled,
  // [Command]
  zck_CommandEnabled,
  zck_CommandIPVersion,
  zck_CommandPort,
  zck_CommandPreferIPv4,
  zck_CommandLogLevel,
  zck_CommandTimeout1,
  zck_CommandTimeout2,
  zck_Count
};

inline constexpr std::u16string_view ZAVSvcConfigKeys[zck_Count] = {
    u"Server", u"System", u"Manager", u"Manager1", u"Manager2", u"Manager3", u"Command",
    u"PresentServerAddress", u"PresentServerPort", u"ServerVersion", u"ManagerInvalidPasswordScript",
    u"ManagerEmptyDescription", u"ManagerUnicodeClient", u"ManagerMultiple",
    u"ConnectionsPerThread", u"KeepHotWorkerThread", u"WorkerThreadCacheTime", u"LogExec", u"LogReopenLog",
    u"LogData", u"ReopenLogSignal", u"TempDir", u"DataDir", u"NetworksFileName", u"AdminsFileName",
    u"MutesFileName", u"BlocksFileName", u"ModesFileName", u"RightsFileName", u"NoticesFileName",
    u"OwnerFileName", u"IntFlagsFileName", u"SystemCharsetName", u"PidFile", u"LogFile",
    u"DataChangeScript", u"ListDelimiter", u"RereadCompareAttr",
    u"ManagerEnabled", u"ManagerAddress", u"ManagerPort", u"ManagerAuthEMail", u"ManagerAuthPassword",
    u"ManagerReconnectInterval", u"ManagerDelayAfterConnect", u"SubstituteSource", u"ManagerLogErrors",
    u"ManagerLogDebug", u"ManagerConnectTimeout", u"ManagerActivityTimeout", u"ManagerPreferIPv4",
    u"ManagerSuccessAuthScript", u"ManagerDelayRequestsTicks", u"ManagerSendBufferSize",
    u"ManagerConfirmEmailToMask", u"ManagerConfirmEmailEnabled", u"ManagerAuthEnabled",
    u"CommandEnabled", u"CommandIPVersion", u"CommandPort", u"CommandPreferIPv4", u"CommandLogLevel",
    u"CommandTimeout1", u"CommandTimeout2"};

// The section name of a manager index ("Manager", "Manager1" .. "Manager3");
// an index outside 0..3 is clamped.
std::u16string_view ZAVManagerSectionName(int32_t index);

// ---- Key names of the network options (60 names) ----
//
// The first znok_OptionCount entries are the options a networks-file line
// may carry, in the order the options parser compares them; the entries
// after them are [Server] keys of the same purpose (client and connection
// policy) that the options text does not accept. Twenty of the options are
// also [Server] keys: their server value is the options' default.
enum TZAVNetOptionKey : int32_t {
  znok_OwnerEMail,
  znok_MaxClients,
  znok_CharsetName,
  znok_MaxSpeechTime,
  znok_SpeechPause,
  znok_QuarantineTime,
  znok_AccessInfoMode,
  znok_ServerInfo,
  znok_NetChangeInfo,
  znok_ParrotEnable,
  znok_ParrotStartStopEnable,
  znok_ParrotMuteEnable,
  znok_ParrotMaxRecordTime,
  znok_ParrotPause,
  znok_ParrotRepeatCount,
  znok_ParrotMessageDisable,
  znok_ParrotPrefixFileName,
  znok_ParrotPrefixMaxTime,
  znok_ParrotPrefixRepeatEach,
  znok_ManagerMode,
  znok_OutputBufferLimit,
  znok_OutputBufferFactor,
  znok_LogClientLevel,
  znok_ManagersMask,
  znok_ShortFrames,
  znok_SpeechLimit,
  znok_AlwaysAllowServerOwner,
  znok_AlwaysAllowNetworkOwner,
  znok_AlwaysAllowAdmin,
  znok_ClientSessionMaxTime,
  znok_Hidden,
  znok_LogAdmin,
  znok_TempMuteBlock,
  znok_LevelMuteBlock,
  znok_ExactMuteBlock,
  znok_UniqCallsign,
  znok_OptionCount,  // 36: the options end here
  znok_IPVersion = znok_OptionCount,
  znok_ServerOwnerEMail,
  znok_ListenServerPorts,
  znok_BackupServerAddress,
  znok_BackupServerPort,
  znok_ServerCharsetName,
  znok_DefaultCountry,
  znok_LastClientVersion,
  znok_DisableDUPL,
  znok_DefaultNetworkName,
  znok_ClientHandshakeTimeout,
  znok_ClientActivityTimeout,
  znok_ManagerSecondaryAuthTime,
  znok_ManagerSecondaryAuthOnce,
  znok_MaxWaitConnections,
  znok_Corrector1,
  znok_ExplicitTxReject,
  znok_ConnectScript,
  znok_MaxTotalConnections,
  znok_LimitConnectionsOverhead,
  znok_MaxConnectionsPerAddress,
  znok_MaxConnectionsPerAddressPerMeasureTime,
  znok_MaxConnectionsPerAddressMeasureTime,
  znok_AddressCounterHashFactor,
  znok_Count  // 60
};

inline constexpr std::u16string_view ZAVNetOptionKeys[znok_Count] = {
    u"OwnerEMail", u"MaxClients", u"CharsetName", u"MaxSpeechTime", u"SpeechPause", u"QuarantineTime",
    u"AccessInfoMode", u"ServerInfo", u"NetChangeInfo", u"ParrotEnable", u"ParrotStartStopEnable",
    u"ParrotMuteEnable", u"ParrotMaxRecordTime", u"ParrotPause", u"ParrotRepeatCount",
    u"ParrotMessageDisable", u"ParrotPrefixFileName", u"ParrotPrefixMaxTime", u"ParrotPrefixRepeatEach",
    u"ManagerMode", u"OutputBufferLimit", u"OutputBufferFactor", u"LogClientLevel", u"ManagersMask",
    u"ShortFrames", u"SpeechLimit", u"AlwaysAllowServerOwner", u"AlwaysAllowNetworkOwner",
    u"AlwaysAllowAdmin", u"ClientSessionMaxTime", u"Hidden", u"LogAdmin", u"TempMuteBlock",
    u"LevelMuteBlock", u"ExactMuteBlock", u"UniqCallsign",
    u"IPVersion", u"ServerOwnerEMail", u"ListenServerPorts", u"BackupServerAddress", u"BackupServerPort",
    u"ServerCharsetName", u"DefaultCountry", u"LastClientVersion", u"DisableDUPL", u"DefaultNetworkName",
    u"ClientHandshakeTimeout", u"ClientActivityTimeout", u"ManagerSecondaryAuthTime",
    u"ManagerSecondaryAuthOnce", u"MaxWaitConnections", u"Corrector1", u"ExplicitTxReject",
    u"ConnectScript", u"MaxTotalConnections", u"LimitConnectionsOverhead", u"MaxConnectionsPerAddress",
    u"MaxConnectionsPerAddressPerMeasureTime", u"MaxConnectionsPerAddressMeasureTime",
    u"AddressCounterHashFactor"};

// The network option an options-text key names: the first of the option
// entries (not the server keys) equal to Key with ASCII letters compared
// without case; -1 when none.
int32_t FindNetOptionKey(std::u16string_view key);

// ---- Manager modes ----

// The words ParseManagerMode accepts, in the order it compares them.
struct TZAVManagerModeWord {
  std::u16string_view Word;
  TZAVSystemManagerMode Mode;
};
inline constexpr int32_t ZAVManagerModeWordCount = 8;
inline constexpr TZAVManagerModeWord ZAVManagerModeWords[ZAVManagerModeWordCount] = {
    {u"ZAV", smm_ZAV},       {u"Z", smm_ZAV},    {u"LIGHT", smm_Light},           {u"L", smm_Light},
    {u"NOTIFY", smm_Notify}, {u"N", smm_Notify}, {u"STANDALONE", smm_Standalone}, {u"S", smm_Standalone}};

// The mode tags of the client protocol and the codes of the command-channel
// requests, indexed by TZAVSystemManagerMode. (The writer's words are
// ZAVSystemManagerModeText of qen_zav_types.)
inline constexpr std::string_view ZAVManagerModeTags[4] = {"<EM>S</EM>", "<EM>N</EM>", "<EM>L</EM>",
                                                           "<EM>Z</EM>"};
inline constexpr std::string_view ZAVManagerModeCodes[4] = {"00", "01", "02", "03"};

// The trimmed text as a number 0..3, else upper-cased (ASCII letters) and
// compared exactly with the words above. False when it names no mode (Mode
// untouched).
bool ParseManagerMode(std::u16string_view text, TZAVSystemManagerMode &mode);

// ---- Value parsers ----

// The trimmed text as a decimal number: not a number or 0 or less gives
// Def; below 4096 gives 4096; above 16777216 gives 16777216.
int32_t ParseOutputBufferLimit(std::u16string_view text, int32_t def);

// Trimmed and upper-cased: a number 0..2, or ORIGINAL/O, ALWAYS/A,
// NEVER/N; anything else gives zsaim_Original.
TZAVSVCAccessInfoMode ParseAccessInfoMode(std::u16string_view text);

// The e-mail syntax check (see the .cpp for the rules).
bool IsValidEmail(const char16_t *p, int32_t n);
bool IsValidEmailStr(std::u16string_view text);

// The names of the set manager extension flags joined by ", ": 0x08
// "Multiple", 0x10 "ConfirmEmail", 0x20 "UTF8Clients"; empty when none.
std::u16string ManagerExtFlagsToText(uint32_t flags);

// Tabs become blanks, the text is trimmed, runs of blanks collapse to one,
// and the result is split at blanks; an empty text gives an empty array.
TArrayOfUnicodeString SplitListText(std::u16string_view text);

// Every " /" becomes "/", then every "//" becomes "/", repeated until the
// length no longer changes. Blanks after a '/' stay.
std::u16string NormalizeListenPortsText(std::u16string_view text);

// One entry of ListenServerPorts: "port" or "port/version" (the part before
// the first '/' trimmed and a port 1..65535, the trimmed part after it empty
// or an IP-version text). An entry without version takes DefaultVersion.
// False for any other form (Port and Version untouched).
bool ParseListenPort(std::u16string_view entry, TSynapseListenerIPVersions defaultVersion, int32_t &port,
                     TSynapseListenerIPVersions &version);

// ---- Range clamps (value read -> value stored) ----

// V within Min..Max (Min <= Max).
int32_t ClampRange(int32_t v, int32_t min, int32_t max);
// The rule of the clamps below: a value under UnsetBelow means "not set" and
// gives Def; any other is ClampRange(V, Min, Max).
int32_t ClampSetting(int32_t v, int32_t unsetBelow, int32_t def, int32_t min, int32_t max);

int32_t ClampConnectionsPerThread(int32_t v);                  // 1..5000
int32_t ClampManagerIndex(int32_t v);                          // 0..3
int32_t ClampLogLevel(int32_t v);                              // 0..7
int32_t ClampManagerDelayRequestsTicks(int32_t v);             // 0..20000
int32_t RoundManagerSendBufferSize(int32_t v);                 // <0: 32768; 4096..131072, multiple of 4096
int32_t ClampManagerTimeout(int32_t v);                        // <=0: 10; max 30
int32_t ClampMaxWaitConnections(int32_t v);                    // <=0: 5; 1: 2; max 1000
int32_t ClampMaxConnectionsPerAddress(int32_t v);              // <0: -1; max 100000
int32_t ClampAddressCounterHashFactor(int32_t v);              // <=0: 6; 3..12
int32_t ClampMaxConnectionsPerAddressPerMeasureTime(int32_t v);// <0: 150; 0: 1; max 600
int32_t ClampMaxConnectionsPerAddressMeasureTime(int32_t v);   // <0: 30; 0..4: 5; max 60
int32_t ClampMaxTotalConnections(int32_t v);                   // <=0: 1000; max 1000000
int32_t ClampLimitConnectionsOverhead(int32_t v);              // <0: 3; max 10
int32_t ClampClientHandshakeTimeout(int32_t v);                // <=0: 2; max 20
int32_t ClampMaxSpeechTime(int32_t v);                         // <=0: 300; 10..1800
int32_t ClampSpeechPause(int32_t v);                           // <=0: 0; max 10000
int32_t ClampManagerSecondaryAuthTime(int32_t v);              // <=0: 0; max 300
int32_t ClampQuarantineTime(int32_t v);                        // <0: 0; max 4000
int32_t ClampClientActivityTimeout(int32_t v);                 // <=0: 8; 3..30
int32_t ClampOutputBufferFactor(int32_t v);                    // <0: 3; 0: 1; max 10

// ---- Log prefixes ----

inline constexpr std::u16string_view ZAVLogPrefixError = u"ERROR: ";
inline constexpr std::u16string_view ZAVLogPrefixWarning = u"WARNING: ";
inline constexpr std::u16string_view ZAVLogPrefixDebug = u"DEBUG: ";

// ---- Client log levels ----

inline constexpr int32_t ZAVLogLevelCount = 8;
inline constexpr std::u16string_view ZAVLogLevelNames[ZAVLogLevelCount] = {
    u"NONE", u"DANGER", u"WARNING", u"ERROR", u"LOGIN", u"ALL", u"VERBOSE", u"EXTRA"};

// A decimal level 0..7, or (ASCII case-blind) the one level name that the
// text abbreviates or continues uniquely. False (Level untouched) otherwise.
bool ParseLogLevel(std::u16string_view text, int32_t &level);

// ---- Disconnect causes ----

enum TZAVSVCDisconnectCause : uint8_t {
  zsdc_DisconnectWithoutAuth,
  zsdc_HandshakeTimeout,
  zsdc_KPAnswerTimeout,
  zsdc_ManagerTimeout,
  zsdc_ClientTimeout,
  zsdc_InvalidConnectString,
  zsdc_InvalidEmail,
  zsdc_InvalidCharacter,
  zsdc_InvalidKPAnswer,
  zsdc_WrongCommand,
  zsdc_ServerError,
  zsdc_ServerBlock,
  zsdc_ServerWrongPasssword,
  zsdc_ServerDuplicate,
  zsdc_BandWidthLimit,
  zsdc_ManagerError,
  zsdc_ManagerWrongPassword,
  zsdc_ManagerDuplicate,
  zsdc_ManagerBlock,
  zsdc_AdminBlock,
  zsdc_TerminateByServer,
  zsdc_ServerStopped,
  zsdc_NetMaxClients,
  zsdc_MaxClientConnectionsTotal,
  zsdc_MaxClientConnectionsPerAddress,
  zsdc_ServOutOfMemory,
  zsdc_ServInternalError,
  zsdc_SocketError,
  zsdc_GracefullDisconnect,
  zsdc_SessionTimeLimit,
  zsdc_ChangeRole,
  zsdc_InvalidPeer,
  zsdc_MaxCommandConnections,
  zsdc_CommandWrongCommand,
  zsdc_PrivilegeViolation,
  zsdc_InvalidAudioData,
  zsdc_TxTooFast,
  zsdc_TxTooSlow,
  zsdc_ExtProtoViolation,
  zsdc_WrongUnicodePart,
  zsdc_TooLongString,
  zsdc_ByOwner,
  zsdc_TooFastConnections,
  zsdc_BlackEmail,
  zsdc_BlackSourceIp,
  zsdc_BlackAddress,
  zsdc_NoServer,
  zsdc_AccountAlreadyUsed,
  zsdc_AccountNotRegistered,
  zsdc_SysmanDynamicPasswordOK,
  zsdc_SysmanWrongPassword,
  zsdc_SysmanEmailOK,
  zsdc_SysmanServerAddressAlreadyAccupied,
  zsdc_SysmanListOfServers,
  zsdc_SysmanTooManyNetworks,
  zsdc_SysmanWrongNetworksList,
  zsdc_SysmanOK,
  zsdc_ChangeIntFlags,
};
inline constexpr int32_t ZAVSVCDisconnectCauseCount = 58;

struct TZAVSVCDisconnectCauseRec {
  std::u16string_view LogName;
  int32_t MinLogLevel;
};

// Indexed by the cause's value.
extern const TZAVSVCDisconnectCauseRec ZAVSVCDisconnectCauses[ZAVSVCDisconnectCauseCount];

// The log name and minimum level of a cause (a value outside the table
// gives an empty name and level 1).
std::u16string_view ZAVDisconnectCauseLogName(TZAVSVCDisconnectCause cause);
int32_t ZAVDisconnectCauseMinLogLevel(TZAVSVCDisconnectCause cause);
// True when a disconnect for Cause is logged at the client log level Level.
bool ZAVDisconnectCauseLogged(TZAVSVCDisconnectCause cause, int32_t level);
