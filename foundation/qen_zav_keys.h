// Sort keys, hashed keys, time intervals, client-version bits and the field
// splitter of list-file lines.
//
// Sort keys are byte strings whose length is a whole number of 8-byte words,
// so that the sorted string map compares them a word at a time:
// - a sort key is the source bytes zero-padded to the next multiple of 8;
// - a text sort key additionally has every 8-byte block byte-reversed, so a
//   block read as a little-endian unsigned 64-bit word orders like the source
//   bytes in their order;
// - a hashed key is a 16-bit hash (little-endian) followed by the bytes,
//   zero-padded to the next multiple of 8.
// The comparators walk min(length a, length b) div 8 words and, when those
// are equal, order by length. This order decides the line order of generated
// list files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qen_exception.h"

// ---- Sort keys ----

std::string MakeTextSortKey(std::string_view s);
std::string MakeTextSortKeyBE(std::string_view s);
// Byte-reverses every 8-byte block in place; a negative length or one not a
// multiple of 8 raises Exception "Wrong length for text sort: %d".
void SwapTextSortKey(void *p, int32_t len);
// -1 / 1 at the first unequal word (compared as unsigned 64-bit values), else
// length a - length b.
int CompareTextSortKeys(std::string_view a, std::string_view b);
// The same with the words compared as signed 64-bit values.
int CompareTextSortKeysSigned(std::string_view a, std::string_view b);

// ---- Hashed keys ----

constexpr uint16_t QenHashSearchCrcStart = 31250;

struct TQenHashSearch {
  int32_t Hash = 0; // the 16-bit hash
  std::string Key;  // the hashed key
};

// The low 16 bits of Hash (little-endian), the bytes, zeros up to the next
// multiple of 8 of (length + 2).
std::string MakeHashedKey(int32_t hash, std::string_view s);
// Hash = Crc16Update(31250) over the bytes; Key = MakeHashedKey(Hash, bytes).
TQenHashSearch MakeHashedKeyRec(std::string_view s);
void AssignIntText(TQenHashSearch &rec, int32_t number, std::string text);

// ---- Time intervals ----
// Decimal counts each followed by a unit letter y (year), o (month), d, h, m
// or s in either case, each unit at most once, in any order; a blank after
// the digits and digits at the very end count as seconds.

constexpr int64_t DurationYearSeconds = 31556736; // 365.24 days
constexpr int64_t DurationMonthSeconds = 2629728; // 30.436 days
constexpr int64_t DurationDaySeconds = 86400;
constexpr int64_t DurationHourSeconds = 3600;
constexpr int64_t DurationMinuteSeconds = 60;

struct TDurationParts {
  int32_t Years = 0;
  int32_t Months = 0;
  int32_t Days = 0;
  int32_t Hours = 0;
  int32_t Minutes = 0;
  int32_t Seconds = 0;
};

// True when the text is a valid interval; Parts then holds the counts.
bool ParseDuration(std::u16string_view text, TDurationParts &parts);
// The sum of each positive count times its unit.
int64_t DurationToSeconds(const TDurationParts &parts);
// Years = Months = 0; days, hours, minutes and seconds of the value.
void SplitDuration(int64_t seconds, TDurationParts &parts);
// 0s, 59s, 1m00s, 1h01m01s, 1d01h01m01s.
std::u16string FormatDuration(int64_t seconds);

// ---- Client-version capability bits ----
// (client version in the decimal form of the handshake, e.g. 2014004)

constexpr uint32_t ZAVCVF_Below2010002 = 0x1;
constexpr uint32_t ZAVCVF_From2014003 = 0x4;
constexpr uint32_t ZAVCVF_UpTo2012002 = 0x8;

// Capability bits of the client version; OutProtoVersion := protoVersion.
uint32_t ClientVersionFlags(int32_t protoVersion, int32_t clientVersion, int32_t &outProtoVersion);

// ---- Field splitter ----

struct TFieldSlice {
  const char *P = nullptr;
  int32_t Len = 0;
};

struct TFieldSplitRec {
  const char *Data = nullptr;    // the line
  TFieldSlice *Fields = nullptr; // caller's array of MaxFields slices
  int32_t Len = 0;
  int32_t MaxFields = 0;
  char Separator = '|';
};

// Cuts the line into at most MaxFields fields at Separator and fills the
// remaining slices with empty fields. Returns the number of fields found, or
// -2 when a field holds a control byte (0-8, 10-31; TAB is allowed). Text
// after the MaxFields-th field is not looked at.
int32_t SplitFields(TFieldSplitRec &rec);
