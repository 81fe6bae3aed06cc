#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qen_unixutils.h"
#include "qen_utf8.h"

namespace {

std::string Stamp(TDateTime v)
{
  std::u16string s;
  FormatTimestamp(s, v);
  return Utf16ToUtf8(s);
}

std::string CompactStamp(TDateTime v)
{
  std::u16string s;
  FormatTimestampCompact(s, v);
  return Utf16ToUtf8(s);
}

// Parses Text; the error position, and the value formatted when it parsed.
std::pair<Int32, std::string> Parse(const std::string &text)
{
  TDateTime v = -1;
  Int32 err = -1;
  ParseTimestamp(text.data(), static_cast<Int32>(text.size()), v, err);
  if (err != 0) {
    EXPECT_EQ(v, -1) << "value set on failure: " << text;
    return {err, ""};
  }
  return {0, Stamp(v)};
}

// Sets TZ for one test and restores the previous zone afterwards.
class UnixTimeZone : public ::testing::Test {
 protected:
  void SetUp() override
  {
    const char *old = getenv("TZ");
    if (old)
      f_Old = old;
  }
  void TearDown() override
  {
    if (f_Old)
      setenv("TZ", f_Old->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Use(const char *zone)
  {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> f_Old;
};

// Runs Body in a child process (descriptor tests must not disturb the test
// runner) and returns its exit status, -1 when it did not exit normally.
int InChild(const std::function<int()> &body)
{
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
    _exit(body());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsOpen(int fd)
{
  return fcntl(fd, F_GETFD) != -1;
}

bool IsCloseOnExec(int fd)
{
  int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

bool IsNullDevice(int fd)
{
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
         a.st_rdev == b.st_rdev;
}

int CountOpenAbove2()
{
  int n = 0;
  for (int fd = 3; fd < 1024; ++fd)
    n += IsOpen(fd);
  return n;
}

} // namespace

// ---- Timestamps ----

TEST(UnixTimestamp, ParseTable)
{
  struct Case {
    std::string input;
    Int32 errorPos;
    std::string formatted;
  } cases[] = {
      {"20240131235959123", 0, "2024-01-31 23:59:59.123"},
      {"2024-01-31 23:59:59.5", 0, "2024-01-31 23:59:59.500"},
      {"2024-01-31 23:59:59", 0, "2024-01-31 23:59:59.000"},
      {"2024-01-31 23:59:59.999", 0, "2024-01-31 23:59:59.999"},
      {"2024-01-31 23:59:59.1234567890129", 0, "2024-01-31 23:59:59.123"},
      {"x2024/01/31T23:59:59Z", 0, "2024-01-31 23:59:59.000"},
      {"2024-01-31 23:59:59 local", 0, "2024-01-31 23:59:59.000"},
      {"2024-02-29 00:00:00", 0, "2024-02-29 00:00:00.000"},
      {"2000-02-29 12:30:00", 0, "2000-02-29 12:30:00.000"},
      {"0001-01-01 00:00:00", 0, "0001-01-01 00:00:00.000"},
      {"9999-12-31 23:59:59", 0, "9999-12-31 23:59:59.000"},
      // A group with too few digits fails at its start.
      {"2024-1-31 00:00:00", 6, ""},
      {"24-01-31 00:00:00", 1, ""},
      // The input ends before a group: one past its end.
      {"20240131", 9, ""},
      {"", 1, ""},
      {"2024-01-31 23:59", 17, ""},
      // Invalid dates fail at the year group, invalid times at the hour.
      {"2024-02-30 00:00:00", 1, ""},
      {"2023-02-29 00:00:00", 1, ""},
      {"1900-02-29 00:00:00", 1, ""},
      {"  0000-01-01 00:00:00", 3, ""},
      {"2024-13-01 00:00:00", 1, ""},
      {"2024-00-10 00:00:00", 1, ""},
      {"2024-01-00 00:00:00", 1, ""},
      {"2024-01-31 24:00:00", 12, ""},
      {"2024-01-31 23:60:00", 12, ""},
      {"2024-01-31 23:59:60", 12, ""},
      // A digit after the fraction.
      {"2024-01-31 23:59:59.123 7", 25, ""},
      {"20240131235959123-4", 19, ""},
  };
  for (const Case &c : cases) {
    auto [err, formatted] = Parse(c.input);
    EXPECT_EQ(err, c.errorPos) << c.input;
    EXPECT_EQ(formatted, c.formatted) << c.input;
  }
}

TEST(UnixTimestamp, FractionAndTryParse)
{
  const std::string whole = "2000-01-01 00:00:00";
  TDateTime base = 0, half = 0, digits12 = 0, digits13 = 0;
  ASSERT_TRUE(TryParseTimestamp(whole.data(), static_cast<Int32>(whole.size()), base));
  std::string s = whole + ".5";
  ASSERT_TRUE(TryParseTimestamp(s.data(), static_cast<Int32>(s.size()), half));
  EXPECT_NEAR((half - base) * 86400.0, 0.5, 1e-6);
  s = whole + ".123456789012";
  ASSERT_TRUE(TryParseTimestamp(s.data(), static_cast<Int32>(s.size()), digits12));
  s = whole + ".1234567890129";
  ASSERT_TRUE(TryParseTimestamp(s.data(), static_cast<Int32>(s.size()), digits13));
  EXPECT_EQ(digits12, digits13); // the thirteenth digit is ignored
  EXPECT_EQ(base, 36526.0);      // days from 1899-12-30 to 2000-01-01

  TDateTime untouched = 7;
  s = "2024-02-30 00:00:00";
  EXPECT_FALSE(TryParseTimestamp(s.data(), static_cast<Int32>(s.size()), untouched));
  EXPECT_EQ(untouched, 7);
}

TEST(UnixTimestamp, FormatTable)
{
  struct Case {
    TDateTime value;
    std::string formatted, compact;
  } cases[] = {
      {0, "1899-12-30 00:00:00.000", "18991230000000000"},
      {25569.5, "1970-01-01 12:00:00.000", "19700101120000000"},
      {36526.25, "2000-01-01 06:00:00.000", "20000101060000000"},
      // Rounded to the millisecond, carrying into the next day.
      {36526.0 - 0.0004 / 86400.0, "2000-01-01 00:00:00.000", "20000101000000000"},
      {36526.0 + 1.0006 / 86400.0, "2000-01-01 00:00:01.001", "20000101000001001"},
      // Before the origin: the whole part is the day, the fraction the time.
      {-1.25, "1899-12-29 06:00:00.000", "18991229060000000"},
      // A year above 9999 keeps its lowest four digits.
      {2958466.0 + 2.0, "0000-01-03 00:00:00.000", "00000103000000000"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Stamp(c.value), c.formatted) << c.value;
    EXPECT_EQ(CompactStamp(c.value), c.compact) << c.value;
  }
}

TEST(UnixTimestamp, FormatAndParseRoundTrip)
{
  for (const char *text : {"2024-01-31 23:59:59.123", "1970-01-01 00:00:00.001",
                           "2038-01-19 03:14:07.999", "1999-12-31 23:59:59.999",
                           "2100-03-01 00:00:00.000"}) {
    auto [err, formatted] = Parse(text);
    EXPECT_EQ(err, 0) << text;
    EXPECT_EQ(formatted, text);
  }
}

// ---- Local time ----

TEST_F(UnixTimeZone, LocalDateTimeToUnixInUtc)
{
  Use("UTC0");
  EXPECT_EQ(GetLocalTimeOffset(), 0);
  EXPECT_EQ(LocalDateTimeToUnix(25569.5), 43200);
  EXPECT_EQ(LocalDateTimeToUnix(25569.0), 0);
  EXPECT_EQ(LocalDateTimeToUnix(25568.75), -21600);

  // Every whole second parsed must come back exactly (a plain truncation of
  // the double loses a second on many of them).
  struct tm tm {};
  for (time_t t = 1706745599 - 3 * 86400; t <= 1706745599; t += 7) {
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    TDateTime v = 0;
    ASSERT_TRUE(TryParseTimestamp(text, static_cast<Int32>(strlen(text)), v)) << text;
    ASSERT_EQ(LocalDateTimeToUnix(v), static_cast<Int64>(t)) << text;
  }
}

TEST_F(UnixTimeZone, OffsetIsMinusTheStandardOffset)
{
  struct Case {
    const char *zone;
    Int32 offset;
  } cases[] = {
      // With daylight saving rules: the standard offset all year round.
      {"CET-1CEST,M3.5.0,M10.5.0/3", -3600},
      {"EST5EDT,M3.2.0,M11.1.0", 18000},
      {"IST-5:30", -19800},
  };
  for (const Case &c : cases) {
    Use(c.zone);
    EXPECT_EQ(GetLocalTimeOffset(), c.offset) << c.zone;
    EXPECT_EQ(LocalDateTimeToUnix(25569.5), 43200 + c.offset) << c.zone;
  }
}

// The system clock in whole seconds, read as the functions under test read
// it: time() reads a coarser clock that may still show the last second
// just after a second boundary.
namespace {
time_t SystemClockSeconds()
{
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}
}  // namespace

TEST(UnixLocalTime, NowAgreesWithTheSystemClock)
{
  for (int attempt = 0; attempt < 5; ++attempt) {
    time_t before = SystemClockSeconds();
    TDateTimeParts parts{};
    GetLocalDateTimeParts(parts);
    Int64 now = UnixNow();
    time_t after = SystemClockSeconds();
    if (before != after)
      continue; // a second boundary passed: try again
    EXPECT_EQ(now, static_cast<Int64>(before));
    struct tm tm {};
    localtime_r(&before, &tm);
    EXPECT_EQ(parts.Year, tm.tm_year + 1900);
    EXPECT_EQ(parts.Month, tm.tm_mon + 1);
    EXPECT_EQ(parts.Day, tm.tm_mday);
    EXPECT_EQ(parts.Hour, tm.tm_hour);
    EXPECT_EQ(parts.Minute, tm.tm_min);
    EXPECT_EQ(parts.Second, tm.tm_sec);
    EXPECT_LT(parts.Millisecond, 1000);
    return;
  }
  FAIL() << "clock kept crossing second boundaries";
}

// ---- Signal names ----

TEST(UnixSignalNames, TableFollowsThePlatform)
{
  const char *const order[] = {"SIGEMT",  "SIGSYS",  "SIGINFO", "SIGABRT",  "SIGALRM", "SIGBUS",
                               "SIGCHLD", "SIGCONT", "SIGFPE",  "SIGHUP",   "SIGILL",  "SIGINT",
                               "SIGIO",   "SIGKILL", "SIGPIPE", "SIGPROF",  "SIGQUIT", "SIGSEGV",
                               "SIGSTOP", "SIGTERM", "SIGTRAP", "SIGTTIN",  "SIGTTOU", "SIGTSTP",
                               "SIGURG",  "SIGUSR1", "SIGUSR2", "SIGVTALRM", "SIGWINCH", "SIGXCPU",
                               "SIGXFSZ"};
  std::vector<std::string> expected;
  for (const char *name : order) {
#ifndef SIGEMT
    if (std::string(name) == "SIGEMT")
      continue;
#endif
#ifndef SIGINFO
    if (std::string(name) == "SIGINFO")
      continue;
#endif
    expected.push_back(name);
  }
  std::vector<std::string> names;
  for (Int32 i = 0; i < SignalNameTableCount; ++i) {
    names.push_back(Utf16ToUtf8(SignalNameTable[i].Name));
    // Every row's number has its own name (no earlier row shadows it).
    EXPECT_EQ(SignalName(SignalNameTable[i].Number), SignalNameTable[i].Name);
  }
  EXPECT_EQ(names, expected);
}

TEST(UnixSignalNames, NamesAndNumbers)
{
  struct Case {
    Int32 sig;
    std::u16string name;
  } cases[] = {
      {SIGTERM, u"SIGTERM"}, {SIGINT, u"SIGINT"},     {SIGHUP, u"SIGHUP"},
      {SIGUSR1, u"SIGUSR1"}, {SIGUSR2, u"SIGUSR2"},   {SIGCHLD, u"SIGCHLD"},
      {SIGPIPE, u"SIGPIPE"}, {SIGKILL, u"SIGKILL"},   {SIGSYS, u"SIGSYS"},
      {0, u"Signal #0"},     {-1, u"Signal #-1"},     {1000, u"Signal #1000"},
      {SIGRTMIN, u"Signal #" + Utf8ToUtf16(std::to_string(SIGRTMIN))},
  };
  for (const Case &c : cases)
    EXPECT_EQ(SignalName(c.sig), c.name) << c.sig;
}

// ---- Descriptors ----

TEST(UnixDescriptors, CreatePipeGivesCloseOnExecEnds)
{
  Int32 r = -1, w = -1;
  ASSERT_EQ(CreatePipe(r, w), 0);
  EXPECT_TRUE(IsCloseOnExec(r));
  EXPECT_TRUE(IsCloseOnExec(w));
  ASSERT_EQ(write(w, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(r, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(r);
  close(w);

  // Out of descriptors: a negative result, errno set, the ends untouched.
  int status = InChild([] {
    struct rlimit rl {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return 10;
    Int32 a = 77, b = 78;
    Int32 res = CreatePipe(a, b);
    int err = errno;
    if (res >= 0)
      return 11;
    if (err != EMFILE)
      return 12;
    return (a == 77 && b == 78) ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

TEST(UnixDescriptors, CloseInheritedKeepsStandardAndExceptedOnes)
{
  struct Case {
    Int32 a, b;
    bool keep5, keep100;
  } cases[] = {{-1, -1, false, false}, {100, -1, false, true}, {5, 100, true, true},
               {-5, 5, true, false}};
  for (const Case &c : cases) {
    int status = InChild([&c] {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, 5) < 0 || dup2(fd, 100) < 0 || dup2(fd, 1023) < 0)
        return 10;
      if (c.a == -1 && c.b == -1)
        CloseInheritedFds();
      else
        CloseInheritedFdsExcept(c.a, c.b);
      int bad = 0;
      if (!IsOpen(0) || !IsOpen(1) || !IsOpen(2))
        bad |= 1;
      if (IsOpen(5) != c.keep5)
        bad |= 2;
      if (IsOpen(100) != c.keep100)
        bad |= 4;
      if (IsOpen(1023) || IsOpen(fd))
        bad |= 8;
      if (CountOpenAbove2() != int(c.keep5) + int(c.keep100))
        bad |= 16;
      return bad;
    });
    EXPECT_EQ(status, 0) << c.a << " " << c.b;
  }
}

TEST(UnixDescriptors, RedirectStdioToNull)
{
  // The standard descriptors open (as usual), or closed beforehand: either
  // way they end on the null device, inherited by programs started later,
  // and no other descriptor is left behind.
  for (int closedBefore : {0, 1, 3}) {
    int status = InChild([closedBefore] {
      for (int fd = 0; fd < closedBefore; ++fd)
        close(fd);
      int before = CountOpenAbove2();
      RedirectStdioToNull();
      int bad = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        if (!IsNullDevice(fd))
          bad |= 1 << fd;
        if (IsCloseOnExec(fd))
          bad |= 8 << fd;
      }
      if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY || (fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY ||
          (fcntl(2, F_GETFL) & O_ACCMODE) != O_WRONLY)
        bad |= 64;
      if (CountOpenAbove2() != before)
        bad |= 128;
      return bad;
    });
    EXPECT_EQ(status, 0) << "closed before: " << closedBefore;
  }
}

TEST(UnixDescriptors, NoFileLimitsReadAndRaiseTheSoftLimitOnly)
{
  // In a child: the limits set there never reach the other tests.
  int status = InChild([] {
    struct rlimit rl {50, 100};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      return 10;
    Int64 soft = 0, hard = 0;
    if (GetNoFileLimits(soft, hard) != 0 || soft != 50 || hard != 100)
      return 11;
    if (SetNoFileSoftLimit(80) != 0 || GetNoFileLimits(soft, hard) != 0 || soft != 80 || hard != 100)
      return 12;
    // Above the hard limit: refused, nothing changes.
    if (SetNoFileSoftLimit(101) != EINVAL || GetNoFileLimits(soft, hard) != 0 || soft != 80 || hard != 100)
      return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
