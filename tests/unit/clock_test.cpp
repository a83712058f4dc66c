#include <gtest/gtest.h>
#include <time.h>

#include "orvik/LogRec.h"

namespace orvik {
namespace {

std::int64_t zoneOffsetAt(std::chrono::system_clock::time_point tp) {
  const time_t t = std::chrono::system_clock::to_time_t(tp);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return tmv.tm_gmtoff;
}

TEST(Clock, NowCarriesTheLocalZoneOffset) {
  const auto before = std::chrono::system_clock::now();
  const ZonedTime a = Now();
  const ZonedTime b = Now();  // served from the cached offset
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(a.Instant, before);
  EXPECT_LE(b.Instant, after);
  EXPECT_EQ(a.Offset.count(), zoneOffsetAt(a.Instant));
  EXPECT_EQ(b.Offset, a.Offset);
  // An instant far from now is computed, not taken from the cache.
  const auto old = std::chrono::system_clock::time_point(std::chrono::seconds(15552000));
  EXPECT_EQ(InLocalZone(old).Offset.count(), zoneOffsetAt(old));
  EXPECT_EQ(InLocalZone(old).Instant, old);
}

}  // namespace
}  // namespace orvik
