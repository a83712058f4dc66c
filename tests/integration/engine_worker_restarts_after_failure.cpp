#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// The names of this process's threads, as top, ps and debuggers show them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(d);
  return names;
}

// A failure outside fan-out's guard (here: in the host phase of a flush)
// is reported as it is, and a new engine worker carries on. The engine's
// threads carry their names.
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
  const std::vector<std::string> names = ThreadNames();
  EXPECT_THAT(names, ::testing::Contains("orvik-engine"));
  EXPECT_THAT(names, ::testing::Contains("orvik-target"));
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
