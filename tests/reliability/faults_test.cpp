// User code that blocks or throws, and shutdown racing live logging: the
// engine reports what it caught where it catches it, restarts the worker
// concerned, keeps logging, and stops within its deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"
#include "support/reliability_support.h"

namespace orvik {
namespace {

using namespace testing;
using Steady = std::chrono::steady_clock;

// --------------------------------------------------------- a blocked Write

TEST(Faults, WriteThatNeverReturnsBoundsShutdownAndDestructionAndFreesNothingInUse) {
  auto stuck = std::make_shared<RecordingTarget>();
  stuck->block = true;
  stuck->releaseOnShutdown = false;
  auto a = std::make_shared<RecordingTarget>();
  auto b = std::make_shared<RecordingTarget>();
  std::shared_ptr<Event> stuckGone = stuck->destroyed;
  ErrorLog errors;
  auto eng = MustNew({ShutdownTimeout(1s), OnLoggerError(errors.Callback()),
                      // The stuck target sheds what it cannot take; the others wait.
                      OnTargetQueueFull([&](Target& t, const LogRec& rec, std::int64_t) {
                        return &t == stuck.get() && !rec.IsFlushMarker();
                      })});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  ASSERT_TRUE(eng->AddTarget(a, "a", nullptr, fmt, 4).ok());
  ASSERT_TRUE(eng->AddTarget(stuck, "stuck", nullptr, fmt, 4).ok());
  ASSERT_TRUE(eng->AddTarget(b, "b", nullptr, fmt, 4).ok());
  Logger log = eng->NewLogger();
  constexpr int n = 200;
  for (int i = 0; i < n; ++i) log.Log(Level::Fatal, "r" + std::to_string(i));
  ASSERT_TRUE(stuck->WaitEntered(1));
  ASSERT_TRUE(a->WaitForCount(n));
  ASSERT_TRUE(b->WaitForCount(n));

  // The flush can never pass the stuck target, so the shutdown ends with
  // the flush's time-out at its deadline and stops nothing.
  constexpr auto deadline = std::chrono::milliseconds(500);
  auto start = Steady::now();
  const Error e = eng->ShutdownWithTimeout(Context::WithTimeout(deadline));
  auto took = Steady::now() - start;
  EXPECT_TRUE(e.IsTimeout()) << e.Message();
  EXPECT_EQ(e.Message(), "orvik queue flush timeout");
  EXPECT_GE(took, deadline);
  EXPECT_LT(took, deadline + 1500ms);
  EXPECT_FALSE(eng->IsShutdown());

  // Destroying the engine shuts it down regardless, within its shutdown
  // time-out for the flush and again for the stop.
  start = Steady::now();
  eng.reset();
  took = Steady::now() - start;
  EXPECT_LT(took, 2s + 1500ms);
  EXPECT_EQ(a->shutdowns.load(), 1);
  EXPECT_EQ(b->shutdowns.load(), 1);
  EXPECT_EQ(stuck->shutdowns.load(), 1);
  EXPECT_TRUE(stuck->shutdownDuringWrite.load());
  EXPECT_EQ(a->Count(), static_cast<std::size_t>(n));
  EXPECT_EQ(b->Count(), static_cast<std::size_t>(n));

  // The Write returns long after the engine is gone: the host worker must
  // find everything it uses still alive, then free it.
  const std::weak_ptr<RecordingTarget> weak = stuck;
  stuck->Release();
  stuck.reset();
  EXPECT_TRUE(stuckGone->Wait());
  EXPECT_TRUE(weak.expired());
}

// ------------------------------------------------------ throwing user code

// Enables every level; throws once from GetEnabledLevel on the first call
// that `armed` picks out (by the calling thread).
class ArmedFilter final : public Filter {
 public:
  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override {
    std::lock_guard lk(mu_);
    if (armed_ && armed_()) {
      armed_ = nullptr;
      throw std::runtime_error("filter boom");
    }
    return {level, true};
  }
  void Arm(std::function<bool()> pick) {
    std::lock_guard lk(mu_);
    armed_ = std::move(pick);
  }

