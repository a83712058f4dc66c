#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// A failure outside fan-out's guard (here: in the host phase of a flush)
// is reported as it is, and a new engine worker carries on.
TEST(EngineWorker, RestartsAfterACaughtFailure) {
  ErrorLog errors;
  std::atomic<int> throwsLeft{2};
  auto eng = MustNew({OnLoggerError(errors.Callback()), FlushTimeout(100ms),
                      OnTargetQueueFull([&](Target&, const LogRec& rec, std::int64_t) -> bool {
                        if (!rec.IsFlushMarker()) return false;
                        if (throwsLeft-- == 2) throw std::runtime_error("flush exploded");
                        throw 42;  // not an exception type
                      })});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  t->block = true;
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<TestFormatter>(), 1).ok());
  Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "held");
  ASSERT_TRUE(t->WaitEntered(1));
  log.Log(Level::Fatal, "queued");
  // The host marker meets a full queue; the callback fails on the worker.
  EXPECT_EQ(eng->Flush().Message(), "orvik queue flush timeout");
  EXPECT_EQ(eng->Flush().Message(), "orvik queue flush timeout");
  ASSERT_TRUE(errors.WaitForCount(2));
  EXPECT_EQ(errors.Messages(), (std::vector<std::string>{"flush exploded", "unknown failure"}));

  t->Release();
  log.Log(Level::Fatal, "after restart");
  ASSERT_TRUE(t->WaitForCount(3));
  EXPECT_EQ(t->Lines().back(), "fatal|after restart\n");
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
