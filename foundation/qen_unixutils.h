// Wall-clock and process helpers: the local date and time in parts (the log
// line prefix), local date-time values and Unix seconds, the two fixed-width
// timestamp texts and a tolerant timestamp parser (list files store times
// this way), signal names, the descriptor steps of a daemon start and the
// limit of open descriptors.
//
// Elapsed time is not measured here: that is the millisecond tick of
// qen_types.
//
// A date-time value (TDateTime) counts days since 1899-12-30 00:00 local
// time, the fraction being the time of day; 25569 days separate that origin
// from 1970-01-01.
//
// Nothing here raises or keeps state. The descriptor helpers are meant for
// the main thread during the daemon start, before other threads exist.
#pragma once

#include <cstdint>
#include <string>

#include "qen_types.h"

using TDateTime = double;

// Days from the date-time origin (1899-12-30) to 1970-01-01.
constexpr double UnixDateDelta = 25569.0;

// The null device the standard descriptors of a daemon point to.
constexpr char NullDevicePath[] = "/dev/null";

struct TDateTimeParts {
  uint16_t Year;
  uint16_t Month;        // 1..12
  uint16_t Day;          // 1..31
  uint16_t Hour;         // 0..23
  uint16_t Minute;
  uint16_t Second;
  uint16_t Millisecond;  // 0..999
};

// ---- Time and dates ----

// The current local date and time.
void GetLocalDateTimeParts(TDateTimeParts &parts);
// The current local date and time as a date-time value (microseconds kept).
TDateTime LocalDateTimeNow();
// The current Unix time broken down as UTC, read back as local time, minus
// the current Unix time: minus the zone's standard offset from UTC (-3600
// one hour east of Greenwich, also while daylight saving time is in effect).
Int32 GetLocalTimeOffset();
// (Value - 25569) x 86400 seconds, truncated toward zero (after rounding to
// the millisecond, so that a whole second held inexactly in the double is
// not lost), plus GetLocalTimeOffset.
Int64 LocalDateTimeToUnix(TDateTime value);
// The current Unix time in whole seconds.
Int64 UnixNow();

// "YYYYMMDDhhmmsszzz" (17 characters).
void FormatTimestampCompact(std::u16string &text, TDateTime value);
// "YYYY-MM-DD hh:mm:ss.zzz" (23 characters).
// In both, the fields come from Value by calendar rules, the millisecond
// rounded to the nearest of the day; each field writes exactly its width of
// digits, the lowest ones of a longer number.
void FormatTimestamp(std::u16string &text, TDateTime value);

// Reads the digit groups year (4 digits), month, day, hour, minute, second
// (2 digits each), each after any non-digits, then an optional fraction of
// the second (up to 12 digits count, more are skipped). Both
// "20240131235959123" and "2024-01-31 23:59:59.123" parse. ErrorPos is 0 on
// success, else the 1-based position where parsing failed (the group's
// start, one past the end when the input ended before it; the year group
// for an invalid date, the hour group for an invalid time; a digit after
// the fraction). Value is set on success only.
void ParseTimestamp(const char *p, Int32 n, TDateTime &value, Int32 &errorPos);
bool TryParseTimestamp(const char *p, Int32 n, TDateTime &value);

// ---- Signal names ----

struct SignalRecord {
  const char16_t *Name;
  Int32 Number;
};

// The names SignalName knows, in the order it searches them (signals the
// platform lacks have no row).
extern const SignalRecord SignalNameTable[];
extern const Int32 SignalNameTableCount;

// The table's name of Sig ("SIGTERM"), else "Signal #" and the number.
std::u16string SignalName(Int32 sig);

// ---- Descriptors of a daemon ----

// A pipe (both ends close-on-exec): 0, or a negative value with errno set.
// The descriptors are set on success only.
Int32 CreatePipe(Int32 &readFd, Int32 &writeFd);
// Standard input, output and error onto "/dev/null"; failures are ignored.
void RedirectStdioToNull();
// Closes every open descriptor from 3 to 1023.
void CloseInheritedFds();
// The same, keeping A and B open (a negative A or B keeps nothing).
void CloseInheritedFdsExcept(Int32 a, Int32 b);

// ---- Descriptor limit ----

// The process's soft and hard limits of open descriptors (RLIMIT_NOFILE;
// no limit reads as INT64_MAX): 0, or the errno of the failing call.
Int32 GetNoFileLimits(Int64 &soft, Int64 &hard);
// Sets the soft limit, keeping the hard one: 0, or the errno of the
// failing call.
Int32 SetNoFileSoftLimit(Int64 soft);
