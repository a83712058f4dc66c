// A formatter, target or filter that logs through the engine it serves. The
// record logged on an engine thread must never wait for room (the engine
// worker may be waiting for that very thread), and a level check made from
// inside a filter call must not ask the filters again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

enum class Site { Format, Write, Filter };

// Logs one Debug record through `eng` from the chosen site whenever it
// handles an Info record (so inner records never log again).
struct Inner {
  Site site;
  std::atomic<Orvik*> eng{nullptr};
  void Maybe(const LogRec& rec) const {
    Orvik* e = eng.load();
    if (e != nullptr && rec.Level().ID == Level::Info.ID) e->NewLogger().Debug("inner");
  }
};

class LoggingFormatter final : public Formatter {
 public:
  explicit LoggingFormatter(const Inner& in) : in_(in) {}
  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override {
    if (in_.site == Site::Format) in_.Maybe(rec);
    return plain_.Format(rec, level, buf);
  }
  bool IsStacktraceNeeded() const override { return false; }

 private:
  const Inner& in_;
  TestFormatter plain_;
};

class LoggingTarget final : public RecordingTarget {
 public:
  explicit LoggingTarget(const Inner& in) : in_(in) {}
  IOResult Write(std::string_view bytes, const LogRec& rec) override {
    if (in_.site == Site::Write) in_.Maybe(rec);
    return RecordingTarget::Write(bytes, rec);
  }

 private:
  const Inner& in_;
};

// Enables Info and Debug; logs a Debug record from every call, which on a
// cache miss asks this filter again (without end, before the fix).
class LoggingFilter final : public Filter {
 public:
  explicit LoggingFilter(const Inner& in) : in_(in) {}
  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override {
    ++calls;
    if (Orvik* e = in_.eng.load(); e != nullptr && in_.site == Site::Filter) {
      e->NewLogger().Debug("from the filter");
    }
    if (level.ID == Level::Info.ID || level.ID == Level::Debug.ID) return {level, true};
    return {Level{}, false};
  }
  mutable std::atomic<int> calls{0};

 private:
  const Inner& in_;
};

class LoggingFromInside : public ::testing::TestWithParam<Site> {};

TEST_P(LoggingFromInside, NeverStallsThePipelineAndEveryInnerRecordIsWrittenOrCounted) {
  constexpr int records = 100;
  Inner inner{GetParam()};
  ErrorLog errors;
  // Queues of one record keep the engine worker waiting on the host while
  // the host's thread logs into the engine queue. Before the fix every
  // inner record could wait out the enqueue time-out, and so the flush.
  auto eng = MustNew(
      {MaxQueueSize(1), EnqueueTimeout(5s), FlushTimeout(4s), OnLoggerError(errors.Callback())});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<LoggingTarget>(inner);
  auto filter = std::make_shared<LoggingFilter>(inner);
  ASSERT_TRUE(
      eng->AddTarget(target, "t", filter, std::make_shared<LoggingFormatter>(inner), 1).ok());
  inner.eng = eng.get();

  // A level check on a cache miss calls the filter, which logs at a level
  // not yet cached: that check answers "disabled" instead of recursing.
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Info).Enabled);

  Logger log = eng->NewLogger();
  for (int i = 0; i < records; ++i) log.Info("outer");
  ASSERT_TRUE(eng->Flush().ok());
  inner.eng = nullptr;
  ASSERT_TRUE(eng->Flush().ok());  // inner records queued by the last writes

  int outer = 0;
  int innerWritten = 0;
  for (const std::string& l : target->Lines()) {
    if (l == "info|outer\n") ++outer;
    if (l == "debug|inner\n") ++innerWritten;
    EXPECT_NE(l, "debug|from the filter\n");
  }
  EXPECT_EQ(outer, records);
  const std::uint64_t dropped = eng->DroppedOnEngineThreads();
  if (GetParam() == Site::Filter) {
    EXPECT_EQ(innerWritten, 0);
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(errors.Messages().empty());
  } else {
    EXPECT_EQ(static_cast<std::uint64_t>(innerWritten) + dropped, std::uint64_t{records});
    // One report per dropped record, and nothing ever timed out.
    const auto msgs = errors.Messages();
    EXPECT_EQ(msgs.size(), dropped);
    for (const std::string& m : msgs) {
      EXPECT_NE(m.find("record logged on an engine thread dropped"), std::string::npos) << m;
    }
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

INSTANTIATE_TEST_SUITE_P(Sites, LoggingFromInside,
                         ::testing::Values(Site::Format, Site::Write, Site::Filter),
                         [](const auto& p) {
                           switch (p.param) {
                             case Site::Format:
                               return std::string("Formatter");
                             case Site::Write:
                               return std::string("Target");
                             case Site::Filter:
                               return std::string("Filter");
                           }
                           return std::string();
                         });

// An error callback that logs, run on an engine thread for a dropped
// record, must not report again for its own dropped record (which would
// report, and log, again without end while the queue stays full).
TEST(LoggingFromInsideCallbacks, ErrorCallbackThatLogsOnAnEngineThreadEndsQuickly) {
  std::atomic<Orvik*> engPtr{nullptr};
  std::atomic<int> reports{0};
  auto eng = MustNew(
      {MaxQueueSize(1), EnqueueTimeout(5s), FlushTimeout(4s), OnLoggerError([&](const Error&) {
         ++reports;
         if (Orvik* e = engPtr.load()) e->NewLogger().Info("from the callback");
       })});
  ASSERT_TRUE(eng);
  Inner inner{Site::Write};
  auto target = std::make_shared<LoggingTarget>(inner);
  ASSERT_TRUE(eng->AddTarget(target, "t", std::make_shared<StdFilter>(Level::Debug, Level{}),
                             std::make_shared<TestFormatter>(), 1)
                  .ok());
  inner.eng = eng.get();
  engPtr = eng.get();
  for (int i = 0; i < 50; ++i) eng->NewLogger().Info("outer");
  ASSERT_TRUE(eng->Flush().ok());
  inner.eng = nullptr;
  engPtr = nullptr;
  ASSERT_TRUE(eng->Flush().ok());
  // A record the callback drops is counted but not reported again.
  EXPECT_LE(static_cast<std::uint64_t>(reports.load()), eng->DroppedOnEngineThreads());
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
