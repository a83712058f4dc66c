// A threshold changed while other threads log: the engine's cached verdicts
// follow the change at once, a verdict computed from the old threshold never
// outlives it, and a filter outlives the engines it was registered with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(RuntimeLevels, SetLevelTakesEffectAtOnceWhileThreadsLog) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto filter = std::make_shared<LevelFilter>();
  EXPECT_EQ(filter->GetLevel(), Level::Info);
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(target, "t", filter, std::make_shared<TestFormatter>(), 100).ok());
  EXPECT_FALSE(eng->IsLevelEnabled(Level::Debug).Enabled);  // cached as disabled

  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i) {
    loggers.emplace_back([&] {
      const Logger log = eng->NewLogger();
      while (!stop.load(std::memory_order_relaxed)) {
        log.Debug("d");
        (void)eng->IsLevelEnabled(Level::Debug);
      }
    });
  }
  // Each change races with threads refilling the cache from the filter; the
  // verdict read right after SetLevel must be the new one.
  for (int round = 0; round < 300; ++round) {
    const bool on = round % 2 == 0;
    filter->SetLevel(on ? Level::Debug : Level::Warn);
    ASSERT_EQ(eng->IsLevelEnabled(Level::Debug).Enabled, on) << round;
    ASSERT_EQ(eng->IsLevelEnabled(Level::Warn).Enabled, true) << round;
  }
  stop = true;
  for (auto& t : loggers) t.join();

  filter->SetLevel(Level::Error);
  const Logger log = eng->NewLogger();
  ASSERT_TRUE(eng->Flush().ok());
  const std::size_t before = target->Count();
  log.Warn("dropped");
  log.Error("kept");
  ASSERT_TRUE(eng->Flush().ok());
  const auto lines = target->Lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "error|kept\n");
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(RuntimeLevels, OneFilterServesSeveralEnginesAndOutlivesThem) {
  auto filter = std::make_shared<LevelFilter>(Level::Warn);
  auto a = MustNew({});
  auto b = MustNew({});
  ASSERT_TRUE(a && b);
  for (Orvik* e : {a.get(), b.get()}) {
    ASSERT_TRUE(e->AddTarget(std::make_shared<RecordingTarget>(), "t", filter,
                             std::make_shared<TestFormatter>(), 10)
                    .ok());
    EXPECT_FALSE(e->IsLevelEnabled(Level::Info).Enabled);
  }
  filter->SetLevel(Level::Info);
  EXPECT_TRUE(a->IsLevelEnabled(Level::Info).Enabled);
  EXPECT_TRUE(b->IsLevelEnabled(Level::Info).Enabled);
  ASSERT_TRUE(a->Shutdown().ok());
  a.reset();
  filter->SetLevel(Level::Trace);  // a is gone: only b is told
  EXPECT_TRUE(b->IsLevelEnabled(Level::Trace).Enabled);
  EXPECT_EQ(filter->GetLevel(), Level::Trace);
  // A level outside the standard seven passes as itself below the threshold.
  EXPECT_EQ(filter->GetEnabledLevel(Level{6, "custom"}).first.Name, "trace");
  EXPECT_FALSE(filter->GetEnabledLevel(Level{7, "finer"}).second);
  ASSERT_TRUE(b->Shutdown().ok());
  b.reset();
  filter->SetLevel(Level::Info);
}

// Enables every level while `on`; counts how often it is asked.
class Switch final : public ChangingFilter {
 public:
  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override {
    ++asked;
    return on ? std::pair{level, true} : std::pair{Level{}, false};
  }
  void Set(bool v) {
    on = v;
    Changed();
  }
  mutable std::atomic<int> asked{0};
  std::atomic<bool> on{true};
};

TEST(RuntimeLevels, ARecordHandedToTheTargetBeforeAChangeIsWrittenWithoutAnError) {
  ErrorLog errors;
  auto eng = MustNew({OnLoggerError(errors.Callback())});
  ASSERT_TRUE(eng);
  auto filter = std::make_shared<Switch>();
  auto target = std::make_shared<RecordingTarget>();
  target->block = true;
  ASSERT_TRUE(
      eng->AddTarget(
             {.target = target, .filter = filter, .formatter = std::make_shared<TestFormatter>()})
          .ok());
  const Logger log = eng->NewLogger();
  log.Info("first");  // asked: the verdict, the hand-over, the write
  ASSERT_TRUE(target->WaitEntered(1));
  log.Info("second");  // asked at the hand-over; its write waits behind the first
  for (int i = 0; i < 2000 && filter->asked.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(filter->asked.load(), 4);
  filter->Set(false);
  target->Release();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->Lines(), (std::vector<std::string>{"info|first\n", "info|second\n"}));
  EXPECT_TRUE(errors.Messages().empty());
  log.Info("third");  // judged by the new answer
  ASSERT_TRUE(eng->Shutdown().ok());
  EXPECT_EQ(target->Count(), 2u);
}

}  // namespace
}  // namespace orvik
