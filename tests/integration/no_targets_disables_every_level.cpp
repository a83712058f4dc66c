/*
 * Checks an engine that has no targets and a logger that has no engine. The first test takes the
 * engine through its whole life: logging at three levels, a flush, shutdown, and then a flush that
 * still succeeds while a second shutdown and a late AddTarget return errors. The second test logs
 * through a default-constructed Logger, which has to ignore the call.
 */
#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(NoTargets, EveryLevelIsDisabledNothingIsBuiltAndFlushSucceeds) {
  // Declared before the engine so that it outlives the callback that refers to it.
  std::atomic<int> full{0};
  // A queue without room: any record that got built would reach the
  // queue-full callback.
  auto eng = MustNew({MaxQueueSize(0), OnQueueFull([&](const LogRec&, std::int64_t) {
                        ++full;
                        return true;
                      })});
  ASSERT_TRUE(eng);
  Logger log = eng->NewLogger();
  for (const Level* l : {&Level::Panic, &Level::Info, &Level::Trace}) {
    EXPECT_EQ(eng->IsLevelEnabled(*l), levelStatusDisabled);
    log.Log(*l, "dropped before anything is built", String("k", "v"));
  }
  EXPECT_EQ(full.load(), 0);
  EXPECT_FALSE(eng->HasTargets());
  EXPECT_TRUE(eng->Flush().ok());
  EXPECT_TRUE(eng->Shutdown().ok());
  EXPECT_TRUE(eng->Flush().ok());
  EXPECT_EQ(eng->Shutdown().Message(), "Shutdown called again after shut down");
  EXPECT_EQ(
      eng->AddTarget(std::make_shared<RecordingTarget>(), "late", nullptr, nullptr, 1).Message(),
      "AddTarget called after Orvik shut down");
}

TEST(NoTargets, LoggerWithoutEngineDoesNothing) {
  Logger none;
  none.Log(Level::Error, "ignored");
  EXPECT_EQ(none.Engine(), nullptr);
}

}  // namespace
}  // namespace orvik
