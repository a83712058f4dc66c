#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// The slow host's queue holds two records and a third sits in its Write;
// until a fourth arrives the fast host receives everything.
TEST(SlowTarget, DoesNotDelayOthersUntilItsQueueIsFull) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<TestFormatter>();
  auto slow = std::make_shared<RecordingTarget>();
  slow->block = true;
  auto fast = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(slow, "slow", nullptr, fmt, 2).ok());
  ASSERT_TRUE(eng->AddTarget(fast, "fast", nullptr, fmt, 100).ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "1");
  ASSERT_TRUE(slow->WaitEntered(1));
  log.Log(Level::Fatal, "2");
  log.Log(Level::Fatal, "3");
  ASSERT_TRUE(fast->WaitForCount(3));
  EXPECT_EQ(slow->Count(), 0u);

  slow->Release();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(slow->Lines(), fast->Lines());
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
