/*
 * Checks what happens when the queue-full callback throws during fan-out. One blocked target with
 * a single queue slot makes the callback run on the third and fourth records, and the test then
 * compares the reported errors, the second target's lines and the metrics.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(FanOutFailure, IsReportedWithTheHostNameAndLaterHostsMissTheRecord) {
  ErrorLog errors;
  auto metrics = test::NewTestMetricsCollector();
  auto eng = MustNew({OnLoggerError(errors.Callback()), WithMetricsCollector(metrics, 250),
                      OnTargetQueueFull([](Target&, const LogRec& rec, std::int64_t) -> bool {
                        // True drops the marker at first's full queue, so the Flush below succeeds
                        // while first is still blocked.
                        if (rec.IsFlushMarker()) return true;
                        throw std::runtime_error("callback exploded");
                      })});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  auto first = std::make_shared<RecordingTarget>();
  first->block = true;
  auto second = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(first, "first", nullptr, fmt, 1).ok());
  // Added after first, so fan-out reaches it later; ten slots keep its own queue from filling.
  ASSERT_TRUE(eng->AddTarget(second, "second", nullptr, fmt, 10).ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "a");
  // Once "a" is inside Write the only slot is free, so "b" takes it and "c" must overflow.
  ASSERT_TRUE(first->WaitEntered(1));
  log.Log(Level::Fatal, "b");  // fills first's queue
  log.Log(Level::Fatal, "c");  // first's queue is full: the callback throws
  log.Log(Level::Fatal, "d");
  ASSERT_TRUE(errors.WaitForCount(2));
  EXPECT_EQ(errors.Messages(),
            std::vector<std::string>(2, "fanout failed for target first, callback exploded"));
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(second->Lines(), (std::vector<std::string>{"fatal|a\n", "fatal|b\n"}));
  // Until this, first stays inside Write with "a" and "b" cannot follow.
  first->Release();
  ASSERT_TRUE(first->WaitForCount(2));
  ASSERT_TRUE(eng->Shutdown().ok());
  // The two records the callback threw on were never queued for the first
  // target: dropped there; the second was never handed them.
  EXPECT_EQ(metrics->Get("first").Logged, 2);
  EXPECT_EQ(metrics->Get("first").Dropped, 2);
  EXPECT_EQ(metrics->Get("second").Logged, 2);
  EXPECT_EQ(metrics->Get("_orvik").Logged, 4);
}

}  // namespace
}  // namespace orvik
