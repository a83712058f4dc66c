/*
 * Tests how Flush follows the records through the engine: a marker passes the engine queue, then
 * the target queues, and Flush succeeds once it has been handled, or times out. The cases cover
 * small queues under several threads, simultaneous flushes, a marker that gets dropped, and the
 * target's own Flush. Where a blocking target or an event holds a worker at a known point, it must
 * be released before Shutdown.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(Flush, DrainsTheEngineQueueAndEveryHost) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  std::vector<std::shared_ptr<RecordingTarget>> targets;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(std::make_shared<RecordingTarget>());
    ASSERT_TRUE(eng->AddTarget(targets.back(), "t" + std::to_string(i), nullptr, fmt, 5).ok());
  }
  constexpr int threads = 4, perThread = 200;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      Logger log = eng->NewLogger();
      for (int j = 0; j < perThread; ++j) log.Log(Level::Fatal, "r");
    });
  }
  // Joining first puts all 800 records ahead of the marker. With room for only 5 per target,
  // records have to wait for space instead of being dropped.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(eng->Flush().ok());
  for (const auto& t : targets) EXPECT_EQ(t->Count(), std::size_t{threads * perThread});
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Several flushes at once each send a marker; a marker that another
// flush's drain meets completes with that pass instead of timing out.
TEST(Flush, ConcurrentFlushesAllSucceed) {
  auto eng = MustNew({FlushTimeout(20s)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 5).ok());
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&] {
        eng->NewLogger().Log(Level::Fatal, "x");
        if (!eng->Flush().ok()) ++failed;
      });
    }
    for (auto& th : ts) th.join();
    ASSERT_EQ(failed.load(), 0) << "round " << round;
  }
  // 20 rounds of 6 threads with one record each.
  EXPECT_EQ(t->Count(), 120u);
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(Flush, MarkerDroppedByTheQueueFullCallbackTimesOut) {
  Event held, release;
  std::atomic<bool> dropMarkers{true};
  // With no room in the engine queue, a marker sent while the engine worker is held reaches the
  // queue-full callback, which drops it, so nothing is left to complete the flush.
  auto eng = MustNew({MaxQueueSize(0), FlushTimeout(100ms),
                      OnQueueFull([&](const LogRec& rec, std::int64_t) {
                        return rec.IsFlushMarker() && dropMarkers.load();
                      }),
                      OnTargetQueueFull([&](Target&, const LogRec&, std::int64_t) {
                        held.Set();
                        release.Wait();
                        // Returning false keeps the record, so "3" waits for room and is still
                        // counted at the end.
                        return false;
                      })});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->block = true;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 1).ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "1");
  ASSERT_TRUE(t->WaitEntered(1));
  log.Log(Level::Fatal, "2");
  log.Log(Level::Fatal, "3");  // host queue full: the engine worker is held
  ASSERT_TRUE(held.Wait());
  const auto start = std::chrono::steady_clock::now();
  const Error e = eng->Flush();
  EXPECT_EQ(e.Message(), "orvik queue flush timeout");
  EXPECT_TRUE(e.IsTimeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  // Cleared before the worker is let go, so that a marker sent during Shutdown is kept.
  dropMarkers = false;
  release.Set();
  t->Release();
  ASSERT_TRUE(eng->Shutdown().ok());
  EXPECT_EQ(t->Count(), 3u);
}

// The target's own Flush runs on its worker after the records queued before
// the marker were written; an error from it is reported and counted.
TEST(Flush, CallsTheTargetsFlushAfterItsRecords) {
  struct FlushingTarget final : RecordingTarget {
    Error Flush() override {
      writtenAtFlush.push_back(Count());
      return failFlush ? Error::New("flush failed") : Error();
    }
    std::vector<std::size_t> writtenAtFlush;  // read after Shutdown
    std::atomic<bool> failFlush{false};
  };
  ErrorLog errors;
  auto collector = std::make_shared<FakeCollector>();
  auto eng = MustNew({OnLoggerError(errors.Callback()), WithMetricsCollector(collector, 1000)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<FlushingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 100).ok());
  Logger log = eng->NewLogger();
  for (int i = 0; i < 5; ++i) log.Log(Level::Fatal, "r");
  ASSERT_TRUE(eng->Flush().ok());
  t->failFlush = true;
  log.Log(Level::Fatal, "r");
  // The target's error does not fail the engine's Flush; it arrives through the logger-error
  // callback and the counter instead.
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(errors.Messages(), std::vector<std::string>{"flush failed"});
  EXPECT_EQ(collector->Value("ErrorCounter:t"), 1);
  t->failFlush = false;
  ASSERT_TRUE(eng->Shutdown().ok());  // flushes once more
  // Five records at the first flush, six at the second after one more, and still six at the flush
  // during Shutdown.
  EXPECT_EQ(t->writtenAtFlush, (std::vector<std::size_t>{5, 6, 6}));
}

}  // namespace
}  // namespace orvik
