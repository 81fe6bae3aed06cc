// The answers of the command channel: each has a text for the user, a wire
// form the server writes (with CR LF; four answers arise only in the front
// end and have none) and the exit status the front end returns for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum TZAVChannelCommandAnswer : uint8_t {
  zsca_OK,                    // 0
  zsca_NoAnswer,              // 1
  zsca_Unknown,               // 2
  zsca_NoNetwork,             // 3
  zsca_InvalidParameter,      // 4
  zsca_NotSupported,          // 5
  zsca_NoClientOnline,        // 6
  zsca_Fake,                  // 7
  zsca_Denied,                // 8
  zsca_Busy,                  // 9
  zsca_NotConnectedToServer,  // 10
  zsca_AnswerTimeout,         // 11
  zsca_NotAdmin,              // 12
  zsca_NotOwner,              // 13
  zsca_NoListMode,            // 14
  zsca_OperationError,        // 15
  zsca_NoManager,             // 16
  zsca_TooManyManagers,       // 17
  zsca_WrongText,             // 18
  zsca_WrongEmail,            // 19
  zsca_NotRegistered,         // 20
  zsca_NoSpeaker,             // 21
};
inline constexpr int32_t ZAVChannelCommandAnswerCount = 22;

// Indexed by the answer's value.
extern const std::u16string_view ZAVChannelCommandAnswerText[ZAVChannelCommandAnswerCount];
// The wire form with CR LF ("+OK\r\n", "-NONET\r\n"); empty for 1, 2, 4, 11.
extern const std::string_view ZAVChannelCommandAnswerWire[ZAVChannelCommandAnswerCount];
// The wire form without CR LF; empty for the same four.
extern const std::string_view ZAVChannelCommandAnswerToken[ZAVChannelCommandAnswerCount];
extern const uint8_t ZAVChannelCommandAnswerExitCodes[ZAVChannelCommandAnswerCount];

// The exit status of an answer; only the low 8 bits of the value index the
// table (a value beyond it gives status 3, as an unknown answer).
int CommandAnswerExitCode(int32_t answer);
// The user text and wire form of an answer (empty outside the table).
std::u16string_view CommandAnswerText(int32_t answer);
std::string_view CommandAnswerWire(int32_t answer);
// The first answer whose token equals Line byte for byte; false when none.
bool CommandAnswerFromToken(std::string_view line, TZAVChannelCommandAnswer &answer);

// The lines of a list answer ("+" n, then n lines), without their CR LF.
using TZAVChannelCommandAnswerList = std::vector<std::string>;

// ---- Request bodies as the daemon reads them ----
//
// Every text field is held three ways: the decoded text, the trimmed bytes
// and where those bytes stand in the line (Pos, counted from the LineStart
// given to the parser, else from the cursor at the call) with their length.

struct TCommandParse_Str {
  std::u16string Text;
  std::string Bytes;
  int32_t Pos = 0;
  int32_t Len = 0;
};

struct TCommandParse_StrStr {
  std::u16string Text1, Text2;
  std::string Bytes1, Bytes2;
  int32_t Pos1 = 0, Pos2 = 0;
  int32_t Len1 = 0, Len2 = 0;
};

struct TCommandParse_StrUInt32Str {
  std::u16string Text1, Text2;
  std::string Bytes1, Bytes2;
  int32_t Pos1 = 0, PosNumber = 0, Pos2 = 0;
  int32_t Len1 = 0, LenNumber = 0, Len2 = 0;
  uint32_t Number = 0;
};

struct TCommandParse_StrStrStrInt32 {
  std::u16string Text1, Text2, Text3;
  std::string Bytes1, Bytes2, Bytes3;
  int32_t Pos1 = 0, Pos2 = 0, Pos3 = 0;
  int32_t Len1 = 0, Len2 = 0, Len3 = 0;
  int32_t Number = 0;
};

// Each reads its fields at Cur; on success Cur and Remaining stand behind
// the last element read (nothing checks that the body ends there). On
// failure false; Cur and Remaining are then unspecified. Never raise for
// malformed input.
bool CommandParse_Str(const char *&cur, int32_t &remaining, TCommandParse_Str &out,
                      const char *lineStart = nullptr);
bool CommandParse_StrStr(const char *&cur, int32_t &remaining, TCommandParse_StrStr &out,
                         const char *lineStart = nullptr);
bool CommandParse_StrUInt32Str(const char *&cur, int32_t &remaining, TCommandParse_StrUInt32Str &out,
                               const char *lineStart = nullptr);
bool CommandParse_StrStrStrInt32(const char *&cur, int32_t &remaining, TCommandParse_StrStrStrInt32 &out,
                                 const char *lineStart = nullptr);

// Bytes of value 32 and below dropped at both ends.
std::string_view CommandTrimBytes(std::string_view s) noexcept;
