/*
 * Per-address counters are kept in a power-of-two number of hash buckets, each a sorted string
 * list holding counter pointers. Lookup masks the key's hash to pick a bucket and fills a
 * TZAVAddressConnectLookup, which the limit, rate, open and close calls then take.
 * ConnectionOpened either counts one more open connection on the found counter or creates a
 * counter with its first attempt recorded. Each counter keeps its recent attempt times in a ring
 * of RingSize slots. Sweep walks a slice of buckets per call, sized by the time since the last
 * sweep, and frees idle, expired counters.
 */
#include "qen_zav_address_connect_counter.h"

#include <algorithm>

// ---- TZAVAddressConnectCounter ----

TZAVAddressConnectCounter::TZAVAddressConnectCounter(int32_t ringSize, uint32_t window, uint32_t holdTime,
                                                     uint32_t firstAttempt)
{
  // A counter is created only for a connection being opened, so it starts by counting that one.
  f_Active = 1;
  f_RingSize = std::max<int32_t>(ringSize, 0);
  f_Window = window;
  f_HoldTime = holdTime;
  f_Times.assign(size_t(f_RingSize), 0);
  if (f_RingSize > 0) {
    f_Times[0] = firstAttempt;
    f_Count = 1;
    // With RingSize 1 the tail wraps to 0 at once, so Count already equals RingSize and the next
    // attempt takes the full-ring path.
    f_Tail = 1 % f_RingSize;
  }
}

bool TZAVAddressConnectCounter::RegisterAttempt(uint32_t now)
{
  // Without a ring there is no rate limit.
  if (f_RingSize <= 0) return true;
  if (f_Count < f_RingSize) {
    f_Times[size_t(f_Tail)] = now;
    f_Tail = (f_Tail + 1) % f_RingSize;
    ++f_Count;
    return true;
  }
  // Full ring: the attempt is allowed only when the oldest recorded one lies
  // outside the window; it is recorded either way, so an address that keeps
  // hammering stays refused.
  bool allowed = uint32_t(now - f_Times[size_t(f_Head)]) > f_Window;
  // On a full ring Tail has wrapped onto Head, so both move together and the new time overwrites
  // the oldest. Example with RingSize 3 and Window 10 holding 100, 102, 105: an attempt at 108
  // gives 8, which is not above 10, so it is refused and stored; one at 113 against 102 gives 11
  // and is allowed.
  f_Head = (f_Head + 1) % f_RingSize;
  f_Times[size_t(f_Tail)] = now;
  f_Tail = (f_Tail + 1) % f_RingSize;
  return allowed;
}

bool TZAVAddressConnectCounter::IsExpired(uint32_t now) const
{
  // Without a ring there is no attempt to date the counter by: it holds
  // nothing worth keeping once its connections are closed.
  if (f_RingSize <= 0 || f_Count <= 0) return true;
  // The newest slot is the one just before Tail; Count is above 0 here, so the slot holds a real
  // time.
  int32_t newest = (f_Tail + f_RingSize - 1) % f_RingSize;
  return uint32_t(now - f_Times[size_t(newest)]) > f_HoldTime;
}

// ---- TZAVAddressConnectCache ----

TZAVAddressConnectCache::TZAVAddressConnectCache(int32_t bucketBits, int32_t maxActive, int32_t ringSize,
                                                 uint32_t measureTime, uint32_t holdTime, uint32_t cleanupRound)
{
  if (measureTime == 0) throw Exception(u"AddressCounter measure time <= 0");
  // Because HoldTime is at least the window, a counter is never freed while its attempts could
  // still refuse a connection.
  if (holdTime < measureTime) throw Exception(u"AddressCounter hold time is less a measure time");
  if (cleanupRound == 0) throw Exception(u"AddressCounter cleanup round time <= 0");
  // The clamp gives 4 to 16384 buckets; since the count is a power of two, the mask picks the
  // bucket.
  bucketBits = std::clamp<int32_t>(bucketBits, 2, 14);
  f_BucketCount = int32_t(1) << bucketBits;
  f_BucketMask = f_BucketCount - 1;
  f_MaxActive = maxActive;
  f_RingSize = ringSize;
  f_MeasureTime = measureTime;
  f_HoldTime = holdTime;
  f_CleanupRound = cleanupRound;
  f_Buckets.reserve(size_t(f_BucketCount));
  for (int32_t i = 0; i < f_BucketCount; ++i) f_Buckets.push_back(std::make_unique<TZAVAddressCounterBucket>(false));
}

