// The command line of ZAVServerConsole: options, the command words and the
// argument rules of each command code.
//
// A command word selects a command code (several words may name one code);
// the code's rule flags say which positional parameters must be present,
// where the optional configuration file stands, which parameters are parsed
// as a manager index, a log level, a manager mode, a time interval or a
// client ID, whether the command talks to the running daemon and how the
// configuration file is treated. Both tables are constant and searched from
// their first row.
//
// A parse failure is not an exception: ParseCommandLine returns false and
// leaves the reason (possibly empty) in ErrorText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Command codes the program body dispatches on ----

inline constexpr uint8_t zclc_None = 0;
inline constexpr uint8_t zclc_Daemon = 1;
inline constexpr uint8_t zclc_PidFileName = 2;
inline constexpr uint8_t zclc_Stop = 3;
inline constexpr uint8_t zclc_DeletePidFile = 4;
inline constexpr uint8_t zclc_ReopenLog = 5;
inline constexpr uint8_t zclc_Pid = 6;
inline constexpr uint8_t zclc_ServerCharset = 7;
inline constexpr uint8_t zclc_RightsFileName = 8;
inline constexpr uint8_t zclc_MutesFileName = 9;
inline constexpr uint8_t zclc_BlocksFileName = 10;
inline constexpr uint8_t zclc_ModesFileName = 11;
inline constexpr uint8_t zclc_NoticesFileName = 12;
inline constexpr uint8_t zclc_AdminsFileName = 13;
inline constexpr uint8_t zclc_SetManPassIdx = 14;
inline constexpr uint8_t zclc_SetManEmailIdx = 20;
inline constexpr uint8_t zclc_SetManPassAddr = 22;
inline constexpr uint8_t zclc_SetManPassAddrEmail = 24;
inline constexpr uint8_t zclc_SyncIntFlags = 40;     // accepted word without an operation
inline constexpr uint8_t zclc_LogText = 89;
inline constexpr uint8_t zclc_CommandPort = 93;      // accepted word without an operation
inline constexpr uint8_t zclc_GetParameter = 94;
inline constexpr uint8_t zclc_SetParameter = 95;
inline constexpr uint8_t zclc_DelParameter = 96;
inline constexpr uint8_t zclc_ParameterClear = 97;
inline constexpr uint8_t zclc_Run = 98;
inline constexpr uint8_t zclc_Debug = 99;
inline constexpr uint8_t zclc_Help = 100;
inline constexpr uint8_t zclc_Version = 101;
inline constexpr uint8_t zclc_ClientId = 102;
inline constexpr uint8_t zclc_LogFileName = 103;

// ---- Rule flags ----

inline constexpr uint32_t zclr_ManagerIndex1 = 0x1;        // parameter 1 is a manager index 0..3
inline constexpr uint32_t zclr_Config1 = 0x2;              // configuration file may stand at position 1
inline constexpr uint32_t zclr_Config2 = 0x4;
inline constexpr uint32_t zclr_Config3 = 0x8;
inline constexpr uint32_t zclr_Config4 = 0x10;
inline constexpr uint32_t zclr_LogLevel1 = 0x20;           // parameter 1 is a log level
inline constexpr uint32_t zclr_NeedsChannel = 0x40;        // talks to the running daemon
inline constexpr uint32_t zclr_Param1 = 0x80;              // parameter 1 must be non-empty
inline constexpr uint32_t zclr_Param2 = 0x100;
inline constexpr uint32_t zclr_Param3 = 0x200;
inline constexpr uint32_t zclr_FileParam = 0x400;          // marks a file-name parameter (not tested)
inline constexpr uint32_t zclr_ManagerMode1 = 0x800;       // parameter 1 is a manager mode
inline constexpr uint32_t zclr_Time1 = 0x1000;             // parameter 1 is a time interval
inline constexpr uint32_t zclr_Config5 = 0x2000;
inline constexpr uint32_t zclr_Param4 = 0x4000;
inline constexpr uint32_t zclr_NetParam1 = 0x8000;         // parameter 1 is a non-empty network name
inline constexpr uint32_t zclr_NetParam2 = 0x10000;
inline constexpr uint32_t zclr_NetParam3 = 0x20000;
inline constexpr uint32_t zclr_NetParam4 = 0x40000;
inline constexpr uint32_t zclr_CreateConfig = 0x80000;     // a missing configuration file is created empty
inline constexpr uint32_t zclr_DontReadConfig = 0x100000;  // the configuration file is not read
inline constexpr uint32_t zclr_ClientId1 = 0x1000000;      // parameter 1 is a client ID or an e-mail address
inline constexpr uint32_t zclr_LogLevel2 = 0x2000000;      // parameter 2 is a log level

