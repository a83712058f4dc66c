// The record's clock: the current time with the local zone's offset. The
// offset is cached per quarter hour (zone transitions fall on quarter-hour
// boundaries), so taking a record's time costs no calendar call.

#include <time.h>

#include <atomic>
#include <cstdint>

#include "orvik/LogRec.h"

namespace orvik {

namespace {

constexpr std::int64_t bucketSeconds = 900;
// Packs (bucket, offset) into one word: the offset (within +-2^19 s) in
// the low 20 bits, biased to be non-negative.
constexpr std::int64_t offsetBits = 20;
constexpr std::int64_t offsetBias = std::int64_t{1} << (offsetBits - 1);
std::atomic<std::int64_t> cachedZone{-1};

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t offsetAt(std::int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  struct tm tmv {};
  if (localtime_r(&t, &tmv) == nullptr) return 0;
  return tmv.tm_gmtoff;
}

// Only the clock's own calls refresh the cache, so formatting old instants
// does not evict the current quarter hour.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point tp, bool refresh) {
  const std::int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count() -
      (tp.time_since_epoch() < std::chrono::system_clock::duration::zero() ? 1 : 0);
  const std::int64_t bucket = floorDiv(secs, bucketSeconds);
  // Relaxed: the word carries its own data and nothing else is published.
  const std::int64_t packed = cachedZone.load(std::memory_order_relaxed);
  if (packed >= 0 && (packed >> offsetBits) == bucket) {
    return std::chrono::seconds((packed & ((std::int64_t{1} << offsetBits) - 1)) - offsetBias);
  }
  const std::int64_t off = offsetAt(secs);
  if (refresh && bucket >= 0 && off > -offsetBias && off < offsetBias) {
    cachedZone.store((bucket << offsetBits) | (off + offsetBias), std::memory_order_relaxed);
  }
  return std::chrono::seconds(off);
}

}  // namespace

ZonedTime InLocalZone(std::chrono::system_clock::time_point tp) {
  return ZonedTime{tp, localOffset(tp, false)};
}

namespace detail {
// A record's time stamp, taken on the logging thread and given its zone on
// the engine worker: such instants are recent, so they refresh the cache.
ZonedTime RecordTime(std::chrono::system_clock::time_point tp) {
  return ZonedTime{tp, localOffset(tp, true)};
}
}  // namespace detail

ZonedTime Now() {
  const auto tp = std::chrono::system_clock::now();
  return ZonedTime{tp, localOffset(tp, true)};
}

}  // namespace orvik
