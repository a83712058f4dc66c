// The level macros with debug and trace compiled out, and the per-site rate
// limits, hammered from several threads.
#define ORVIK_ACTIVE_LEVEL ORVIK_LEVEL_INFO

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvik/Orvik.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// The recording engine, its lines parsed.
struct Fixture : JsonRecordingEngine {
  using JsonRecordingEngine::JsonRecordingEngine;
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    for (const std::string& line : Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// Counts its evaluations; the field it makes carries the count.
struct Probe {
  std::atomic<int> calls{0};
  Field operator()(std::string_view key) { return Int(key, ++calls); }
};

TEST(LevelMacros, LevelsBelowTheActiveOneAreNotCompiledAndTheOthersLogWhenEnabled) {
  Fixture fx(Level::Warn);
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  Probe probe;
  int onlyInRemovedCalls = 7;  // used by removed calls only: no "unused" warning
  ORVIK_TRACE(log, "t", probe("t"), Int("n", onlyInRemovedCalls));
  ORVIK_DEBUG(log, "d", probe("d"));
  EXPECT_EQ(probe.calls, 0);
  ORVIK_INFO(log, "i", probe("i"));  // compiled in, disabled at run time
  EXPECT_EQ(probe.calls, 0);
  ORVIK_WARN(log, "w", probe("w"));
  ORVIK_ERROR(log, std::string("e"), probe("e"));
  ORVIK_FATAL(log, "f");
  ORVIK_PANIC(log, "p", probe("p"));
  EXPECT_EQ(probe.calls, 3);
  const auto recs = fx.Records();
  ASSERT_EQ(recs.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"warn", "w"}, {"error", "e"}, {"fatal", "f"}, {"panic", "p"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(recs[i]["level"], want[i].first);
    EXPECT_EQ(recs[i]["msg"], want[i].second);
  }
  EXPECT_EQ(recs[0]["w"], 1);
  EXPECT_FALSE(recs[2].contains("f"));
}

TEST(LevelMacros, ConstantSitesBelowTheActiveLevelAreNotCompiled) {
  Fixture fx(Level::Warn);
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  int evaluated = 0;
  int onlyInRemovedSites = 7;  // used by removed sites only: no "unused" warning
  ORVIK_SITE_TRACE(log, "t", Int("n", ++evaluated), Int("m", onlyInRemovedSites));
  ORVIK_SITE_DEBUG(log, "d", Int("n", ++evaluated));
  EXPECT_EQ(evaluated, 0);
  ORVIK_SITE_WARN(log, "w", Int("n", ++evaluated));
  ORVIK_SITE_ERROR(log, "e");
  EXPECT_EQ(evaluated, 1);
  const auto recs = fx.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["msg"], "w");
  EXPECT_EQ(recs[0]["n"], 1);
  EXPECT_EQ(recs[1]["level"], "error");
}

// Runs `body` on `threads` threads released together.
template <typename F>
void Hammer(int threads, F body) {
  std::atomic<int> waiting{threads};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& t : ts) t.join();
}

std::uint64_t SuppressedSum(const std::vector<nlohmann::json>& recs) {
  std::uint64_t sum = 0;
  for (const auto& r : recs) sum += r.value("suppressed", std::uint64_t{0});
  return sum;
}

constexpr int Threads = 8;
constexpr int PerThread = 1000;
constexpr int Total = Threads * PerThread;

TEST(RateLimits, EveryNWritesEveryNthCallOfTheSiteAndCountsTheRest) {
  Fixture fx;
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  Hammer(Threads, [&](int t) {
    for (int i = 0; i < PerThread; ++i) {
      ORVIK_LOG_EVERY_N(log, Level::Info, 7, "tick", Int("t", t));
    }
  });
  const auto recs = fx.Records();
  const std::size_t written = (Total + 6) / 7;
  ASSERT_EQ(recs.size(), written);
  // Threads' records arrive in any order: one (the site's first call)
  // without the field, every other with the n-1 calls before it.
  std::size_t first = 0;
  for (const auto& r : recs) {
    if (!r.contains("suppressed")) {
      ++first;
    } else {
      EXPECT_EQ(r["suppressed"], 6);
    }
  }
  EXPECT_EQ(first, 1u);
  // Every call is either written or counted once; the calls after the
  // last written record are still pending.
  EXPECT_EQ(written + SuppressedSum(recs) + (Total - 1) % 7, static_cast<std::size_t>(Total));
  EXPECT_TRUE(recs.back().contains("t"));
}

TEST(RateLimits, FirstNWritesExactlyNAndOnlyEnabledCallsCount) {
  Fixture fx(Level::Info);
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  Probe probe;
  Hammer(Threads, [&](int) {
    for (int i = 0; i < PerThread; ++i) {
      // One site; the debug calls (disabled) neither count nor evaluate.
      const Level& level = i % 2 == 0 ? Level::Debug : Level::Info;
      ORVIK_LOG_FIRST_N(log, level, 10, "first", probe("n"));
    }
  });
  const auto recs = fx.Records();
  ASSERT_EQ(recs.size(), 10u);
  EXPECT_EQ(probe.calls, 10);
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "info");
    EXPECT_FALSE(r.contains("suppressed"));
  }
}

TEST(RateLimits, EveryIntervalWritesOncePerIntervalFromAnyNumberOfThreads) {
  Fixture fx;
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  std::atomic<int> rounds{0};
  Hammer(Threads, [&](int) {
    for (int i = 0; i < PerThread; ++i) {
      ORVIK_LOG_EVERY(log, Level::Info, std::chrono::hours(1), "hourly");
      ORVIK_LOG_EVERY(log, Level::Info, std::chrono::seconds(0), "always");
      rounds.fetch_add(1);
    }
  });
  const auto recs = fx.Records();
  std::size_t hourly = 0, always = 0;
  for (const auto& r : recs) {
    (r["msg"] == "hourly" ? hourly : always) += 1;
    EXPECT_FALSE(r.contains("suppressed"));
  }
  EXPECT_EQ(hourly, 1u);
  EXPECT_EQ(always, static_cast<std::size_t>(Total));
}

TEST(RateLimits, EveryIntervalCarriesTheCallsSuppressedSinceItsLastRecord) {
  // The site's state alone, on a clock the test moves.
  using std::chrono::nanoseconds;
  detail::EveryInterval site;
  const nanoseconds interval(100);
  std::atomic<int> writes{0};
  Hammer(Threads, [&](int) {
    for (int i = 0; i < PerThread; ++i) {
      if (site.TakeAt(interval, nanoseconds(5)).write) writes.fetch_add(1);
    }
  });
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(site.TakeAt(interval, nanoseconds(104)).write);  // 5 + 100 not reached
  const detail::RateTicket next = site.TakeAt(interval, nanoseconds(105));
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, static_cast<std::uint64_t>(Total));  // Total - 1, and the one at 104
  const detail::RateTicket after = site.TakeAt(interval, nanoseconds(500));
  EXPECT_TRUE(after.write);
  EXPECT_EQ(after.suppressed, 0u);
}

}  // namespace
}  // namespace orvik
