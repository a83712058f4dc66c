// Number, duration and time texts, byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "orvik/Text.h"

namespace orvik {
namespace {

using namespace std::chrono;

// Runs an Append function on an empty string and returns what it wrote, so the tables below can
// compare whole texts. The function must take the string first and the value second.
template <typename F, typename V>
std::string text(F f, V v) {
  std::string s;
  f(s, v);
  return s;
}

// `digits` followed by `zeros` zeros.
std::string padded(const char* digits, std::size_t zeros) {
  return std::string(digits) + std::string(zeros, '0');
}

TEST(FloatText, PositionalShortestRoundTrip) {
  const double inf = std::numeric_limits<double>::infinity();
  const double max = std::numeric_limits<double>::max();
  struct Case {
    double v;
    // Owns its text, because padded builds some of the expected values at run time.
    std::string want;
  } cases[] = {
      {2.5, "2.5"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      // Large values: the fewest digits that read back, then zeros, not
      // the exact binary expansion (1e23 is 99999999999999991611392).
      {1e22, padded("1", 22)},
      {1e23, padded("1", 23)},
      {-1e23, padded("-1", 23)},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60
      {-1152921504606846976.0, "-1152921504606847000"},
      {1e300, padded("1", 300)},
      {-1e300, padded("-1", 300)},
      {max, padded("17976931348623157", 292)},
      {-max, padded("-17976931348623157", 292)},
      {123456789012345680000.0, "123456789012345680000"},
      {0.00000015, "0.00000015"},
      {123456789.125, "123456789.125"},
      {-1.5e-7, "-0.00000015"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(AppendFloat, c.v), c.want) << c.want;
  }
  // Extremes stay positional and read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min(), 1e23, 0.1 + 0.2, -2.5e-300}) {
    const std::string s = text(AppendFloat, v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // If the text cannot be parsed at all, back stays 0, which equals none of the values in the
    // list, so the comparison still fails.
    double back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, v) << s;
  }
}

// The input arrives as a double and is rounded to float before digits are chosen. 16777217 is 2^24
// + 1, which float cannot hold, so it prints as 16777216. For 2^60 eight digits, 11529215, are
// enough to read the same float back, and eleven zeros fill the remaining places.
TEST(FloatText, Float32RoundsToFloatFirst) {
  const double max = std::numeric_limits<float>::max();
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.1"},
      {3.0, "3"},
      {16777217.0, "16777216"},
      // The fewest digits at float precision, then zeros.
      {1e21, padded("1", 21)},
      {-1e23, padded("-1", 23)},
      {1152921504606846976.0, "1152921500000000000"},  // 2^60
      {max, padded("34028235", 31)},
      {-max, padded("-34028235", 31)},
      {1e39, "+Inf"},  // beyond float's range
      {-1e39, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(AppendFloat32, c.v), c.want) << c.want;
  for (float v : {std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(),
                  3.3e-20f, 7e22f}) {
    const std::string s = text(AppendFloat32, v);
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // Must be a float: the text carries only the digits a float needs, so parsing it as a double
    // would generally give a value different from v.
    float back = 0;
    std::from_chars(s.data(), s.data() + s.size(), back);
    EXPECT_EQ(back, v) << s;
  }
}

// Unlike AppendFloat, this form switches to an exponent for large and small values: 999999 and
// 0.0001 stay positional, 1e6 and 0.00001 do not. The exponent has at least two digits, as in
// 1e-05. Digits are not cut to six, so 123456.5 keeps all seven.
TEST(FloatText, GForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {250, "250"},          {0.5, "0.5"},       {1e6, "1e+06"},         {1.5e6, "1.5e+06"},
      {999999, "999999"},    {0.0001, "0.0001"}, {0.00001, "1e-05"},     {0, "0"},
      {-2.5e-7, "-2.5e-07"}, {1e100, "1e+100"},  {123456.5, "123456.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatG(c.v), c.want) << c.want;
}

// Below one second a single unit is used, with a fraction if needed: 1500us is 1.5ms. From one
// second on the text is built from hours, minutes and seconds, and units after the first are kept
// even when zero, so 1h gives 1h0m0s. The smallest int64 is included because its magnitude does
// not fit in an int64, so plain negation would overflow.
TEST(DurationText, Units) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1000ns, "-1\u00b5s"},
      {1500us, "1.5ms"},
      {250us, "250\u00b5s"},
      {800ns, "800ns"},
      {1ns, "1ns"},
      {1s + 1ns, "1.000000001s"},
      {26h + 3min + 4s + 500ms, "26h3m4.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(AppendDuration, c.d.count()), c.want) << c.want;
}

TEST(TimeText, ZonedAndMillis) {
  const sys_time<nanoseconds> t =
      sys_days(year(2021) / June / 30) + 12h + 5min + 9s + 123900us;  // .1239 truncates
  const auto tp = time_point_cast<system_clock::duration>(t);
  std::string s;
  AppendZonedTime(s, tp, 0s);
  EXPECT_EQ(s, "2021-06-30 12:05:09.123 Z");
  s.clear();
  AppendZonedTime(s, tp, 2h);
  EXPECT_EQ(s, "2021-06-30 14:05:09.123 +02:00");
  s.clear();
  // The offset moves the clock time back, 12:05 less 9:30 being 02:35, and is printed with its own
  // sign.
  AppendZonedTime(s, tp, -(9h + 30min));
  EXPECT_EQ(s, "2021-06-30 02:35:09.123 -09:30");
  s.clear();
  // Before the epoch the milliseconds still count forward within the second.
  AppendZonedTime(s, system_clock::time_point(-1ms), 0s);
  EXPECT_EQ(s, "1969-12-31 23:59:59.999 Z");
  s.clear();
  // The expected text for both extremes assumes a system clock that counts nanoseconds in 64 bits.
  AppendZonedTime(s, system_clock::time_point::max(), 0s);
  EXPECT_EQ(s, "2262-04-11 23:47:16.854 Z");
  s.clear();
  AppendZonedTime(s, system_clock::time_point::min(), 0s);
  // The smallest time is -9223372036.854775808 s. Rounding down to the whole second -9223372037
  // leaves 0.145224192 s, hence .145 and not .854.
  EXPECT_EQ(s, "1677-09-21 00:12:43.145 Z");

  struct Case {
    // Milliseconds since the epoch, printed without year or zone, the day padded with a blank to
    // two places. The fraction again counts forward from the second below: the smallest value ends
    // in 808, so it shows 1000 - 808 = 192.
    std::int64_t ms;
    const char* want;
  } cases[] = {
      {0, "Jan  1 00:00:00.000"},
      {-1, "Dec 31 23:59:59.999"},
      // The extremes (years 292278994 and -292275055) without overflow.
      {std::numeric_limits<std::int64_t>::max(), "Aug 17 07:12:55.807"},
      {std::numeric_limits<std::int64_t>::min(), "May 16 16:47:04.192"},
      {duration_cast<milliseconds>(
           (sys_days(year(2021) / June / 30) + 12h + 25min + 9s + 123ms).time_since_epoch())
           .count(),
       "Jun 30 12:25:09.123"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(AppendTimestampMillis, c.ms), c.want) << c.want;
}

}  // namespace
}  // namespace orvik
