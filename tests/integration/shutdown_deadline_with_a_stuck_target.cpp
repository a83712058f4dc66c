// A target whose Write never returns, ten threads logging into its small
// queue with a dropping engine queue: the flush marker of a shutdown finds
// the engine queue full. One deadline bounds the whole shutdown (and the
// destruction), and what was left in the host queue is counted as dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;
using test::NewTestMetricsCollector;

template <typename Pred>
bool waitFor(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + WaitLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Stuck {
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;

  // Starts ten threads that log until stopped, and returns once the
  // target's worker is stuck and the engine queue is full.
  void Start(Orvik& eng) {
    for (int i = 0; i < 10; ++i) {
      loggers.emplace_back([this, &eng] {
        Logger log = eng.NewLogger();
        while (!stop.load()) log.Fatal("x");
      });
    }
  }
  void Stop() {
    stop = true;
    for (auto& t : loggers) t.join();
    loggers.clear();
    target->Release();
  }
  // Also when an assertion ends the test early, before the engine goes.
  ~Stuck() { Stop(); }
};

std::vector<Option> stuckOptions(std::shared_ptr<MetricsCollector> metrics, Event& full) {
  return {MaxQueueSize(10),
          EnqueueTimeout(20s),
          ShutdownTimeout(1s),
          OnQueueFull([&full](const LogRec& rec, std::int64_t) {
            if (rec.IsFlushMarker()) return false;  // the marker waits for room
            full.Set();
            return true;
          }),
          OnLoggerError([](const Error&) {}),
          WithMetricsCollector(std::move(metrics), 250)};
}

// An engine whose one target is stuck in its first write, with ten threads
// logging into a full engine queue. Members go in reverse order: the
// loggers stop before the engine is destroyed.
class ShutdownDeadlineStuckTarget : public ::testing::Test {
 protected:
  // True once the target's worker is stuck and the engine queue is full.
  bool StartStuck() {
    eng = MustNew(stuckOptions(metrics, full));
    if (!eng) return false;
    s.target->block = true;
    s.target->releaseOnShutdown = false;
    if (!eng->AddTarget(s.target, "stuck", nullptr, std::make_shared<TestFormatter>(), 10).ok()) {
      return false;
    }
    s.Start(*eng);
    return s.target->WaitEntered(1) && full.Wait();
  }

  std::shared_ptr<test::TestMetricsCollector> metrics = NewTestMetricsCollector();
  Event full;
  std::unique_ptr<Orvik> eng;
  Stuck s;
};

TEST_F(ShutdownDeadlineStuckTarget, ShutdownReturnsAtTheDeadlineAndStopsEverything) {
  ASSERT_TRUE(StartStuck());
  // Each logging thread has room of its own for MaxQueueSize records: the
  // shutting-down thread fills its own as well, so its marker finds no room.
  const Logger own = eng->NewLogger();
  for (int i = 0; i <= 10; ++i) own.Fatal("x");

  const auto start = std::chrono::steady_clock::now();
  const Error e = eng->ShutdownWithTimeout(Context::WithTimeout(1s));
  const auto took = std::chrono::steady_clock::now() - start;
  // Before the fix the marker waited for room for the whole enqueue
  // time-out (20 s here), and the engine kept running afterwards.
  EXPECT_LT(took, 5s);
  ASSERT_EQ(e.kind(), Error::Kind::Aggregate) << e.Message();
  EXPECT_EQ(e.Errors()[0].Message(), "orvik queue flush timeout");
  EXPECT_TRUE(eng->IsShutdown());
  EXPECT_EQ(s.target->shutdowns.load(), 1);
  // The ten records waiting in the host queue behind the stuck write, at
  // least: what the engine worker still fans out to the stopped host is
  // dropped there as well, meanwhile.
  EXPECT_GE(metrics->Get("stuck").Dropped, 10);
  s.Stop();
}

TEST_F(ShutdownDeadlineStuckTarget, DestructionIsBoundedByTheShutdownTimeout) {
  ASSERT_TRUE(StartStuck());
  // The loggers stop first: they use the engine, which must outlive them.
  s.stop = true;
  for (auto& t : s.loggers) t.join();
  s.loggers.clear();

  const auto start = std::chrono::steady_clock::now();
  eng.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // ShutdownTimeout(1s)
  EXPECT_EQ(s.target->shutdowns.load(), 1);
  EXPECT_GE(metrics->Get("stuck").Dropped, 10);
  s.Stop();
}

// The stuck write returns after the deadline: written + dropped on the host
// then equals what the engine handed it.
TEST_F(ShutdownDeadlineStuckTarget, WrittenPlusDroppedEqualsLoggedAfterADeadlineShutdown) {
  eng = MustNew({WithMetricsCollector(metrics, 250), ShutdownTimeout(500ms)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->block = true;
  t->releaseOnShutdown = false;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 5).ok());
  Logger log = eng->NewLogger();
  for (int i = 0; i < 6; ++i) log.Fatal("r");  // one in Write, five queued
  ASSERT_TRUE(t->WaitEntered(1));
  ASSERT_TRUE(waitFor([&] { return metrics->Get("_orvik").Logged == 6; }));
  // The flush times out inside the destruction, which goes on all the same
  // and shuts the host down past the deadline.
  eng.reset();
  t->Release();
  ASSERT_TRUE(waitFor([&] { return metrics->Get("t").Logged == 1; }));
  EXPECT_EQ(metrics->Get("t").Dropped, 5);  // before the fix: counted nowhere
  EXPECT_EQ(metrics->Get("t").Logged + metrics->Get("t").Dropped, metrics->Get("_orvik").Logged);
}

}  // namespace
}  // namespace orvik
