/*
 * Runs a private rsyslogd whose RELP input writes each message as a line of out.log in a temporary
 * folder. Start writes the configuration, spawns the daemon and polls until it listens; it sets
 * pid_, which the signalling methods act on and which Stop and Kill reset. Received reads the
 * output file and never talks to the daemon, so it also works after Stop or Kill.
 */
#include "relp_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/syslog_server.h"

namespace orvik::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* Rsyslogd = "/usr/sbin/rsyslogd";
// rsyslog's modules sit in the multiarch library folder.
constexpr const char* ImrelpModules = "/usr/lib/*/rsyslog/imrelp.so";

}  // namespace

// Folder and port are picked once per object, so a restarted server is found at the same address.
// Start reports an empty folder name or port 0 as a failure.
RelpServer::RelpServer() : dir_(MakeTempDir("relp")), port_(FreeLoopbackPort()) {}

RelpServer::~RelpServer() {
  Stop();
  // The folder stays when the test has failed or the environment variable is set, so its logs can
  // be read afterwards. The error_code overload reports a failed removal without throwing from the
  // destructor.
  if (!dir_.empty() && !::testing::Test::HasFailure() &&
      std::getenv("ORVIK_KEEP_SYSLOG_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool RelpServer::Available() {
  if (::access(Rsyslogd, X_OK) != 0) return false;
  glob_t g{};
  // The wildcard stands for the architecture's folder, such as x86_64-linux-gnu. Zeroing g first
  // keeps globfree valid when nothing matched.
  const bool found = ::glob(ImrelpModules, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

bool RelpServer::Start(std::string* why) {
  // A child that was started and not yet reaped makes a second Start do nothing and report
  // success.
  if (pid_ > 0) return true;
  if (dir_.empty() || port_ == 0) {
    if (why) *why = "no folder or no port";
    return false;
  }
  const std::string conf = dir_ + "/rsyslog.conf";
  {
    std::ofstream c(conf);
    // The main queue is direct: a message is in the output file (the
    // kernel's page cache) before imrelp answers it. rsyslogd's own messages
    // go to a file of their own, not to the system logger.
    c << "global(workDirectory=\"" << dir_ << "\" processInternalMessages=\"on\")\n"
      << "main_queue(queue.type=\"Direct\")\n"
      << "module(load=\"imrelp\")\n"
      << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
      << "ruleset(name=\"relp\") {\n"
      << "  action(type=\"omfile\" file=\"" << dir_ << "/out.log\" template=\"raw\")\n"
      << "}\n"
      << "input(type=\"imrelp\" port=\"" << port_ << "\" address=\"127.0.0.1\" ruleset=\"relp\")\n"
      << "*.* action(type=\"omfile\" file=\"" << dir_ << "/internal.log\")\n";
    if (!c) {
      if (why) *why = "cannot write " + conf;
      return false;
    }
  }
  // With -n rsyslogd does not fork into the background, so the spawned pid is the daemon's own, as
  // waitpid and the signals below need. The pid file in dir_ keeps it apart from a system
  // rsyslogd.
  std::vector<std::string> args = {Rsyslogd, "-n", "-f", conf, "-i", dir_ + "/rsyslogd.pid"};
  const pid_t pid = SpawnServerProcess(args, dir_ + "/stderr.log", nullptr, why);
  if (pid < 0) return false;
  pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listening()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (why) *why = "rsyslogd exited at start: " + Diagnostics();
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      // Stop resets pid_, so a later Start can try again instead of taking the early return.
      Stop();
      if (why) *why = "rsyslogd not listening after 10 s: " + Diagnostics();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool RelpServer::listening() const { return ListensOnPort(pid_, port_); }

void RelpServer::Stop() {
  if (pid_ <= 0) return;
  EndChildProcess(pid_);
  pid_ = -1;
}

void RelpServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Waits until the child is reaped, retrying when a signal interrupts the wait, so no zombie is
  // left when Kill returns.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RelpServer::Pause() const {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Returns once the process is stopped (state T), within 10 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid_) + "/stat");
    // The state letter follows the command name, which may itself contain ')', hence the search
    // from the end. In "12 (rsyslogd) T 1" the last ')' is at index 12 and the state at 14.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RelpServer::Resume() const {
  // A SIGTERM sent to a paused process stays pending until it is continued.
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> RelpServer::Received() const {
  std::vector<std::string> out;
  // Start does not clear out.log, so messages from before a restart are still in the list.
  std::istringstream in(ReadWholeFile(dir_ + "/out.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> RelpServer::WaitForCount(std::size_t n,
                                                  std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = Received();
    // Returns everything received, which may be more than n, or fewer once the time is up.
    if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RelpServer::Diagnostics() const {
  return "stderr: " + ReadWholeFile(dir_ + "/stderr.log") +
         "\ninternal: " + ReadWholeFile(dir_ + "/internal.log");
}

}  // namespace orvik::testing
