// Records of many threads reach a target in the order of their time stamps,
// and within the engine's longest delay; records of severe levels wake the
// engine worker at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/Core.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Keeps, per record, its time stamp and how long after it the record
// reached Write.
class TimingTarget final : public Target {
 public:
  struct Seen {
    std::chrono::system_clock::time_point stamp;
    std::chrono::nanoseconds delay;
    LevelID level;
  };
  Error Init() override { return {}; }
  IOResult Write(std::string_view b, const LogRec& rec) override {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lk(mu_);
    seen_.push_back({rec.Time().Instant, now - rec.Time().Instant, rec.Level().ID});
    return {b.size(), {}};
  }
  Error Shutdown() override { return {}; }
  std::vector<Seen> All() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

std::shared_ptr<Filter> all() { return std::make_shared<StdFilter>(Level::Trace, Level{}); }

// Ten threads log at once, each at its own pace, so that the engine worker
// finds records of several threads, interleaved in time, in every pass: the
// target sees them by time stamp. The engine waits 20 us for records still
// on their way; the slack here also covers a thread preempted between
// taking its stamp and publishing (the threads mostly sleep, so that is
// rare).
TEST(TimeOrder, RecordsOfTenThreadsReachTheTargetByTimeStamp) {
  auto eng = MustNew({MaxQueueSize(10000)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<TimingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", all(), std::make_shared<TestFormatter>(), 100000).ok());
  constexpr int threads = 10;
  constexpr int each = 100;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      const Logger log = eng->NewLogger().With(Int("t", i));
      for (int n = 0; n < each; ++n) {
        log.Info("tick", Int("n", n));
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (i + 1)));
      }
    });
  }
  for (auto& th : ts) th.join();
  ASSERT_TRUE(eng->Flush().ok());
  const auto seen = t->All();
  ASSERT_EQ(seen.size(), std::size_t{threads * each});
  std::chrono::system_clock::time_point latest = seen.front().stamp;
  std::chrono::nanoseconds worst{0};
  std::size_t at = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (latest - seen[i].stamp > worst) {
      worst = latest - seen[i].stamp;
      at = i;
    }
    latest = std::max(latest, seen[i].stamp);
  }

  EXPECT_LT(worst, 1ms) << "record " << at << " came " << worst.count()
                        << " ns after a younger one";
  ASSERT_TRUE(eng->Shutdown().ok());
}

