#include "qen_zav_address_connect_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TQenHashSearch KeyOf(const std::string &raw)
{
  return MakeHashedKeyRec(raw);
}

const std::string AddrA("\x0A\x00\x00\x01", 4);
const std::string AddrB("\x0A\x00\x00\x02", 4);

// ---- The ring of attempts ----

struct RateCase {
  const char *name;
  int32_t ringSize;
  uint32_t window;
  std::vector<uint32_t> attempts;  // the first one creates the counter
  std::vector<bool> allowed;       // verdicts of the attempts after the first
};

class CounterRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(CounterRate, RefusesBeyondRingSizeWithinWindow)
{
  const RateCase &c = GetParam();
  TZAVAddressConnectCounter counter(c.ringSize, c.window, 120, c.attempts[0]);
  ASSERT_EQ(c.attempts.size(), c.allowed.size() + 1);
  for (size_t i = 1; i < c.attempts.size(); ++i)
    EXPECT_EQ(counter.RegisterAttempt(c.attempts[i]), c.allowed[i - 1]) << c.name << " attempt " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CounterRate,
    ::testing::Values(
        // Ring 3, window 30: the fourth attempt inside 30 s of the first is
        // refused (and recorded: the oldest is then 101); an attempt more
        // than 30 s after the oldest recorded one is allowed.
        RateCase{"ring3", 3, 30, {100, 101, 102, 103, 135}, {true, true, false, true}},
        // Exactly the window is still inside it.
        RateCase{"ring3-edge", 3, 30, {100, 110, 120, 130, 141}, {true, true, false, true}},
        // Refused attempts are recorded too, so an address that keeps
        // hammering stays out until it is quiet for a whole window.
        RateCase{"hammer", 2, 10, {0, 1, 2, 3, 4, 12, 13, 15, 26}, {true, false, false, false, false, false, false, true}},
        // Ring 1: allowed only when the previous attempt is more than the window back.
        RateCase{"ring1", 1, 5, {100, 103, 109, 114, 115}, {false, true, false, false}},
        // No ring: every attempt is allowed.
        RateCase{"ring0", 0, 5, {100, 100, 100}, {true, true}},
        // The seconds counter wraps.
        RateCase{"wrap", 2, 10, {0xFFFFFFF0u, 0xFFFFFFF5u, 0xFFFFFFF8u, 4u}, {true, false, true}}),
    [](const ::testing::TestParamInfo<RateCase> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(AddressConnectCounter, ExpiresHoldTimeAfterNewestAttempt)
{
  TZAVAddressConnectCounter c(3, 30, 120, 1000);
  c.RegisterAttempt(1010);
  EXPECT_FALSE(c.IsExpired(1130));
  EXPECT_TRUE(c.IsExpired(1131));
  TZAVAddressConnectCounter none(0, 30, 120, 1000);
  EXPECT_EQ(none.f_Active, 1);
  EXPECT_TRUE(none.IsExpired(1000));
}

// ---- The cache ----

TEST(AddressConnectCache, ConstructionErrorsAndBucketClamp)
{
  struct Case {
    uint32_t measure, hold, round;
    const char16_t *error;
  } cases[] = {
      {0, 120, 60, u"AddressCounter measure time <= 0"},
      {30, 29, 60, u"AddressCounter hold time is less a measure time"},
      {30, 120, 0, u"AddressCounter cleanup round time <= 0"},
  };
  for (const Case &c : cases) {
    try {
      TZAVAddressConnectCache cache(6, 8, 3, c.measure, c.hold, c.round);
      ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
  EXPECT_EQ(TZAVAddressConnectCache(1, 8, 3, 30, 120, 60).f_BucketCount, 4);
  EXPECT_EQ(TZAVAddressConnectCache(20, 8, 3, 30, 120, 60).f_BucketCount, 16384);
  EXPECT_EQ(TZAVAddressConnectCache(6, 8, 3, 30, 30, 60).f_BucketMask, 63);
}

TEST(AddressConnectCache, CountsOpenConnectionsAndLimitsThem)
{
  TZAVAddressConnectCache cache(6, 2, 150, 30, 120, 60);
  TQenHashSearch a = KeyOf(AddrA);
  TZAVAddressConnectLookup l;

  EXPECT_FALSE(cache.Lookup(a, l));
  EXPECT_EQ(l.Counter, nullptr);
  EXPECT_EQ(l.Index, -1);
  EXPECT_EQ(l.Active, 0);
  EXPECT_EQ(l.Bucket, a.Hash & 63);
  EXPECT_TRUE(cache.CanConnectByRate(10, l.Counter));  // never counted: no rate limit
  try {
    cache.TooManyActive(l);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"No last found object");
  }

  for (int i = 0; i < 3; ++i) {
    cache.Lookup(a, l);
    cache.ConnectionOpened(a, 10, l.Counter);
  }
  ASSERT_TRUE(cache.Lookup(a, l));
  EXPECT_EQ(l.Active, 3);
  EXPECT_TRUE(cache.TooManyActive(l));  // 3 > 2
  cache.ConnectionClosed(l.Counter);
  ASSERT_TRUE(cache.Lookup(a, l));
  EXPECT_EQ(l.Active, 2);
  EXPECT_FALSE(cache.TooManyActive(l));

  // Another address has a counter of its own.
  TZAVAddressConnectLookup lb;
  EXPECT_FALSE(cache.Lookup(KeyOf(AddrB), lb));
  EXPECT_EQ(cache.GetCount(), 1);
  EXPECT_GE(cache.GetCapacity(), cache.GetCount());

  try {
    cache.ConnectionClosed(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.Message(), u"No last found object");
  }
}

TEST(AddressConnectCache, SweepFreesQuietCountersOnlyAfterHoldTime)
{
  // 4 buckets, cleanup round 4 s: every sweep one second apart visits one
  // bucket, so four consecutive sweeps cover the whole cache.
  TZAVAddressConnectCache cache(2, 8, 3, 30, 120, 4);
  TQenHashSearch a = KeyOf(AddrA);
  TZAVAddressConnectLookup l;
  cache.Lookup(a, l);
  cache.ConnectionOpened(a, 1000, l.Counter);
  cache.Lookup(a, l);
  EXPECT_TRUE(cache.CanConnectByRate(1005, l.Counter));

  auto sweepAll = [&](uint32_t from) {
    for (uint32_t t = from; t < from + 4; ++t) cache.Sweep(t);
  };
  // Open connection: kept however old.
  sweepAll(5000);
  ASSERT_TRUE(cache.Lookup(a, l));
  cache.ConnectionClosed(l.Counter);

  // Closed, newest attempt at 1005: kept up to 120 s after it.
  TZAVAddressConnectCache quiet(2, 8, 3, 30, 120, 4);
  quiet.Lookup(a, l);
  quiet.ConnectionOpened(a, 1000, l.Counter);
  quiet.Lookup(a, l);
  quiet.CanConnectByRate(1005, l.Counter);
  quiet.ConnectionClosed(l.Counter);
  for (uint32_t t = 1100; t < 1104; ++t) quiet.Sweep(t);
  ASSERT_TRUE(quiet.Lookup(a, l)) << "freed before the hold time";
  // A new connection before expiry reuses the counter and its history.
  TZAVAddressConnectCounter *same = l.Counter;
  quiet.ConnectionOpened(a, 1110, l.Counter);
  ASSERT_TRUE(quiet.Lookup(a, l));
  EXPECT_EQ(l.Counter, same);
  EXPECT_EQ(l.Active, 1);
  EXPECT_EQ(l.Counter->f_Count, 2);
  quiet.ConnectionClosed(l.Counter);
  // The attempt at 1110 was not rate-tested: the newest recorded one is 1005.
  for (uint32_t t = 1126; t < 1130; ++t) quiet.Sweep(t);
  EXPECT_FALSE(quiet.Lookup(a, l)) << "kept after the hold time";
  EXPECT_EQ(quiet.GetCount(), 0);
}

TEST(AddressConnectCache, SweepSliceGrowsWithElapsedTime)
{
  TZAVAddressConnectCache cache(6, 8, 3, 30, 120, 60);  // 64 buckets, 60 s round
  cache.Sweep(100);  // first sweep: a long time since 0, every bucket at most once
  int32_t afterFirst = cache.f_SweepPos;
  cache.Sweep(100);  // no time passed: nothing
  EXPECT_EQ(cache.f_SweepPos, afterFirst);
  cache.Sweep(101);  // one second: ((1 + 1) * 64 - 1) div 60 = 2 buckets
  EXPECT_EQ(cache.f_SweepPos, (afterFirst + 2) & 63);
  cache.Sweep(111);  // ten seconds: (11 * 64 - 1) div 60 = 11 buckets
  EXPECT_EQ(cache.f_SweepPos, (afterFirst + 13) & 63);
}

}  // namespace
