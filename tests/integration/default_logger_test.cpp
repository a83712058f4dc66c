// The default logger, in child processes with an environment of their own:
// first use from several threads, the ORVIK_LEVEL threshold, records logged
// after the exit-time shutdown (static destructors, saved copies), and
// SetDefault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Each test starts the helper program through RunChild in one mode and checks its exit code and
// the text it wrote. A fresh process is needed because the default logger is shared by the whole
// process and part of what is checked happens only at exit. RunChild builds the environment from
// the variable declared here, sends the child's two output streams to files, waits, and returns
// their contents in a ChildRun.
extern char** environ;

namespace orvik {
namespace {

struct ChildRun {
  // Stays -1 when the spawn fails or the child dies of a signal, so the tests' check for 0 covers
  // those cases too.
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the child in `mode` with this environment, ORVIK_LEVEL replaced by
// `level` (removed when empty); its standard output and error go to files.
ChildRun RunChild(const std::string& mode, const std::optional<std::string>& level) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("orvik-default-" + std::to_string(::getpid()) + "-" + mode);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string outFile = (dir / "out").string();
  const std::string errFile = (dir / "err").string();

  std::vector<std::string> env;
  // Drops any ORVIK_LEVEL set for the test run itself, which would otherwise change the threshold
  // in the child. Searching backwards from position 0 matches only at the start of an entry.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("ORVIK_LEVEL=", 0) != 0) env.emplace_back(*e);
  }
  // Only nullopt leaves the variable out; any string given, whatever its length, is set as it is.
  if (level) env.push_back("ORVIK_LEVEL=" + *level);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so they are taken only after its last push_back:
  // a reallocation could move the characters of short strings. The null pointer added next ends
  // the list, as posix_spawn expects.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The files are opened in the child as descriptors 1 and 2, so this process's own output is left
  // alone.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = ORVIK_DEFAULT_CHILD;
  char* args[] = {program.data(), const_cast<char*>(mode.c_str()), nullptr};
  ChildRun run;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.out = slurp(outFile);
  run.err = slurp(errFile);
  std::filesystem::remove_all(dir);
  return run;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DefaultLogger, FirstUseFromManyThreadsMakesOneEngineAndAllRecordsAreWrittenAtExit) {
  const ChildRun run = RunChild("threads", std::nullopt);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (int t = 0; t < 8; ++t) {
    // The records come from racing threads, so each is looked for on its own, in no particular
    // order.
    EXPECT_TRUE(Has(run.err, " info hello t=" + std::to_string(t) + "\n")) << t << "\n" << run.err;
  }
  EXPECT_EQ(run.out, "");
}

TEST(DefaultLogger, OrvikLevelSetsTheThreshold) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> written;
    std::vector<std::string> left;
    bool warning;
  };
  // The child logs once at each of six levels; the lists name the ones worth checking, not all of
  // them. With "verbose" the threshold stays at info and a notice is expected. In "info,net=debug"
  // the part after the comma must not let the child's own debug record through, and "off" must
  // hold back even panic.
  const std::vector<Case> cases = {
      {std::nullopt, {"info", "warn", "error", "panic"}, {"trace", "debug"}, false},
      {"", {"info", "panic"}, {"debug"}, false},
      {"debug", {"debug", "info"}, {"trace"}, false},
      {"TRACE", {"trace", "debug"}, {}, false},
      {"error", {"error", "panic"}, {"info", "warn"}, false},
      {"off", {}, {"panic", "error", "info"}, false},
      {"verbose", {"info"}, {"debug"}, true},
      {"info,net=debug", {"info"}, {"debug"}, false},
      {"warn,net=debug", {"warn", "error"}, {"info"}, false},
      {"info,net=", {"info"}, {"debug"}, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.env ? "\"" + *c.env + "\"" : "unset";
    const ChildRun run = RunChild("levels", c.env);
    ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
    for (const std::string& l : c.written) {
      // These records carry no fields, so the line ends with a space after the message; the
      // pattern includes both.
      EXPECT_TRUE(Has(run.err, " at " + l + " \n")) << name << ": " << l << "\n" << run.err;
    }
    for (const std::string& l : c.left) {
      EXPECT_FALSE(Has(run.err, " at " + l + " \n")) << name << ": " << l << "\n" << run.err;
    }
    // Compared as equal, so a notice that appears for a valid setting fails just like one that is
    // missing.
    EXPECT_EQ(Has(run.err, "; logging at info\n"), c.warning) << name << "\n" << run.err;
  }
}

TEST(DefaultLogger, AfterTheExitTimeShutdownRecordsGoStraightToStandardError) {
  const ChildRun run = RunChild("exit", std::nullopt);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> order = {
      " info before exit \n", " warn from a static destructor n=1\n", " info from a saved copy \n",
      " error through the macro \n"};
  std::size_t at = 0;
  for (const std::string& line : order) {
    // Each search starts where the previous match ended, so a line written out of order is not
    // found and the test stops.
    const std::size_t found = run.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << run.err;
    at = found + line.size();
  }
  // The info threshold still applies to records logged after the shutdown.
  EXPECT_FALSE(Has(run.err, "debug from a static destructor")) << run.err;
}

TEST(DefaultLogger, SetDefaultReplacesTheEngineAndOldCopiesFallBackToStandardError) {
  const ChildRun run = RunChild("set-default", std::nullopt);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The child's replacement engine writes to standard output and the first one to standard error,
  // so the stream a line lands on tells which path it took. Looking for "old" covers both records
  // logged through the earlier copy.
  EXPECT_TRUE(Has(run.out, " info to the new default \n")) << run.out;
  EXPECT_FALSE(Has(run.out, "old")) << run.out;
  EXPECT_TRUE(Has(run.err, " info old default \n")) << run.err;
  EXPECT_TRUE(Has(run.err, " info old copy after the replacement \n")) << run.err;
  EXPECT_FALSE(Has(run.err, "to the new default")) << run.err;
}

}  // namespace
}  // namespace orvik
