// Per-address connection counter: for every source address that connected
// recently, how many of its connections are open and when its recent
// connection attempts happened. The admission of accepted client sockets
// refuses an address that holds too many connections or connects too fast;
// a periodic sweep frees the counters of addresses that have been quiet for
// the hold time. Heartbeat thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qen_exception.h"
#include "qen_zav_classes.h"
#include "qen_zav_keys.h"

// The counter of one address.
class TZAVAddressConnectCounter {
 public:
  // Active := 1; RingSize below 0 becomes 0; with a ring the first attempt
  // (FirstAttempt) is recorded.
  TZAVAddressConnectCounter(int32_t ringSize, uint32_t window, uint32_t holdTime, uint32_t firstAttempt);

  // Records the attempt at Now (when there is a ring) and tells whether it
  // is allowed: at most RingSize attempts within any Window seconds.
  bool RegisterAttempt(uint32_t now);
  // No attempt for more than HoldTime seconds (a counter without a ring is
  // always expired).
  bool IsExpired(uint32_t now) const;

  int32_t f_Head = 0;
  int32_t f_Tail = 0;
  int32_t f_Count = 0;
  uint32_t f_Window = 0;
  int32_t f_RingSize = 0;
  uint32_t f_HoldTime = 0;
  std::vector<uint32_t> f_Times;
  int32_t f_Active = 0;
};

// What Lookup found.
struct TZAVAddressConnectLookup {
  TZAVAddressConnectCounter *Counter = nullptr;
  int32_t Bucket = 0;
  int32_t Index = -1;
  int32_t Active = 0;
};

using TZAVAddressCounterBucket = TZAVSortedAnsiStringList<TZAVAddressConnectCounter>;

class TZAVAddressConnectCache {
 public:
  // Raises "AddressCounter measure time <= 0", "AddressCounter hold time is
  // less a measure time", "AddressCounter cleanup round time <= 0".
  TZAVAddressConnectCache(int32_t bucketBits, int32_t maxActive, int32_t ringSize, uint32_t measureTime,
                          uint32_t holdTime, uint32_t cleanupRound);
  TZAVAddressConnectCache(const TZAVAddressConnectCache &) = delete;
  TZAVAddressConnectCache &operator=(const TZAVAddressConnectCache &) = delete;
  ~TZAVAddressConnectCache();

  bool Lookup(const TQenHashSearch &key, TZAVAddressConnectLookup &lookup) const;
  // Raises "No last found object" without a counter.
  bool TooManyActive(const TZAVAddressConnectLookup &lookup) const;
  bool CanConnectByRate(uint32_t now, TZAVAddressConnectCounter *counter);
  void ConnectionOpened(const TQenHashSearch &key, uint32_t now, TZAVAddressConnectCounter *counter);
  // Raises "No last found object" without a counter.
  void ConnectionClosed(TZAVAddressConnectCounter *counter);
  // The same, given what Lookup found.
  bool CanConnectByRate(uint32_t now, const TZAVAddressConnectLookup &lookup) { return CanConnectByRate(now, lookup.Counter); }
  void ConnectionOpened(const TQenHashSearch &key, uint32_t now, const TZAVAddressConnectLookup &lookup)
  {
    ConnectionOpened(key, now, lookup.Counter);
  }
  void ConnectionClosed(const TZAVAddressConnectLookup &lookup) { ConnectionClosed(lookup.Counter); }
  void Sweep(uint32_t now);
  int32_t GetCount() const;
  int32_t GetCapacity() const;

  std::vector<std::unique_ptr<TZAVAddressCounterBucket>> f_Buckets;
  int32_t f_BucketCount = 0;
  int32_t f_BucketMask = 0;
  int32_t f_MaxActive = 0;
  int32_t f_RingSize = 0;
  uint32_t f_MeasureTime = 0;
  uint32_t f_HoldTime = 0;
  uint32_t f_CleanupRound = 0;
  uint32_t f_LastSweep = 0;
  int32_t f_SweepPos = 0;
};
