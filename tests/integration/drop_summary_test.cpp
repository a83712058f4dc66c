// The drop summary: a target that lost records gets "records dropped"
// records whose counts add up exactly to what it lost, and none when the
// summary is off or when it lost nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "orvik/Orvik.h"
#include "orvik/test/TestMetricsCollector.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Counts ordinary writes and sums the summaries' `dropped` fields. Each write
// can be slowed down, or held until released.
class CountingTarget final : public Target {
 public:
  std::chrono::microseconds delay{0};

  Error Init() override { return {}; }
  IOResult Write(std::string_view bytes, const LogRec& rec) override {
    if (rec.Msg() == "records dropped") {
      for (const Field& f : rec.Fields()) {
        if (f.Key == "dropped") summed += static_cast<std::uint64_t>(f.Integer);
        if (f.Key == "target") targetName = std::string(f.String);
      }
      summaryLevel = rec.Level().Name;
      ++summaries;
      return {bytes.size(), {}};
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 10s, [&] { return !held_; });
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    ++written;
    return {bytes.size(), {}};
  }
  Error Shutdown() override {
    Release();
    return {};
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  // Written by the target's worker only; read after its shutdown.
  std::atomic<std::uint64_t> written{0}, summed{0}, summaries{0};
  std::string targetName, summaryLevel;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Drops every record but a flush marker that finds a target queue full,
// counting the drops in `drops` when given.
Option dropOnFullTargetQueue(std::atomic<std::uint64_t>* drops = nullptr) {
  return OnTargetQueueFull([drops](Target&, const LogRec& rec, std::int64_t) {
    if (rec.IsFlushMarker()) return false;
    if (drops != nullptr) ++*drops;
    return true;
  });
}

TEST(DropSummary, FloodThroughASlowTargetAddsUpExactly) {
  auto metrics = test::NewTestMetricsCollector();
  auto e = New(DropSummary({.level = Level::Error, .interval = 5ms}), dropOnFullTargetQueue(),
               WithMetricsCollector(metrics, 60000));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& o = *e.value();
  auto slow = std::make_shared<CountingTarget>();
  slow->delay = 20us;
  ASSERT_FALSE(
      o.AddTarget(slow, "slow", std::make_shared<StdFilter>(Level::Info, Level{}), nullptr, 10));

  constexpr int threads = 4, each = 5000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&o] {
      const Logger log = o.NewLogger();
      for (int i = 0; i < each; ++i) log.Info("flood", Int("i", i));
    });
  }
  for (auto& t : loggers) t.join();
  ASSERT_FALSE(o.Shutdown());

  const auto m = metrics->Get("slow");
  const auto dropped = static_cast<std::uint64_t>(m.Dropped);
  EXPECT_GT(dropped, 0U) << "the flood should overrun a queue of 10";
  EXPECT_EQ(slow->written + dropped, std::uint64_t(threads * each));
  EXPECT_EQ(slow->summed.load(), dropped);
  EXPECT_GE(slow->summaries.load(), 1U);
  EXPECT_EQ(slow->targetName, "slow");
  EXPECT_EQ(slow->summaryLevel, "error");
}

TEST(DropSummary, OffByDefaultAndSilentWithoutDrops) {
  for (const bool on : {false, true}) {
    std::atomic<std::uint64_t> drops{0};
    std::vector<Option> opts = {dropOnFullTargetQueue(&drops)};
    if (on) opts.push_back(DropSummary());
    auto e = NewFromOptions(opts);
    ASSERT_TRUE(e.ok());
    auto& o = *e.value();
    auto t = std::make_shared<CountingTarget>();
    // Off: the target is held so that its queue of 1 overflows. On: the
    // queue is large enough for everything, so nothing is lost.
    const std::int64_t size = on ? 1000 : 1;
    if (!on) t->Hold();
    ASSERT_FALSE(
        o.AddTarget(t, "t", std::make_shared<StdFilter>(Level::Info, Level{}), nullptr, size));
    const Logger log = o.NewLogger();
    for (int i = 0; i < 100; ++i) log.Info("r");
    if (!on) {
      // The engine worker takes the records in its own time (it may be
      // napping): the target stays held until they have overrun its queue.
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (drops.load() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
    }
    t->Release();
    ASSERT_FALSE(o.Shutdown());
    EXPECT_EQ(t->summaries.load(), 0U) << (on ? "on, nothing dropped" : "off");
    if (!on) {
      EXPECT_LT(t->written.load(), 100U);
    }
  }
}

TEST(DropSummary, EngineQueueDropsGoToTheTargetsThatWouldHaveTakenThem) {
  std::atomic<std::uint64_t> engineDrops{0};
  auto e = New(DropSummary({.interval = 0ms}), MaxQueueSize(1),
               OnQueueFull([&](const LogRec& rec, std::int64_t) {
                 if (rec.IsFlushMarker()) return false;
                 ++engineDrops;
                 return true;
               }));
  ASSERT_TRUE(e.ok());
  auto& o = *e.value();
  auto info = std::make_shared<CountingTarget>();
  auto errors = std::make_shared<CountingTarget>();
  ASSERT_FALSE(
      o.AddTarget(info, "info", std::make_shared<StdFilter>(Level::Info, Level{}), nullptr, 1));
  ASSERT_FALSE(o.AddTarget(errors, "errors", std::make_shared<StdFilter>(Level::Error, Level{}),
                           nullptr, 1));
  // The held target stops its worker, then the engine worker (waiting for
  // room in its queue), and then the engine queue of 1 overflows.
  info->Hold();
  const Logger log = o.NewLogger();
  for (int i = 0; i < 200; ++i) log.Info("r");
  info->Release();
  ASSERT_FALSE(o.Flush());
  ASSERT_FALSE(o.Shutdown());
  EXPECT_GT(engineDrops.load(), 0U);
  EXPECT_EQ(info->summed.load(), engineDrops.load());
  EXPECT_EQ(info->written + engineDrops, 200U);
  EXPECT_EQ(errors->summaries.load(), 0U);
}

}  // namespace
}  // namespace orvik
