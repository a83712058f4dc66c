/*
 * Runs a real syslog daemon as a child process for tests and reads back what it logged. The
 * constructor makes a folder and picks ports; Start then has a shell script write a configuration
 * for them, spawns the daemon and polls until its sockets and ports are up. Received parses the
 * daemon's JSON output in that folder afresh at each call, and WaitUntil polls it. The calls share
 * pid_, which is above zero while a child is held and -1 otherwise.
 */
#include "syslog_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace orvik::testing {

namespace fs = std::filesystem;

namespace {

// tests/support/ -> the source tree's root.
fs::path sourceRoot() { return fs::path(__FILE__).parent_path().parent_path().parent_path(); }

// Quotes one argument for the shell commands below, so a path with spaces stays one word. A single
// quote can't stand inside single quotes, so it closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A path that does not exist yet makes stat fail and gives false, so ready() can poll it while the
// server starts.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string sngRoot() {
  const char* env = std::getenv("ORVIK_SYSLOG_NG_ROOT");
  if (env != nullptr && *env != '\0') return env;
  return "/opt/orvik-syslog-ng";  // where scripts/setup.sh unpacks it
}

}  // namespace

// Eats the shape from the left by recursion. The whole text must match, since an empty shape
// accepts only empty text: "a1" fails against "a##" because no byte is left for the second '#'.
bool MatchesShape(std::string_view text, std::string_view shape) {
  if (shape.empty()) return text.empty();
  if (shape[0] == '*') {
    // The bound includes text.size(), so '*' may take nothing or all that is left. For "ab"
    // against "*b", i = 0 fails on 'a' and i = 1 matches.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (MatchesShape(text.substr(i), shape.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const char c = text[0];
  const bool one = shape[0] == '?' || (shape[0] == '#' ? (c >= '0' && c <= '9') : c == shape[0]);
  return one && MatchesShape(text.substr(1), shape.substr(1));
}

// Checks the form only, not the ranges: a month of 99 passes, while a fraction with `micros` false
// does not.
bool IsRFC3339(std::string_view ts, bool micros) {
  const std::string base = micros ? "####-##-##T##:##:##.######" : "####-##-##T##:##:##";
  return MatchesShape(ts, base + "Z") || MatchesShape(ts, base + "+##:##") ||
         MatchesShape(ts, base + "-##:##");
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The port is
// not reserved once the socket is closed. A failure gives 0, which pickPorts answers with another
// draw.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::current_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl holds the real name afterwards. Callers take
  // the empty result as "no folder".
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {
// Removes the test certificates when the process ends.
struct PkiDir {
  std::string path;
  ~PkiDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
}  // namespace

const std::string& TestPki() {
  // The static runs its initializer once, on the first call. A failure is remembered as an empty
  // path and not tried again; startOnce then refuses to start.
  static const PkiDir pki{[] {
    std::string d = MakeTempDir("test-pki");
    std::string cmd =
        "bash " + quote((sourceRoot() / "tests/support/pki/mk-pki.sh").string()) + " " + quote(d);
    if (d.empty() || std::system(cmd.c_str()) != 0) return std::string();
    return d;
  }()};
  return pki.path;
}

SyslogServer::SyslogServer(Kind kind, std::string pki) : kind_(kind), pki_(std::move(pki)) {
  dir_ = MakeTempDir(kind == Kind::Rsyslog ? "rsyslog" : "syslog-ng");
  dgram_ = dir_ + "/log.sock";
  stream_ = dir_ + "/log.stream";
  pickPorts();
}

void SyslogServer::pickPorts() {
  // Each probe socket is closed before the next draw, so the kernel may offer the same number
  // twice; the set forces distinct ports.
  std::set<int> taken;
  auto pick = [&taken] {
    int p;
    do {
      p = FreeLoopbackPort();
    } while (p == 0 || !taken.insert(p).second);
    return p;
  };
  tcpPort_ = pick();
  tlsPort_ = pick();
  // For rsyslog these two stay 0, which ready() takes as "no such input".
  if (kind_ == Kind::SyslogNg) {
    tcp5424Port_ = pick();
    tls5424Port_ = pick();
  }
}

SyslogServer::~SyslogServer() {
  // The child is ended first, so it does not write into the folder while that is being removed.
  Stop();
  // A failed test keeps the server's folder (configuration, what it received,
  // its diagnostics) for a look afterwards.
  if (!dir_.empty() && !::testing::Test::HasFailure() &&
      std::getenv("ORVIK_KEEP_SYSLOG_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool SyslogServer::Available(Kind kind) {
  if (kind == Kind::Rsyslog) return ::access("/usr/sbin/rsyslogd", X_OK) == 0;
  return ::access((sngRoot() + "/usr/sbin/syslog-ng").c_str(), X_OK) == 0;
}

bool SyslogServer::Start(std::string* why) {
  // A port that was free when it was picked can be taken by another
  // process (a test running beside this one) before the server binds it:
  // the first start then picks new ports and tries again. A restart keeps
  // its ports, which the test's targets reconnect to.
  for (int attempt = 1;; ++attempt) {
    std::string reason;
    if (startOnce(&reason)) {
      everStarted_ = true;
      return true;
    }
    // This relies on startOnce putting the server's diagnostics into the reason. Without that
    // text, a taken port would count as a final failure.
    const bool portTaken = reason.find("Address already in use") != std::string::npos;
    // At most three tries, so new ports are drawn at most twice. Failures other than a taken port
    // return at once.
    if (everStarted_ || !portTaken || attempt == 3) {
      if (why) *why = reason;
      return false;
    }
    pickPorts();
  }
}

bool SyslogServer::startOnce(std::string* why) {
  if (pid_ > 0) return true;
  if (dir_.empty() || pki_.empty()) {
    if (why) *why = "no folder or no test certificates";
    return false;
  }
  const fs::path scripts = sourceRoot() / "scripts/syslog";
  std::vector<std::string> args;
  std::string conf;
  if (kind_ == Kind::Rsyslog) {
    conf = dir_ + "/rsyslog.conf";
    // The ports are passed as arguments, so the configuration has to be generated anew at each
    // try. The script's arguments go by position.
    std::string gen = "sh " + quote((scripts / "rsyslog-conf.sh").string()) + " " + quote(dir_) +
                      " " + quote(dgram_) + " " + std::to_string(tcpPort_) + " " +
                      std::to_string(tlsPort_) + " " + quote(pki_) + " ossl > " + quote(conf);
    if (std::system(gen.c_str()) != 0) {
      if (why) *why = "config generator failed";
      return false;
    }
    // With -n the daemon stays in the foreground, so the spawned pid is the server's own; the port
    // checks, signals and waitpid depend on that.
    args = {"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", dir_ + "/rsyslogd.pid"};
  } else {
    conf = dir_ + "/syslog-ng.conf";
    std::string gen = "sh " + quote((scripts / "sng-conf.sh").string()) + " " + quote(dir_) + " " +
                      quote(dgram_) + " " + std::to_string(tcpPort_) + " " +
                      std::to_string(tlsPort_) + " " + quote(pki_) + " " +
                      std::to_string(tcp5424Port_) + " " + std::to_string(tls5424Port_) + " > " +
                      quote(conf);
    if (std::system(gen.c_str()) != 0) {
      if (why) *why = "config generator failed";
      return false;
    }
    const std::string root = sngRoot();
    // -F keeps it in the foreground for the same reason. Its pid, persist and control files go
    // into the test's folder, apart from those of another instance.
    args = {root + "/usr/sbin/syslog-ng",
            "-F",
            "--module-path=" + root + "/usr/lib/syslog-ng/3.38",
            "-f",
            conf,
            "-p",
            dir_ + "/syslog-ng.pid",
            "-R",
            dir_ + "/syslog-ng.persist",
            "-c",
            dir_ + "/syslog-ng.ctl"};
  }
  // Sockets left from an earlier run would pass the readiness check.
  ::unlink(dgram_.c_str());
  ::unlink(stream_.c_str());

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  if (kind_ == Kind::SyslogNg)
    envs.push_back("LD_LIBRARY_PATH=" + sngRoot() + "/usr/lib/syslog-ng");
  const pid_t pid = SpawnServerProcess(args, dir_ + "/stderr.log", &envs, why);
  if (pid < 0) return false;
  pid_ = pid;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string reason;
  while (!ready(&reason)) {
    int status = 0;
    // Once waitpid returns the pid, the child is reaped and the number may be reused, so pid_ is
    // reset before anything could signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (why) *why = "server exited at start: " + Diagnostics();
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      // Stopping first lets the diagnostics include what the server writes while it ends, and
      // resets pid_ so a later Start spawns again.
      Stop();
      if (why) *why = "server not ready after 10 s (" + reason + "): " + Diagnostics();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Names the first input that is not up. The comma expression sets the reason and then returns
// false, so `why` must not be null. A port counts only when pid_ itself listens on it, not another
// process.
bool SyslogServer::ready(std::string* why) const {
  if (!isSocket(dgram_)) return *why = "no datagram socket", false;
  if (!isSocket(stream_)) return *why = "no stream socket", false;
  if (!ListensOnPort(pid_, tcpPort_)) return *why = "tcp port not ours", false;
  if (!ListensOnPort(pid_, tlsPort_)) return *why = "tls port not ours", false;
  for (int p : {tcp5424Port_, tls5424Port_}) {
    if (p != 0 && !ListensOnPort(pid_, p)) return *why = "port not ours", false;
  }
  return true;
}

void SyslogServer::Pause() const {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SyslogServer::Resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void SyslogServer::Stop() {
  if (pid_ <= 0) return;
  EndChildProcess(pid_);
  // Makes a second Stop do nothing, as when a test stops the server before the destructor does.
  // Folder and ports are kept for a restart.
  pid_ = -1;
}

std::vector<SyslogRecord> SyslogServer::Received() const {
  std::vector<SyslogRecord> out;
  std::istringstream in(ReadWholeFile(dir_ + "/recv.json"));
  std::string line;
  // A missing key gives an empty string, and a value that is not a string gives its JSON text, so
  // the number 13 becomes "13".
  auto get = [](const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  while (std::getline(in, line)) {
    // With exceptions turned off, a malformed line gives a discarded value instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;  // a line still being written
    SyslogRecord r;
    // Both lists fill SyslogRecord by position, so they must follow its member order. The
    // syslog-ng keys differ (src, date, program), and its tag is left empty.
    if (kind_ == Kind::Rsyslog) {
      r = {get(j, "input"), get(j, "pri"), get(j, "time"), get(j, "host"), get(j, "tag"),
           get(j, "prog"),  get(j, "pid"), get(j, "msg"),  get(j, "raw")};
    } else {
      r = {get(j, "src"),     get(j, "pri"), get(j, "date"), get(j, "host"), "",
           get(j, "program"), get(j, "pid"), get(j, "msg"),  get(j, "raw")};
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SyslogRecord> SyslogServer::WaitUntil(
    const std::function<bool(const std::vector<SyslogRecord>&)>& done,
    std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = Received();
    // `done` is asked at least once, even with a zero timeout. Running out of time is not
    // reported, so callers must check the result themselves.
    if (done(got) || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<SyslogRecord> SyslogServer::WaitForCount(std::size_t n) const {
  return WaitUntil([n](const std::vector<SyslogRecord>& r) { return r.size() >= n; });
}

// Reads only files, so it still works after the child has gone.
std::string SyslogServer::Diagnostics() const {
  return "stderr: " + ReadWholeFile(dir_ + "/stderr.log") +
         " internal: " + ReadWholeFile(dir_ + "/internal.log");
}

}  // namespace orvik::testing
