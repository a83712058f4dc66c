/*
 * Checks that adding a target changes verdicts the engine has already cached, both whether a level
 * is enabled and whether it needs a stack. Each test asks for a level first, so that a verdict is
 * cached, then registers another target and asks again. The verdict combines the answers of the
 * registered hosts, and a host counts only for levels its filter lets through.
 */
#include <gtest/gtest.h>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(Registration, ClearsTheCachedVerdictSoTheNewTargetTakesPart) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto early = std::make_shared<CustomFilter>();
  early->Add(Level::Error);
  auto a = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(a, "a", early, std::make_shared<TestFormatter>(), 10).ok());
  EXPECT_FALSE(eng->IsLevelEnabled(Level::Info).Enabled);  // cached as disabled

  auto b = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(b, "b", std::make_shared<StdFilter>(Level::Info, Level{}),
                             std::make_shared<TestFormatter>(), 10)
                  .ok());
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Info).Enabled);
  // Filter a lists just Error, so the record must reach b alone even though the engine-wide
  // verdict is now enabled.
  eng->NewLogger().Log(Level::Info, "reaches b only");
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(b->Lines(), std::vector<std::string>{"info|reaches b only\n"});
  EXPECT_EQ(a->Count(), 0u);

  // A filter that gains a level later counts only after the next clear.
  early->Add(Level::Warn);
  EXPECT_FALSE(eng->IsLevelEnabled(Level{20, "unused"}).Enabled);
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Warn).Enabled);  // b's threshold
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(Registration, StackIsAskedOnlyUntilSomeHostWantsIt) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  // No level is added to this filter, so its host takes no part although its formatter wants a
  // stack.
  auto rejects = std::make_shared<CustomFilter>();
  auto plainFmt = std::make_shared<TestFormatter>(false);
  auto stackFmt = std::make_shared<TestFormatter>(true);
  ASSERT_TRUE(
      eng->AddTarget(std::make_shared<RecordingTarget>(), "rejects", rejects, stackFmt, 1).ok());
  ASSERT_TRUE(
      eng->AddTarget(std::make_shared<RecordingTarget>(), "plain", nullptr, plainFmt, 1).ok());
  // Plain enables Fatal without a stack, and the request from rejects is ignored. The call also
  // caches this verdict, which the next registration has to replace.
  EXPECT_EQ(eng->IsLevelEnabled(Level::Fatal), (LevelStatus{true, false, false}));
  ASSERT_TRUE(
      eng->AddTarget(std::make_shared<RecordingTarget>(), "stack", nullptr, stackFmt, 1).ok());
  // The new host both accepts Fatal and has a formatter that wants the stack, so the second member
  // turns true.
  EXPECT_EQ(eng->IsLevelEnabled(Level::Fatal), (LevelStatus{true, true, false}));
  ASSERT_TRUE(eng->Shutdown().ok());

  // The level record a filter returns can ask for the stack by itself.
  auto eng2 = MustNew({});
  ASSERT_TRUE(eng2);
  auto own = std::make_shared<CustomFilter>();
  // The name differs from Fatal's, yet this entry is expected to answer for it, so the match goes
  // by the number 1. Both hosts share the formatter that needs no stack, which leaves this level
  // as the one source of the request.
  own->Add(CustomLevel(1, "fatal-with-stack", true));
  ASSERT_TRUE(
      eng2->AddTarget(std::make_shared<RecordingTarget>(), "plain", nullptr, plainFmt, 1).ok());
  EXPECT_EQ(eng2->IsLevelEnabled(Level::Fatal), (LevelStatus{true, false, false}));
  ASSERT_TRUE(eng2->AddTarget(std::make_shared<RecordingTarget>(), "own", own, plainFmt, 1).ok());
  EXPECT_EQ(eng2->IsLevelEnabled(Level::Fatal), (LevelStatus{true, true, false}));
  ASSERT_TRUE(eng2->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
