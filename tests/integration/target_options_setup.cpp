// Registering a target from one set of named settings: the defaults (an Info
// threshold, the plain formatter, the target's type name, a queue of 1000),
// every setting given, and the errors of the positional form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvik/DefaultFormatter.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(TargetOptions, DefaultsAreAnInfoThresholdAndThePlainFormatter) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget({.target = target}).ok());
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Info).Enabled);
  EXPECT_FALSE(eng->IsLevelEnabled(Level::Debug).Enabled);
  const Logger log = eng->NewLogger();
  log.Info("plain", Int("n", 1));
  log.Debug("below the threshold");
  ASSERT_TRUE(eng->Flush().ok());
  const auto lines = target->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The plain formatter's line: time stamp, level, message, fields.
  const std::string tail = " info plain n=1\n";
  ASSERT_GT(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(TargetOptions, EverySettingIsUsed) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget({.name = "mine",
                              .target = target,
                              .filter = std::make_shared<LevelFilter>(Level::Debug),
                              .formatter = std::make_shared<TestFormatter>(),
                              .queueSize = 0})
                  .ok());
  eng->NewLogger().Debug("shown");
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->Lines(), std::vector<std::string>{"debug|shown\n"});
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(TargetOptions, RefusedSettings) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  EXPECT_EQ(eng->AddTarget({.name = "none"}).Message(), "target cannot be nil");
  EXPECT_EQ(
      eng->AddTarget({.target = std::make_shared<RecordingTarget>(), .queueSize = -1}).Message(),
      "size cannot be less than zero");
  EXPECT_FALSE(eng->HasTargets());
  ASSERT_TRUE(eng->Shutdown().ok());
  EXPECT_EQ(eng->AddTarget({.target = std::make_shared<RecordingTarget>()}).Message(),
            "AddTarget called after Orvik shut down");
}

}  // namespace
}  // namespace orvik
