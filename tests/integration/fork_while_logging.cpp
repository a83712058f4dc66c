// fork() while other threads log: the child's copy of the engine has no
// threads, and any of its locks or condition variables may have been held
// by a parent thread at the moment of the fork. The child must never hang,
// its calls must return at once, RestartAfterFork must give it a working
// engine, and the parent must go on logging unharmed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/engine_doubles.h"
#include "support/fork_sanitizers.h"

namespace orvik {
namespace {

using namespace testing;

// Counts writes in atomics only, so that the child's copy is usable
// whatever the parent's threads were doing at the fork.
class CountingTarget final : public Target {
 public:
  Error Init() override {
    ++inits;
    return {};
  }
  IOResult Write(std::string_view bytes, const LogRec&) override {
    ++writes;
    return {bytes.size(), {}};
  }
  Error Shutdown() override {
    ++shutdowns;
    return {};
  }
  Error InitAfterFork() override {
    writes = 0;
    ++forkInits;
    return {};
  }
  std::atomic<int> inits{0};
  std::atomic<int> writes{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> forkInits{0};
};

// Runs `child` in a forked child and returns its exit status, or -1 when
// it did not end within `limit` (it is killed then: it hung).
int runChild(const std::function<int()>& child, std::chrono::seconds limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = child();
    } catch (...) {
    }
    _exit(rc);
  }
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Logging threads that keep every queue of the parent busy.
struct Busy {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> logged{0};
  std::vector<std::thread> ts;
  void Start(Orvik& eng, int n) {
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([this, &eng] {
        Logger log = eng.NewLogger();
        while (!stop.load()) {
          log.Fatal("parent");
          ++logged;
        }
      });
    }
  }
  void Stop() {
    stop = true;
    for (auto& t : ts) t.join();
    ts.clear();
  }
  ~Busy() { Stop(); }  // also when an assertion ends the test early
};

bool mentionsParent(const Error& e) {
  return e.Message().find("belongs to the parent") != std::string::npos;
}

TEST(ForkWhileLogging, ChildGetsAStoppedEngineWhoseCallsReturnAtOnce) {
  auto eng = MustNew({MaxQueueSize(1)});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<CountingTarget>();
  ASSERT_TRUE(eng->AddTarget(target, "t", nullptr, std::make_shared<TestFormatter>(), 1).ok());
  Logger before = eng->NewLogger();
  Busy busy;
  busy.Start(*eng, 4);
  for (int round = 0; round < 20; ++round) {
    // Before the fix: a hang in the engine's destruction in about half the
    // runs, the whole enqueue time-out per record in the others.
    const int rc = runChild(
        [&] {
          const auto start = std::chrono::steady_clock::now();
          for (int i = 0; i < 1000; ++i) {
            before.Fatal("child");
            eng->NewLogger().Fatal("child");
          }
          if (eng->IsLevelEnabled(Level::Fatal).Enabled) return 2;
          if (!mentionsParent(eng->Flush())) return 3;
          if (!mentionsParent(eng->Shutdown())) return 4;
          if (!mentionsParent(
                  eng->AddTarget(std::make_shared<CountingTarget>(), "u", nullptr, nullptr, 1))) {
            return 5;
          }
          eng.reset();
          return std::chrono::steady_clock::now() - start < 5s ? 0 : 6;
        },
        20s);
    ASSERT_EQ(rc, 0) << "round " << round;
  }
  busy.Stop();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->writes.load(), busy.logged.load());
  EXPECT_FALSE(mentionsParent(eng->RestartAfterFork()));
  EXPECT_FALSE(eng->RestartAfterFork().ok());
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(ForkWhileLogging, RestartAfterForkGivesTheChildAWorkingEngine) {
#ifdef ORVIK_FORK_SANITIZED
  GTEST_SKIP() << "the sanitizer cannot follow a child of a threaded process that starts threads";
#endif
  auto eng = MustNew({MaxQueueSize(4)});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<CountingTarget>();
  ASSERT_TRUE(eng->AddTarget(target, "t", nullptr, std::make_shared<TestFormatter>(), 4).ok());
  Logger before = eng->NewLogger();
  Busy busy;
  busy.Start(*eng, 3);
  for (int round = 0; round < 10; ++round) {
    const int rc = runChild(
        [&] {
          if (Error e = eng->RestartAfterFork()) return 2;
          if (target->forkInits.load() != 1) return 3;
          // Loggers made before the fork log to the new engine.
          for (int i = 0; i < 100; ++i) before.Fatal("child");
          if (!eng->Flush().ok()) return 4;
          if (target->writes.load() != 100) return 5;
          if (!eng->Shutdown().ok()) return 6;
          if (target->shutdowns.load() != 1) return 7;
          eng.reset();
          return 0;
        },
        20s);
    ASSERT_EQ(rc, 0) << "round " << round;
  }
  busy.Stop();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->writes.load(), busy.logged.load());
  EXPECT_EQ(target->forkInits.load(), 0);
  ASSERT_TRUE(eng->Shutdown().ok());
  EXPECT_EQ(target->shutdowns.load(), 1);
}

TEST(ForkWhileLogging, ARestartedChildGetsTheRecordsOfLoggersThatWroteInPlaceBeforeTheFork) {
#ifdef ORVIK_FORK_SANITIZED
  GTEST_SKIP() << "the sanitizer cannot follow a child of a threaded process that starts threads";
#endif
  auto eng = MustNew({MaxQueueSize(64)});
  ASSERT_TRUE(eng);
  auto target = std::make_shared<CountingTarget>();
  ASSERT_TRUE(eng->AddTarget(target, "t", std::make_shared<StdFilter>(Level::Info, Level{}),
                             std::make_shared<TestFormatter>(), 64)
                  .ok());
  Logger before = eng->NewLogger();
  // Written in place, by both forms: this thread's ring in the parent's
  // engine now holds their records and carries `before` (which a constant
  // call site then writes for without a check of its own), and the child
  // inherits that ring with no worker to read it.
  for (int i = 0; i < 3; ++i) before.Info("parent", Int("i", i));
  for (int i = 0; i < 3; ++i) ORVIK_SITE_INFO(before, "parent", Int("i", i));
  ASSERT_TRUE(eng->Flush().ok());
  // Either form first in the child: each writes in place on its own check.
  for (const bool siteFirst : {true, false}) {
    SCOPED_TRACE(siteFirst ? "site first" : "function form first");
    const auto site = [&] {
      for (int i = 0; i < 100; ++i) ORVIK_SITE_INFO(before, "child", Int("i", i));
    };
    const auto function = [&] {
      for (int i = 0; i < 100; ++i) before.Info("child", Int("i", i));
    };
    const int rc = runChild(
        [&] {
          if (Error e = eng->RestartAfterFork()) return 2;
          // Fills the level's verdict (another thread: a call of this one's
          // would move it to the new engine's ring first), so that the first
          // call below finds it, on the ring this thread had in the parent.
          std::thread([&] { eng->NewLogger().Info("filler"); }).join();
          if (siteFirst) {
            site();
            function();
          } else {
            function();
            site();
          }
          if (!eng->Flush().ok()) return 4;
          if (target->writes.load() != 201) return 5;
          if (!eng->Shutdown().ok()) return 6;
          eng.reset();
          return 0;
        },
        20s);
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(target->writes.load(), 6);
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
