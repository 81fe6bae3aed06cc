/*
 * Converts between the wall clock, Unix seconds and date-time values (days since 1899-12-30, the
 * fraction being the time of day), writes and parses fixed-width timestamps, names signals, and
 * wraps the descriptor and limit calls of a daemon start. Calendar arithmetic runs on day counts
 * from 1970-01-01 through DaysFromCivil and CivilFromDays. DecodeDateTime reaches them by
 * subtracting UnixDateDelta, and PutTimestamp writes the fields it decodes. ParseTimestamp goes
 * the other way, adding UnixDateDelta to DaysFromCivil. No function keeps state between calls.
 */
#include "qen_unixutils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace {

// Milliseconds in a day, 24 x 3600 x 1000.
constexpr Int64 MsPerDay = 86400000;

// Days from 1970-01-01 to the given proleptic Gregorian date (negative
// before it).
Int64 DaysFromCivil(Int64 y, Int64 m, Int64 d)
{
  // Counts years from March, so January and February fall at the end of the previous year and a
  // leap day is the last day of its shifted year.
  y -= m <= 2;
  // Floors the division for negative years: y = -1 gives (-400) / 400 = -1, not 0.
  const Int64 era = (y >= 0 ? y : y - 399) / 400;
  const Int64 yoe = y - era * 400;
  // Day of the shifted year: March 1 gives (153 x 0 + 2) / 5 = 0, and January 1 (m + 9 = 10) gives
  // 1532 / 5 = 306.
  const Int64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Checked with 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 x 146097 +
  // 135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(Int64 z, Int64 &y, Int64 &m, Int64 &d)
{
  // Moves the origin to the start of the shifted year 0, the inverse of the final subtraction in
  // DaysFromCivil.
  z += 719468;
  const Int64 era = (z >= 0 ? z : z - 146096) / 146097;
  const Int64 doe = z - era * 146097;
  // Removes the leap days from the day of the era before dividing by 365, giving a year of era in
  // 0..399.
  const Int64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const Int64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const Int64 mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year, undoing the shift in DaysFromCivil.
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeapYear(Int64 y)
{
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

Int64 DaysInMonth(Int64 y, Int64 m)
{
  static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // M must be 1..12 or the table is read outside its bounds.
  return (m == 2 && IsLeapYear(y)) ? 29 : days[m - 1];
}

// The parts of a date-time value. The value is rounded to the millisecond
// as a whole (so 23:59:59.9996 carries into the next day); for a value
// before the origin the integral part is the day and the fraction, taken
// as positive, the time of day. Values far outside the calendar are held to
// about +-2.7 million years.
struct TDecoded {
  Int64 Year, Month, Day, Hour, Minute, Second, Millisecond;
};

TDecoded DecodeDateTime(TDateTime value)
{
  // NaN and infinities decode as the origin; the clamp keeps value x MsPerDay (at most 8.64e16)
  // well inside Int64.
  if (!std::isfinite(value))
    value = 0;
  if (value > 1e9)
    value = 1e9;
  else if (value < -1e9)
    value = -1e9;
  double scaled = value * static_cast<double>(MsPerDay);
  // Rounds half away from zero, so the carry into the next second or day happens here.
  Int64 total = static_cast<Int64>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  Int64 days = total / MsPerDay;
  // Days truncate toward zero and the time of day comes from the magnitude: -1.25 gives total
  // -108000000, days -1, msOfDay 21600000, that is 06:00.
  Int64 msOfDay = (total < 0 ? -total : total) % MsPerDay;

  TDecoded r;
  CivilFromDays(days - static_cast<Int64>(UnixDateDelta), r.Year, r.Month, r.Day);
  r.Hour = msOfDay / 3600000;
  r.Minute = msOfDay / 60000 % 60;
  r.Second = msOfDay / 1000 % 60;
  r.Millisecond = msOfDay % 1000;
  return r;
}

} // namespace

// ---- Time and dates ----

void GetLocalDateTimeParts(TDateTimeParts &parts)
{
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // Seconds and microseconds come from a single reading, so the millisecond matches the second.
  time_t t = tv.tv_sec;
  struct tm tm {};
  localtime_r(&t, &tm);
  parts.Year = static_cast<uint16_t>(tm.tm_year + 1900);
  parts.Month = static_cast<uint16_t>(tm.tm_mon + 1);
  parts.Day = static_cast<uint16_t>(tm.tm_mday);
  parts.Hour = static_cast<uint16_t>(tm.tm_hour);
  parts.Minute = static_cast<uint16_t>(tm.tm_min);
  // A leap second shows as second 59.
  parts.Second = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  parts.Millisecond = static_cast<uint16_t>(tv.tv_usec / 1000);
}

TDateTime LocalDateTimeNow()
{
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm tm {};
  localtime_r(&t, &tm);
  // tm_gmtoff is the zone's offset east of UTC at that instant, daylight saving time included.
  const double local = static_cast<double>(tv.tv_sec) + static_cast<double>(tm.tm_gmtoff) +
                       static_cast<double>(tv.tv_usec) / 1e6;
  // In a UTC zone, Unix time 0 gives 25569.0.
  return local / 86400.0 + UnixDateDelta;
}

Int32 GetLocalTimeOffset()
{
  time_t now = static_cast<time_t>(UnixNow());
  struct tm tm {};
  // If the breakdown fails, the offset is taken as 0.
  if (!gmtime_r(&now, &tm))
    return 0;
  // Clearing tm_isdst makes mktime read the UTC fields as standard local time, so daylight saving
  // time never enters the result.
  tm.tm_isdst = 0;
  time_t asLocal = mktime(&tm);
  if (asLocal == static_cast<time_t>(-1))
    return 0;
  // One hour east: the UTC wall time 12:00, read as local, is the instant an hour earlier, so the
  // result is -3600.
  return static_cast<Int32>(asLocal - now);
}

Int64 LocalDateTimeToUnix(TDateTime value)
{
  double ms = (value - UnixDateDelta) * static_cast<double>(MsPerDay);
  // NaN and infinities become 0; the bounds of ±9e18 ms fit Int64 before llround.
  if (!std::isfinite(ms))
    ms = 0;
  else if (ms > 9.0e18)
    ms = 9.0e18;
  else if (ms < -9.0e18)
    ms = -9.0e18;
  Int64 wholeMs = std::llround(ms);
  // Integer division truncates toward zero. For example, 25569.5 gives 43200000 ms, then 43200
  // plus the offset.
  return wholeMs / 1000 + GetLocalTimeOffset();
}

Int64 UnixNow()
{
  struct timeval tv {};
  // Microseconds are discarded.
  gettimeofday(&tv, nullptr);
  return static_cast<Int64>(tv.tv_sec);
}

namespace {

// Writes the fields of Value (year 4 digits, month, day, hour, minute,
// second 2 each, millisecond 3) into Text, with Seps[i] before field i + 1
// when Seps is not empty.
void PutTimestamp(std::u16string &text, TDateTime value, std::u16string_view seps)
{
  // The widths sum to 17; with six separators the text is 23 characters, the size of buf.
  static const Int32 widths[7] = {4, 2, 2, 2, 2, 2, 3};
  TDecoded d = DecodeDateTime(value);
  const Int64 fields[7] = {d.Year, d.Month, d.Day, d.Hour, d.Minute, d.Second, d.Millisecond};
  char16_t buf[23];
  char16_t *p = buf;
  for (int i = 0; i < 7; ++i) {
    // A non-empty Seps must hold at least six characters; "-- ::." puts '-', '-', ' ', ':', ':',
    // '.' between the fields.
    if (i > 0 && !seps.empty())
      *p++ = seps[i - 1];
    p = PutDecZeroPaddedU(p, fields[i], widths[i]);
  }
  text.assign(buf, static_cast<size_t>(p - buf));
}

} // namespace

void FormatTimestampCompact(std::u16string &text, TDateTime value)
{
  // An empty view writes the fields with no separators.
  PutTimestamp(text, value, {});
}

void FormatTimestamp(std::u16string &text, TDateTime value)
{
  PutTimestamp(text, value, u"-- ::.");
}

void ParseTimestamp(const char *p, Int32 n, TDateTime &value, Int32 &errorPos)
{
  // A negative length reads as empty input, so the year group fails at position 1.
  if (n < 0)
    n = 0;
  auto isDigit = [&](Int32 i) { return p[i] >= '0' && p[i] <= '9'; };

  static const Int32 widths[6] = {4, 2, 2, 2, 2, 2};
  Int64 fields[6] = {0, 1, 1, 0, 0, 0};
  Int32 starts[6] = {};
  Int32 i = 0; // 0-based index of the next byte
  for (int g = 0; g < 6; ++g) {
    // Any run of non-digits separates groups, so every separator style is accepted.
    while (i < n && !isDigit(i))
      ++i;
    // Positions are 1-based; when the input has ended, i equals n and the error points one past
    // the end.
    starts[g] = i + 1;
    Int64 v = 0;
    for (Int32 k = 0; k < widths[g]; ++k) {
      // A group needs its full width of digits. In "2024-1-31" the month group starts at position
      // 6 and fails there.
      if (i >= n || !isDigit(i)) {
        errorPos = starts[g];
        return;
      }
      v = v * 10 + (p[i] - '0');
      ++i;
    }
    fields[g] = v;
  }

  // Fraction of the second.
  while (i < n && !isDigit(i))
    ++i;
  Int64 numerator = 0;
  Int32 count = 0;
  while (i < n && isDigit(i)) {
    // Digits past the twelfth are consumed but ignored, which keeps the numerator below 1e12,
    // exact in a double.
    if (count < 12) {
      numerator = numerator * 10 + (p[i] - '0');
      ++count;
    }
    ++i;
  }
  while (i < n && !isDigit(i))
    ++i;
  // After the fraction only non-digits may follow; a later digit is reported at its own position.
  if (i < n) {
    errorPos = i + 1;
    return;
  }

  const Int64 year = fields[0], month = fields[1], day = fields[2];
  // For example, 2023-02-29 fails the DaysInMonth check and reports the year group's position.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    errorPos = starts[0];
    return;
  }
  const Int64 hour = fields[3], minute = fields[4], second = fields[5];
  // Fields are built only from digits and cannot be negative, so upper bounds are enough.
  if (hour > 23 || minute > 59 || second > 59) {
    errorPos = starts[3];
    return;
  }

  double fraction = 0;
  if (count > 0)
    fraction = static_cast<double>(numerator) / std::pow(10.0, count);
  // For example, 1970-01-01 gives 0 + 25569.
  const double date = static_cast<double>(DaysFromCivil(year, month, day)) + UnixDateDelta;
  const double secondsOfDay = static_cast<double>(hour * 3600 + minute * 60 + second);
  // For example, 12:00:00 with no fraction adds 43200 / 86400 = 0.5.
  value = date + (secondsOfDay + fraction) / 86400.0;
  errorPos = 0;
}

bool TryParseTimestamp(const char *p, Int32 n, TDateTime &value)
{
  Int32 errorPos = 0;
  ParseTimestamp(p, n, value, errorPos);
  // On failure, Value keeps whatever it held before.
  return errorPos == 0;
}

// ---- Signal names ----

const SignalRecord SignalNameTable[] = {
#ifdef SIGEMT
    {u"SIGEMT", SIGEMT},
#endif
    {u"SIGSYS", SIGSYS},
#ifdef SIGINFO
    {u"SIGINFO", SIGINFO},
#endif
    {u"SIGABRT", SIGABRT},
    {u"SIGALRM", SIGALRM},
    {u"SIGBUS", SIGBUS},
    {u"SIGCHLD", SIGCHLD},
    {u"SIGCONT", SIGCONT},
    {u"SIGFPE", SIGFPE},
    {u"SIGHUP", SIGHUP},
    {u"SIGILL", SIGILL},
    {u"SIGINT", SIGINT},
    {u"SIGIO", SIGIO},
    {u"SIGKILL", SIGKILL},
    {u"SIGPIPE", SIGPIPE},
    {u"SIGPROF", SIGPROF},
    {u"SIGQUIT", SIGQUIT},
    {u"SIGSEGV", SIGSEGV},
    {u"SIGSTOP", SIGSTOP},
    {u"SIGTERM", SIGTERM},
    {u"SIGTRAP", SIGTRAP},
    {u"SIGTTIN", SIGTTIN},
    {u"SIGTTOU", SIGTTOU},
    {u"SIGTSTP", SIGTSTP},
    {u"SIGURG", SIGURG},
    {u"SIGUSR1", SIGUSR1},
    {u"SIGUSR2", SIGUSR2},
    {u"SIGVTALRM", SIGVTALRM},
    {u"SIGWINCH", SIGWINCH},
    {u"SIGXCPU", SIGXCPU},
    {u"SIGXFSZ", SIGXFSZ},
};
const Int32 SignalNameTableCount =
    static_cast<Int32>(sizeof(SignalNameTable) / sizeof(SignalNameTable[0]));

std::u16string SignalName(Int32 sig)
{
  // The search is linear; where two rows share a number, the earlier row's name wins.
  for (Int32 i = 0; i < SignalNameTableCount; ++i)
    if (SignalNameTable[i].Number == sig)
      return SignalNameTable[i].Name;
  // For example, 99 gives "Signal #99".
  return u"Signal #" + IntToStrU(sig);
}

// ---- Descriptors of a daemon ----

Int32 CreatePipe(Int32 &readFd, Int32 &writeFd)
{
  int fds[2];
  // On failure the result is -1 with errno from pipe2, and the out parameters are left unchanged.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  readFd = fds[0];
  writeFd = fds[1];
  return 0;
}

namespace {

// Opens the null device and puts it onto Target. When the open itself
// returned Target (the descriptor was closed), it is already in place: it
// stays open and loses close-on-exec like a duplicated one.
void NullOnto(int flags, int target)
{
  // If open itself returns the target, the descriptor was free and it is kept as is.
  int fd = open(NullDevicePath, flags | O_CLOEXEC);
  if (fd < 0)
    return;
  if (fd == target) {
    // Clearing FD_CLOEXEC lets the standard descriptor survive an exec, like the dup2 copy.
    fcntl(fd, F_SETFD, 0);
    return;
  }
  dup2(fd, target); // the copy is not close-on-exec
  close(fd);
}

} // namespace

void RedirectStdioToNull()
{
  // If descriptor 0 was closed, open returns the lowest free number, 0, which the equal-target
  // branch keeps.
  NullOnto(O_RDONLY, 0);
  NullOnto(O_WRONLY, 1);
  NullOnto(O_WRONLY, 2);
}

void CloseInheritedFds()
{
  CloseInheritedFdsExcept(-1, -1);
}

void CloseInheritedFdsExcept(Int32 a, Int32 b)
{
  struct stat st;
  // Only 3..1023 are probed; descriptors above 1023 stay open.
  for (int fd = 3; fd <= 1023; ++fd) {
    // Negative A or B never match, since fd starts at 3.
    if (fd == a || fd == b)
      continue;
    // Only descriptors fstat accepts are closed.
    if (fstat(fd, &st) == 0)
      close(fd);
  }
}

Int32 GetNoFileLimits(Int64 &soft, Int64 &hard)
{
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0)
    return errno;
  // RLIM_INFINITY maps to INT64_MAX, and SetNoFileSoftLimit maps it back.
  soft = r.rlim_cur == RLIM_INFINITY ? INT64_MAX : Int64(r.rlim_cur);
  hard = r.rlim_max == RLIM_INFINITY ? INT64_MAX : Int64(r.rlim_max);
  return 0;
}

Int32 SetNoFileSoftLimit(Int64 soft)
{
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0)
    return errno;
  // A soft value above the current hard limit makes setrlimit fail, and its errno is returned.
  r.rlim_cur = soft == INT64_MAX ? RLIM_INFINITY : rlim_t(soft);
  if (setrlimit(RLIMIT_NOFILE, &r) != 0)
    return errno;
  return 0;
}