 private:
  mutable std::mutex mu_;
  mutable std::function<bool()> armed_;
};

// Notes the thread its Write runs on: the host worker.
class ThreadNotingTarget final : public RecordingTarget {
 public:
  IOResult Write(std::string_view bytes, const LogRec& rec) override {
    worker.store(std::this_thread::get_id());
    return RecordingTarget::Write(bytes, rec);
  }
  std::atomic<std::thread::id> worker{};
};

class FaultyFormatter final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override {
    if (throwFormats.load() > 0) {
      --throwFormats;
      throw std::runtime_error("format boom");
    }
    return inner_.Format(rec, level, buf);
  }
  bool IsStacktraceNeeded() const override {
    if (throwStack.exchange(false)) throw std::runtime_error("stack boom");
    return false;
  }
  mutable std::atomic<int> throwFormats{0};
  mutable std::atomic<bool> throwStack{false};

 private:
  TestFormatter inner_;
};

// A counter whose Inc throws while `armed`.
class ThrowingCounter final : public Counter {
 public:
  void Inc() override {
    if (armed.load()) throw std::runtime_error("counter boom");
  }
  void Add(double) override {}
  std::atomic<bool> armed{false};
};

class ThrowingCollector final : public MetricsCollector {
 public:
  Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view n) override {
    return inner_.QueueSizeGauge(n);
  }
  Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view) override {
    return std::shared_ptr<Counter>(counter);
  }
  Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view) override {
    return std::shared_ptr<Counter>(counter);
  }
  Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view) override {
    return std::shared_ptr<Counter>(counter);
  }
  Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view) override {
    return std::shared_ptr<Counter>(counter);
  }
  std::shared_ptr<ThrowingCounter> counter = std::make_shared<ThrowingCounter>();

 private:
  test::TestMetricsCollector inner_;
};

// Each failure is followed by one more record, which must get through.
class Throwing : public ::testing::Test {
 protected:
  void build(std::vector<Option> opts = {}, std::int64_t queue = 16) {
    opts.push_back(OnLoggerError(errors->Callback()));
    eng = MustNew(std::move(opts));
    ASSERT_TRUE(eng);
    ASSERT_TRUE(eng->AddTarget(target, "t", filter, fmt, queue).ok());
    log = eng->NewLogger();
  }
  // Logs "after" and waits until it was written.
  void expectLoggingGoesOn(std::size_t before) {
    log.Log(Level::Info, "after");
    ASSERT_TRUE(target->WaitForCount(before + 1));
    EXPECT_EQ(target->Lines().back(), "info|after\n");
  }
  bool reported(const std::string& text) const {
    for (const auto& m : errors->Messages()) {
      if (m == text) return true;
    }
    return false;
  }

  std::unique_ptr<ErrorLog> errors = std::make_unique<ErrorLog>();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::shared_ptr<ArmedFilter> filter = std::make_shared<ArmedFilter>();
  std::shared_ptr<FaultyFormatter> fmt = std::make_shared<FaultyFormatter>();
  std::unique_ptr<Orvik> eng;
  Logger log;
};