std::chrono::nanoseconds median(std::vector<std::chrono::nanoseconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A trickle of records (one every 10 ms, which used to let the worker nap up
// to 100 ms between passes) reaches the target within the default longest
// delay, 5 ms: the median delay is asserted with a wide margin for a loaded
// machine.
TEST(Delay, ATrickleReachesTheTargetWithinTheLongestDelay) {
  auto eng = MustNew({MaxQueueSize(1000)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<TimingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", all(), std::make_shared<TestFormatter>(), 1000).ok());
  const Logger log = eng->NewLogger();
  for (int i = 0; i < 60; ++i) {
    log.Info("tick");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eng->Flush().ok());
  const auto seen = t->All();
  ASSERT_EQ(seen.size(), 60u);
  std::vector<std::chrono::nanoseconds> late;  // once the naps had time to grow
  for (std::size_t i = 30; i < seen.size(); ++i) late.push_back(seen[i].delay);
  EXPECT_LT(median(late), 25ms);
  ASSERT_TRUE(eng->Shutdown().ok());
}

// The forms whose wake-ups differ: the function forms test the sleep state
// themselves, a constant call site tests it against its verdict's bits.
struct Form {
  const char* name;
  void (*info)(const Logger&);
  void (*error)(const Logger&);
};
const Form forms[] = {
    {"function", [](const Logger& l) { l.Info("tick"); }, [](const Logger& l) { l.Error("boom"); }},
    {"site", [](const Logger& l) { ORVIK_SITE_INFO(l, "tick"); },
     [](const Logger& l) { ORVIK_SITE_ERROR(l, "boom"); }},
};

// How long after `log` the first record of `level` past `before` reached
// the target (WaitLimit if none did).
std::chrono::nanoseconds delayOf(const TimingTarget& t, std::size_t before, LevelID level) {
  const auto until = std::chrono::steady_clock::now() + WaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    const auto seen = t.All();
    for (std::size_t k = before; k < seen.size(); ++k) {
      if (seen[k].level == level) return seen[k].delay;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WaitLimit;
}

// With a long delay allowed, Info records wait for the worker's nap to end;
// an Error cuts the nap short.
TEST(Delay, AnErrorWakesANappingWorkerAtOnce) {
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto eng = MustNew({MaxQueueSize(1000), MaxDelay(2s)});
    ASSERT_TRUE(eng);
    auto t = std::make_shared<TimingTarget>();
    ASSERT_TRUE(eng->AddTarget(t, "t", all(), std::make_shared<TestFormatter>(), 1000).ok());
    const Logger log = eng->NewLogger();
    // Records every 10 ms keep the worker from parking; its naps grow.
    for (int i = 0; i < 100; ++i) {
      form.info(log);
      std::this_thread::sleep_for(10ms);
    }
    // The fastest of a few Errors, each after a gap long enough to start a
    // long nap.
    std::chrono::nanoseconds fastest = 1h;
    for (int i = 0; i < 3; ++i) {
      const std::size_t before = t->All().size();
      form.error(log);
      fastest = std::min(fastest, delayOf(*t, before, Level::Error.ID));
      for (int k = 0; k < 10; ++k) {
        form.info(log);
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_LT(fastest, 50ms);
    ASSERT_TRUE(eng->Flush().ok());
    // The Info records did wait for naps longer than the default delay.
    std::chrono::nanoseconds slowestInfo{0};
    for (const auto& seen : t->All()) {
      if (seen.level == Level::Info.ID) slowestInfo = std::max(slowestInfo, seen.delay);
    }
    EXPECT_GT(slowestInfo, 50ms);
    ASSERT_TRUE(eng->Shutdown().ok());
  }
}

// After 100 ms without a record the worker parks (250 ms between looks):
// a record 150 ms into the silence would wait about 200 ms for the next
// look, unless it wakes the worker, as the first record after a park does
// whatever its level.
TEST(Delay, TheFirstRecordAfterAParkWakesTheWorker) {
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto eng = MustNew({MaxQueueSize(1000)});
    ASSERT_TRUE(eng);
    auto t = std::make_shared<TimingTarget>();
    ASSERT_TRUE(eng->AddTarget(t, "t", all(), std::make_shared<TestFormatter>(), 1000).ok());
    const Logger log = eng->NewLogger();
    form.info(log);  // the thread's ring and its logger in place
    ASSERT_TRUE(eng->Flush().ok());
    std::chrono::nanoseconds fastest = 1h;
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(150ms);
      const std::size_t before = t->All().size();
      form.info(log);
      fastest = std::min(fastest, delayOf(*t, before, Level::Info.ID));
    }
    EXPECT_LT(fastest, 100ms);
    ASSERT_TRUE(eng->Shutdown().ok());
  }
}

// The wake-up rides on the level's cached verdict, which a logging call
// reads anyway: WakeAt sets it for the levels at and above the one given,
// MaxDelay(0) for every enabled level, and a disabled level never has it.
TEST(Delay, WakeAtAndNoDelayMarkTheVerdictsThatWake) {
  struct Case {
    std::vector<Option> opts;
    std::vector<const Level*> waking;
    std::vector<const Level*> quiet;
  };
  const std::vector<Case> cases = {
      {{}, {&Level::Fatal, &Level::Error}, {&Level::Warn, &Level::Info}},
      {{WakeAt(Level::Warn)}, {&Level::Error, &Level::Warn}, {&Level::Info, &Level::Debug}},
      {{MaxDelay(0ns)}, {&Level::Error, &Level::Info, &Level::Debug}, {&Level::Trace}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto made = NewFromOptions(cases[i].opts);
    ASSERT_TRUE(made.ok());
    auto eng = std::move(made).value();
    ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t",
                               std::make_shared<StdFilter>(Level::Debug, Level{}),
                               std::make_shared<TestFormatter>(), 10)
                    .ok());
    for (const Level* l : cases[i].waking) {
      EXPECT_NE(eng->core().resolve(*l) & detail::FastPath::Wake, 0) << i << " " << l->Name;
      // Cached: the byte a logging call reads says so too.
      EXPECT_NE(eng->core().fast.Lookup(l->ID) & detail::FastPath::Wake, 0) << i << " " << l->Name;
    }
    for (const Level* l : cases[i].quiet) {
      EXPECT_EQ(eng->core().resolve(*l) & detail::FastPath::Wake, 0) << i << " " << l->Name;
    }
    ASSERT_TRUE(eng->Shutdown().ok());
  }
  auto bad = New(MaxDelay(-1ns));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "max delay cannot be negative");
}

}  // namespace
}  // namespace orvik
