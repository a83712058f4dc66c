// The engine is destroyed while one target is stuck inside Write and the
// engine worker waits for room in that target's queue; the shutdown time-out
// passes with most records still in the engine queue. Every record the
// engine counted as logged must still end on each target's counters as
// written, failed or dropped, once the stuck write returns.
#include <gtest/gtest.h>

#include <memory>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;
using test::NewTestMetricsCollector;

TEST(CountersAtAShutdownDeadline, EveryLoggedRecordIsWrittenFailedOrDroppedOnEachTarget) {
  constexpr int records = 500;
  auto metrics = NewTestMetricsCollector();
  auto stuck = std::make_shared<RecordingTarget>();
  stuck->block = true;
  stuck->releaseOnShutdown = false;
  auto fine = std::make_shared<RecordingTarget>();
  fine->failWrites = 3;  // failed writes count too, as errors
  const std::shared_ptr<Event> stuckGone = stuck->destroyed;
  const std::shared_ptr<Event> fineGone = fine->destroyed;
  {
    auto eng = MustNew({WithMetricsCollector(metrics, 250), ShutdownTimeout(500ms),
                        OnLoggerError([](const Error&) {})});
    ASSERT_TRUE(eng);
    auto fmt = std::make_shared<TestFormatter>();
    ASSERT_TRUE(eng->AddTarget(stuck, "stuck", nullptr, fmt, 10).ok());
    ASSERT_TRUE(eng->AddTarget(fine, "fine", nullptr, fmt, 10).ok());
    Logger log = eng->NewLogger();
    for (int i = 0; i < records; ++i) log.Fatal("r");
    // One record in the stuck write and ten in its queue; the engine worker
    // waits for room for the twelfth, so the other target has eleven.
    ASSERT_TRUE(stuck->WaitEntered(1));
    ASSERT_TRUE(fine->WaitEntered(11));
    eng.reset();  // the shutdown time-out passes: the stuck write holds everything up
  }
  stuck->Release();
  stuck.reset();
  fine.reset();
  // Each target goes once its host is gone, after the last count on it.
  ASSERT_TRUE(stuckGone->Wait());
  ASSERT_TRUE(fineGone->Wait());

  const double logged = metrics->Get("_orvik").Logged;
  EXPECT_EQ(logged, records);
  for (const char* name : {"stuck", "fine"}) {
    SCOPED_TRACE(name);
    const test::TestMetrics m = metrics->Get(name);
    // Before the fix the stuck target showed 1 written and 10 dropped, and
    // the rest of the 500 were on no counter.
    EXPECT_EQ(m.Logged + m.Errors + m.Dropped, logged)
        << "logged " << m.Logged << ", errors " << m.Errors << ", dropped " << m.Dropped;
  }
  EXPECT_EQ(metrics->Get("stuck").Logged, 1);
  EXPECT_EQ(metrics->Get("fine").Errors, 3);
}

}  // namespace
}  // namespace orvik
