// The small value types every protocol and subsystem shares: the enumerations
// with their fixed text forms, the option key names, the client extension
// flags (CEF) with their text and normalisation, the decoded client-list row
// and the client type of a type text.
//
// Every table is constant data indexed by its enumeration; every routine is a
// pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_zav_types_base.h"

// ---- Enumerations and their text forms ----

enum TZAVClientType : uint8_t { clt_CROSSLINK, clt_GATEWAY, clt_PC };
inline constexpr std::u16string_view ZAVClientTypeText[3] = {u"CROSSLINK", u"GATEWAY", u"PC"};
inline constexpr std::u16string_view ZAVClientTypeShortText[3] = {u"CL", u"GW", u"PC"};
inline constexpr char ZAVClientTypeLetter[3] = {'C', 'G', 'P'};

enum TZAVClientPrivilege : uint8_t { clpr_USER, clpr_ADMIN, clpr_NETOWNER, clpr_SERVOWNER };
inline constexpr std::u16string_view ZAVClientPrivilegeText[4] = {u"USER", u"ADMIN", u"NETOWNER",
                                                                  u"SERVOWNER"};
inline constexpr char ZAVClientPrivilegeLetter[4] = {'U', 'A', 'N', 'S'};

enum TZAVVisibleStatus : uint8_t { vs_Available, vs_NotAvailable, vs_Absent };
inline constexpr std::u16string_view ZAVVisibleStatusText[3] = {u"AVAILABLE", u"NOTAVAILABLE",
                                                                u"ABSENT"};
inline constexpr std::u16string_view ZAVVisibleStatusShortText[3] = {u"AV", u"NA", u"AB"};

enum TZAVSystemManagerMode : uint8_t { smm_Standalone, smm_Notify, smm_Light, smm_ZAV };
inline constexpr std::u16string_view ZAVSystemManagerModeText[4] = {u"STANDALONE", u"NOTIFY",
                                                                    u"LIGHT", u"ZAV"};

enum TZAVProtoListFormat : uint8_t { zplf_ZAV, zplf_NOLIST, zplf_COUNT, zplf_DIFF };
inline constexpr std::u16string_view ZAVProtoListFormatText[4] = {u"ZAV", u"NOLIST", u"COUNT",
                                                                  u"DIFF"};
inline constexpr char ZAVProtoListFormatLetter[4] = {'Z', 'N', 'C', 'D'};

enum TZAVProxyType : uint8_t {
  ZAV_PROXY_TYPE_NONE,
  ZAV_PROXY_TYPE_SYSTEM,
  ZAV_PROXY_TYPE_HTTP,
  ZAV_PROXY_TYPE_SOCKS4,
  ZAV_PROXY_TYPE_SOCKS5
};
inline constexpr std::u16string_view ZAVProxyTypeText[5] = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4",
                                                            u"SOCKS5"};

enum TZAVReopenLogSignal : uint8_t { rls_SIGUSR1, rls_SIGUSR2 };
inline constexpr std::u16string_view ZAVReopenLogSignalText[2] = {u"SIGUSR1", u"SIGUSR2"};

// ---- Option key names ----
// Entries 8 to 17 name the extension flags; "ListenOnly" and "ListFormat"
// label the client descriptions of the log.

inline constexpr int ZAVOptionNameCount = 22;
inline constexpr std::u16string_view ZAVOptionNames[ZAVOptionNameCount] = {
    u"ProxyType",      u"ProxyAddress",    u"ProxyPort",
    u"ConnectTimeout", u"ActivityTimeout", u"ProxyConnectTimeout",
    u"ListenOnly",     u"ListFormat",      u"SoundAck",
    u"UTF8",           u"ShortFrames",     u"NoMessagesFromServer",
    u"SpeakerInfo",    u"TempMuteBlock",   u"NetChangeInfo",
    u"MoveClient",     u"CacheList",       u"Extender1",
    u"ManagerAddress", u"ManagerPort",     u"LogChannelCommands",
    u"ReopenLogSignal"};

// The prefix of the log line that records the start of an external program.
inline constexpr std::u16string_view ZAVExecLogPrefix = u"EXEC: ";

// ---- Client extension flags (CEF) ----

constexpr uint32_t ZAVCEF_ListFormatMask = 0x3; // a TZAVProtoListFormat
constexpr uint32_t ZAVCEF_SoundAck = 0x4;
constexpr uint32_t ZAVCEF_UTF8 = 0x8;
constexpr uint32_t ZAVCEF_ShortFrames = 0x10;
constexpr uint32_t ZAVCEF_Unnamed20 = 0x20; // no name, no text; passes the normaliser
constexpr uint32_t ZAVCEF_NoMessagesFromServer = 0x40;
constexpr uint32_t ZAVCEF_SpeakerInfo = 0x80;
constexpr uint32_t ZAVCEF_TempMuteBlock = 0x100;
constexpr uint32_t ZAVCEF_NetChangeInfo = 0x200;
constexpr uint32_t ZAVCEF_MoveClient = 0x400;
constexpr uint32_t ZAVCEF_CacheList = 0x800;
constexpr uint32_t ZAVCEF_Extender1 = 0x1000;

// The names of the set flags joined by ", ": the list-format word (when not
// ZAV), UTF8, SoundAck, ShortFrames, NoMessagesFromServer, SpeakerInfo,
// TempMuteBlock, NetChangeInfo, MoveClient, CacheList, Extender1.
std::u16string ZAVExtFlagsToText(uint32_t flags);
// The flags the server grants for the requested ones.
uint32_t ZAVExtFlagsNormalize(uint32_t flags);

// ---- Client type of a type text ----
// "Crosslink" -> clt_CROSSLINK; "PC Only", "Parrot" -> clt_PC; anything else
// (compared whole and case-sensitive) -> clt_GATEWAY.
TZAVClientType ZAVClientTypeFromText(std::string_view text);

// ---- One decoded row of an extended client-list line ----

struct TZAVClientRec {
  std::u16string ID, ON, NN, CT, BC, DS;
  uint8_t StatusLow = 0;       // bits 0-1 of the status byte (0 to 2)
  uint8_t StatusBit3 = 0;      // bit 3 (0 or 1)
  uint8_t StatusBit2 = 0;      // bit 2 (0 or 1)
  uint8_t ClientType = clt_PC; // bits 4-5, a TZAVClientType
  uint8_t Utf8 = 0;            // bit 7: the texts came as UTF-8
};

void ZAVClientRecClear(TZAVClientRec &rec);

// ---- Log-reopen signal ----
// Trimmed and upper-cased: 0 or 1; or a text beginning with SIGUSR1, USR1 or
// U1 (SIGUSR1), SIGUSR2, USR2 or U2 (SIGUSR2).
bool ParseReopenLogSignal(std::u16string_view text, TZAVReopenLogSignal &signal);
// The signal, rls_SIGUSR1 when the text names none.
TZAVReopenLogSignal ParseReopenLogSignalDef(std::u16string_view text);
