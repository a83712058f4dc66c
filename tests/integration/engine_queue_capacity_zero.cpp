/*
 * Logs 50 records through an engine whose own queue has capacity zero, then flushes and checks
 * that the target got each one in order. The queue-full callback answers false, so a record that
 * finds no room waits and is not dropped.
 */
#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(EngineQueueCapacityZero, RecordsGetInWhileTheWorkerWaits) {
  std::atomic<int> full{0};
  auto eng = MustNew({MaxQueueSize(0), OnQueueFull([&](const LogRec&, std::int64_t cap) {
                        EXPECT_EQ(cap, 0);
                        ++full;
                        return false;  // wait for the worker to come back
                      })});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  // This queue could hold all 50 records, so only the engine queue is short of room.
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 100).ok());
  Logger log = eng->NewLogger();
  for (int i = 0; i < 50; ++i) log.Log(Level::Fatal, std::to_string(i));
  ASSERT_TRUE(eng->Flush().ok());
  const auto lines = t->Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i], "fatal|" + std::to_string(i) + "\n");
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
