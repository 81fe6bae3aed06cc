// Growable builders in which log lines, protocol lines, list-file lines and
// answers are composed without intermediate strings.
//
// TStringBldU collects UTF-16 text; TStringBldA collects bytes and keeps them
// NUL-terminated at all times (Data[Len] == 0 once initialised), so that the
// buffer can go straight to byte-oriented calls. Both are owned by one thread
// at a time and reused with a clear between messages: growth is geometric
// (by one half for text, one quarter for bytes) and clearing keeps the
// storage, so a reused builder stops allocating once it has reached the
// size of its longest message.
//
//   TStringBldA b;
//   StringBldAInit(b, 256);
//   StringBldAAddString(b, "RX0");
//   StringBldAAddCRLF(b);
//   send(fd, b.Data, b.Len, MSG_NOSIGNAL);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_types.h"

class TTextFile;  // qen_fileutils.h

// ---- UTF-16 builder ----

struct TStringBldU {
  std::u16string Buf;  // storage: its length is the capacity
  Int32 Len = 0;       // units of content
  Int32 Capacity = 0;  // units of storage (== Buf.size())
};

// Empties B and sets the capacity for N units: max(N, 64) * 1.5, rounded up
// to a multiple of 64 (128 for N <= 64).
void StringBldUInit(TStringBldU &b, Int32 n);
// Len := 0; the storage stays.
void StringBldUClear(TStringBldU &b) noexcept;
void StringBldUAddChar(TStringBldU &b, char16_t ch);
void StringBldUAddSpace(TStringBldU &b);
void StringBldUAddColonSpace(TStringBldU &b);
void StringBldUAddString(TStringBldU &b, std::u16string_view s);
// ' ' and then S (the blank also when S is empty).
void StringBldUAddSpaceString(TStringBldU &b, std::u16string_view s);
void StringBldUAddInt(TStringBldU &b, Int32 v);
void StringBldUAddInt64(TStringBldU &b, Int64 v);
// Each byte as the unit of the same value; nothing for N <= 0.
void StringBldUAddAnsiBuf(TStringBldU &b, const char *p, Int32 n);
// Bytes below 32 and backslashes as "\x" + two upper-case hex digits, every
// other byte as the unit of the same value.
void StringBldUAddEscaped(TStringBldU &b, std::string_view s);
void StringBldUAddEscapedBuf(TStringBldU &b, const char *p, Int32 n);
// Host and Port as JoinHostPortU joins them.
void StringBldUAddHostPort(TStringBldU &b, std::u16string_view host, std::u16string_view port);
// The content as a string.
std::u16string StringBldUToString(const TStringBldU &b);

// ---- Byte builder ----

// Owns its block: the destructor frees it. Movable, not copyable.
struct TStringBldA {
  char *Data = nullptr;  // Capacity bytes, Data[Len] == 0
  Int32 Capacity = 0;
  Int32 Len = 0;

  TStringBldA() = default;
  TStringBldA(const TStringBldA &) = delete;
  TStringBldA &operator=(const TStringBldA &) = delete;
  TStringBldA(TStringBldA &&other) noexcept;
  TStringBldA &operator=(TStringBldA &&other) noexcept;
  ~TStringBldA();
};

// Data null, Capacity 0, Len 0, without freeing anything (for a builder not
// yet initialised).
void StringBldAZero(TStringBldA &b) noexcept;
// Zeroes B and allocates 80 bytes when N < 64, else (N + 31) rounded down to
// a multiple of 16; Data[0] := 0.
void StringBldAInit(TStringBldA &b, Int32 n);
// Room for N bytes of content and the NUL.
void StringBldAEnsure(TStringBldA &b, Int32 n);
// Len := 0, Data[0] := 0; the block stays.
void StringBldAClear(TStringBldA &b) noexcept;
// Frees the block; Data null, Capacity 0, Len 0.
void StringBldAFree(TStringBldA &b) noexcept;
// Raises Len to the next multiple of 8 (the skipped bytes carry no meaning).
void StringBldAAlign8(TStringBldA &b);
// Drops one trailing CR.
void StringBldAStripCR(TStringBldA &b) noexcept;

void StringBldAAddString(TStringBldA &b, std::string_view s);
void StringBldAAddStringCRLF(TStringBldA &b, std::string_view s);
void StringBldAAddChar(TStringBldA &b, char c);
void StringBldAAddCRLF(TStringBldA &b);
void StringBldAAddCharCRLF(TStringBldA &b, char c);
// Two upper-case hex digits.
void StringBldAAddHexByte(TStringBldA &b, uint8_t v);
// Nothing for N <= 0.
void StringBldAAddBuf(TStringBldA &b, const char *p, Int32 n);
void StringBldAAddBufCRLF(TStringBldA &b, const char *p, Int32 n);
void StringBldAAddInt(TStringBldA &b, Int32 v);
void StringBldAAddIntCRLF(TStringBldA &b, Int32 v);

// Tagged items: '<' tag '>' content "</" tag '>'. A tag is passed as one
// integer whose bytes, lowest first, are its characters (the tag "CT" is
// 'C' | 'T' << 8).
void StringBldAAddTag2(TStringBldA &b, uint32_t tag, std::string_view s);
void StringBldAAddTag2Buf(TStringBldA &b, uint32_t tag, const char *p, Int32 n);
void StringBldAAddTag3Buf(TStringBldA &b, uint32_t tag, const char *p, Int32 n);

// Hex-length field: the length header of S, then the bytes of S. Lengths up
// to 127 are two hex digits; longer ones "8n" and n bytes of the length in
// hex, most significant first (200 -> "81C8", 300 -> "82012C").
void StringBldAAddHexBer(TStringBldA &b, std::string_view s);
// The length header alone, for V.
void StringBldAAddHexBerNumber(TStringBldA &b, uint32_t v);

// Clears B and reads the next line of the text file F (open for reading)
// into it, straight from the file's buffer: up to LF, at most MaxLen bytes
// kept (the rest of a longer line is skipped), one CR before the LF dropped.
// A last line without LF is kept as read, a trailing CR included. An empty B
// at the end of the file means there was no further line. A read error
// raises EFileException with the file's reading message.
void StringBldAReadLnLimited(TTextFile &f, TStringBldA &b, Int32 maxLen);
