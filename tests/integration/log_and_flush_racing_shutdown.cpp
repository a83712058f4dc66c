// A Log or a Flush whose put into the engine queue comes after Shutdown has
// stopped the engine worker: nobody will read the queue again, so the call
// must return at once instead of waiting out its enqueue or flush time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

struct Race {
  const char* name;
  std::int64_t engineQueue;
  bool flush;  // the late call is a Flush (else a Log)
};

class RacingShutdown : public ::testing::TestWithParam<Race> {};

TEST_P(RacingShutdown, LateCallReturnsAtOnce) {
  const Race race = GetParam();
  // The late call's put finds the queue full and is held inside the
  // queue-full callback until the shutdown has returned; it then waits for
  // room. The callback holds only the first call that reaches it.
  Event held;
  Event shutDown;
  std::atomic<bool> holdNext{false};
  auto eng = MustNew({MaxQueueSize(race.engineQueue), EnqueueTimeout(20s), FlushTimeout(20s),
                      OnQueueFull([&](const LogRec&, std::int64_t) {
                        if (holdNext.exchange(false)) {
                          held.Set();
                          (void)shutDown.Wait(30s);
                        }
                        return false;
                      })});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->block = true;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 0).ok());
  Logger log = eng->NewLogger();
  // "a" is held in Write; "b" keeps the engine worker waiting for the host;
  // "c" fills an engine queue of one.
  log.Fatal("a");
  ASSERT_TRUE(t->WaitEntered(1));
  log.Fatal("b");
  if (race.engineQueue > 0) log.Fatal("c");

  holdNext = true;
  Error lateResult;
  std::chrono::steady_clock::time_point lateEnd;
  std::thread late([&] {
    if (race.flush) {
      lateResult = eng->Flush();
    } else {
      log.Fatal("late");
    }
    lateEnd = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(held.Wait());
  t->block = false;
  t->Release();
  ASSERT_TRUE(eng->ShutdownWithTimeout(Context::WithTimeout(10s)).ok());
  const auto shutAt = std::chrono::steady_clock::now();
  shutDown.Set();
  late.join();

  // Before the fix: the whole 20 s of the enqueue or flush time-out.
  EXPECT_LT(lateEnd - shutAt, 5s);
  if (race.flush) {
    EXPECT_EQ(lateResult.Message(), "orvik queue flush timeout");
  }
  EXPECT_EQ(t->Count(), race.engineQueue > 0 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Races, RacingShutdown,
                         ::testing::Values(Race{"LogIntoRendezvousQueue", 0, false},
                                           Race{"FlushIntoRendezvousQueue", 0, true},
                                           Race{"FlushIntoQueueOfOne", 1, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Many flushes racing one shutdown, with queues of 0 and 1: none waits out
// its time-out, whichever side of the shutdown it lands on.
TEST(RacingShutdown, ManyFlushesAroundOneShutdownAllEndPromptly) {
  for (std::int64_t cap : {0, 1}) {
    SCOPED_TRACE(cap);
    for (int round = 0; round < 20; ++round) {
      auto eng = MustNew({MaxQueueSize(cap), EnqueueTimeout(20s), FlushTimeout(20s)});
      ASSERT_TRUE(eng);
      auto t = std::make_shared<RecordingTarget>();
      ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 1).ok());
      std::atomic<bool> go{false};
      std::vector<std::thread> flushers;
      std::atomic<std::int64_t> longestMs{0};
      for (int i = 0; i < 4; ++i) {
        flushers.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          eng->NewLogger().Fatal("r");
          const auto start = std::chrono::steady_clock::now();
          (void)eng->Flush();
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
          std::int64_t prev = longestMs.load();
          while (ms > prev && !longestMs.compare_exchange_weak(prev, ms)) {
          }
        });
      }
      go = true;
      (void)eng->ShutdownWithTimeout(Context::WithTimeout(10s));
      for (auto& f : flushers) f.join();
      EXPECT_LT(longestMs.load(), 5000) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace orvik
