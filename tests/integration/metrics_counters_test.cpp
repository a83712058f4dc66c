// Which counters a record moves on its way: fan-out, writes, failed writes
// and full host queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "metrics_doubles.h"
#include "orvik/Orvik.h"

namespace orvik::metricstest {
namespace {

// Members are destroyed in reverse order, so the engine `o` goes first, while the collector and
// the `reported` counter that its error callback writes to still exist. The callback holds `this`,
// so a Rig has to stay where it was built; the atomic member already rules out copying and moving.
struct Rig {
  std::shared_ptr<RecCollector> c = std::make_shared<RecCollector>();
  std::atomic<int> reported{0};
  std::unique_ptr<Orvik> o;

  explicit Rig(std::vector<Option> opts = {}) {
    opts.push_back(OnLoggerError([this](const Error&) { reported.fetch_add(1); }));
    opts.push_back(WithMetricsCollector(c, 60000));
    auto e = NewFromOptions(opts);
    EXPECT_TRUE(e.ok()) << e.error().Message();
    // On failure `o` stays null, and `add` dereferences it unchecked, so each test asserts `r.o`
    // first.
    if (e.ok()) o = std::move(e.value());
  }
  Error add(std::shared_ptr<Target> t, const std::string& name, const Level& threshold,
            std::int64_t qsize = 10) {
    return o->AddTarget(std::move(t), name, std::make_shared<StdFilter>(threshold, Level{}),
                        std::make_shared<MsgFormatter>(), qsize);
  }
};

TEST(MetricsCounters, FanOutCountsOncePerRecordAndHostsPerWrite) {
  Rig r;
  ASSERT_TRUE(r.o);
  ASSERT_FALSE(r.add(std::make_shared<SteeredTarget>(), "warn", Level::Warn));
  ASSERT_FALSE(r.add(std::make_shared<SteeredTarget>(), "info", Level::Info));
  Logger log = r.o->NewLogger();
  // Debug passes neither filter, Info passes one, and both Errors pass both. The engine counts
  // records, not deliveries: 0 + 1 + 1 + 1 = 3, where counting per target would give 5.
  log.Log(Level::Debug, "nobody takes this");
  log.Log(Level::Info, "only info");
  log.Log(Level::Error, "both");
  log.Log(Level::Error, "both");
  ASSERT_FALSE(r.o->Flush());

  EXPECT_EQ(r.c->V("logged", "_orvik"), 3);
  EXPECT_EQ(r.c->V("logged", "warn"), 2);
  EXPECT_EQ(r.c->V("logged", "info"), 3);
  for (const char* name : {"_orvik", "warn", "info"}) {
    EXPECT_EQ(r.c->V("errors", name), 0) << name;
  }
  // `_orvik` is left out because the engine requests no dropped or blocked counter; `V` would just
  // create an unused handle that reads 0.
  for (const char* name : {"warn", "info"}) {
    EXPECT_EQ(r.c->V("dropped", name), 0) << name;
    EXPECT_EQ(r.c->V("blocked", name), 0) << name;
  }
  EXPECT_EQ(r.reported.load(), 0);
  EXPECT_FALSE(r.o->Shutdown());
}

TEST(MetricsCounters, FailedWriteMovesHostAndEngineErrors) {
  Rig r;
  ASSERT_TRUE(r.o);
  auto failing = std::make_shared<SteeredTarget>();
  // A plain bool that Write reads on another thread, so it is set before the target is registered.
  failing->failWrites = true;
  ASSERT_FALSE(r.add(failing, "failing", Level::Info));
  ASSERT_FALSE(r.add(std::make_shared<SteeredTarget>(), "fine", Level::Info));
  r.o->NewLogger().Log(Level::Error, "x");
  ASSERT_FALSE(r.o->Flush());

  EXPECT_EQ(r.c->V("errors", "failing"), 1);
  EXPECT_EQ(r.c->V("logged", "failing"), 0);
  EXPECT_EQ(r.c->V("errors", "_orvik"), 1);
  // The engine's `logged` counts the fan-out, so it still moves when one of the two writes fails.
  EXPECT_EQ(r.c->V("logged", "_orvik"), 1);
  EXPECT_EQ(r.c->V("logged", "fine"), 1);
  EXPECT_EQ(r.c->V("errors", "fine"), 0);
  EXPECT_EQ(r.reported.load(), 1);
  EXPECT_FALSE(r.o->Shutdown());
}

// Host queue of one: the first record is held inside Write, the second
// fills the queue, the third finds it full. A wait for room that times out
// is counted as blocked and then dropped on the target (and reported).
TEST(MetricsCounters, FullHostQueueMovesDroppedOrBlocked) {
  struct Case {
    const char* name;
    bool hasCallback;
    bool drop;
    std::chrono::milliseconds timeout;  // zero: the default, never reached here
    double dropped, blocked;
    int written;
    int reported;
  };
  const Case cases[] = {
      {"callback drops", true, true, {}, 1, 0, 2, 0},
      {"callback blocks", true, false, {}, 0, 1, 3, 0},
      {"no callback blocks", false, false, {}, 0, 1, 3, 0},
      {"no callback times out", false, false, std::chrono::milliseconds(30), 1, 1, 2, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> calls{0};
    std::vector<Option> opts;
    if (tc.timeout.count() > 0) opts.push_back(EnqueueTimeout(tc.timeout));
    if (tc.hasCallback) {
      opts.push_back(
          OnTargetQueueFull([&calls, drop = tc.drop](Target&, const LogRec&, std::int64_t) {
            calls.fetch_add(1);
            return drop;
          }));
    }
    Rig r(std::move(opts));
    ASSERT_TRUE(r.o);
    auto held = std::make_shared<SteeredTarget>();
    held->holdWrites = true;
    ASSERT_FALSE(r.add(held, "held", Level::Info, 1));
    Logger log = r.o->NewLogger();
    log.Log(Level::Error, "1");
    ASSERT_TRUE(held->WaitEntered(1));
    log.Log(Level::Error, "2");
    log.Log(Level::Error, "3");
    // The full queue is met on the engine worker; its counter says when.
    ASSERT_TRUE(r.c->H(tc.dropped > 0 ? "dropped" : "blocked", "held")->WaitValue(1));
    held->Release();
    // The flush marker goes through the same full-queue policy, so let the
    // queue empty before flushing.
    ASSERT_TRUE(held->WaitWritten(tc.written));
    ASSERT_FALSE(r.o->Flush());
    EXPECT_EQ(r.c->V("dropped", "held"), tc.dropped);
    EXPECT_EQ(r.c->V("blocked", "held"), tc.blocked);
    EXPECT_EQ(held->Written(), tc.written);
    // Each record the engine handed over is on exactly one of them.
    EXPECT_EQ(r.c->V("logged", "held") + r.c->V("errors", "held") + tc.dropped,
              r.c->V("logged", "_orvik"));
    if (tc.hasCallback) {
      EXPECT_EQ(calls.load(), 1);
    }
    EXPECT_EQ(r.reported.load(), tc.reported);
    EXPECT_FALSE(r.o->Shutdown());
  }
}

}  // namespace
}  // namespace orvik::metricstest
