/*
 * Runs a real journald as a child of the test process, on a tmpfs over /run, and reads its journal
 * back through journalctl. Start relies on the mount namespace that Unavailable enters, prepares
 * /run on its first call, spawns the child and polls its socket; pid_ and mounted_ carry that
 * state on to Stop and the destructor. Entries runs journalctl afresh on each call, WaitForEntries
 * repeats it, and JournalValue turns one field of an entry into bytes.
 */
#include "support/journald.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace orvik::testing {

namespace {

constexpr const char* journaldPath = "/lib/systemd/systemd-journald";
constexpr const char* journalctlPath = "/usr/bin/journalctl";
constexpr const char* socketPath = "/run/systemd/journal/socket";
constexpr const char* logPath = "/run/orvik-journald.log";

// Reads errno, so it must come straight after the call that failed. The returned pointer is used
// rather than buf, since GNU strerror_r may return a fixed string and leave buf untouched.
std::string errnoText(const char* what) {
  char buf[256];
  return std::string(what) + ": " + ::strerror_r(errno, buf, sizeof buf);
}

// Returns an empty text on success. The checks come before unshare, so a machine that lacks root
// or a program is turned down with its namespace unchanged.
std::string enterNamespace() {
  if (::geteuid() != 0) {
    return "systemd-journald tests need root (journald runs in a private mount namespace)";
  }
  if (::access(journaldPath, X_OK) != 0) return std::string("no ") + journaldPath;
  if (::access(journalctlPath, X_OK) != 0) return std::string("no ") + journalctlPath;
  if (::unshare(CLONE_NEWNS) != 0) return errnoText("unshare(CLONE_NEWNS)");
  // Private propagation first: without it the tmpfs below could show up in
  // the host's /run.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoText("making / private");
  }
  return {};
}

// The explicit flush brings out a write error, such as a full disk, while it can still change the
// result.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// True when a datagram socket can connect to the journal's socket.
bool socketReady() {
  // A leftover socket file is not enough: connect is refused when no process has the socket open,
  // so a restart waits for the new journald and not for its predecessor's file.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string PrivateJournald::Unavailable() {
  // The static runs enterNamespace once per process and keeps its answer, failure included, so
  // later calls neither unshare again nor retry.
  static const std::string why = enterNamespace();
  return why;
}

PrivateJournald::~PrivateJournald() {
  // journald ends before its /run goes. MNT_DETACH removes the mount from the tree even if
  // something still holds a file open there.
  Stop();
  if (mounted_) ::umount2("/run", MNT_DETACH);
}

bool PrivateJournald::Start(std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (std::string u = Unavailable(); !u.empty()) return fail(u);
  if (!mounted_) {
    if (::mount("orvik-journald", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return fail(errnoText("mounting a tmpfs on /run"));
    }
    // Set as soon as the mount exists, so the destructor removes it whichever later step fails. A
    // Start after Stop finds it set and keeps the same /run.
    mounted_ = true;
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    ::mkdir("/run/systemd/journald.conf.d", 0755);
    // No rate limit: a burst must arrive whole. No forwarding: there is no
    // syslog, console or wall to forward to.
    if (!writeFile("/run/systemd/journald.conf.d/orvik-test.conf",
                   "[Journal]\nStorage=volatile\nRateLimitIntervalSec=0\nReadKMsg=no\n"
                   "ForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\n"
                   "ForwardToWall=no\n")) {
      return fail("cannot write journald's configuration drop-in");
    }
  }
  std::string spawnError;
  const pid_t pid = SpawnServerProcess({journaldPath}, logPath, nullptr, &spawnError);
  if (pid < 0) return fail(spawnError);
  pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!socketReady()) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
    // call also reaps it, so pid_ must be cleared before Stop could signal a number the system may
    // reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("journald exited at start: " + Diagnostics());
    }
    if (std::chrono::steady_clock::now() > end) {
      Stop();
      return fail("journald's socket not ready after 10 s: " + Diagnostics());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PrivateJournald::Stop() {
  if (pid_ <= 0) return;
  EndChildProcess(pid_);
  pid_ = -1;
}

std::vector<nlohmann::json> PrivateJournald::Entries(std::string_view identifier) const {
  // The identifiers are the tests' own plain words: no quoting needed.
  const std::string cmd =
      std::string(journalctlPath) +
      " -D /run/log/journal -o json --all --no-pager SYSLOG_IDENTIFIER=" + std::string(identifier) +
      " 2>/dev/null";
  std::vector<nlohmann::json> out;
  // A popen failure gives the same empty result as a journal with no matching entry.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    // Without exceptions, a line that is not valid JSON becomes a discarded value and is skipped,
    // and the other entries are still returned.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> PrivateJournald::WaitForEntries(
    std::string_view identifier, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = Entries(identifier);
    // The deadline is checked after a read, so even a zero timeout reads once. On timeout the
    // result holds fewer than n entries, so callers must check its size.
    if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string PrivateJournald::Diagnostics() const {
  std::ifstream f(logPath);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string JournalValue(const nlohmann::json& entry, std::string_view key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return "<missing>";
  // Decodes a single value: the array [104, 105] becomes "hi". A value that is neither string nor
  // array gives an empty text.
  auto one = [](const nlohmann::json& v) -> std::string {
    if (v.is_string()) return v.get<std::string>();
    std::string bytes;
    if (v.is_array()) {
      for (const auto& b : v) {
        if (b.is_number_unsigned()) bytes += static_cast<char>(b.get<unsigned>());
      }
    }
    return bytes;
  };
  // The first element tells the two array forms apart: [104, 105] is one value in bytes, while
  // ["a", "b"] is two values and gives "a\nb\n".
  const nlohmann::json& v = *it;
  // Several values: an array of strings or of byte arrays.
  if (v.is_array() && !v.empty() && !v[0].is_number()) {
    std::string all;
    for (const auto& e : v) all += one(e) + "\n";
    return all;
  }
  return one(v);
}

}  // namespace orvik::testing