TZAVAddressConnectCache::~TZAVAddressConnectCache()
{
  for (auto &b : f_Buckets) b->FreeObjects();
}

bool TZAVAddressConnectCache::Lookup(const TQenHashSearch &key, TZAVAddressConnectLookup &lookup) const
{
  // Example: hash 0x1234 with 16 buckets (mask 15) lands in bucket 4.
  lookup.Bucket = key.Hash & f_BucketMask;
  TZAVAddressCounterBucket &b = *f_Buckets[size_t(lookup.Bucket)];
  int pos = 0;
  if (b.Find(key.Key, pos)) {
    lookup.Index = pos;
    lookup.Counter = b.Object(pos);
    lookup.Active = lookup.Counter ? lookup.Counter->f_Active : 0;
    // An entry found with a null object is reported as not found, though Index keeps its position.
    return lookup.Counter != nullptr;
  }
  lookup.Index = -1;
  lookup.Counter = nullptr;
  lookup.Active = 0;
  return false;
}

bool TZAVAddressConnectCache::TooManyActive(const TZAVAddressConnectLookup &lookup) const
{
  if (!lookup.Counter) throw Exception(u"No last found object");
  // This compares the count taken at Lookup. With MaxActive 3 an address holding 3 still gets a
  // fourth connection and is refused only once 4 are open.
  return lookup.Active > f_MaxActive;
}

bool TZAVAddressConnectCache::CanConnectByRate(uint32_t now, TZAVAddressConnectCounter *counter)
{
  // An address without a counter passes; ConnectionOpened records its first attempt when it
  // creates the counter.
  if (!counter) return true;
  return counter->RegisterAttempt(now);
}

void TZAVAddressConnectCache::ConnectionOpened(const TQenHashSearch &key, uint32_t now,
                                               TZAVAddressConnectCounter *counter)
{
  if (counter) {
    ++counter->f_Active;
    return;
  }
  auto fresh = std::make_unique<TZAVAddressConnectCounter>(f_RingSize, f_MeasureTime, f_HoldTime, now);
  f_Buckets[size_t(key.Hash & f_BucketMask)]->Add(key.Key, fresh.get());
  // Ownership passes to the bucket only after Add returns, so a throwing Add still frees the
  // counter.
  fresh.release();
}

void TZAVAddressConnectCache::ConnectionClosed(TZAVAddressConnectCounter *counter)
{
  if (!counter) throw Exception(u"No last found object");
  --counter->f_Active;
}

void TZAVAddressConnectCache::Sweep(uint32_t now)
{
  uint32_t elapsed = now - f_LastSweep;
  if (elapsed == 0) return;
  f_LastSweep = now;
  // Elapsed seconds are scaled so a whole cleanup round covers every bucket. Example: 256 buckets,
  // round 60, one second elapsed gives (2*256-1)/60 = 8 buckets. An elapsed time beyond the signed
  // range turns negative and falls back to 1.
  int64_t n = ((int64_t(int32_t(elapsed)) + 1) * f_BucketCount - 1) / int64_t(f_CleanupRound);
  if (n < 1) n = 1;
  // Visiting a bucket twice in one sweep frees nothing more.
  if (n > f_BucketCount) n = f_BucketCount;
  int32_t pos = f_SweepPos;
  for (int64_t k = 0; k < n; ++k) {
    TZAVAddressCounterBucket &b = *f_Buckets[size_t(pos)];
    // The walk runs backwards, so Delete does not shift entries not yet visited.
    for (int i = b.Count() - 1; i >= 0; --i) {
      TZAVAddressConnectCounter *c = b.Object(i);
      if (c == nullptr || (c->f_Active <= 0 && c->IsExpired(now))) {
        b.Delete(i);
        delete c;
      }
    }
    pos = (pos + 1) & f_BucketMask;
  }
  // The next sweep resumes where this one stopped, wrapping through the mask.
  f_SweepPos = pos;
}

int32_t TZAVAddressConnectCache::GetCount() const
{
  int32_t n = 0;
  for (auto &b : f_Buckets) n += b->Count();
  return n;
}

int32_t TZAVAddressConnectCache::GetCapacity() const
{
  int32_t n = 0;
  for (auto &b : f_Buckets) n += b->Capacity();
  return n;
}
