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

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Inodes of the TCP sockets listening on `port`.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (st == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) {
        out.insert(inode);
      }
    }
  }
  return out;
}

bool ownsSocket(pid_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string t(target);
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

RelpServer::RelpServer() : dir_(MakeTempDir("relp")), port_(FreeLoopbackPort()) {}

RelpServer::~RelpServer() {
  Stop();
  if (!dir_.empty() && !::testing::Test::HasFailure() &&
      std::getenv("ORVIK_KEEP_SYSLOG_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool RelpServer::Available() {
  if (::access(Rsyslogd, X_OK) != 0) return false;
  glob_t g{};
  const bool found = ::glob(ImrelpModules, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

bool RelpServer::Start(std::string* why) {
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
  std::vector<std::string> args = {Rsyslogd, "-n", "-f", conf, "-i", dir_ + "/rsyslogd.pid"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string logPath = dir_ + "/stderr.log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  if (pid < 0) {
    if (why) *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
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
      Stop();
      if (why) *why = "rsyslogd not listening after 10 s: " + Diagnostics();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool RelpServer::listening() const { return ownsSocket(pid_, listeningInodes(port_)); }

void RelpServer::Stop() {
  if (pid_ <= 0) return;
  EndChildProcess(pid_);
  pid_ = -1;
}

void RelpServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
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
    const std::string stat = readAll("/proc/" + std::to_string(pid_) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void RelpServer::Resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> RelpServer::Received() const {
  std::vector<std::string> out;
  std::istringstream in(readAll(dir_ + "/out.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> RelpServer::WaitForCount(std::size_t n,
                                                  std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = Received();
    if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RelpServer::Diagnostics() const {
  return "stderr: " + readAll(dir_ + "/stderr.log") +
         "\ninternal: " + readAll(dir_ + "/internal.log");
}

}  // namespace orvik::testing