// One record passes the filter three times: the level check on the logging
// thread, fan-out on the engine worker, and the write on the host worker.
// Each site has its own way of handling the failure.
TEST_F(Throwing, FilterAtEachSiteIsHandledWhereTheEngineCatchesIt) {
  enum Site { Check, Fanout, Write };
  const struct {
    Site site;
    const char* reported;  // through OnLoggerError; empty: none
    const char* stderrLine;
  } cases[] = {
      {Check, "filter boom", ""},
      {Fanout, "fanout failed for target t, filter boom", ""},
      {Write, "", "TargetHost.start --  filter boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    auto noting = std::make_shared<ThreadNotingTarget>();
    target = noting;
    filter = std::make_shared<ArmedFilter>();
    errors = std::make_unique<ErrorLog>();
    build();
    // A first record shows which thread the host worker is.
    log.Log(Level::Info, "warm");
    ASSERT_TRUE(target->WaitForCount(1));
    ASSERT_TRUE(eng->Flush().ok());
    eng->ResetLevelCache();  // the next record is checked on this thread again
    const auto self = std::this_thread::get_id();
    const std::thread::id worker = noting->worker.load();
    const Site site = c.site;
    filter->Arm([=] {
      const auto me = std::this_thread::get_id();
      const Site at = me == self ? Check : me == worker ? Write : Fanout;
      return at == site;
    });
    ::testing::internal::CaptureStderr();
    log.Log(Level::Info, "lost");
    expectLoggingGoesOn(1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(target->Count(), 2u);
    if (*c.reported != 0) {
      EXPECT_EQ(errors->Messages(), std::vector<std::string>{c.reported});
    } else {
      EXPECT_TRUE(errors->Messages().empty()) << errors->Messages().front();
    }
    EXPECT_NE(err.find(c.stderrLine), std::string::npos) << err;
    ASSERT_TRUE(eng->Shutdown().ok());
  }
}

TEST_F(Throwing, FormatterAndTargetWriteRestartTheHostWorker) {
  build();
  ::testing::internal::CaptureStderr();
  fmt->throwFormats = 1;
  log.Log(Level::Info, "lost to the formatter");
  expectLoggingGoesOn(0);
  target->throwWrites = 1;
  log.Log(Level::Info, "lost to the target");
  expectLoggingGoesOn(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TargetHost.start --  format boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("TargetHost.start --  boom\n"), std::string::npos) << err;
  EXPECT_TRUE(errors->Messages().empty()) << errors->Messages().front();
  EXPECT_TRUE(eng->Flush().ok());
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST_F(Throwing, StacktraceQuestionDisablesTheLevelForThatCheckOnly) {
  build();
  fmt->throwStack = true;
  log.Log(Level::Info, "lost");
  EXPECT_EQ(errors->Messages(), std::vector<std::string>{"stack boom"});
  expectLoggingGoesOn(0);
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Init and Shutdown of a target, and a target that throws from both.
class ThrowingLifecycle final : public RecordingTarget {
 public:
  Error Init() override {
    if (throwInit) throw std::runtime_error("init boom");
    return RecordingTarget::Init();
  }
  Error Shutdown() override {
    RecordingTarget::Shutdown();
    throw std::runtime_error("shutdown boom");
  }
  bool throwInit = false;
};

TEST_F(Throwing, TargetInitAndShutdownBecomeErrors) {
  build();
  auto bad = std::make_shared<ThrowingLifecycle>();
  bad->throwInit = true;
  EXPECT_EQ(eng->AddTarget(bad, "bad", nullptr, nullptr, 4).Message(), "init boom");
  auto late = std::make_shared<ThrowingLifecycle>();
  ASSERT_TRUE(eng->AddTarget(late, "late", filter, fmt, 4).ok());
  expectLoggingGoesOn(0);
  ASSERT_TRUE(late->WaitForCount(1));
  const Error e = eng->Shutdown();
  EXPECT_EQ(e.Message(),
            "1 errors occurred:\n"
            "  shutdown boom\n"
            "1 errors total.\n");
  EXPECT_EQ(target->shutdowns.load(), 1);
}

TEST_F(Throwing, ErrorCallbackFallsBackToStandardError) {
  eng = MustNew({OnLoggerError([](const Error&) { throw std::runtime_error("callback boom"); })});
  ASSERT_TRUE(eng);
  ASSERT_TRUE(eng->AddTarget(target, "t", filter, fmt, 16).ok());
  log = eng->NewLogger();
  target->failWrites = 1;
  ::testing::internal::CaptureStderr();
  log.Log(Level::Info, "fails");
  expectLoggingGoesOn(0);
  ASSERT_TRUE(eng->Flush().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("write failed\n"), std::string::npos) << err;
  ASSERT_TRUE(eng->Shutdown().ok());
}

// The engine worker is held in fan-out (the host's queue has no room and
// its worker sits in Write), so the next record meets a full engine queue:
// the callback's failure is reported and the record waits for room as if
// the callback had answered false.
TEST_F(Throwing, EngineQueueFullCallbackIsReportedAndTheRecordStillGetsIn) {
  build({MaxQueueSize(0), EnqueueTimeout(20s), OnQueueFull([](const LogRec&, std::int64_t) -> bool {
           throw std::runtime_error("queue-full boom");
         })},
        0);
  target->block = true;
  log.Log(Level::Info, "held");
  ASSERT_TRUE(target->WaitEntered(1));
  std::thread producer([&] {
    log.Log(Level::Info, "waits in fan-out");
    log.Log(Level::Info, "waits for the engine worker");
  });
  ASSERT_TRUE(errors->WaitFor("queue-full boom"));
  target->block = false;
  target->Release();
  producer.join();
  expectLoggingGoesOn(3);
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST_F(Throwing, TargetQueueFullCallbackEndsFanOutForThatRecordOnly) {
  build({OnTargetQueueFull([](Target&, const LogRec& rec, std::int64_t) -> bool {
          if (rec.IsFlushMarker()) return false;
          throw std::runtime_error("target-queue-full boom");
        })},
        1);
  target->block = true;
  log.Log(Level::Info, "held");
  ASSERT_TRUE(target->WaitEntered(1));
  log.Log(Level::Info, "queued");
  log.Log(Level::Info, "overflow");
  ASSERT_TRUE(errors->WaitFor("fanout failed for target t, target-queue-full boom"));
  target->block = false;
  target->Release();
  ASSERT_TRUE(target->WaitForCount(2));  // the host queue is empty again
  expectLoggingGoesOn(2);
  EXPECT_EQ(target->Lines(),
            (std::vector<std::string>{"info|held\n", "info|queued\n", "info|after\n"}));
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST_F(Throwing, MetricHandlesThatThrowDoNotStopLogging) {
  auto collector = std::make_shared<ThrowingCollector>();
  build({WithMetricsCollector(collector, 250)});
  collector->counter->armed = true;
  log.Log(Level::Info, "counted by a throwing counter");
  // The host's logged counter throws after the write: the worker restarts.
  ASSERT_TRUE(target->WaitForCount(1));
  expectLoggingGoesOn(1);
  target->failWrites = 1;
  log.Log(Level::Info, "fails while the error counter throws");
  expectLoggingGoesOn(2);
  collector->counter->armed = false;
  ASSERT_TRUE(eng->Shutdown().ok());
}

// -------------------------------------------------- shutdown while logging

TEST(Faults, ShutdownWhileTenThreadsLogLosesNothingLoggedBeforeItBegan) {
  constexpr int threads = 10;
  const std::int64_t cap = Scaled(200000, 20000);
  auto eng = MustNew({EnqueueTimeout(60s)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<SeqTarget>(threads);
  ASSERT_TRUE(eng->AddTarget(t, "t", std::make_shared<StdFilter>(Level::Trace, Level{}),
                             std::make_shared<TestFormatter>(), 64)
                  .ok());
  std::atomic<bool> flushBegun{false};
  std::atomic<bool> stop{false};
  std::mutex warmMu;
  std::condition_variable warmCv;
  int warm = 0;
  std::vector<std::int64_t> lastBefore(threads, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      Logger log = eng->NewLogger().With(Int(ThreadKey, i));
      for (std::int64_t seq = 0; seq < cap && !stop.load(); ++seq) {
        log.Log(Level::Info, "live", Int(SeqKey, seq));
        // Read after Log returned: false means it returned before the
        // shutdown (and so its flush) began.
        if (!flushBegun.load()) lastBefore[static_cast<std::size_t>(i)] = seq;
        if (seq == 1000) {
          std::lock_guard lk(warmMu);
          ++warm;
          warmCv.notify_all();
        }
      }
    });
  }
  // Every thread is well into its loop before the shutdown starts.
  EXPECT_TRUE(WaitUntil(
      warmMu, warmCv, [&] { return warm == threads; }, 30s));
  flushBegun = true;
  const auto start = Steady::now();
  const Error e = eng->ShutdownWithTimeout(Context::WithTimeout(30s));
  const auto took = Steady::now() - start;
  stop = true;
  for (auto& th : ts) th.join();
  ASSERT_TRUE(e.ok()) << e.Message();
  EXPECT_LT(took, 20s);
  EXPECT_EQ(t->Violations(), 0) << t->FirstViolation();
  for (int i = 0; i < threads; ++i) {
    EXPECT_GT(t->Next(i), lastBefore[static_cast<std::size_t>(i)]) << "thread " << i;
  }
  EXPECT_EQ(t->shutdowns.load(), 1);
}

}  // namespace
}  // namespace orvik
