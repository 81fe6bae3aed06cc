// The requests of the command channel, one row each: the request letter,
// the shape of the body behind "00" + letter + ":", the title the front end
// prints for it (where all its command words print the same one) and when
// the daemon answers it. The daemon reads every request line through this
// table (CommandParseRequest) before it runs the request; the front end's
// builders take their letters from it and check the shape they compose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_zav_command_common.h"

enum TZAVCommandRequest : uint8_t {
  // Server-wide
  zcq_Stop,
  zcq_ReopenLog,
  zcq_Uptime,
  zcq_Pid,
  zcq_LogText,
  zcq_Threads,
  zcq_FlushData,
  zcq_MemoryReport,
  zcq_LogLevel,
  zcq_ManagersList,
  // List files
  zcq_RereadAdmins,
  zcq_RereadMutes,
  zcq_RereadBlocks,
  zcq_RereadRights,
  zcq_RereadModes,
  zcq_RereadNotices,
  zcq_RereadIntFlags,
  zcq_RereadAll,
  // Networks and clients
  zcq_ListClients,
  zcq_Mute,
  zcq_Block,
  zcq_Admin,
  zcq_Right,
  zcq_RightMark,
  zcq_NoticeSet,
  zcq_NoticeClear,
  zcq_ConnListedOnly,
  zcq_TalkMarkedOnly,
  zcq_ServerManagerMode,
  zcq_NetworkManagerMode,
  zcq_MoveClient,
  zcq_Disconnect,
  zcq_SendHugeSound,
  zcq_IntFlags,
  // System managers
  zcq_SetManPassIdx,
  zcq_SetManEmailIdx,
  zcq_SetManPassAddr,
  zcq_SetManPassAddrEmail,
  zcq_DisconnectManIdx,
  zcq_DisconnectManAddr,
  zcq_ManagerLogLevel,
  zcq_ManagerAuth,
};
inline constexpr int32_t ZAVCommandRequestCount = 42;

// The shape of a request body. F is a hex-length text field, N a hex-length
// number; "tail" is whatever follows the last element read, which only the
// shapes that say so refuse. A switch is "1" or "0", a mode code "00" to
// "03", an index 0 to 3.
enum TZAVCommandShape : uint8_t {
  zcfs_Zero,             // "00" (tail ignored)
  zcfs_Empty,            // F() (tail ignored)
  zcfs_Str,              // F (tail ignored)
  zcfs_StrEnd,           // F, nothing after it
  zcfs_StrQuery,         // F, then a switch or "?" ending the line
  zcfs_StrMode,          // F, then a mode code ending the line
  zcfs_StrStr,           // F F (tail ignored)
  zcfs_StrStrSwitch,     // F F, then a switch ending the line
  zcfs_StrNumStrSwitch,  // F, F(decimal seconds), F, then a switch ending the line
  zcfs_StrStrStrNum,     // F F F, then N when two bytes or more are left
  zcfs_StrStrStrNumEnd,  // the same, nothing after it
  zcfs_Mode,             // a mode code (tail ignored)
  zcfs_IndexValue,       // F(decimal index), F(value) neither trimmed nor checked (tail ignored)
  zcfs_IndexDigit,       // "0" and the index digit, exactly
  zcfs_IndexLevel,       // N(index) N(level 0 to 7) (tail ignored)
  zcfs_IndexSwitch,      // the index digit and a switch (tail ignored)
  // "00" to "03", then by that code: "00" and "01" as zcfs_StrStrStrNumEnd,
  // "02" as zcfs_StrStr, "03" nothing more (tail ignored).
  zcfs_SubCoded,
};

// When the daemon answers a request it accepted. "At once" is the
// request's own step ("+OK", or the list the request asks for); "later" is
// another thread, once the queued work has run.
enum TZAVCommandAnswerWhen : uint8_t {
  zcaw_Now,
  zcaw_Later,
  zcaw_NowQueryLater,   // at once; the query ("?") later
  zcaw_NowClientLater,  // at once; naming a client (second field), later
  zcaw_LaterNamesNow,   // later; the list of flag names (code "03") at once
};

struct TZAVCommandRequestRow {
  TZAVCommandRequest Request;  // the row's own place in the table
  char Letter;
  TZAVCommandShape Shape;
  bool Filled;  // every text field of the body must hold something
  TZAVCommandAnswerWhen When;
  std::u16string_view Title;  // empty where the command words print several
};

