// The bottom of the library: base types, the 32-bit millisecond tick,
// descriptor helpers, pointer-and-count memory routines, decimal writers and
// the text helpers that configuration reading, protocol parsing, list files
// and logging share.
//
// Byte areas are `const char *` and an Int32 count; UTF-16 areas are
// `const char16_t *` and a count of units. A count of 0 or less always means
// "nothing" and never touches memory. Names ending in `A` work on byte
// strings, in `U` on UTF-16 text, in `Buf` on areas.
//
// Every routine is reentrant and keeps no state (the tick source can be
// replaced by tests only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qen_exception.h"

using Int32 = int32_t;
using Int64 = int64_t;

// Milliseconds of the monotonic clock, modulo 2^32 (wraps after ~49.7 days).
// Only differences of two ticks mean anything (TickElapsed, TickSub).
using TQenTick32 = uint32_t;

// A growable array of UTF-16 strings.
using TArrayOfUnicodeString = std::vector<std::u16string>;

// Result of a descriptor waiter's wait.
enum TWaiterResult : int32_t {
  wr_Timeout = 0,
  wr_Descriptor = 1,
  wr_Interrupt = 2,
  wr_Error = 3,
};

// Raised by RaiseNotImplemented.
QEN_DECLARE_EXCEPTION(ENotImplemented, Exception);

// The descriptor waiter's exceptions (their texts and raisers live with the
// waiter).
QEN_DECLARE_EXCEPTION(EWaiterException, Exception);
QEN_DECLARE_EXCEPTION(EWaiterTooLargeTime, EWaiterException);
QEN_DECLARE_EXCEPTION(EWaiterNoFreeResources, EWaiterException);
QEN_DECLARE_EXCEPTION(EWaiterTooManyResources, EWaiterException);
QEN_DECLARE_EXCEPTION(EWaiterErrorCreatePipe, EWaiterException);
QEN_DECLARE_EXCEPTION(EWaiterErrorWritePipe, EWaiterException);
QEN_DECLARE_EXCEPTION(EWaiterErrorKQueue, EWaiterException);

// ---- Millisecond tick ----

// (tv_sec * 1000 + tv_nsec div 1000000) mod 2^32 of CLOCK_MONOTONIC.
TQenTick32 GetTick32() noexcept;
// The tick that lay Ms milliseconds before Tick (modulo 2^32).
inline TQenTick32 TickSub(TQenTick32 tick, TQenTick32 ms) noexcept { return tick - ms; }
// Milliseconds from Start to Now (modulo 2^32).
inline TQenTick32 TickElapsed(TQenTick32 start, TQenTick32 now) noexcept { return now - start; }

// Tests only: makes GetTick32 return what Source returns (so that the wrap
// at 2^32 can be reached); nullptr restores the monotonic clock.
using TTick32Source = TQenTick32 (*)();
void SetTick32SourceForTests(TTick32Source source) noexcept;

// ---- Descriptors ----

// Closes Fd unless it is -1 (the result of close is not examined) and sets
// it to -1; a second call does nothing.
void FdCloseVar(int32_t &fd) noexcept;
// Adds O_NONBLOCK to the status flags; 0, or the errno of the failing call.
int32_t FdSetNonBlocking(int32_t fd) noexcept;

// ---- Memory ----

// Copies N bytes (no overlap); returns Dest + N (Dest when N <= 0).
char *MoveBytes(char *dest, const char *src, Int32 n) noexcept;
// True when the N bytes are equal (True for N <= 0).
bool MemEqual(const char *a, const char *b, Int32 n) noexcept;
// Difference of the first unequal pair as unsigned bytes (A's minus B's); 0
// when equal or N <= 0.
Int32 CompareBytes(const char *a, const char *b, Int32 n) noexcept;
// First byte equal to Value, nullptr when none.
const char *FindByte(uint8_t value, const char *p, Int32 n) noexcept;
inline char *FindByte(uint8_t value, char *p, Int32 n) noexcept {
  return const_cast<char *>(FindByte(value, static_cast<const char *>(p), n));
}
// First UTF-16 unit equal to Value, nullptr when none.
const char16_t *FindWord(const char16_t *p, char16_t value, Int32 n) noexcept;
// First LF (10), nullptr when none.
const char *FindLF(const char *p, Int32 n) noexcept;
inline char *FindLF(char *p, Int32 n) noexcept {
  return const_cast<char *>(FindLF(static_cast<const char *>(p), n));
}
// Number of UTF-16 units equal to Value.
Int32 CountWord(const char16_t *p, Int32 n, char16_t value) noexcept;
// Byte string of the N bytes (empty for N <= 0).
std::string BufToAnsiString(const char *p, Int32 n);

// ---- Decimal text ----
//
// The decimal form: an optional '-', the digits without leading zeros ('0'
// for zero), never a '+'. The buffer writers put the text right-aligned at
// the end of Buf (Size bytes or units, the last one a NUL), return its first
// character and set Size to its length.

