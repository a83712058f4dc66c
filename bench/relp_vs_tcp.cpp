// Records per second into a real rsyslog on loopback, through the engine:
// the syslog target's TCP route against the RELP target (window 128, and
// window 1, where every record waits for its own answer). It starts its own
// rsyslogd (imtcp and imrelp on free loopback ports, a direct main queue, one
// output file per input) in a private folder under the current one, and
// removes it at the end.
//
//   relp_vs_tcp [RECORDS [RUNS]]     (defaults 200000 and 3)
//
// For each route and run: the time from the first logging call to the end
// of the engine's Shutdown (for RELP every record acknowledged by then; for
// TCP every record handed to the connection), and the time until the
// server's output file holds every record, and the CPU time per record of
// this process and of rsyslogd over the same span. Prints the median of the
// runs.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Relp.h"
#include "orvik/targets/Syslog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still zero here, which asks the kernel for an unused port; getsockname then reads
  // back the one it picked. If either call fails, the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A readiness probe: it connects and closes again without sending anything.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::size_t countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t n = 0;
  char buf[1 << 16];
  // The last, short read sets the fail state but still delivers bytes, hence the test on gcount. A
  // file of 100000 bytes comes as 65536, then 34464, then nothing. A file that does not exist yet
  // counts as 0 lines.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    n += static_cast<std::size_t>(std::count(buf, buf + in.gcount(), '\n'));
  }
  return n;
}

// Owns the folder and the daemon. Start fills `dir` and `pid` as it goes, so after a failure
// half-way the destructor cleans up just what exists; the empty string and -1 mean there is
// nothing to do.
struct Server {
  std::string dir;
  int tcpPort = 0, relpPort = 0;
  pid_t pid = -1;

