/*
 * Checks how a shutdown ends when a target hangs or fails. If the deadline passes after the flush,
 * the targets are still shut down and the time-out comes back in an aggregate error; errors from
 * the targets' own shutdowns are gathered the same way. If the flush itself times out, the plain
 * error is returned and the engine keeps running, so a later shutdown can succeed. Blocked writes
 * of the recording targets and their Release calls fix the order of events between the threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// Target "gate" holds the flush in its host phase long enough for two more
// records to wait in the engine queue; after the flush they keep the engine
// worker busy on the full queue of target "stuck", whose Write never ends
// by itself. The shutdown deadline then passes while the worker is busy.
TEST(ShutdownDeadline, EndsInTimeReportsTheWorkerAndStillShutsEveryTargetDown) {
  // Declared before the engine so that it outlives it: the queue-full callback keeps a reference.
  Event gateMarker;
  // The 20 s enqueue time-out is far above the 1.5 s deadline, so the worker is still waiting for
  // room when the deadline passes.
  auto eng = MustNew(
      {EnqueueTimeout(20s), OnTargetQueueFull([&](Target& t, const LogRec& rec, std::int64_t) {
         (void)t;
         // Gate has capacity 0 and its worker sits in Write, so the marker finds no room and ends
         // up here. Returning false makes it wait instead of being dropped.
         if (rec.IsFlushMarker()) gateMarker.Set();
         return false;
       })});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  auto gateFilter = std::make_shared<CustomFilter>();
  gateFilter->Add(Level::Info);
  auto stuckFilter = std::make_shared<CustomFilter>();
  stuckFilter->Add(Level::Warn);
  auto gate = std::make_shared<RecordingTarget>();
  gate->block = true;
  gate->releaseOnShutdown = false;
  auto stuck = std::make_shared<RecordingTarget>();
  stuck->block = true;
  stuck->releaseOnShutdown = false;
  ASSERT_TRUE(eng->AddTarget(gate, "gate", gateFilter, fmt, 0).ok());
  ASSERT_TRUE(eng->AddTarget(stuck, "stuck", stuckFilter, fmt, 0).ok());
  Logger log = eng->NewLogger();
  // Make sure gate's worker waits before its first record (capacity 0).
  log.Log(Level::Info, "g");
  ASSERT_TRUE(gate->WaitEntered(1));

  // Both are written by the shutter thread and read only after the join, so they need no lock.
  Error result;
  std::chrono::steady_clock::duration took{};
  constexpr auto deadline = std::chrono::milliseconds(1500);
  std::thread shutter([&] {
    const auto start = std::chrono::steady_clock::now();
    result = eng->ShutdownWithTimeout(Context::WithTimeout(deadline));
    took = std::chrono::steady_clock::now() - start;
  });
  ASSERT_TRUE(gateMarker.Wait());  // the flush waits in gate's host phase
  // Just stuck accepts Warn. Once gate is released, w1 enters its Write and w2 finds no room,
  // which holds the engine worker.
  log.Log(Level::Warn, "w1");
  log.Log(Level::Warn, "w2");
  gate->Release();
  ASSERT_TRUE(stuck->WaitEntered(1));
  shutter.join();

  EXPECT_LT(took, deadline + std::chrono::seconds(2));
  // The clock starts before the context is made, so a shutdown that waits out its deadline cannot
  // measure less than 1.5 s. The upper bound leaves 2 s for a slow machine.
  EXPECT_GE(took, deadline);
  ASSERT_EQ(result.kind(), Error::Kind::Aggregate) << result.Message();
  EXPECT_EQ(result.Message(),
            "1 errors occurred:\n"
            "  orvik queue shutdown timeout\n"
            "1 errors total.\n");
  EXPECT_TRUE(result.Errors()[0].IsTimeout());
  EXPECT_EQ(gate->shutdowns.load(), 1);
  EXPECT_EQ(stuck->shutdowns.load(), 1);
  EXPECT_TRUE(stuck->shutdownDuringWrite.load());  // the deadline passed inside Write
  EXPECT_EQ(eng->Shutdown().Message(), "Flush called on shut down Orvik");
  // Shutting the target down did not end its write, since releaseOnShutdown is false; the test has
  // to do so before the engine goes.
  stuck->Release();
}

TEST(ShutdownDeadline, FailingTargetShutdownsAreAggregatedInOrder) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  auto a = std::make_shared<RecordingTarget>();
  a->shutdownError = Error::New("a would not stop");
  auto ok = std::make_shared<RecordingTarget>();
  auto b = std::make_shared<RecordingTarget>();
  b->shutdownError = Error::New("b would not stop");
  ASSERT_TRUE(eng->AddTarget(a, "a", nullptr, fmt, 1).ok());
  // Placed between the two failing targets, it shows that a's error does not keep the later ones
  // from being shut down.
  ASSERT_TRUE(eng->AddTarget(ok, "ok", nullptr, fmt, 1).ok());
  ASSERT_TRUE(eng->AddTarget(b, "b", nullptr, fmt, 1).ok());
  const Error e = eng->Shutdown();
  EXPECT_EQ(e.Message(),
            "2 errors occurred:\n"
            "  a would not stop\n"
            "  b would not stop\n"
            "2 errors total.\n");
  EXPECT_EQ(ok->shutdowns.load(), 1);
  EXPECT_EQ(eng->Shutdown().Message(), "Flush called on shut down Orvik");
  EXPECT_EQ(eng->Flush().Message(), "Flush called on shut down Orvik");
  // The refused second shutdown must not reach the targets again, so the count stays at 1.
  EXPECT_EQ(a->shutdowns.load(), 1);
  EXPECT_FALSE(eng->IsLevelEnabled(Level::Panic).Enabled);
}

TEST(ShutdownDeadline, FailedFlushStopsNothingAndALaterShutdownSucceeds) {
  auto eng = MustNew({FlushTimeout(50ms)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->block = true;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 5).ok());
  eng->NewLogger().Log(Level::Fatal, "held");
  ASSERT_TRUE(t->WaitEntered(1));
  // The held write keeps the flush from finishing within 50 ms. The message is the bare flush
  // error, not an aggregate, as no target was shut down.
  EXPECT_EQ(eng->ShutdownWithTimeout(Context::WithTimeout(50ms)).Message(),
            "orvik queue flush timeout");
  EXPECT_FALSE(eng->IsShutdown());
  EXPECT_EQ(t->shutdowns.load(), 0);
  t->Release();
  eng->NewLogger().Log(Level::Fatal, "still accepted");
  EXPECT_TRUE(eng->ShutdownWithTimeout(Context::WithTimeout(10s)).ok());
  // Both records arrive: the one held during the failed shutdown and the one logged after it.
  EXPECT_EQ(t->Count(), 2u);
}

}  // namespace
}  // namespace orvik
