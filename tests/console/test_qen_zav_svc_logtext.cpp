// The log text: the time prefix, the drain of the log queue, writing and
// reopening the log file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <string>

#include "qen_syscharset.h"
#include "qen_zav_console_main.h"
#include "qen_zav_svc_logtext.h"
#include "zav_test_support.h"

namespace {

// Takes the parts in year, month, day, hour, minute, second, millisecond order, so each step below
// reads in the same order as its expected text.
TDateTimeParts P(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t ms)
{
  return TDateTimeParts{y, mo, d, h, mi, s, ms};
}

TEST(LogPrefix, SequenceOfTimes)
{
  // One prefix object across the sequence: the cached digits must follow
  // every change (year roll-over, same millisecond in another second).
  struct Step {
    TDateTimeParts Parts;
    const char *Text;
  } steps[] = {
      {P(2026, 12, 31, 23, 59, 59, 999), "2026-12-31 23:59:59.999: "},
      {P(2027, 1, 1, 0, 0, 0, 0), "2027-01-01 00:00:00.000: "},
      {P(2027, 1, 1, 0, 0, 1, 0), "2027-01-01 00:00:01.000: "},
      {P(2027, 1, 1, 0, 0, 1, 7), "2027-01-01 00:00:01.007: "},
      {P(2027, 1, 1, 0, 0, 1, 70), "2027-01-01 00:00:01.070: "},
      {P(1999, 9, 9, 9, 9, 9, 70), "1999-09-09 09:09:09.070: "},
      {P(2000, 10, 20, 12, 34, 56, 789), "2000-10-20 12:34:56.789: "},
  };
  TZAVLogPrefix prefix;
  for (const auto &s : steps) {
    const std::string_view text = prefix.Build(s.Parts);
    // "YYYY-MM-DD hh:mm:ss.mmm: " is 4+1+2+1+2+1+2+1+2+1+2+1+3+2 = 25 characters, whatever the
    // date.
    EXPECT_EQ(text.size(), 25u);
    EXPECT_EQ(std::string(text), s.Text);
  }
}

TEST(LogPrefix, NowHasTheFixedShape)
{
  const std::string text = ZAVLogTimePrefixNow();
  // The clock is real, so only the shape is checked, not the digits.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: )"))) << text;
  // The aborted line is the current time prefix, then "Aborted: ", then the given name in
  // brackets.
  const std::u16string aborted = AbortedLineText(u"SIGTERM");
  EXPECT_TRUE(std::regex_match(UnicodeToUTF8(aborted),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: Aborted: \[SIGTERM\])")));
}

// 300 lines drain as 128 + 128 + 44, with one flush after each non-empty call.
TEST(LogDrain, ThreeHundredLinesGoOutInBatchesOf128)
{
  std::deque<std::u16string> queue;
  for (int i = 0; i < 300; ++i)
    queue.push_back(u"line " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"#" +
                    SystemCharsetToUnicode(std::to_string(i)));
  std::vector<std::u16string> written;
  int flushes = 0;
  int flushedAt = -1;
  // Returning false on an empty queue is what ends a drain before its 128-line limit.
  auto pop = [&](std::u16string &line) {
    if (queue.empty())
      return false;
    line = queue.front();
    queue.pop_front();
    return true;
  };
  auto write = [&](const std::u16string &line) { written.push_back(line); };
  auto flush = [&]() {
    ++flushes;
    // flushedAt records how many lines were written when flush ran; 128 shows the flush comes
    // after the batch's writes, not between them.
    flushedAt = static_cast<int>(written.size());
  };

  EXPECT_EQ(ZAVDrainLogLines(pop, write, flush), 128);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(flushedAt, 128);
  EXPECT_EQ(ZAVDrainLogLines(pop, write, flush), 128);
  EXPECT_EQ(ZAVDrainLogLines(pop, write, flush), 44);
  EXPECT_EQ(flushes, 3);
  // Nothing left: no write, no flush.
  EXPECT_EQ(ZAVDrainLogLines(pop, write, flush), 0);
  EXPECT_EQ(flushes, 3);
  ASSERT_EQ(written.size(), 300u);
  // Each written line must carry its own index, so nothing was lost, doubled or reordered across
  // the batches.
  for (int i = 0; i < 300; ++i)
    EXPECT_NE(written[i].find(u"#" + SystemCharsetToUnicode(std::to_string(i))), std::u16string::npos);
}

class LogTextFile : public ::testing::Test {
 protected:
  // Each test gets a scratch directory of its own, so the log file starts absent.
  ScratchDir Dir{"zav_logtext"};
  std::string Path() const { return Dir.Path() + "/server.log"; }
  std::u16string PathU() const { return SystemCharsetToUnicode(Path()); }
};

TEST_F(LogTextFile, LinesPrefixesAndEmptyLines)
{
  TZAVLogText log;
  log.OpenFile(PathU());
  EXPECT_FALSE(log.IsStdout());
  log.WriteLineFlush(u"banner");
  log.WritePrefixedLine("2026-01-02 03:04:05.006: ", u"text");
  // An empty text still gets its prefix and the newline.
  log.WritePrefixedLine("2026-01-02 03:04:05.007: ", u"");
  log.Flush();
  // WriteLineFlush writes the line without any time prefix.
  EXPECT_EQ(ReadFile(Path()), "banner\n2026-01-02 03:04:05.006: text\n2026-01-02 03:04:05.007: \n");
  log.Close();

  // Opening again appends.
  TZAVLogText again;
  again.OpenFile(PathU());
  again.WriteLineFlush(u"more");
  again.Close();
  // The second object appends to what the first wrote; only the last five bytes are checked.
  EXPECT_EQ(ReadFile(Path()).substr(ReadFile(Path()).size() - 5), "more\n");
}

TEST_F(LogTextFile, ReopenAfterTheFileWasMovedAway)
{
  TZAVLogText log;
  log.OpenFile(PathU());
  log.WriteLineFlush(u"before");
  const std::string moved = Dir.Path() + "/server.log.1";
  // The rename keeps the open handle on the moved file, so "still old" lands there until Reopen
  // opens the path again.
  ASSERT_EQ(rename(Path().c_str(), moved.c_str()), 0);
  log.WriteLineFlush(u"still old");
  log.Reopen();
  log.WriteLineFlush(u"after");
  log.Close();
  EXPECT_EQ(ReadFile(moved), "before\nstill old\n");
  EXPECT_EQ(ReadFile(Path()), "after\n");
}

TEST_F(LogTextFile, FailedReopenKeepsWritingToTheOpenFile)
{
  const std::string sub = Dir.Path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const std::string path = sub + "/server.log";
  const std::string moved = Dir.Path() + "/kept.log";
  TZAVLogText log;
  log.OpenFile(SystemCharsetToUnicode(path));
  log.WriteLineFlush(u"one");
  // The log's directory disappears: the reopen cannot create the file.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  // The failed reopen keeps the old handle, so "two" still reaches the moved file.
  EXPECT_ANY_THROW(log.Reopen());
  log.WriteLineFlush(u"two");
  log.Close();
  EXPECT_EQ(ReadFile(moved), "one\ntwo\n");
}

TEST_F(LogTextFile, OpenFailureRaisesAndKeepsStandardOutput)
{
  TZAVLogText log;
  // A fresh log writes to standard output until a file opens; a failed open leaves that unchanged.
  EXPECT_TRUE(log.IsStdout());
  EXPECT_ANY_THROW(log.OpenFile(SystemCharsetToUnicode(Dir.Path() + "/missing/dir/x.log")));
  EXPECT_TRUE(log.IsStdout());
}

}  // namespace