  bool Start() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "relp-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir = fs::absolute(tmpl).string();
    tcpPort = freePort();
    relpPort = freePort();
    const std::string conf = dir + "/rsyslog.conf";
    {
      // The enclosing block closes the stream, so the whole configuration is on disk before the
      // daemon is started.
      std::ofstream c(conf);
      // The template writes the raw message and a newline, which gives countLines one line per
      // record. Separate rulesets keep the two inputs apart and keep rsyslog's internal messages
      // out of both counted files.
      c << "global(workDirectory=\"" << dir << "\" processInternalMessages=\"on\")\n"
        << "main_queue(queue.type=\"Direct\")\n"
        << "module(load=\"imtcp\")\nmodule(load=\"imrelp\")\n"
        << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
        << "ruleset(name=\"tcp\") { action(type=\"omfile\" file=\"" << dir
        << "/tcp.log\" template=\"raw\") }\n"
        << "ruleset(name=\"relp\") { action(type=\"omfile\" file=\"" << dir
        << "/relp.log\" template=\"raw\") }\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcpPort
        << "\" ruleset=\"tcp\")\n"
        << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << relpPort
        << "\" ruleset=\"relp\")\n"
        << "*.* action(type=\"omfile\" file=\"" << dir << "/internal.log\")\n";
    }
    // -n keeps rsyslogd in the foreground, so the pid from fork is the daemon itself and can be
    // signalled, waited for and looked up in /proc.
    std::vector<std::string> args = {"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i",
                                     dir + "/rsyslogd.pid"};
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir + "/stderr.log";
    // If this fails the daemon still starts, with its output going to the benchmark's own streams.
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid = ::fork();
    if (pid == 0) {
      if (logFd >= 0) {
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    if (pid < 0) return false;
    const auto end = Clock::now() + std::chrono::seconds(10);
    // Both inputs must accept before any run begins. A daemon that exits early is noticed only
    // through the ten-second limit.
    while (!(accepts(tcpPort) && accepts(relpPort))) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  ~Server() {
    // The test matters: kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    // Comes after waitpid, when the daemon can no longer write into the folder. The error_code
    // form ignores a failed removal instead of throwing from a destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// RUSAGE_SELF sums all threads of this process, so the engine's own threads are included and the
// rsyslogd child is not.
double ownCpuSecs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// User and system time of process `pid`, from /proc.
double processCpuSecs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so counting
  // starts after the last one. Skipping two characters passes ") " and lands on field 3.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // The kernel reports clock ticks: at 100 per second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The figures hold only when `ok` is true, which is set as the last step. Both times run from the
// same start, so arrivedSecs includes shutdownSecs.
struct Run {
  double shutdownSecs = 0, arrivedSecs = 0, clientCpu = 0, serverCpu = 0;
  bool ok = false;
};

Run runOnce(std::shared_ptr<orvik::Target> target, const std::string& outFile, long records,
            pid_t server) {
  Run r;
  const double cpu0 = ownCpuSecs(), srv0 = processCpuSecs(server);
  // The baseline for the arrival check: with 200000 lines already there and 200000 records to
  // send, the wait below ends at 400000.
  const std::size_t before = countLines(outFile);
  auto eng = orvik::New();
  if (!eng.ok()) return r;
  if (orvik::Error e = (*eng)->AddTarget(
          target, "route", std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}),
          std::make_shared<orvik::formatters::JSON>(), 10000)) {
    std::fprintf(stderr, "AddTarget: %s\n", e.Message().c_str());
    return r;
  }
  orvik::Logger log = (*eng)->NewLogger();
  const auto start = Clock::now();
  for (long i = 0; i < records; ++i) log.Info("a record of the benchmark", orvik::Int("seq", i));
  if (orvik::Error e = (*eng)->Shutdown()) {
    std::fprintf(stderr, "Shutdown: %s\n", e.Message().c_str());
    return r;
  }
  r.shutdownSecs = std::chrono::duration<double>(Clock::now() - start).count();
  const auto end = Clock::now() + std::chrono::seconds(60);
  // The daemon may still be writing after Shutdown has returned. Each check counts the file again
  // from its beginning.
  while (countLines(outFile) < before + static_cast<std::size_t>(records)) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "only %zu of %ld records arrived\n", countLines(outFile) - before,
                   records);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.arrivedSecs = std::chrono::duration<double>(Clock::now() - start).count();
  // Spans engine set-up, logging, shutdown and the wait for the file.
  r.clientCpu = ownCpuSecs() - cpu0;
  r.serverCpu = processCpuSecs(server) - srv0;
  r.ok = true;
  return r;
}

// With an even count this takes the upper of the middle two: {1, 2, 3, 4} gives 3. No values give
// 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 200000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Lives until main returns, so the early returns below also stop the daemon and remove its
  // folder.
  Server srv;
  if (!srv.Start()) {
    std::fprintf(stderr, "rsyslogd with imtcp and imrelp did not start\n");
    return 2;
  }
  struct Route {
    const char* name;
    std::string file;
    // A factory and not a target, because each run needs a new one for its own engine.
    std::function<std::shared_ptr<orvik::Target>()> make;
  };
  auto relp = [&](std::int64_t window) {
    // `window` is captured by value, since the outer lambda's parameter is gone by the time this
    // one is called.
    return [&srv, window]() -> std::shared_ptr<orvik::Target> {
      auto o = std::make_shared<orvik::targets::RelpOptions>();
      o->IP = "127.0.0.1";
      o->Port = srv.relpPort;
      o->Tag = "bench";
      o->Window = window;
      return orvik::targets::NewRelpTarget(o).value();
    };
  };
  const Route routes[] = {
      {"syslog TCP", srv.dir + "/tcp.log",
       [&srv]() -> std::shared_ptr<orvik::Target> {
         auto o = std::make_shared<orvik::targets::SyslogOptions>();
         o->IP = "127.0.0.1";
         o->Port = srv.tcpPort;
         o->Tag = "bench";
         return orvik::targets::NewSyslogTarget(o).value();
       }},
      {"RELP window 128", srv.dir + "/relp.log", relp(128)},
      {"RELP window 1", srv.dir + "/relp.log", relp(1)},
      {"RELP window 1024", srv.dir + "/relp.log", relp(1024)},
  };
  std::printf("%ld records per run, median of %d runs, into rsyslog on loopback\n", records, runs);
  std::printf(
      "| route | to Shutdown (records/s) | until all arrived (records/s) | CPU us per record: "
      "this process, rsyslogd |\n");
  std::printf("|---|---|---|---|\n");
  for (const Route& route : routes) {
    std::vector<double> toShutdown, toArrival, clientUs, serverUs;
    for (int i = 0; i < runs; ++i) {
      Run r = runOnce(route.make(), route.file, records, srv.pid);
      // One failed run ends the program; the rows of earlier routes have already been flushed.
      if (!r.ok) return 1;
      toShutdown.push_back(static_cast<double>(records) / r.shutdownSecs);
      toArrival.push_back(static_cast<double>(records) / r.arrivedSecs);
      // 0.4 s of CPU over 200000 records is 2 us per record.
      clientUs.push_back(r.clientCpu * 1e6 / static_cast<double>(records));
      serverUs.push_back(r.serverCpu * 1e6 / static_cast<double>(records));
    }
    // Each column takes its own median, so the figures of a row may come from different runs.
    std::printf("| %s | %.0f | %.0f | %.1f, %.1f |\n", route.name, median(toShutdown),
                median(toArrival), median(clientUs), median(serverUs));
    std::fflush(stdout);
  }
  return 0;
}
