// fork() while the parent's file target is in the middle of a write: the
// parent's worker holds the target's lock, blocked on a full FIFO, and the
// child's copy of that lock stays taken. RestartAfterFork in the child must
// still set the target up again at once, and the parent's write completes
// once the FIFO is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/targets/File.h"
#include "support/fork_sanitizers.h"
#include "support/syslog_server.h"

namespace orvik::targets {
namespace {

using namespace std::chrono_literals;

TEST(FileTargetAfterFork, ChildSetsUpAgainWhileTheParentIsBlockedInAWrite) {
#ifdef ORVIK_FORK_SANITIZED
  GTEST_SKIP() << "the sanitizer cannot follow a child of a threaded process that starts threads";
#endif
  testing::ScopedTempDir dir("file-fork");
  const std::string path = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opened first, so that the target's open for writing does not wait.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  auto opts = std::make_shared<FileOptions>();
  opts->Path = path;
  auto target = NewFileTarget(opts);
  ASSERT_TRUE(target.ok()) << target.error().Message();
  auto eng = New();
  ASSERT_TRUE(eng.ok()) << eng.error().Message();
  ASSERT_TRUE((*eng)
                  ->AddTarget(*target, "file", std::make_shared<StdFilter>(Level::Info, Level{}),
                              nullptr, 1000)
                  .ok());
  Logger log = (*eng)->NewLogger();
  const std::string payload(1000, 'x');
  const std::size_t records = 3 * static_cast<std::size_t>(capacity) / 1000;
  for (std::size_t i = 0; i < records; ++i) log.Info(payload);

  // The FIFO is full (what it holds stopped growing) and records are still
  // queued: the worker is inside a write, with the target's lock held.
  const auto until = std::chrono::steady_clock::now() + 10s;
  int queued = 0;
  int steadyFor = 0;
  while (steadyFor < 40 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    int now = 0;
    if (::ioctl(reader, FIONREAD, &now) != 0) break;
    steadyFor = now > 0 && now == queued ? steadyFor + 1 : 0;
    queued = now;
  }
  ASSERT_EQ(steadyFor, 40) << "the FIFO never filled";
  ASSERT_LT(static_cast<std::size_t>(queued), records * (payload.size() + 1));

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The reader's copy keeps the FIFO open for reading, so the new open
    // does not wait either.
    ::_exit((*eng)->RestartAfterFork().ok() ? 0 : 2);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  const auto childUntil = std::chrono::steady_clock::now() + 10s;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= childUntil) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child hung or failed in RestartAfterFork";

  // Drained: every record of the parent arrives and its engine flushes.
  std::size_t got = 0;
  const std::size_t want = records * (payload.size() + 1);
  char buf[65536];
  const auto drainUntil = std::chrono::steady_clock::now() + 10s;
  std::size_t lines = 0;
  while (lines < records && std::chrono::steady_clock::now() < drainUntil) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  EXPECT_EQ(lines, records);
  EXPECT_GE(got, want);
  EXPECT_TRUE((*eng)->Flush().ok());
  EXPECT_TRUE((*eng)->Shutdown().ok());
  ::close(reader);
}

}  // namespace
}  // namespace orvik::targets
