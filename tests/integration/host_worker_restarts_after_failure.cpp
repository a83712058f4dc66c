#include <gtest/gtest.h>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(HostWorker, FailureGoesToStandardErrorAndANewWorkerCarriesOn) {
  ErrorLog errors;
  auto metrics = test::NewTestMetricsCollector();
  auto eng = MustNew({OnLoggerError(errors.Callback()), WithMetricsCollector(metrics, 250)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->throwWrites = 1;
  t->failWrites = 0;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 10).ok());
  Logger log = eng->NewLogger();
  ::testing::internal::CaptureStderr();
  log.Log(Level::Fatal, "lost");
  log.Log(Level::Fatal, "written");
  const bool arrived = t->WaitForCount(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(err, "TargetHost.start --  boom\n");
  EXPECT_EQ(t->Lines(), std::vector<std::string>{"fatal|written\n"});
  EXPECT_TRUE(errors.Messages().empty());  // not a reported error

  // A failed write is a reported error and the next record still arrives.
  t->failWrites = 1;
  log.Log(Level::Fatal, "fails");
  log.Log(Level::Fatal, "next");
  ASSERT_TRUE(t->WaitForCount(2));
  EXPECT_EQ(errors.Messages(), std::vector<std::string>{"write failed"});
  ASSERT_TRUE(eng->Shutdown().ok());
  // The record lost with the first worker counts as a failed write.
  EXPECT_EQ(metrics->Get("t").Errors, 2);
  EXPECT_EQ(metrics->Get("t").Logged, 2);
  EXPECT_EQ(metrics->Get("_orvik").Logged, 4);
}

}  // namespace
}  // namespace orvik
