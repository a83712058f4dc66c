// The crash handler, in a child process that logs 1000 records to a file and
// then dies: every record reaches the file, and the "fatal signal" record
// last; the child dies by the signal; the program's own earlier handler ran.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvik/CrashHandler.h"
#include "orvik/Orvik.h"

// Spawns a helper program once for each way of dying, waits for it, and judges what it left
// behind: the wait status, the log file and the marker file. A separate test installs and removes
// the handler in this process and compares the SIGSEGV action before, during and after. The helper
// gets this process's environment through the variable declared here.
extern char** environ;

namespace orvik {
namespace {

// A file that cannot be opened reads as empty text, so a missing log or marker shows up as a
// failed check.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Case {
  const char* mode;
  int signal;
};

class CrashHandlerChild : public ::testing::TestWithParam<Case> {};

TEST_P(CrashHandlerChild, RecordsBeforeTheCrashAreWrittenAndTheSignalIsHandedOn) {
  const Case c = GetParam();
  // The process id and mode keep parallel runs and the modes apart; clearing the folder first
  // removes leftovers of an earlier process with the same id.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvik-crash-" + std::to_string(::getpid()) + "-" + c.mode);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string logFile = (dir / "app.log").string();
  const std::string marker = (dir / "marker").string();

  std::string program = ORVIK_CRASH_CHILD;
  char* args[] = {program.data(), const_cast<char*>(c.mode), const_cast<char*>(logFile.c_str()),
                  const_cast<char*>(marker.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  // A child that returns from main, for instance with 2 when its setup fails, was not killed by a
  // signal; the test stops here and shows that status.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.signal);
  const std::string log = slurp(logFile);
  int missing = 0;
  for (int i = 0; i < 1000; ++i) {
    // The newline ends the number: without it, i=1 would also be found in "record i=10".
    if (log.find(" record i=" + std::to_string(i) + "\n") == std::string::npos) ++missing;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_NE(log.find("fatal fatal signal signal=SIG"), std::string::npos)
      << log.substr(log.size() > 600 ? log.size() - 600 : 0);
  // The crash's record is the last: everything logged before the crash, on
  // any thread, comes before it (its stack makes it span several lines).
  const std::size_t fatalAt = log.find("fatal fatal signal");
  if (fatalAt != std::string::npos) {
    for (const char* earlier : {" record i=", " boom"}) {
      EXPECT_EQ(log.find(earlier, fatalAt), std::string::npos)
          << earlier << " after the crash's record:\n"
          << log.substr(fatalAt > 300 ? fatalAt - 300 : 0, 900);
    }
  }
  // The child's handler appends a line per call, so exact equality also catches a second run of
  // it.
  EXPECT_EQ(slurp(marker), "previous " + std::to_string(c.signal) + "\n");
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashHandlerChild,
                         ::testing::Values(Case{"segv", SIGSEGV}, Case{"abort", SIGABRT},
                                           Case{"worker", SIGSEGV}),
                         [](const auto& p) { return std::string(p.param.mode); });

TEST(CrashHandler, OnePerProcessAndRemovalRestoresThePreviousHandler) {
  auto e = New();
  ASSERT_TRUE(e.ok());
  struct sigaction before {};
  ::sigaction(SIGSEGV, nullptr, &before);
  {
    // Destroying h at the end of the inner scope is what removes the handler. The refused second
    // install must leave the first in place, which the check on the action below confirms.
    auto h = InstallCrashHandler(*e.value());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    auto again = InstallCrashHandler(*e.value());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), "crash handler already installed");
    struct sigaction during {};
    ::sigaction(SIGSEGV, nullptr, &during);
    EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
  }
  struct sigaction after {};
  ::sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  // Tried once h is gone, so an installed handler cannot be the reason for the refusal; 0 is not a
  // signal that can be handled.
  auto bad = InstallCrashHandler(*e.value(), CrashHandlerOptions{.signals = {0}});
  EXPECT_FALSE(bad.ok());
  (void)e.value()->Shutdown();
}

}  // namespace
}  // namespace orvik