inline constexpr uint32_t zclr_ConfigPositions =
    zclr_Config1 | zclr_Config2 | zclr_Config3 | zclr_Config4 | zclr_Config5;
inline constexpr uint32_t zclr_NetParams = zclr_NetParam1 | zclr_NetParam2 | zclr_NetParam3 | zclr_NetParam4;

// The longest time interval the command line takes, in seconds: the
// daemon's request fields hold seconds as signed 32-bit numbers, so a
// longer interval is refused instead of turning negative there.
inline constexpr uint64_t ZAVCommandLineMaxTimeSeconds = 0x7FFFFFFFu;

// ---- Failure reasons ----

inline constexpr std::u16string_view ZAVClrEmptyNetworkName = u"Empty network name";
inline constexpr std::u16string_view ZAVClrInvalidTimeInterval = u"Invalid time interval";
inline constexpr std::u16string_view ZAVClrMultipleCharsets = u"Multiple charset definitions";
inline constexpr std::u16string_view ZAVClrAmbiguousConfig = u"Ambiguous config file name";
inline constexpr std::u16string_view ZAVClrAmbiguousNetwork = u"Ambiguous network(room) name";
inline constexpr std::u16string_view ZAVClrInvalidManagerIndex = u"Invalid manager index";
inline constexpr std::u16string_view ZAVClrInvalidLogLevel = u"Invalid log level: ";
inline constexpr std::u16string_view ZAVClrInvalidManagerMode = u"Invalid manager mode";
inline constexpr std::u16string_view ZAVClrAmbiguousTime = u"Ambiguous time setting";
inline constexpr std::u16string_view ZAVClrWrongClientId = u"Wrong clientid or email: ";

// ---- Tables ----

struct TZAVCommandLineCommandDetectRec {
  std::u16string_view Word;  // lower case
  uint8_t Code;
};

struct TZAVCommandLineRuleRec {
  uint32_t Code;
  uint32_t Flags;
};

extern const TZAVCommandLineCommandDetectRec ZAVCommandLineCommands[];
extern const int32_t ZAVCommandLineCommandCount;
extern const TZAVCommandLineRuleRec ZAVCommandLineRules[];
extern const int32_t ZAVCommandLineRuleCount;

// ---- Options ----

struct TZAVSVCCommandLineOptions {
  std::u16string Command;
  std::u16string Param1;
  std::u16string Param2;
  std::u16string Param3;
  std::u16string Param4;
  std::u16string Param5;
  uint8_t Utf8Output = 0;        // 1: -u (UTF-8 output)
  bool TimeGiven = false;
  bool NetworkGiven = false;
  bool ConfigGiven = false;
  bool ShowServerId = false;
  char16_t ListDelimiter = u';';
  bool ShowIp = false;
  bool ShowEMail = false;
  bool ShowProto = false;
  bool FlatList = false;
  bool ShowEmpty = false;
  bool ShowManagerId = false;
  bool ConfigDefaulted = false;
  bool NoPidFile = false;
  bool DontVerifyDb = false;
  std::u16string ConfigFile = u"server.ini";
  uint8_t ManagerIndex = 0;
  uint8_t ManagerMode = 0;
  int32_t LogLevel = 2;
  std::u16string NetworkName;
  std::u16string ErrorText;
  uint64_t TimeSeconds = 0;
  std::u16string Heap;
  // Whether -r was given (the program body otherwise uses ";").
  bool DelimiterGiven = false;
};

// The word with A-Z mapped to a-z compared exactly with each row's word;
// the first match's code, 0 when none.
uint8_t FindCommandLineCommand(std::u16string_view word);
// The flags of the first row with that code, 0 when there is none.
uint32_t GetCommandLineFlags(uint8_t code);
// The position (1..5) of the configuration file that the flags name, 0 when
// they name none.
int32_t ConfigPositionOfFlags(uint32_t flags);

// Args: argv as main gets it (program name first). True when the command
// line is acceptable (code 0: no command word); false with the reason (maybe
// empty) in Options.ErrorText.
bool ParseCommandLine(const std::vector<std::string> &args, int32_t &positionalCount,
                      TZAVSVCCommandLineOptions &options, uint8_t &code, uint32_t &ruleFlags);

// Parses a time interval of the command line into seconds; false for a
// bad interval or one longer than ZAVCommandLineMaxTimeSeconds.
bool ParseCommandLineTime(std::u16string_view text, uint64_t &seconds);

// Codes of the commands that send a request over the command channel.
bool IsChannelCommandCode(uint8_t code);
// Codes of the offline edits of the configuration file.
bool IsOfflineEditCode(uint8_t code);
// Codes of the local commands (PID file, signals, file names).
bool IsLocalCommandCode(uint8_t code);