// No size check: Buf holds at least 12 bytes.
char *IntToDecBuf(Int32 value, char *buf, Int32 &size) noexcept;
// The same in UTF-16 units (at least 12 units).
char16_t *IntToDecBufW(Int32 value, char16_t *buf, Int32 &size) noexcept;
// The same for 64-bit values (at least 21 units).
char16_t *Int64ToDecBufW(Int64 value, char16_t *buf, Int32 &size) noexcept;
// As IntToDecBuf, but raises Exception "Buffer too small" when the text and
// its NUL do not fit in Size bytes.
char *IntToDecBufChecked(char *buf, Int32 value, Int32 &size);
// Digits of |Value| right-aligned in Buf[0 .. Width-1], at least one, no
// padding; Width := digits written, returns the first digit. A longer number
// keeps its lowest Width digits. Width <= 0: Width := 0, returns Buf.
char *PutDecRight(char *buf, Int64 value, Int32 &width) noexcept;
// Exactly Width digits of |Value|, '0'-padded on the left (the lowest Width
// digits of a longer number); returns Buf + Width (Buf when Width <= 0).
char *PutDecZeroPaddedA(char *buf, Int64 value, Int32 width) noexcept;
char16_t *PutDecZeroPaddedU(char16_t *buf, Int64 value, Int32 width) noexcept;

std::string IntToStrA(Int32 value);
std::string Int64ToStrA(Int64 value);
std::u16string IntToStrU(Int32 value);
std::u16string Int64ToStrU(Int64 value);

// ---- Other ----

// Raises ENotImplemented: "Not implemented", or "Not implemented: " + Text.
[[noreturn]] void RaiseNotImplemented(std::u16string_view text = {});
// Always true.
bool AlwaysTrue() noexcept;

// ---- Host and port text ----

// "::0" -> "::", "[::0]" -> "[::]", anything else unchanged.
std::u16string NormalizeIPv6AnyU(std::u16string_view s);
std::string NormalizeIPv6AnyA(std::string_view s);
// Host ":" Port, the host in brackets when it is an IPv6 address without
// them ("::0" with "10023" gives "[::]:10023").
std::u16string JoinHostPortU(std::u16string_view host, std::u16string_view port);
std::string JoinHostPortA(std::string_view host, std::string_view port);

// ---- Searching and replacing ----

// 1-based position of the first Ch in S, 0 when absent.
Int32 CharPosU(char16_t ch, std::u16string_view s) noexcept;
// 1-based position of the first Sub in S, 0 when absent or either is empty.
Int32 PosU(std::u16string_view sub, std::u16string_view s) noexcept;
// Case-sensitive replacement; bit 0 of Flags: every occurrence (never
// rescanning a replacement), else the first only. An empty Pattern or S
// returns S unchanged.
std::u16string StringReplaceU(std::u16string_view s, std::u16string_view pattern,
                              std::u16string_view newText, Int32 flags);

// ---- Trimming ----

// Removes units 0..32, U+0085, U+00A0 and U+3000 at both ends.
std::u16string TrimU(std::u16string_view s);
// Removes bytes 0..32 at both ends.
std::string TrimA(std::string_view s);
// Trim bytes 0..32 of the area in place (P advances, N shrinks); return the
// new N. N <= 0 becomes 0.
Int32 TrimBuf(const char *&p, Int32 &n) noexcept;
Int32 TrimBufLeft(const char *&p, Int32 &n) noexcept;
Int32 TrimBufRight(const char *&p, Int32 &n) noexcept;

// ---- Tests and conversions ----

// True when the area holds a byte below 9 or from 10 to 31.
bool HasControlChars(const char *p, Int32 n) noexcept;
// UTF-8 bytes to text by the standard codec (malformed input becomes '?').
std::u16string AnsiToUnicodeRTL(std::string_view s);
// True when S is well-formed UTF-8 (decodes and re-encodes to the same bytes).
bool IsAnsiRoundTrip(std::string_view s);

// ---- Integer parsing ----
//
// Leading blanks skipped (1..32 in the NUL-terminated and string forms, where
// a NUL ends the text; 0..32 in the area forms), an optional sign directly
// followed by digits, digits up to the end; overflow fails. On failure the
// result is False and Value untouched.

bool TryPCharToInt(const char *p, Int32 &value) noexcept;
bool TryStrToIntU(std::u16string_view s, Int32 &value) noexcept;
bool TryBufToInt(const char *p, Int32 n, Int32 &value) noexcept;
bool TryStrToInt64U(std::u16string_view s, Int64 &value) noexcept;
bool TryBufToInt64(const char *p, Int32 n, Int64 &value) noexcept;

// An integer (non-zero is true) or, ASCII case-blind, TRUE YES ON T Y /
// FALSE NO OFF F N. False and B untouched otherwise. S is not trimmed.
bool TryStrToBool(std::u16string_view s, bool &b) noexcept;

// ---- UTF-8 ----

// Number of bytes that are not continuation bytes (0x80..0xBF).
Int32 UTF8CharCount(const char *p, Int32 n) noexcept;
// Bytes the first Count characters take; N when there are fewer; 0 when
// Count < 1.
Int32 UTF8CharsToBytes(const char *p, Int32 n, Int32 count) noexcept;
// The program's own decoder: stops for good at the first malformed or cut
// sequence (keeping what came before); a four-byte sequence gives one unit
// with the low 16 bits of its code point; overlong forms are accepted.
std::u16string UTF8BufDecode(const char *p, Int32 n);
std::u16string UTF8StrDecode(std::string_view s);
// Bytes S takes when each unit is encoded by itself (1, 2 or 3; a surrogate
// counts 3).
Int64 UTF8EncodedSize(std::u16string_view s) noexcept;

// ---- Escaping ----

// Every byte below 32 and every backslash as "\x" + two upper-case hex
// digits, every other byte as the unit of the same value.
std::u16string EscapeControlChars(std::string_view s);
std::u16string EscapeControlCharsBuf(const char *p, Int32 n);
