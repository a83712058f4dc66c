// Many logging threads against several targets, one of them slow: with the
// blocking policy nothing is lost or repeated and every thread's records
// arrive in order; with the dropping policy the books balance exactly and
// memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"
#include "support/reliability_support.h"

namespace orvik {
namespace {

using namespace testing;
using test::NewTestMetricsCollector;

constexpr int threads = 10;

// Thread t logs `perThread` records numbered 0.. in its "seq" field; every
// fourth one at Error, the others at Info.
void logSequences(Orvik& eng, std::int64_t perThread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&eng, t, perThread] {
      Logger log = eng.NewLogger().With(Int(ThreadKey, t));
      for (std::int64_t i = 0; i < perThread; ++i) {
        log.Log(i % 4 == 0 ? Level::Error : Level::Info, "load", Int(SeqKey, i));
      }
    });
  }
  for (auto& t : ts) t.join();
}

std::shared_ptr<Filter> only(const Level& l) {
  auto f = std::make_shared<CustomFilter>();
  f->Add(l);
  return f;
}

TEST(Load, BlockingPolicyDeliversEveryRecordOnceInOrderAndTheCountersAddUp) {
  const std::int64_t perThread = Scaled(100000, 10000);
  const std::int64_t total = perThread * threads;
  const std::int64_t errorsPerThread = (perThread + 3) / 4;
  auto metrics = NewTestMetricsCollector();
  ErrorLog errors;
  // No queue-full callback: full queues wait, and the time-out is far
  // beyond anything this test needs.
  auto eng = MustNew(
      {EnqueueTimeout(120s), OnLoggerError(errors.Callback()), WithMetricsCollector(metrics, 250)});
  ASSERT_TRUE(eng);
  auto all = std::make_shared<StdFilter>(Level::Trace, Level{});
  auto fast = std::make_shared<SeqTarget>(threads);
  auto slow = std::make_shared<SeqTarget>(threads);
  slow->slowEvery = 256;
  slow->slowFor = std::chrono::microseconds(200);
  auto errorsOnly = std::make_shared<SeqTarget>(threads, 4);
  auto never = std::make_shared<SeqTarget>(threads);
  auto fmt = std::make_shared<TestFormatter>();
  ASSERT_TRUE(eng->AddTarget(fast, "fast", all, fmt, 1000).ok());
  // A short queue: the engine worker keeps waiting for room here.
  ASSERT_TRUE(eng->AddTarget(slow, "slow", all, fmt, 8).ok());
  ASSERT_TRUE(eng->AddTarget(errorsOnly, "errors-only", only(Level::Error), fmt, 100).ok());
  ASSERT_TRUE(eng->AddTarget(never, "never", only(Level::Debug), fmt, 100).ok());

  logSequences(*eng, perThread);

  const auto limit = std::chrono::seconds(60);
  ASSERT_TRUE(fast->WaitForCount(total, limit)) << fast->Count();
  ASSERT_TRUE(slow->WaitForCount(total, limit)) << slow->Count();
  ASSERT_TRUE(errorsOnly->WaitForCount(errorsPerThread * threads, limit)) << errorsOnly->Count();
  // Every host has written everything, so this flush drains nothing and
  // settles the counters the workers move after each write.
  ASSERT_TRUE(eng->Flush().ok());

  struct Expect {
    const char* name;
    SeqTarget* target;
    std::int64_t perThread;
  };
  for (const Expect& e :
       {Expect{"fast", fast.get(), perThread}, Expect{"slow", slow.get(), perThread},
        Expect{"errors-only", errorsOnly.get(), errorsPerThread},
        Expect{"never", never.get(), 0}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.target->Violations(), 0) << e.target->FirstViolation();
    EXPECT_EQ(e.target->Count(), e.perThread * threads);
    const std::int64_t step = e.target == errorsOnly.get() ? 4 : 1;
    for (int t = 0; t < threads; ++t) EXPECT_EQ(e.target->Next(t), e.perThread * step) << t;
    const auto m = metrics->Get(e.name);
    EXPECT_EQ(m.Logged, static_cast<double>(e.perThread * threads));
    EXPECT_EQ(m.Errors, 0);
    EXPECT_EQ(m.Dropped, 0);
  }
  const auto engine = metrics->Get("_orvik");
  EXPECT_EQ(engine.Logged, static_cast<double>(total));
  EXPECT_EQ(engine.Errors, 0);
  EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Both callbacks answer true for records (never for flush markers, so the
// final flush still drains every queue).
TEST(Load, DroppingPolicyBalancesWrittenAndDroppedForEveryTarget) {
  const std::int64_t perThread = Scaled(100000, 10000);
  const std::int64_t total = perThread * threads;
  auto metrics = NewTestMetricsCollector();
  std::atomic<std::int64_t> engineDrops{0};
  ErrorLog errors;
  auto eng = MustNew({MaxQueueSize(64), OnLoggerError(errors.Callback()),
                      OnQueueFull([&](const LogRec& rec, std::int64_t) {
                        if (rec.IsFlushMarker()) return false;
                        ++engineDrops;
                        return true;
                      }),
                      OnTargetQueueFull([](Target&, const LogRec& rec, std::int64_t) {
                        return !rec.IsFlushMarker();
                      }),
                      WithMetricsCollector(metrics, 250)});
  ASSERT_TRUE(eng);
  auto all = std::make_shared<StdFilter>(Level::Trace, Level{});
  auto fast = std::make_shared<SeqTarget>(threads);
  auto slow = std::make_shared<SeqTarget>(threads);
  slow->slowEvery = 16;
  slow->slowFor = std::chrono::microseconds(100);
  fast->keepAll = slow->keepAll = true;
  auto fmt = std::make_shared<TestFormatter>();
  ASSERT_TRUE(eng->AddTarget(fast, "fast", all, fmt, 256).ok());
  ASSERT_TRUE(eng->AddTarget(slow, "slow", all, fmt, 8).ok());

  logSequences(*eng, perThread);
  ASSERT_TRUE(eng->FlushWithTimeout(Context::WithTimeout(60s)).ok());

  const double fannedOut = metrics->Get("_orvik").Logged;
  EXPECT_EQ(fannedOut + static_cast<double>(engineDrops.load()), static_cast<double>(total));
  EXPECT_GT(metrics->Get("slow").Dropped, 0) << "the slow target was never overrun";
  for (const auto& [name, target] :
       {std::pair<const char*, SeqTarget*>{"fast", fast.get()}, {"slow", slow.get()}}) {
    SCOPED_TRACE(name);
    const auto m = metrics->Get(name);
    EXPECT_EQ(static_cast<double>(target->Count()) + m.Dropped, fannedOut);
    EXPECT_EQ(m.Errors, 0);
    // Only the final flush marker, never dropped, may wait for room.
    EXPECT_LE(m.Blocked, 1);
    // What did arrive is in order and unrepeated.
    for (int t = 0; t < threads; ++t) {
      const auto got = target->Received(t);
      for (std::size_t i = 1; i < got.size(); ++i) {
        ASSERT_LT(got[i - 1], got[i]) << "thread " << t << " at " << i;
      }
    }
  }
  EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
  ASSERT_TRUE(eng->Shutdown().ok());
}

// A flood far beyond what a slow target can take, with the dropping
// policy: the queues are bounded, so the process's peak memory stays
// within a fixed bound however many records are logged. Measured in a
// child process, so that nothing this suite did before counts.
TEST(Load, DroppingFloodOfASlowTargetKeepsPeakMemoryBounded) {
  if (Sanitized) GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
  constexpr std::int64_t records = 1000000;
  constexpr std::int64_t bound = 200ll << 20;
  // Each record carries 512 bytes of text: kept instead of dropped, the
  // flood would need well over 500 MiB.
  const ChildRun run = RunInChild(
      [] {
        std::atomic<std::int64_t> drops{0};
        auto made = New(OnQueueFull([&](const LogRec& rec, std::int64_t) {
                          if (rec.IsFlushMarker()) return false;
                          ++drops;
                          return true;
                        }),
                        OnTargetQueueFull([](Target&, const LogRec& rec, std::int64_t) {
                          return !rec.IsFlushMarker();
                        }));
        if (!made.ok()) return false;
        auto eng = std::move(made).value();
        auto slow = std::make_shared<SeqTarget>(4);
        slow->slowEvery = 1;
        slow->slowFor = std::chrono::microseconds(50);
        if (!eng->AddTarget(slow, "slow", std::make_shared<StdFilter>(Level::Trace, Level{}),
                            std::make_shared<TestFormatter>(), 1000)
                 .ok()) {
          return false;
        }
        const std::string text(512, 'x');
        std::vector<std::thread> ts;
        for (int t = 0; t < 4; ++t) {
          ts.emplace_back([&, t] {
            Logger log = eng->NewLogger().With(Int(ThreadKey, t));
            for (std::int64_t i = 0; i < records / 4; ++i) {
              log.Log(Level::Info, text, Int(SeqKey, i), String("payload", text));
            }
          });
        }
        for (auto& t : ts) t.join();
        if (!eng->FlushWithTimeout(Context::WithTimeout(60s)).ok()) return false;
        return drops.load() > 0 && slow->Count() > 0 && eng->Shutdown().ok();
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(run.ok) << run.why;
  EXPECT_LT(run.peakRssBytes, bound) << (run.peakRssBytes >> 20) << " MiB";
}

}  // namespace
}  // namespace orvik
