// The options of one network (room) and their server-wide defaults: the
// records, the parser of the options text of a networks-file line, the
// writer that gives back the options that differ from the defaults, and the
// helpers that fill and copy the records.
//
// Options text: items separated by ';', each a key, '=' and a value (both
// trimmed). Keys are matched without regard to the case of ASCII letters
// and spelled as the network-option key table spells them
// (ZAVNetOptionKeys). An unknown key, and an item without '=', change
// nothing. Booleans are read by TryStrToBool and written "Yes" and "No".
//
// Everything here is a pure function over records, run on the thread that
// builds or reports the networks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_types.h"
#include "qen_zav_svc_globals.h"
#include "qen_zav_types.h"

struct TZAVServiceConfig;  // qen_zav_svc_setup_t.h

// The parrot pseudo-client of a network.
struct TZAVSVCParrotOptions {
  bool ParrotEnable = false;
  bool ParrotStartStopEnable = false;
  bool ParrotMuteEnable = false;
  int32_t ParrotMaxRecordTime = 120000;  // ms, longest recording
  int32_t ParrotPause = 2000;            // ms, pause before the replay
  int32_t ParrotRepeatCount = 1;         // replays of one recording
  bool ParrotMessageDisable = false;
  std::u16string ParrotPrefixFileName;
  int32_t ParrotPrefixMaxTime = 10;
  bool ParrotPrefixRepeatEach = false;
};

// One network's options. The initial values are the fixed defaults
// (InitNetworkOptionsDefaults); InitNetworkOptions then puts the server-wide
// defaults into the fields that have one.
struct TZAVSVCNetworkOptions {
  TZAVSVCParrotOptions Parrot;
  int32_t MaxClients = 65533;
  TArrayOfUnicodeString OwnerEMail;
  std::u16string CharsetName;
  std::string CharsetNameA;  // the same name as bytes
  int32_t MaxSpeechTime = 300000;  // ms
  int32_t SpeechPause = 0;
  int32_t QuarantineTime = 0;
  TZAVSystemManagerMode ManagerMode = smm_Standalone;
  bool ManagerModeSet = false;  // the options text named a valid mode
  int32_t OutputBufferLimit = 131072;
  int32_t OutputBufferFactor = 3;
  TZAVSVCAccessInfoMode AccessInfoMode = zsaim_Original;
  int32_t LogClientLevel = 2;
  int32_t ManagersMask = 15;  // bit i: manager section i
  bool ShortFrames = true;
  bool SpeechLimit = true;
  int32_t ClientSessionMaxTime = 0;  // s
  bool Hidden = false;  // left out of the network list texts
  bool LogAdmin = true;
  bool TempMuteBlock = true;
  bool LevelMuteBlock = false;
  bool ExactMuteBlock = false;
  bool UniqCallsign = false;
  bool AlwaysAllowServerOwner = true;
  bool AlwaysAllowNetworkOwner = false;
  bool AlwaysAllowAdmin = false;
  bool ServerInfo = true;
  bool NetChangeInfo = true;
};

// The server-wide defaults of the options.
struct TZAVServiceNetOptions {
  std::u16string CharsetName;  // the server's 8-bit character set
  TZAVSystemManagerMode ManagerMode = smm_Standalone;
  int32_t OutputBufferLimit = 131072;
  int32_t OutputBufferFactor = 3;
  int32_t LogClientLevel = 2;
  int32_t ClientSessionMaxTime = 0;  // s
  int32_t MaxSpeechTime = 300000;    // ms
  int32_t SpeechPause = 0;
  int32_t QuarantineTime = 0;
  bool ShortFrames = true;
  bool SpeechLimit = true;
  bool LogAdmin = true;
  bool TempMuteBlock = true;
  bool LevelMuteBlock = false;
  bool ExactMuteBlock = false;
  bool UniqCallsign = false;
  bool AlwaysAllowServerOwner = true;
  bool AlwaysAllowNetworkOwner = false;
  bool AlwaysAllowAdmin = false;
  bool ServerInfo = true;
  bool NetChangeInfo = true;
};

// A network's name and options, as one networks-file line gives them; what
// a network is created from.
struct TZAVServNetworkRec {
  std::u16string Name;
  TZAVSVCNetworkOptions Options;
};

void InitParrotOptions(TZAVSVCParrotOptions &options);
// The fixed defaults: parrot defaults, no owners, no character set names.
void InitNetworkOptionsDefaults(TZAVSVCNetworkOptions &options);
// Empty name, fixed default options.
void InitServNetworkRec(TZAVServNetworkRec &rec);
// The fixed defaults, then the server-wide ones (ManagerModeSet false).
void InitNetworkOptions(const TZAVServiceNetOptions &defaults, TZAVSVCNetworkOptions &options);

// The server-wide defaults from the configuration: the settings of the same
// names, CharsetName from ServerCharsetName, MaxSpeechTime in milliseconds.
void GetConfigNetOptions(TZAVServiceNetOptions &defaults, const TZAVServiceConfig &config);

// Applies the options text to fresh defaults (InitNetworkOptions first).
// Raises only when CharsetName names a character set that cannot be opened:
// the converter's error with "Network option \"CharsetName\": " in front.
void ParseNetworkOptions(const TZAVServiceNetOptions &defaults, std::u16string_view text,
                         TZAVSVCNetworkOptions &options, void *converterContext);

// The options that differ from the defaults as an options text ("" when
// none differ): "Key=Value" items joined by "; ".
void FormatNetworkOptions(std::u16string &result, const TZAVServiceNetOptions &defaults,
                          const TZAVSVCNetworkOptions &options);

void CopyParrotOptions(TZAVSVCParrotOptions &dest, const TZAVSVCParrotOptions &src);
void CopyNetworkOptions(TZAVSVCNetworkOptions &dest, const TZAVSVCNetworkOptions &src);
