/*
 * Tests the collector, a buffered reader that is armed with one request at a time and then driven
 * by Collect with the current tick until it returns something other than colr_None. A request is a
 * line in place, a line into a byte builder, a fixed block, a copy into the caller's buffer, or an
 * idle wait. TFakeCollector feeds bytes from a scripted queue through the ReadData override, so
 * buffering, line cutting, the over-long policies and the timeouts can be checked exactly. The
 * socket and file sections repeat the key cases over socket pairs, TCP loopback and real files.
 * ExpectConsistent runs after every step, and CollectRun repeats arm-and-collect until the first
 * result that is not colr_Ready.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qen_collector_socket.h"
#include "qen_utf8.h"
#include "zav_test_support.h"

namespace {

std::u16string U(const char *s)
{
  return Utf8ToUtf16(s);
}

std::string ItemOf(const TCollectorBase &c)
{
  // Copies ItemLen bytes from Item; a null Item gives an empty string instead of a copy from null.
  return c.Item ? std::string(c.Item, size_t(c.ItemLen)) : std::string();
}

std::string BuilderText(const TStringBldA &b)
{
  // Copies Len bytes from the builder's data, giving an empty string when Data is null.
  return b.Data ? std::string(b.Data, size_t(b.Len)) : std::string();
}

// "abcdefghijklmnopqrstuvwxyzabc..." of N bytes.
std::string Letters(size_t n)
{
  std::string s;
  // Because of i % 26 the text repeats every 26 bytes, so any cut at 4 always reads "abcd" and a
  // misplaced byte shows up as a wrong letter.
  for (size_t i = 0; i < n; ++i)
    s.push_back(char('a' + i % 26));
  return s;
}

// The buffer bookkeeping every Collect must leave behind.
void ExpectConsistent(const TCollectorBase &c)
{
  // These hold for any request: 0 <= ReadPos <= FillEnd <= BufSize, and Pending is exactly the
  // unconsumed span between ReadPos and FillEnd.
  EXPECT_LE(0, c.ReadPos);
  EXPECT_LE(c.ReadPos, c.FillEnd);
  EXPECT_LE(c.FillEnd, c.BufSize);
  EXPECT_EQ(c.Pending, c.FillEnd - c.ReadPos);
  // Once nothing is pending, both positions must rewind to 0 so that the next request can use the
  // whole buffer.
  if (c.Pending == 0) {
    EXPECT_EQ(0, c.ReadPos);
    EXPECT_EQ(0, c.FillEnd);
  }
}

// A scripted source: every read takes bytes from the first arrival only (so
// arrivals stay separate reads); with nothing queued it reports its end, its
// failure or "would block".
class TFakeCollector : public TCollectorBase {
 public:
  // The size is passed unchanged to the base, which does the rounding checked below.
  explicit TFakeCollector(Int32 bufSize) : TCollectorBase(bufSize) {}

  // Each Feed is one arrival, and ReadData never reads across arrivals, so arrival boundaries are
  // also read boundaries.
  void Feed(std::string s) { Arrivals.push_back(std::move(s)); }
  // Splits S into arrivals of at most Piece bytes.
  void FeedPieces(const std::string &s, size_t piece)
  {
    // Splits S into arrivals of at most Piece bytes; for example 10 bytes with Piece 4 become
    // arrivals of 4, 4 and 2.
    for (size_t i = 0; i < s.size(); i += piece)
      Feed(s.substr(i, piece));
  }

  TCollectorReadResult ReadData(char *p, Int32 n, Int32 &got) override
  {
    got = 0;
    // A read of zero or fewer bytes is the collector's probe. It is counted in Probes, returns
    // colrr_OK while anything is queued, and otherwise gives the end or failure status without
    // touching the queue.
    if (n <= 0) {
      ++Probes;
      return Arrivals.empty() ? Status() : colrr_OK;
    }
    ++Reads;
    // A read aimed at the buffer must stay inside its usable bytes.
    if (p >= Buffer && p <= Buffer + BufSize + BufferSlack && p + n > Buffer + BufSize)
      ReadOutOfBounds = true;
    if (Arrivals.empty())
      return Status();
    std::string &front = Arrivals.front();
    // Takes min(n, front size); for example n = 128 with a 300-byte arrival copies 128 bytes and
    // leaves 172 queued for the next read.
    size_t k = std::min(size_t(n), front.size());
    std::memcpy(p, front.data(), k);
    front.erase(0, k);
    if (front.empty())
      Arrivals.pop_front();
    got = Int32(k);
    return colrr_OK;
  }

  // Ended makes a drained queue report the end. A nonzero FailError makes it report an error
  // instead, which wins over Ended. Reads counts non-probe reads and Probes counts zero-length
  // ones.
  std::deque<std::string> Arrivals;
  bool Ended = false;
  int FailError = 0;
  int Reads = 0;
  int Probes = 0;
  bool ReadOutOfBounds = false;

 private:
  TCollectorReadResult Status()
  {
    // Sets LastError and ErrorText before returning colrr_Error, as a real source would, so tests
    // can check how they are passed on.
    if (FailError != 0) {
      LastError = FailError;
      ErrorText = SysErrorMessageU(FailError);
      return colrr_Error;
    }
    // With neither flag set, colrr_OK with got = 0 stands for "would block".
    return Ended ? colrr_EOF : colrr_OK;
  }
};

struct TRun {
  std::vector<std::string> Items;
  // Last stays colr_None if the loop reaches its cap without a result other than colr_Ready.
  TCollectorResult Last = colr_None;
};

// Repeats Step (arm and collect one item) until it gives a result other
// than colr_Ready; Item reads what each ready step delivered.
template <class Step, class Item>
TRun CollectRun(const TCollectorBase &c, Step step, Item item)
{
  TRun run;
  // The cap stops a collector that keeps returning colr_Ready from hanging the test.
  for (int i = 0; i < 100000; ++i) {
    TCollectorResult r = step();
    // The invariants are checked after every step, including the final one that ends the run.
    ExpectConsistent(c);
    if (r != colr_Ready) {
      run.Last = r;
      break;
    }
    run.Items.push_back(item());
  }
  return run;
}

// Arms and collects lines in place until a result other than colr_Ready.
TRun CollectLinesInPlace(TCollectorBase &c, Int32 maxLen)
{
  // Arms with start tick 0 and collects at tick 0. Callers therefore set DefaultTimeout to -1,
  // because with 0 the timeout table below expects colr_Timeout on the same tick.
  return CollectRun(
      c, [&] { c.ReadLineInPlace(maxLen, 0); return c.Collect(0); }, [&] { return ItemOf(c); });
}

// The same into a byte builder.
TRun CollectLinesToBuilder(TCollectorBase &c, Int32 maxLen)
{
  // One builder serves every line of the run; arming clears it, so each item holds only its own
  // line.
  TStringBldA b;
  StringBldAInit(b, 16);
  return CollectRun(
      c, [&] { c.ReadLineTo(b, maxLen, 0); return c.Collect(0); }, [&] { return BuilderText(b); });
}

using Strings = std::vector<std::string>;

} // namespace

// ---- Construction, reset and the request rules ----

TEST(CollectorBase, BufferSizeIsRoundedTo128)
{
  struct Case {
    Int32 asked, expected;
  } cases[] = {{-1, 128}, {0, 128}, {100, 128}, {127, 128}, {128, 128},
               {129, 256}, {3072, 3072}, {3073, 3200}};
  for (const Case &k : cases) {
    TFakeCollector c(k.asked);
    EXPECT_EQ(k.expected, c.BufSize) << k.asked;
    // A new collector is idle with no timeout, the Truncate policy and an empty buffer.
    EXPECT_EQ(colm_Idle, c.Mode);
    EXPECT_EQ(0, c.Timeout);
    EXPECT_EQ(0, c.DefaultTimeout);
    EXPECT_EQ(ctlp_Truncate, c.TooLongPolicy);
    EXPECT_EQ(0, c.Pending);
  }
}

TEST(CollectorBase, ResetDiscardsBytesAndState)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  c.DropTailAtEOF = true;
  // The whole input is one arrival. After "one" is taken, "two\nthr" (7 bytes) stays pending in
  // the buffer, and Reset must discard it.
  c.Feed("one\ntwo\nthr");
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  c.ReadLineInPlace(100, 0);
  EXPECT_GT(c.Pending, 0);
  c.Reset();
  EXPECT_EQ(colm_Idle, c.Mode);
  EXPECT_EQ(0, c.Pending);
  EXPECT_EQ(0, c.FillEnd);
  EXPECT_EQ(0, c.ReadPos);
  // After Reset, Timeout equals DefaultTimeout (-1 here), LastError becomes -1, and DropTailAtEOF
  // and Eof are cleared.
  EXPECT_EQ(-1, c.Timeout);
  EXPECT_EQ(-1, c.LastError);
  EXPECT_FALSE(c.DropTailAtEOF);
  EXPECT_FALSE(c.Eof);
  // Nothing of the discarded bytes comes back.
  c.Feed("four\n");
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("four", ItemOf(c));
}

TEST(CollectorBase, ArmingWhileArmedRaisesBusy)
{
  TStringBldA b;
  StringBldAInit(b, 16);
  char target[8];
  std::vector<std::function<void(TCollectorBase &)>> arms = {
      [](TCollectorBase &c) { c.ReadLineInPlace(10, 0); },
      [](TCollectorBase &c) { c.ReadLineInPlaceKeepStart(10); },
      [](TCollectorBase &c) { c.CollectLineInPlace(10, 0); },
      [&](TCollectorBase &c) { c.ReadBuffer(target, 4); },
      [](TCollectorBase &c) { c.ReadBlock(4, 0); },
      [&](TCollectorBase &c) { c.ReadLineTo(b, 10, 0); },
      [&](TCollectorBase &c) { c.ReadLineToKeepTimeout(b, 10); },
      [](TCollectorBase &c) { c.WaitIdle(0); },
      [](TCollectorBase &c) { c.WaitIdleNow(); },
  };
  for (size_t i = 0; i < arms.size(); ++i) {
    TFakeCollector c(128);
    // ReadBlock arms the collector first, so every arming method in the list meets a busy
    // collector. The check at the end of the loop shows that a refused arm leaves the active block
    // request in place.
    c.ReadBlock(4, 0);
    try {
      arms[i](c);
      ADD_FAILURE() << "no exception for arming #" << i;
    } catch (const ECollectorBusy &e) {
      EXPECT_EQ(U("Collector busy"), e.Message());
      EXPECT_STREQ("ECollectorBusy", e.ClassName());
    }
    EXPECT_EQ(colm_Block, c.Mode);
  }
}

TEST(CollectorBase, SizesThatDoNotFitTheBufferAreRefused)
{
  TFakeCollector c(128);
  // With a 128-byte buffer the line limit can be at most 126, which leaves room for CR LF (126 + 2
  // = 128); 127, 200 and negative limits are refused.
  for (Int32 n : {127, 200, -1}) {
    try {
      c.ReadLineInPlace(n, 0);
      ADD_FAILURE() << n;
    } catch (const ECollectorSizeTooBig &e) {
      EXPECT_EQ(U("Size too big"), e.Message());
    }
  }
  // A block may fill the whole buffer: 128 is accepted while 129 and -1 are refused.
  for (Int32 n : {129, -1}) {
    EXPECT_THROW(c.ReadBlock(n, 0), ECollectorSizeTooBig) << n;
  }
  // A refused request leaves the collector idle, so nothing has to be reset before the next arm.
  EXPECT_EQ(colm_Idle, c.Mode);
  EXPECT_NO_THROW(c.ReadLineInPlace(126, 0));
  c.Reset();
  EXPECT_NO_THROW(c.ReadBlock(128, 0));
}

TEST(CollectorBase, ModeOutsideTheTableRaises)
{
  // Values 1, 6 and 255 are outside the mode table, and Collect throws ECollectorInvalidMode for
  // each.
  for (int m : {1, 6, 255}) {
    TFakeCollector c(128);
    c.Mode = TCollectorMode(m);
    try {
      c.Collect(0);
      ADD_FAILURE() << m;
    } catch (const ECollectorInvalidMode &e) {
      EXPECT_EQ(U("Collector mode is invalide"), e.Message());
      EXPECT_STREQ("ECollectorInvalidMode", e.ClassName());
    }
  }
}

TEST(CollectorBase, ExceptionClassesFormTheirTree)
{
  TFakeCollector c(128);
  c.Mode = TCollectorMode(1);
  // The invalid-mode exception is caught as the common ECollectorError. An empty file name is
  // caught both as ECollectorFileError and as ECollectorError.
  EXPECT_THROW(c.Collect(0), ECollectorError);
  EXPECT_THROW(TCollectorFile("", 128), ECollectorFileError);
  EXPECT_THROW(TCollectorFile("", 128), ECollectorError);
  EXPECT_EQ(U("Collector got too long string"), CollectorTooLongMessage());
}

// ---- Lines ----

TEST(CollectorLines, CuttingTable)
{
  // Rules shown by the table: LF ends a line, a single CR right before LF is dropped, and an inner
  // CR is kept. An unterminated tail is delivered at the end unless DropTailAtEOF is set. A CR at
  // the end of that tail is dropped in place but kept by the builder, so a lone "\r" tail gives no
  // line in place and "\r" in the builder.
  struct Case {
    const char *name;
    std::string input;
    bool dropTail;
    Strings inPlace;   // lines from colm_LineInPlace
    Strings builder;   // lines from colm_LineBuilder
  } cases[] = {
      {"LF", "ab\ncd\n", false, {"ab", "cd"}, {"ab", "cd"}},
      {"CR LF", "ab\r\ncd\r\n", false, {"ab", "cd"}, {"ab", "cd"}},
      {"empty lines", "\n\r\n\n", false, {"", "", ""}, {"", "", ""}},
      {"inner CR kept", "a\rb\n", false, {"a\rb"}, {"a\rb"}},
      {"one CR dropped", "ab\r\r\n", false, {"ab\r"}, {"ab\r"}},
      {"tail at EOF", "ab\ncd", false, {"ab", "cd"}, {"ab", "cd"}},
      {"tail with CR", "ab\ncd\r", false, {"ab", "cd"}, {"ab", "cd\r"}},
      {"lone CR tail", "ab\n\r", false, {"ab"}, {"ab", "\r"}},
      {"tail dropped", "ab\ncd", true, {"ab"}, {"ab"}},
      {"nothing", "", false, {}, {}},
  };
  for (const Case &k : cases) {
    for (bool inPlace : {true, false}) {
      // Whole input in one read, and one byte per read.
      for (size_t piece : {size_t(1000), size_t(1)}) {
        TFakeCollector c(128);
        c.DefaultTimeout = -1;
        c.DropTailAtEOF = k.dropTail;
        c.FeedPieces(k.input, piece);
        // Ended is set after feeding, so the end is reported only once every arrival has been
        // read.
        c.Ended = true;
        TRun run = inPlace ? CollectLinesInPlace(c, 100) : CollectLinesToBuilder(c, 100);
        const Strings &expected = inPlace ? k.inPlace : k.builder;
        EXPECT_EQ(expected, run.Items) << k.name << (inPlace ? " in place" : " builder") << piece;
        EXPECT_EQ(colr_EOF, run.Last) << k.name;
        EXPECT_TRUE(c.Eof);
        EXPECT_EQ(colm_Idle, c.Mode);
        EXPECT_FALSE(c.ReadOutOfBounds);
      }
    }
  }
}

TEST(CollectorLines, SecondLineOfOneReadNeedsNoRead)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  c.Feed("ab\r\ncd\n");
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("ab", ItemOf(c));
  // After "ab" the 3 bytes "cd\n" stay pending, so the second line is cut from the buffer without
  // calling ReadData again; TotalRead still counts all 7 bytes.
  EXPECT_EQ(3, c.Pending);
  int reads = c.Reads;
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("cd", ItemOf(c));
  EXPECT_EQ(reads, c.Reads);
  EXPECT_EQ(0, c.Pending);
  EXPECT_EQ(7, c.TotalRead);
}

TEST(CollectorLines, LineSplitAcrossReads)
{
  for (bool inPlace : {true, false}) {
    TFakeCollector c(128);
    c.DefaultTimeout = -1;
    TStringBldA b;
    StringBldAInit(b, 16);
    if (inPlace)
      c.ReadLineInPlace(100, 0);
    else
      c.ReadLineTo(b, 100, 0);
    std::string got;
    const char *pieces[] = {"a", "b", "\r", "\n"};
    // One byte arrives before each Collect. The three incomplete states give colr_None, and
    // LastResult always mirrors what Collect returned.
    for (size_t i = 0; i < 4; ++i) {
      c.Feed(pieces[i]);
      TCollectorResult r = c.Collect(0);
      ExpectConsistent(c);
      if (i < 3) {
        EXPECT_EQ(colr_None, r) << i;
        EXPECT_EQ(colr_None, c.LastResult);
      } else {
        ASSERT_EQ(colr_Ready, r);
        EXPECT_EQ(colr_Ready, c.LastResult);
        EXPECT_EQ("ab", inPlace ? ItemOf(c) : BuilderText(b));
      }
    }
  }
}

TEST(CollectorLines, BytesBeforeTheLineAreMovedToMakeRoom)
{
  // A line that only fits once the consumed bytes before it are gone.
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  std::string first = Letters(100);
  std::string second = Letters(120);
  // In a 128-byte buffer the first read holds 101 bytes of line one and 20 of line two. The second
  // line needs 121 bytes, but only 27 are free after offset 121, so the 20 pending bytes must move
  // to the front to fit.
  c.Feed(first + "\n" + second.substr(0, 20));
  c.ReadLineInPlace(126, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(first, ItemOf(c));
  c.ReadLineInPlace(126, 0);
  EXPECT_EQ(colr_None, c.Collect(0));
  c.Feed(second.substr(20) + "\n");
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(second, ItemOf(c));
  EXPECT_FALSE(c.ReadOutOfBounds);
  ExpectConsistent(c);
}

TEST(CollectorLines, OverlongLineUnderTruncate)
{
  // The cut line is delivered at the limit and the next one follows, also
  // when the long line is several buffers long and arrives in pieces.
  struct Case {
    size_t lineLen, piece;
    bool crlf;
  } cases[] = {{6, 100, false}, {6, 1, true}, {500, 50, false}, {500, 7, true}, {130, 130, false}};
  for (const Case &k : cases) {
    for (bool inPlace : {true, false}) {
      TFakeCollector c(128);
      c.DefaultTimeout = -1;
      std::string eol = k.crlf ? "\r\n" : "\n";
      c.FeedPieces(Letters(k.lineLen) + eol + "next" + eol + "last" + eol, k.piece);
      c.Ended = true;
      // With limit 4, every long line comes back as "abcd"; the rest of it is skipped up to its
      // LF, and "next" and "last" arrive whole.
      TRun run = inPlace ? CollectLinesInPlace(c, 4) : CollectLinesToBuilder(c, 4);
      EXPECT_EQ((Strings{"abcd", "next", "last"}), run.Items)
          << k.lineLen << "/" << k.piece << (inPlace ? " in place" : " builder");
      EXPECT_EQ(colr_EOF, run.Last);
      // TotalRead counts every byte, including the skipped ones: for 500 letters with CR LF it is
      // 500 + 6 + 8 = 514.
      EXPECT_EQ(Int64(k.lineLen + 3 * eol.size() + 8), c.TotalRead);
      EXPECT_FALSE(c.ReadOutOfBounds);
    }
  }
}

TEST(CollectorLines, TruncatedLineAtTheLimitDropsItsCR)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  c.Feed("abc\rdef\n");
  // The cut at 4 gives "abc\r", and that trailing CR is then dropped as well.
  c.ReadLineInPlace(4, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("abc", ItemOf(c));
}

TEST(CollectorLines, OverlongLineUnderReportAndRaise)
{
  // Complete and unfinished over-long lines, in both line modes.
  for (bool complete : {true, false}) {
    for (bool inPlace : {true, false}) {
      std::string what = std::string(complete ? "complete" : "unfinished") +
                         (inPlace ? " in place" : " builder");
      TStringBldA b;
      StringBldAInit(b, 16);
      auto arm = [&](TCollectorBase &c) {
        if (inPlace)
          c.ReadLineInPlace(4, 0);
        else
          c.ReadLineTo(b, 4, 0);
      };
      {
        TFakeCollector c(128);
        c.DefaultTimeout = -1;
        c.TooLongPolicy = ctlp_Report;
        c.Feed(complete ? "abcdef\nxy\n" : "abcdef");
        arm(c);
        // Under ctlp_Report, Collect returns colr_TooLong and keeps doing so. The request stays
        // armed, so re-arming throws busy until Reset.
        EXPECT_EQ(colr_TooLong, c.Collect(0)) << what;
        EXPECT_EQ(colr_TooLong, c.LastResult);
        // The request stays armed until the owner resets the collector.
        EXPECT_NE(colm_Idle, c.Mode);
        EXPECT_EQ(colr_TooLong, c.Collect(0)) << what;
        EXPECT_THROW(arm(c), ECollectorBusy) << what;
        c.Reset();
        c.DefaultTimeout = -1;
        c.Feed("ok\n");
        arm(c);
        ASSERT_EQ(colr_Ready, c.Collect(0)) << what;
        EXPECT_EQ("ok", inPlace ? ItemOf(c) : BuilderText(b));
      }
      {
        TFakeCollector c(128);
        c.DefaultTimeout = -1;
        // Under ctlp_Raise the same condition throws ECollectorExceededStringLength with the
        // shared too-long message.
        c.TooLongPolicy = ctlp_Raise;
        c.Feed(complete ? "abcdef\n" : "abcdef");
        arm(c);
        try {
          c.Collect(0);
          ADD_FAILURE() << what;
        } catch (const ECollectorExceededStringLength &e) {
          EXPECT_EQ(CollectorTooLongMessage(), e.Message());
        }
      }
    }
  }
}

TEST(CollectorLines, LineAtTheLimitIsNotTooLong)
{
  for (bool inPlace : {true, false}) {
    TFakeCollector c(128);
    c.DefaultTimeout = -1;
    c.TooLongPolicy = ctlp_Report;
    // "abcd" arrives alone first, so the collector must not call it too long before it sees that
    // an LF follows.
    c.Feed("abcd");
    c.Feed("\n");
    c.Ended = true;
    TRun run = inPlace ? CollectLinesInPlace(c, 4) : CollectLinesToBuilder(c, 4);
    EXPECT_EQ((Strings{"abcd"}), run.Items);
    EXPECT_EQ(colr_EOF, run.Last);
  }
}

TEST(CollectorLines, BuilderIsClearedWhenArmed)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  TStringBldA b;
  StringBldAInit(b, 16);
  StringBldAAddString(b, "old");
  c.Feed("new\n");
  c.ReadLineToKeepTimeout(b, 100);
  // Arming alone empties the builder, before any Collect, dropping its earlier "old" content.
  EXPECT_EQ(0, b.Len);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("new", BuilderText(b));
}

// ---- Blocks and buffers ----

TEST(CollectorBlocks, BlockCompletesOnItsLastByte)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  c.ReadBlock(3, 0);
  const char *bytes[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    c.Feed(bytes[i]);
    TCollectorResult r = c.Collect(0);
    // The block stays colr_None until its third byte arrives; ItemLen then equals the requested 3.
    EXPECT_EQ(i < 2 ? colr_None : colr_Ready, r) << i;
  }
  EXPECT_EQ("xyz", ItemOf(c));
  EXPECT_EQ(3, c.ItemLen);
  ExpectConsistent(c);
}

TEST(CollectorBlocks, FullBufferBlockAfterConsumedBytes)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  std::string block = Letters(128);
  // After "x\n" is taken, 100 block bytes sit at offset 2. A 128-byte block needs the whole
  // buffer, so they must move to the front before the last 28 bytes are read.
  c.Feed("x\n" + block.substr(0, 100));
  c.ReadLineInPlace(10, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  c.ReadBlock(128, 0);
  EXPECT_EQ(colr_None, c.Collect(0));
  // This 32-byte arrival meets only 28 free bytes, so the read takes 28 and "tail" stays queued
  // for the 4-byte block that follows.
  c.Feed(block.substr(100) + "tail");
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(block, ItemOf(c));
  EXPECT_FALSE(c.ReadOutOfBounds);
  // The bytes after the block stay for the next request.
  c.ReadBlock(4, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("tail", ItemOf(c));
}

TEST(CollectorBlocks, UnfinishedBlockAtEOF)
{
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  c.Feed("ab");
  c.Ended = true;
  c.ReadBlock(3, 0);
  // A block cut short by the end is not delivered: the result is colr_EOF, Eof is set and the
  // collector returns to idle.
  EXPECT_EQ(colr_EOF, c.Collect(0));
  EXPECT_TRUE(c.Eof);
  EXPECT_EQ(colm_Idle, c.Mode);
}

TEST(CollectorBuffers, CopiesExactlyWhatIsWanted)
{
  // More than the collector's buffer, in pieces; the rest stays buffered.
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  std::string data = Letters(1000);
  // 1005 bytes in pieces of 90 make 11 full arrivals and a 15-byte last one that holds the final
  // 10 data bytes and "rest\n". The copy must stop exactly at 1000 and leave the line buffered.
  c.FeedPieces(data + "rest\n", 90);
  std::vector<char> target(1000);
  c.ReadBuffer(target.data(), 1000);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(1000, c.ResultLen);
  EXPECT_EQ(data, std::string(target.begin(), target.end()));
  EXPECT_FALSE(c.ReadOutOfBounds);
  c.ReadLineInPlace(10, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("rest", ItemOf(c));
}

TEST(CollectorBuffers, ShortCountAtEOF)
{
  for (bool dropTail : {false, true}) {
    for (bool buffered : {true, false}) {
      TFakeCollector c(128);
      c.DefaultTimeout = -1;
      c.DropTailAtEOF = dropTail;
      char target[10] = {};
      if (buffered) {
        // Four bytes already buffered behind a line.
        c.Feed("x\nabcd");
        c.ReadLineInPlace(10, 0);
        ASSERT_EQ(colr_Ready, c.Collect(0));
        ASSERT_EQ(4, c.Pending);
      }
      c.Ended = true;
      c.ReadBuffer(target, 10);
      TCollectorResult r = c.Collect(0);
      // Only with bytes already buffered and DropTailAtEOF clear does the end give a short
      // colr_Ready (4 of 10 bytes). Otherwise the request ends with colr_EOF, and in every case
      // the collector returns to idle.
      if (buffered && !dropTail) {
        EXPECT_EQ(colr_Ready, r);
        EXPECT_EQ(4, c.ResultLen);
        EXPECT_EQ("abcd", std::string(target, 4));
      } else {
        EXPECT_EQ(colr_EOF, r) << dropTail << buffered;
      }
      EXPECT_EQ(colm_Idle, c.Mode);
    }
  }
}

// ---- Source failures ----

TEST(CollectorSource, ErrorEndsTheRequest)
{
  TFakeCollector c(128);
  c.DefaultTimeout = 1000;
  // The fake consults FailError only once its queue is empty, so "ab" is read first and the
  // failure follows on the next read.
  c.Feed("ab");
  c.FailError = EIO;
  c.ReadLineInPlace(10, 0);
  EXPECT_EQ(colr_Error, c.Collect(0));
  EXPECT_EQ(colm_Idle, c.Mode);
  // The error ends the request: Timeout drops to 0 even though DefaultTimeout is 1000, and
  // LastError and ErrorText are taken from the source.
  EXPECT_EQ(0, c.Timeout);
  EXPECT_EQ(EIO, c.LastError);
  EXPECT_EQ(SysErrorMessageU(EIO), c.ErrorText);
}

// ---- Timeouts ----

TEST(CollectorTimeouts, DefaultTimeoutTable)
{
  struct Case {
    Int32 defaultTimeout;
    TQenTick32 armed, collected;
    TCollectorResult expected;
  } cases[] = {
      {0, 1000, 1000, colr_Timeout},
      {-1, 1000, 1000 + 86400000u, colr_None},
      {100, 1000, 1099, colr_None},
      {100, 1000, 1100, colr_Timeout},
      // Across the wrap of the tick.
      {100, 0xFFFFFFF0u, 0x53u, colr_None},
      {100, 0xFFFFFFF0u, 0x54u, colr_Timeout},
  };
  for (const Case &k : cases) {
    // The same table is run for a line in place, a line into a builder and a block.
    for (int how = 0; how < 3; ++how) {
      TFakeCollector c(128);
      c.DefaultTimeout = k.defaultTimeout;
      TStringBldA b;
      StringBldAInit(b, 16);
      c.Feed("partial");  // something arrives, but never the whole item
      if (how == 0)
        c.ReadLineInPlace(100, k.armed);
      else if (how == 1)
        c.ReadLineTo(b, 100, k.armed);
      else
        c.ReadBlock(100, k.armed);
      TCollectorResult r = c.Collect(k.collected);
      EXPECT_EQ(k.expected, r) << k.defaultTimeout << " " << k.collected << " how " << how;
      // A timeout ends the request: the collector is idle again and Timeout is 0.
      if (k.expected == colr_Timeout) {
        EXPECT_EQ(colm_Idle, c.Mode);
        EXPECT_EQ(0, c.Timeout);
      }
    }
  }
}

TEST(CollectorTimeouts, CompleteItemWinsOverALateCollect)
{
  TFakeCollector c(128);
  c.DefaultTimeout = 100;
  c.ReadLineInPlace(10, 1000);
  c.Feed("ok\n");
  // The complete line wins even though the collect tick is far past the limit.
  EXPECT_EQ(colr_Ready, c.Collect(5000));
}

TEST(CollectorTimeouts, RemainingTime)
{
  TFakeCollector c(128);
  c.DefaultTimeout = 100;
  c.ReadLineInPlace(10, 1000);
  // Armed at 1000 with 100: at 1030 there are 70 left, and at 1100 none.
  EXPECT_EQ(70, c.GetRemainingTime(1030));
  EXPECT_EQ(0, c.GetRemainingTime(1100));
  // Reaching the limit in GetRemainingTime clears Timeout, so later queries give 0 even for an
  // earlier tick, and the next Collect reports the timeout.
  EXPECT_EQ(0, c.Timeout);
  EXPECT_EQ(0, c.GetRemainingTime(1030));
  // An expired request times out at its next Collect.
  EXPECT_EQ(colr_Timeout, c.Collect(1030));

  c.DefaultTimeout = -1;
  c.WaitIdle(5);
  // With DefaultTimeout -1 the remaining time is -1, meaning no limit, at any tick.
  EXPECT_EQ(-1, c.GetRemainingTime(999999));
}

TEST(CollectorTimeouts, KeepStartAndReadBufferKeepTheRunningClock)
{
  // A header line, then the rest of the item, within one budget.
  TFakeCollector c(128);
  c.DefaultTimeout = 100;
  c.Feed("head\n");
  c.ReadLineInPlace(10, 1000);
  ASSERT_EQ(colr_Ready, c.Collect(1050));
  // KeepStart takes no tick and keeps the start of 1000, so the second line must finish by 1100
  // rather than by 1150.
  c.ReadLineInPlaceKeepStart(10);
  EXPECT_EQ(colr_None, c.Collect(1099));
  EXPECT_EQ(colr_Timeout, c.Collect(1100));

  c.ReadLineInPlace(10, 2000);
  c.Feed("head\n");
  ASSERT_EQ(colr_Ready, c.Collect(2050));
  char target[8];
  // ReadBuffer likewise keeps the running clock started at 2000.
  c.ReadBuffer(target, 8);
  EXPECT_EQ(colr_None, c.Collect(2099));
  EXPECT_EQ(colr_Timeout, c.Collect(2100));

  TStringBldA b;
  StringBldAInit(b, 16);
  c.ReadLineInPlace(10, 3000);
  c.Feed("head\n");
  ASSERT_EQ(colr_Ready, c.Collect(3050));
  // ReadLineToKeepTimeout does the same for the builder form, so the limit is 3100.
  c.ReadLineToKeepTimeout(b, 10);
  EXPECT_EQ(colr_None, c.Collect(3099));
  EXPECT_EQ(colr_Timeout, c.Collect(3100));
}

TEST(CollectorTimeouts, WaitIdleNowRunsTheClockOnTheTick)
{
  // The fake tick starts 20 below the top, so adding 30 wraps it while the elapsed time stays 30.
  FakeTickScope tick(0xFFFFFFFFu - 20);
  TFakeCollector c(128);
  c.DefaultTimeout = 100;
  // WaitIdleNow takes its start from GetTick32, which the scope has pinned to the fake value.
  c.WaitIdleNow();
  EXPECT_EQ(0xFFFFFFFFu - 20, c.StartTick);
  g_FakeTick += 30;  // wraps
  EXPECT_EQ(70, c.GetRemainingTimeNow());
  EXPECT_EQ(colr_None, c.Collect(GetTick32()));
  g_FakeTick += 70;
  EXPECT_EQ(0, c.GetRemainingTimeNow());
  EXPECT_EQ(colr_Timeout, c.Collect(GetTick32()));
}

// ---- Idle ----

TEST(CollectorIdle, FakeSourceTable)
{
  struct Case {
    const char *name;
    std::string arrived;
    bool ended;
    int fail;
    TCollectorResult expected;
  } cases[] = {
      {"open, quiet", "", false, 0, colr_None},
      {"open, bytes", "ab\n", false, 0, colr_None},
      {"ended", "", true, 0, colr_EOF},
      {"failed", "", false, EIO, colr_Error},
  };
  for (const Case &k : cases) {
    TFakeCollector c(128);
    c.DefaultTimeout = -1;
    c.Feed(k.arrived);
    // Feed of an empty string still queues an empty arrival, so it is cleared here to model a
    // source with nothing queued.
    if (k.arrived.empty())
      c.Arrivals.clear();
    c.Ended = k.ended;
    c.FailError = k.fail;
    c.WaitIdle(0);
    // An idle wait only probes. An open source gives colr_None, an ended one gives colr_EOF with
    // Eof set, and a failed one gives colr_Error.
    EXPECT_EQ(k.expected, c.Collect(0)) << k.name;
    EXPECT_EQ(k.ended, c.Eof) << k.name;
    EXPECT_GE(c.Probes, 1) << k.name;
    // Bytes that arrive while idle are taken into the buffer, so Pending equals what arrived.
    EXPECT_EQ(Int32(k.arrived.size()), c.Pending) << k.name;
  }
}

TEST(CollectorIdle, BytesArrivingWhileIdleAreKeptThenDropped)
{
  // A line consumed before going idle: its room is used again.
  TFakeCollector c(128);
  c.DefaultTimeout = -1;
  // kept is 6 + 122 = 128 bytes. After "x\n" is consumed it exactly fills the 128-byte buffer, and
  // the following 3000 bytes have nowhere to go.
  std::string kept = "first\n" + Letters(122);
  c.Feed("x\n" + kept);
  c.Feed(Letters(3000));
  c.ReadLineInPlace(10, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  c.WaitIdle(0);
  int calls = 0;
  while (!c.Arrivals.empty() && calls < 100) {
    ASSERT_EQ(colr_None, c.Collect(0));
    ++calls;
  }
  // Every call took something: the source is drained in a bounded number
  // of calls, the buffer holds the first bytes, the rest was dropped.
  EXPECT_LE(calls, 5);
  EXPECT_EQ(128, c.Pending);
  // All 130 + 3000 bytes are counted as read, although only the first 128 after "x\n" are kept.
  EXPECT_EQ(Int64(130 + 3000), c.TotalRead);
  c.ReadLineInPlace(10, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("first", ItemOf(c));
}

// ---- Socket collector ----

namespace {

// A Unix stream pair whose mine end is non-blocking, so Collect with nothing sent returns at once.
// If socketpair fails both ends stay -1, and each test asserts on mine.
struct TSocketPair {
  int mine = -1, peer = -1;
  TSocketPair()
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      mine = sv[0];
      peer = sv[1];
      fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    }
  }
  ~TSocketPair()
  {
    if (mine >= 0)
      close(mine);
    ClosePeer();
  }
  void Send(const std::string &s) const
  {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a signal. A
    // failed ASSERT here only leaves Send, not the test.
    ASSERT_EQ(ssize_t(s.size()), send(peer, s.data(), s.size(), MSG_NOSIGNAL));
  }
  void ClosePeer()
  {
    if (peer >= 0)
      close(peer);
    // Setting -1 lets the destructor call ClosePeer again without closing a descriptor twice.
    peer = -1;
  }
};

// True when Fd becomes readable within Ms.
bool Readable(int fd, int ms)
{
  pollfd p{fd, POLLIN, 0};
  // poll returns 1 for any reported event, so a hangup also counts as readable.
  return poll(&p, 1, ms) == 1;
}

int UnreadBytes(int fd)
{
  int n = -1;
  // FIONREAD gives the count of bytes not yet received; n stays -1 if the ioctl fails.
  ioctl(fd, FIONREAD, &n);
  return n;
}

} // namespace

TEST(CollectorSocket, LinesOverASocketPair)
{
  TSocketPair sp;
  ASSERT_GE(sp.mine, 0);
  TCollectorSocket c(128);
  c.Socket = sp.mine;
  c.DefaultTimeout = -1;

  c.ReadLineInPlace(100, 0);
  EXPECT_EQ(colr_None, c.Collect(0));
  EXPECT_EQ(0, c.LastError);
  sp.Send("ab\r\ncd\nef");
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("ab", ItemOf(c));
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("cd", ItemOf(c));
  c.ReadLineInPlace(100, 0);
  EXPECT_EQ(colr_None, c.Collect(0));
  sp.Send("gh\r");
  EXPECT_EQ(colr_None, c.Collect(0));
  sp.Send("\n");
  ASSERT_EQ(colr_Ready, c.Collect(0));
  // "ef" waits in the buffer while "gh\r" arrives; the line is delivered only once "\n" completes
  // it.
  EXPECT_EQ("efgh", ItemOf(c));

  // The peer closes after half a line: the line, then the end.
  sp.Send("tail");
  sp.ClosePeer();
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("tail", ItemOf(c));
  EXPECT_TRUE(c.Eof);
  // An orderly close after "tail" still gives the tail as a line, with Eof set and LastError
  // recorded as ECONNRESET; the next request then gets colr_EOF.
  EXPECT_EQ(ECONNRESET, c.LastError);
  c.ReadLineInPlace(100, 0);
  EXPECT_EQ(colr_EOF, c.Collect(0));
  ExpectConsistent(c);
}

TEST(CollectorSocket, BlocksAndBuffersOverASocketPair)
{
  TSocketPair sp;
  ASSERT_GE(sp.mine, 0);
  TCollectorSocket c(128);
  c.Socket = sp.mine;
  c.DefaultTimeout = -1;
  std::string data = Letters(300);

  c.ReadBlock(128, 0);
  sp.Send(data.substr(0, 100));
  EXPECT_EQ(colr_None, c.Collect(0));
  sp.Send(data.substr(100, 50));
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(data.substr(0, 128), ItemOf(c));

  std::vector<char> target(172);
  // 22 bytes remain buffered after the 128-byte block, so the 172-byte copy takes those 22 plus
  // the 150 sent next.
  c.ReadBuffer(target.data(), 172);
  EXPECT_EQ(colr_None, c.Collect(0));
  sp.Send(data.substr(150));
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ(data.substr(128), std::string(target.begin(), target.end()));
  EXPECT_EQ(300, c.TotalRead);
}

TEST(CollectorSocket, IdleProbe)
{
  struct Case {
    const char *name;
    std::string sent;
    bool closed;
    std::vector<TCollectorResult> expected;  // successive Collects
  } cases[] = {
      {"open, quiet", "", false, {colr_None, colr_None}},
      {"open, bytes waiting", "hello\n", false, {colr_None, colr_None}},
      {"closed", "", true, {colr_EOF}},
      {"closed after bytes", "hello\n", true, {colr_None, colr_EOF}},
  };
  for (const Case &k : cases) {
    TSocketPair sp;
    ASSERT_GE(sp.mine, 0);
    TCollectorSocket c(128);
    c.Socket = sp.mine;
    c.DefaultTimeout = -1;
    if (!k.sent.empty())
      sp.Send(k.sent);
    if (k.closed)
      sp.ClosePeer();
    for (size_t i = 0; i < k.expected.size(); ++i) {
      c.WaitIdle(0);
      EXPECT_EQ(k.expected[i], c.Collect(0)) << k.name << " #" << i;
    }
    EXPECT_EQ(k.closed, c.Eof) << k.name;
    EXPECT_EQ(k.closed ? ECONNRESET : 0, c.LastError) << k.name;
    // What arrived while idle is there for the next request.
    if (!k.sent.empty()) {
      c.ReadLineInPlace(100, 0);
      ASSERT_EQ(colr_Ready, c.Collect(0)) << k.name;
      EXPECT_EQ("hello", ItemOf(c));
    }
  }
}

TEST(CollectorSocket, ZeroByteReadProbesWithoutTakingBytes)
{
  TSocketPair sp;
  ASSERT_GE(sp.mine, 0);
  TCollectorSocket c(128);
  c.Socket = sp.mine;
  char buf[1];
  Int32 got = 7;
  EXPECT_EQ(colrr_OK, c.ReadData(buf, 0, got));
  EXPECT_EQ(0, got);
  EXPECT_EQ(0, c.LastError);
  sp.Send("abc");
  got = 7;
  // A zero-length read leaves the 3 bytes in the socket, as FIONREAD confirms.
  EXPECT_EQ(colrr_OK, c.ReadData(buf, 0, got));
  EXPECT_EQ(0, got);
  EXPECT_EQ(3, UnreadBytes(sp.mine));
  // Closed with bytes still unread: they are read first, then the end.
  sp.ClosePeer();
  // After the close, the probe still reports OK while bytes are unread; the full read gets all 3,
  // and only then does the probe report the end with ECONNRESET.
  EXPECT_EQ(colrr_OK, c.ReadData(buf, 0, got));
  char all[8];
  EXPECT_EQ(colrr_OK, c.ReadData(all, 8, got));
  EXPECT_EQ(3, got);
  EXPECT_EQ(colrr_EOF, c.ReadData(buf, 0, got));
  EXPECT_EQ(0, got);
  EXPECT_EQ(ECONNRESET, c.LastError);
}

TEST(CollectorSocket, IdleFloodDoesNotKeepTheSocketReadable)
{
  // A level-triggered wait on an idle connection whose peer keeps sending:
  // each wake-up takes bytes, so the waits end after a bounded number of
  // rounds; the first buffer's worth is kept, the rest dropped.
  TSocketPair sp;
  ASSERT_GE(sp.mine, 0);
  TCollectorSocket c(128);
  c.Socket = sp.mine;
  c.DefaultTimeout = -1;
  // 20006 bytes are flooded into an idle collector. Each Collect must take bytes, so readability
  // ends within 30 rounds with the socket fully drained, while only the first 128 bytes stay
  // buffered.
  std::string flood = "first\n" + Letters(20000);
  sp.Send(flood);
  c.WaitIdle(0);
  int rounds = 0;
  while (Readable(sp.mine, 0) && rounds < 1000) {
    ASSERT_EQ(colr_None, c.Collect(0));
    ++rounds;
  }
  EXPECT_FALSE(Readable(sp.mine, 0));
  EXPECT_LE(rounds, 30);
  EXPECT_EQ(0, UnreadBytes(sp.mine));
  EXPECT_EQ(128, c.Pending);
  EXPECT_EQ(Int64(flood.size()), c.TotalRead);
  // The connection still works: its end is noticed while idle.
  sp.ClosePeer();
  // Waiting up to 5000 ms for the hangup avoids racing the close.
  ASSERT_TRUE(Readable(sp.mine, 5000));
  EXPECT_EQ(colr_EOF, c.Collect(0));
  c.ReadLineInPlace(100, 0);
  ASSERT_EQ(colr_Ready, c.Collect(0));
  EXPECT_EQ("first", ItemOf(c));
}

TEST(CollectorSocket, ResetConnectionIsTheEndOfTheStream)
{
  // A TCP peer that aborts (RST): reported as the end with ECONNRESET,
  // both to a line request and to the idle probe.
  for (bool idle : {false, true}) {
    int port = 0;
    int lsn = ListenLoopback(1, port);
    ASSERT_GE(lsn, 0);
    int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    // The accepted descriptor is made non-blocking, as the collector needs, so a Collect with
    // nothing sent returns at once.
    int mine = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(mine, 0);
    close(lsn);

    TCollectorSocket c(128);
    c.Socket = mine;
    c.DefaultTimeout = -1;
    if (idle)
      c.WaitIdle(0);
    else
      c.ReadLineInPlace(100, 0);
    EXPECT_EQ(colr_None, c.Collect(0));
    // SO_LINGER with a zero timeout makes close abort the connection with a reset instead of an
    // orderly end.
    linger lg{1, 0};
    ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
    close(peer);
    ASSERT_TRUE(Readable(mine, 5000));
    EXPECT_EQ(colr_EOF, c.Collect(0)) << idle;
    EXPECT_EQ(ECONNRESET, c.LastError);
    EXPECT_TRUE(c.Eof);
    close(mine);
  }
}

TEST(CollectorSocket, FailingReceiveIsAnError)
{
  // A descriptor that is not a socket, and no descriptor at all.
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
  struct Case {
    int fd, err;
  } cases[] = {{p[0], ENOTSOCK}, {-1, EBADF}};
  for (const Case &k : cases) {
    for (bool idle : {false, true}) {
      TCollectorSocket c(128);
      c.Socket = k.fd;
      c.DefaultTimeout = -1;
      if (idle)
        c.WaitIdle(0);
      else
        c.ReadBlock(4, 0);
      EXPECT_EQ(colr_Error, c.Collect(0));
      EXPECT_EQ(k.err, c.LastError);
      EXPECT_EQ(SysErrorMessageU(k.err), c.ErrorText);
      // A failed receive is an error, not the end: Eof stays false and the request is dropped.
      EXPECT_FALSE(c.Eof);
      EXPECT_EQ(colm_Idle, c.Mode);
    }
  }
  close(p[0]);
  close(p[1]);
}

// ---- File collector ----

namespace {

class CollectorFile : public ::testing::Test {
 protected:
  // Writes the file into this test's scratch directory and returns its full path.
  std::string Write(const std::string &name, const std::string &content)
  {
    const std::string path = f_Dir + "/" + name;
    EXPECT_TRUE(WriteFile(path, content)) << path;
    return path;
  }

  // What the file readers do: CollectLineInPlace until it stops.
  static TRun ReadAll(TCollectorFile &c, Int32 maxLen)
  {
    // CollectLineInPlace arms and collects in one call, so the run needs no separate arming step.
    return CollectRun(c, [&] { return c.CollectLineInPlace(maxLen, 0); }, [&] { return ItemOf(c); });
  }

  ScratchDir f_Scratch{"collector"};
  // f_Scratch is declared before f_Dir, so it is built first and its path is ready when f_Dir is
  // initialised.
  const std::string f_Dir = f_Scratch.Path();
};

} // namespace

TEST_F(CollectorFile, ReadsLinesToTheEnd)
{
  // With a 16384-byte buffer the whole file fits in one read; the last line "three" has no LF and
  // is still delivered.
  TCollectorFile c(Write("a.dat", "one\ntwo\r\n\nthree"), 16384);
  c.DefaultTimeout = -1;
  EXPECT_TRUE(c.Opened);
  TRun run = ReadAll(c, 2048);
  EXPECT_EQ((Strings{"one", "two", "", "three"}), run.Items);
  EXPECT_EQ(colr_EOF, run.Last);
  EXPECT_TRUE(c.Eof);
}

TEST_F(CollectorFile, LastLineWithoutLF)
{
  TCollectorFile c(Write("x.dat", "x"), 128);
  c.DefaultTimeout = -1;
  ASSERT_EQ(colr_Ready, c.CollectLineInPlace(100, 0));
  EXPECT_EQ("x", ItemOf(c));
  EXPECT_EQ(colr_EOF, c.CollectLineInPlace(100, 0));
}

TEST_F(CollectorFile, LinesSplitAcrossReadsAndOverlongLines)
{
  // Many lines through a small buffer; one line longer than the buffer is
  // cut at the limit, the lines after it are whole.
  Strings lines, expected;
  std::string content;
  for (int i = 0; i < 200; ++i) {
    std::string line = std::to_string(i) + ":" + Letters(size_t(i % 90));
    if (i == 77)
      line = Letters(1000);
    lines.push_back(line);
    expected.push_back(line.substr(0, 100));
    // Odd lines end in CR LF and even ones in LF, and with a 128-byte buffer many lines are split
    // across reads.
    content += line + (i % 2 ? "\r\n" : "\n");
  }
  TCollectorFile c(Write("many.dat", content), 128);
  c.DefaultTimeout = -1;
  TRun run = ReadAll(c, 100);
  EXPECT_EQ(expected, run.Items);
  EXPECT_EQ(colr_EOF, run.Last);
  EXPECT_EQ(Int64(content.size()), c.TotalRead);
}

TEST_F(CollectorFile, BlocksToTheEnd)
{
  std::string data = Letters(1000);
  TCollectorFile c(Write("b.dat", data), 128);
  c.DefaultTimeout = -1;
  std::string got;
  TCollectorResult r;
  for (;;) {
    // 1000 bytes in blocks of 100 give ten colr_Ready results, then colr_EOF.
    c.ReadBlock(100, 0);
    r = c.Collect(0);
    if (r != colr_Ready)
      break;
    got += ItemOf(c);
  }
  EXPECT_EQ(colr_EOF, r);
  EXPECT_EQ(data, got);
}

TEST_F(CollectorFile, OpenFailures)
{
  try {
    TCollectorFile c("", 128);
    ADD_FAILURE();
  } catch (const ECollectorFileNameEmpty &e) {
    EXPECT_EQ(U("Empty file name"), e.Message());
  }
  std::string missing = f_Dir + "/missing.dat";
  try {
    TCollectorFile c(missing, 128);
    ADD_FAILURE();
  } catch (const EFileExceptionOpenError &e) {
    // The open error's message matches FormatOpenError for ENOENT and the missing path.
    EXPECT_EQ(Utf8ToUtf16(FormatOpenError(ENOENT, missing)), e.Message());
  }
}

TEST_F(CollectorFile, ReadErrorIsReported)
{
  // A directory opens for reading but cannot be read.
  TCollectorFile c(f_Dir, 128);
  c.DefaultTimeout = -1;
  EXPECT_EQ(colr_Error, c.CollectLineInPlace(100, 0));
  EXPECT_EQ(EISDIR, c.LastError);
  EXPECT_EQ(SysErrorMessageU(EISDIR), c.ErrorText);
}

TEST_F(CollectorFile, ReadingAfterCloseRaises)
{
  TCollectorFile c(Write("c.dat", "abc\n"), 128);
  c.Close();
  EXPECT_FALSE(c.Opened);
  EXPECT_TRUE(c.FileName.empty());
  // A second Close on a closed collector must not throw.
  c.Close();
  try {
    c.CollectLineInPlace(100, 0);
    ADD_FAILURE();
  } catch (const ECollectorFileNotOpened &e) {
    // The message quotes FileName, which Close has already cleared, hence the empty quotes.
    EXPECT_EQ(U("File not opened: \"\""), e.Message());
  }
  Int32 got = 7;
  char buf[4];
  // ReadData called directly also throws on a closed file, not only the collecting methods.
  EXPECT_THROW(c.ReadData(buf, 4, got), ECollectorFileNotOpened);
}
