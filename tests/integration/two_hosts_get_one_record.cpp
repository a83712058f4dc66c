/*
 * Logs one Warn record through an engine with three targets, two that take Info and above and one
 * between them that takes only Debug, then compares the outer targets' lines and reads the
 * collector's counters for the engine and each target.
 */
#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(FanOut, TwoHostsGetTheSameRecordAndTheEngineCountsItOnce) {
  auto metrics = std::make_shared<FakeCollector>();
  auto eng = MustNew({WithMetricsCollector(metrics, 250)});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  auto a = std::make_shared<RecordingTarget>();
  auto b = std::make_shared<RecordingTarget>();
  auto onlyDebug = std::make_shared<CustomFilter>();
  onlyDebug->Add(Level::Debug);
  auto middle = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(
      eng->AddTarget(a, "a", std::make_shared<StdFilter>(Level::Info, Level{}), fmt, 10).ok());
  // Registered between a and b, so a walk that ended at the first refusal would leave b empty.
  ASSERT_TRUE(eng->AddTarget(middle, "middle", onlyDebug, fmt, 10).ok());
  ASSERT_TRUE(
      eng->AddTarget(b, "b", std::make_shared<StdFilter>(Level::Info, Level{}), fmt, 10).ok());

  Logger log = eng->NewLogger().With(String("svc", "api"));
  log.Log(Level::Warn, "shared");
  ASSERT_TRUE(a->WaitForCount(1));
  ASSERT_TRUE(b->WaitForCount(1));
  EXPECT_EQ(a->Lines(), b->Lines());
  EXPECT_EQ(middle->Count(), 0u);  // a rejecting host does not stop the walk
  EXPECT_TRUE(metrics->WaitForValue("LoggedCounter:_orvik", 1));
  EXPECT_TRUE(metrics->WaitForValue("LoggedCounter:a", 1));
  EXPECT_TRUE(metrics->WaitForValue("LoggedCounter:b", 1));
  EXPECT_EQ(metrics->Value("LoggedCounter:middle"), 0);
  ASSERT_TRUE(eng->Shutdown().ok());
  // Read again after Shutdown, so a late second count would show.
  EXPECT_EQ(metrics->Value("LoggedCounter:_orvik"), 1);
}

}  // namespace
}  // namespace orvik
