/*
 * Gtest cases covering the exception chain, system error text, UTF-8/UTF-16 conversion and the
 * thread base class. ReRaise is called only inside catch blocks so that an active exception exists
 * to rethrow with a prefix. The thread case follows the order Start, Terminate, Join.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <atomic>

#include "qen_exception.h"
#include "qen_thread.h"
#include "qen_utf8.h"

QEN_DECLARE_EXCEPTION(ETestFailure, Exception);

TEST(ExceptionChain, ReRaiseKeepsClassAndPrependsEachName)
{
  try {
    try {
      try {
        throw ETestFailure("disk full");
      } catch (...) {
        // The expected message shows that each prefix goes in front of the earlier ones, so the
        // outermost text comes first.
        ReRaise(u"Inner: ");
      }
    } catch (...) {
      ReRaise(u"Outer: ");
    }
    // Reached only if the nested ReRaise calls returned normally, which turns a silent pass into a
    // failure.
    FAIL() << "no exception";
  } catch (const ETestFailure &e) {
    EXPECT_EQ(e.Message(), u"Outer: Inner: disk full");
    EXPECT_STREQ(e.what(), "Outer: Inner: disk full");
    EXPECT_STREQ(e.ClassName(), "ETestFailure");
  }
}

TEST(ExceptionChain, ForeignExceptionsBecomeOurs)
{
  try {
    try {
      throw std::bad_alloc();
    } catch (...) {
      // The catch below expects std::bad_alloc to become EOutOfMemory, with "Out of memory" after
      // the prefix.
      ReRaise(u"Alloc: ");
    }
  } catch (const EOutOfMemory &e) {
    EXPECT_EQ(e.Message(), u"Alloc: Out of memory");
  }
  try {
    throw ETestFailure(u"x\u00e9");
  } catch (...) {
    // The expected text is the class name, a colon and a space, then the message.
    EXPECT_EQ(CurrentExceptionText(), u"ETestFailure: x\u00e9");
  }
}

TEST(SysError, TextComesFromTheSystem)
{
  EXPECT_EQ(SysErrorMessageA(ENOENT), std::string(strerror(ENOENT)));
}

TEST(Utf8Codec, RoundTripsAndReplacesMalformedInput)
{
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"A\xC3\xA9", u"A\u00e9"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},      // surrogate pair
      {"A\xE9" "B", u"A?B"},                     // lone Latin-1 byte
      {"\xC0\xAF", u"?"},                        // overlong
      {"\xED\xA0\x80", u"?"},                    // encoded surrogate
      {"\xE2\x82", u"?"},                        // cut off
  };
  // When a case fails, the raw input bytes are printed to identify it.
  for (const auto &c : cases) EXPECT_EQ(Utf8ToUtf16(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(Utf16ToUtf8(u"A\u00e9\U0001F600"), "A\xC3\xA9\xF0\x9F\x98\x80");
  std::u16string unpaired = u"a";
  unpaired.push_back(char16_t(0xD800));
  unpaired.push_back(u'b');
  // An unpaired high surrogate is expected to be dropped, not turned into '?'.
  EXPECT_EQ(Utf16ToUtf8(unpaired), "ab");
}

namespace {
class TCountingThread : public TQenThread {
 public:
  std::atomic<int> Loops{0};
  size_t StackSize = 0;

 protected:
  void Execute() override
  {
    pthread_attr_t attr;
    // StackSize is written before the first Loops increment, so a nonzero Loops means the stack
    // size is already recorded.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &StackSize);
    pthread_attr_destroy(&attr);
    while (!Terminated()) ++Loops;
  }
};
} // namespace

TEST(ThreadBase, StartsExplicitlyRunsOnItsStackAndJoins)
{
  TCountingThread t;
  EXPECT_FALSE(t.Started());
  t.Start();
  // Busy-waits until Execute has looped at least once.
  while (t.Loops.load() == 0) {
  }
  t.Terminate();
  t.Join();
  EXPECT_TRUE(t.Finished());
  EXPECT_GE(t.StackSize, TQenThread::DefaultStackSize);
  // Starting a finished thread a second time is expected to throw.
  EXPECT_THROW(t.Start(), Exception);
}
