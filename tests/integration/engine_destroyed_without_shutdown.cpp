#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// The engine goes away while a target is still inside Write. Its
// destructor shuts down within the shutdown time-out; the host worker that
// is stuck keeps what it uses alive and frees it when it ends.
TEST(EngineDestroyed, WithoutShutdownWhileATargetBlocks) {
  auto stuck = std::make_shared<RecordingTarget>();
  stuck->block = true;
  stuck->releaseOnShutdown = false;
  auto fine = std::make_shared<RecordingTarget>();
  std::shared_ptr<Event> gone = stuck->destroyed;
  {
    auto eng = MustNew({ShutdownTimeout(200ms)});
    ASSERT_TRUE(eng);
    auto fmt = std::make_shared<TestFormatter>();
    ASSERT_TRUE(eng->AddTarget(stuck, "stuck", nullptr, fmt, 4).ok());
    ASSERT_TRUE(eng->AddTarget(fine, "fine", nullptr, fmt, 4).ok());
    Logger log = eng->NewLogger().With(String("k", "v"));
    log.Log(Level::Fatal, "in write");
    ASSERT_TRUE(stuck->WaitEntered(1));
    log.Log(Level::Fatal, "queued behind");
    ASSERT_TRUE(fine->WaitForCount(2));
    const auto start = std::chrono::steady_clock::now();
    eng.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_EQ(stuck->shutdowns.load(), 1);
  EXPECT_EQ(fine->shutdowns.load(), 1);
  const std::weak_ptr<RecordingTarget> weak = stuck;
  stuck->Release();
  stuck.reset();
  // The host worker finishes its Write, ends, and drops the last reference.
  EXPECT_TRUE(gone->Wait());
  EXPECT_TRUE(weak.expired());
}

TEST(EngineDestroyed, IdleEngineIsFreedAtOnce) {
  auto t = std::make_shared<RecordingTarget>();
  {
    auto eng = MustNew({});
    ASSERT_TRUE(eng);
    ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 4).ok());
    eng->NewLogger().Log(Level::Fatal, "before");
  }
  EXPECT_EQ(t->Count(), 1u);  // the destructor's shutdown flushed it
  EXPECT_EQ(t->shutdowns.load(), 1);
  EXPECT_EQ(t.use_count(), 1);
}

}  // namespace
}  // namespace orvik
