/*
 * Checks the two LevelCache implementations, first directly and then through an engine that uses
 * one of them. The parameterised tests run once per kind, with makeCache or the
 * UseSyncMapLevelCache option turning the bool into a cache. The engine tests watch the cache from
 * outside: a filter's call count shows whether a verdict came from the cache, and the error log
 * shows when one could not be stored. Shutdown comes last in the engine tests because verdicts
 * read as disabled from then on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/LevelCache.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

std::unique_ptr<detail::LevelCache> makeCache(bool map) {
  if (map) return std::make_unique<detail::SyncMapLevelCache>();
  return std::make_unique<detail::ArrayLevelCache>();
}

class LevelCacheKinds : public ::testing::TestWithParam<bool> {};

TEST_P(LevelCacheKinds, GetPutClearOverTheWholeIdRange) {
  auto c = makeCache(GetParam());
  c->setup();
  for (LevelID id : {LevelID{0}, LevelID{4}, MaxLevelID}) {
    EXPECT_FALSE(c->get(id).second) << id;
    // Only MaxLevelID gets the second flag set, so a cache that kept no more than the enabled flag
    // would fail the comparison below.
    const LevelStatus st{true, id == MaxLevelID, false};
    ASSERT_TRUE(c->put(id, st).ok());
    auto [got, found] = c->get(id);
    EXPECT_TRUE(found);
    EXPECT_EQ(got, st);
  }
  ASSERT_TRUE(c->put(9, levelStatusDisabled).ok());
  EXPECT_TRUE(c->get(9).second);  // a cached "disabled" is a verdict too

  const Error e = c->put(MaxLevelID + 1, LevelStatus{true, false, false});
  EXPECT_EQ(e.Message(), "level id cannot exceed MaxLevelID (65535)");
  // The refused put leaves nothing behind: the lookup reports not found and pairs that with a
  // disabled status.
  EXPECT_EQ(c->get(MaxLevelID + 1), std::make_pair(levelStatusDisabled, false));

  c->clear();
  for (LevelID id : {LevelID{0}, LevelID{4}, LevelID{9}, MaxLevelID}) {
    EXPECT_FALSE(c->get(id).second) << id;
  }
}

// Counts how often the engine asks; enables every level.
class CountingFilter final : public Filter {
 public:
  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override {
    ++asks;
    return {level, true};
  }
  // Mutable because GetEnabledLevel is const, and atomic so that asks from several threads are all
  // counted.
  mutable std::atomic<int> asks{0};
};

TEST_P(LevelCacheKinds, EngineCachesUpToMaxLevelIdAndReportsAboveEachTime) {
  ErrorLog errors;
  std::vector<Option> opts{OnLoggerError(errors.Callback())};
  if (GetParam()) opts.push_back(UseSyncMapLevelCache());
  auto eng = MustNew(opts);
  ASSERT_TRUE(eng);
  auto filter = std::make_shared<CountingFilter>();
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t", filter,
                             std::make_shared<TestFormatter>(), 10)
                  .ok());

  const Level top = CustomLevel(MaxLevelID, "top");
  EXPECT_TRUE(eng->IsLevelEnabled(top).Enabled);
  EXPECT_TRUE(eng->IsLevelEnabled(top).Enabled);
  EXPECT_EQ(filter->asks.load(), 1);

  // The filter enables this level too, yet the result is disabled. With no verdict stored, each of
  // the two checks and the Log call asks the filter again and reports one error, which makes
  // three.
  const Level over = CustomLevel(MaxLevelID + 1, "over");
  EXPECT_EQ(eng->IsLevelEnabled(over), levelStatusDisabled);
  EXPECT_EQ(eng->IsLevelEnabled(over), levelStatusDisabled);
  eng->NewLogger().Log(over, "never built");
  EXPECT_EQ(errors.Messages(),
            std::vector<std::string>(3, "level id cannot exceed MaxLevelID (65535)"));

  eng->ResetLevelCache();
  EXPECT_TRUE(eng->IsLevelEnabled(top).Enabled);
  EXPECT_EQ(filter->asks.load(), 5);  // 1 + three uncached checks of `over` + 1
  ASSERT_TRUE(eng->Shutdown().ok());
  // The check after the reset cached `top` as enabled again, so this shows that shutdown overrides
  // a stored verdict.
  EXPECT_EQ(eng->IsLevelEnabled(top), levelStatusDisabled);
}

// A level that loggers found enabled (and cached) reads disabled once the
// engine shut down, also after a reset: nothing more is built or queued
// (the engine queue holds one record, so a second one would reach the
// queue-full callback).
TEST_P(LevelCacheKinds, CachedVerdictsReadDisabledAfterShutdown) {
  // Declared before the engine so that it outlives it, since the callback holds a reference to it.
  std::atomic<int> queueFull{0};
  std::vector<Option> opts{MaxQueueSize(1), OnQueueFull([&](const LogRec&, std::int64_t) {
                             ++queueFull;
                             return true;
                           })};
  if (GetParam()) opts.push_back(UseSyncMapLevelCache());
  auto eng = MustNew(opts);
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", std::make_shared<StdFilter>(Level::Trace, Level{}),
                             std::make_shared<TestFormatter>(), 10)
                  .ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Info, "before");
  ASSERT_TRUE(t->WaitForCount(1));
  ASSERT_TRUE(eng->Shutdown().ok());
  for (int i = 0; i < 2; ++i) log.Log(Level::Info, "after shutdown");
  eng->ResetLevelCache();
  for (int i = 0; i < 2; ++i) log.Log(Level::Info, "after a reset");
  EXPECT_EQ(queueFull.load(), 0);
  EXPECT_EQ(eng->IsLevelEnabled(Level::Info), levelStatusDisabled);
  EXPECT_EQ(t->Lines(), std::vector<std::string>{"info|before\n"});
}

// After shutdown a put still returns ok but has no effect, and clear does not reopen the cache.
// Lookups answer disabled and found, whether the id was stored before shutdown (3), after it (4)
// or not at all (MaxLevelID).
TEST(ArrayLevelCache, RefusesVerdictsOnceShutDown) {
  detail::ArrayLevelCache c;
  ASSERT_TRUE(c.put(3, LevelStatus{true, false, false}).ok());
  c.shutdown();
  ASSERT_TRUE(c.put(4, LevelStatus{true, true, false}).ok());
  c.clear();
  for (LevelID id : {LevelID{3}, LevelID{4}, MaxLevelID}) {
    EXPECT_EQ(c.get(id), std::make_pair(levelStatusDisabled, true)) << id;
  }
}

// The lambda names the runs, so false appears as Array and true as Map in the test output.
INSTANTIATE_TEST_SUITE_P(Both, LevelCacheKinds, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Map" : "Array"; });

}  // namespace
}  // namespace orvik