inline constexpr TZAVCommandRequestRow ZAVCommandRequests[ZAVCommandRequestCount] = {
    {zcq_Stop, 'B', zcfs_Empty, false, zcaw_Now, u"stop"},
    {zcq_ReopenLog, 'M', zcfs_Empty, false, zcaw_Now, u"reopen log"},
    {zcq_Uptime, 'R', zcfs_Zero, false, zcaw_Now, u"uptime"},
    {zcq_Pid, 'X', zcfs_Zero, false, zcaw_Now, u"dpid"},
    {zcq_LogText, 'W', zcfs_Str, false, zcaw_Now, u"log text"},
    {zcq_Threads, 'P', zcfs_Zero, false, zcaw_Later, u"Number of client connections on worker threads"},
    {zcq_FlushData, 'Q', zcfs_Zero, false, zcaw_Later, u"flush data"},
    {zcq_MemoryReport, 'A', zcfs_Empty, false, zcaw_Later, u"Memory report"},
    {zcq_LogLevel, 'b', zcfs_StrStr, false, zcaw_Now, u""},
    {zcq_ManagersList, 'r', zcfs_Zero, false, zcaw_Now, u"get managers status"},

    {zcq_RereadAdmins, '3', zcfs_Str, false, zcaw_Later, u""},
    {zcq_RereadMutes, '4', zcfs_Str, false, zcaw_Later, u""},
    {zcq_RereadBlocks, '5', zcfs_StrEnd, false, zcaw_Later, u""},
    {zcq_RereadRights, '6', zcfs_StrEnd, false, zcaw_Later, u""},
    {zcq_RereadModes, '7', zcfs_StrEnd, false, zcaw_Later, u""},
    {zcq_RereadNotices, '8', zcfs_StrEnd, false, zcaw_Later, u""},
    {zcq_RereadIntFlags, 't', zcfs_Str, false, zcaw_Later, u""},
    {zcq_RereadAll, '9', zcfs_Empty, false, zcaw_Now, u"Reread all default files"},

    {zcq_ListClients, 'C', zcfs_Str, false, zcaw_Later, u""},
    {zcq_Mute, 'D', zcfs_StrNumStrSwitch, true, zcaw_Now, u""},
    {zcq_Block, 'E', zcfs_StrNumStrSwitch, true, zcaw_Now, u""},
    {zcq_Admin, 'F', zcfs_StrStrSwitch, true, zcaw_Now, u""},
    {zcq_Right, 'G', zcfs_StrStrSwitch, true, zcaw_Now, u""},
    {zcq_RightMark, 'H', zcfs_StrStrSwitch, true, zcaw_Now, u""},
    {zcq_NoticeSet, 'I', zcfs_StrStr, true, zcaw_Now, u"set access info notice"},
    {zcq_NoticeClear, 'J', zcfs_Str, true, zcaw_Now, u"clear access info notice"},
    {zcq_ConnListedOnly, 'K', zcfs_StrQuery, true, zcaw_NowQueryLater, u""},
    {zcq_TalkMarkedOnly, 'L', zcfs_StrQuery, true, zcaw_NowQueryLater, u""},
    {zcq_ServerManagerMode, 'N', zcfs_Mode, false, zcaw_Now, u"server manager mode"},
    {zcq_NetworkManagerMode, 'O', zcfs_StrMode, true, zcaw_Now, u"network manager mode"},
    {zcq_MoveClient, 'S', zcfs_StrStrStrNumEnd, true, zcaw_Later, u""},
    {zcq_Disconnect, 'T', zcfs_StrStr, false, zcaw_NowClientLater, u""},
    {zcq_SendHugeSound, 'm', zcfs_StrStr, true, zcaw_Later, u"send huge sound"},
    {zcq_IntFlags, 'i', zcfs_SubCoded, true, zcaw_LaterNamesNow, u""},

    {zcq_SetManPassIdx, '1', zcfs_IndexValue, false, zcaw_Now, u"Set password for manager by index"},
    {zcq_SetManEmailIdx, 'd', zcfs_IndexValue, false, zcaw_Now, u"Set email for manager by index"},
    {zcq_SetManPassAddr, '2', zcfs_StrStr, true, zcaw_Now, u"Set password for manager"},
    {zcq_SetManPassAddrEmail, 'c', zcfs_StrStrStrNum, true, zcaw_Now, u"Set password for manager"},
    {zcq_DisconnectManIdx, 'Y', zcfs_IndexDigit, false, zcaw_Later, u"disconnect manager by index"},
    {zcq_DisconnectManAddr, 'Z', zcfs_StrStr, true, zcaw_Later, u"disconnect manager by address"},
    {zcq_ManagerLogLevel, 'p', zcfs_IndexLevel, false, zcaw_Later, u"Set manager log level"},
    {zcq_ManagerAuth, 's', zcfs_IndexSwitch, false, zcaw_Later, u""},
};

// Every row stands at the place of its request.
constexpr bool ZAVCommandRequestsInPlace()
{
  for (int32_t i = 0; i < ZAVCommandRequestCount; ++i)
    if (ZAVCommandRequests[i].Request != i) return false;
  return true;
}
static_assert(ZAVCommandRequestsInPlace(), "a row of ZAVCommandRequests stands out of place");

// The request of a letter; false for a letter that names none.
bool ZAVCommandRequestOf(char letter, TZAVCommandRequest &request) noexcept;

// A request line as the daemon reads it.
struct TCommandParse_Request {
  TZAVCommandRequest Request = zcq_Stop;
  int32_t BodyLen = 0;         // the bytes behind "00" + letter + ":"
  int32_t FieldCount = 0;      // text fields read
  TCommandParse_Str Field[3];  // the text fields, left to right (the seconds of "D" and "E" are not one)
  int64_t Number = 0;          // the seconds, N of zcfs_StrStrStrNum, or the level of zcfs_IndexLevel
  int32_t Index = 0;           // the index, the mode code or the sub-code
  char Switch = 0;             // '1', '0' or '?'
  std::string Value;           // the value of zcfs_IndexValue, as sent
};

// Reads a request line (trimmed, without CR LF): "00", a letter of the
// table, ":" and a body of the letter's shape, the text fields not empty
// where the row says so. False when any of it fails (the daemon refuses
// the line without an answer); positions count from the line's start.
bool CommandParseRequest(const char *line, int32_t len, TCommandParse_Request &out);

// Whether the daemon answers this accepted request later (its row's time,
// with the body deciding for the rows that depend on it).
bool CommandAnsweredLater(const TCommandParse_Request &request) noexcept;
