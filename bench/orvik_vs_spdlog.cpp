// Side-by-side benchmark of Orvik and spdlog's asynchronous logger.
//
//   orvik_vs_spdlog [--json] [--rounds N] [--only W1,W2-10t,...]
//
// Every workload runs once per library per round, each run in a fresh child
// process (this binary re-executed with --run), so peak RSS and allocation
// counts belong to one workload and one library. The two libraries take turns
// going first from round to round; the table shows medians over the rounds
// (the idle check runs in the first round only).
// With --json the JSON lines go to standard output and the table to standard
// error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "Sides.h"

namespace bench {
namespace {

// Compares the two libraries by re-executing this program. main either acts as a child through
// --run or calls runAll, which loops over rounds, workloads and libraries and has spawn start a
// child for each combination. In the child, runChild builds one Side, maps the workload name to a
// call on it and prints the metrics, which spawn reads back through a pipe. runAll keeps the
// values by workload, library and key, then walks the rows, takes medians and checks goals.
// Strings join the two ends: a row's workload and key must match what a child ran and printed.
enum class Better { Lower, Higher };

// One row of the table: a metric of a workload run.
struct Row {
  const char* name;      // as printed, e.g. "W1-1t-p99"
  const char* workload;  // the run it comes from, e.g. "W1-1t"
  // Must equal a key the child prints. One that is absent gives an empty series, so its median is
  // NaN and the table shows null.
  const char* key;       // the metric of that run
  const char* unit;
  // The goal on the ratio Orvik / spdlog (or on Orvik's own value when
  // `onValue`); NaN when the row has none.
  double goal;
  Better better;
  // Judges Orvik's own figure where a ratio would say nothing: with 0 allocations on both sides
  // the ratio is NaN and could not meet a goal, while the value 0 meets "<= 0". Rows that leave it
  // out are judged on the ratio.
  bool onValue = false;
};

// Several rows can draw on one run: W1-1t supplies a mean, a p99 and a wake count from the same
// child. A goal of 0.035 with Lower asks for at most 3.5 % of spdlog's figure; 30 with Higher asks
// for at least thirty times its rate.
const Row rows[] = {
    {"W0-1t", "W0-1t", "ns", "ns/call", 0.11, Better::Lower},
    {"W0-10t", "W0-10t", "ns", "ns/call", 0.11, Better::Lower},
    {"W1-1t", "W1-1t", "mean", "ns/call", 0.035, Better::Lower},
    {"W1-1t-p99", "W1-1t", "p99", "ns/call", 0.05, Better::Lower},
    {"W1-1t-wakes", "W1-1t", "wakes", "wakes/record", 0.01, Better::Lower, true},
    {"W1-10t", "W1-10t", "mean", "ns/call", 0.011, Better::Lower},
    {"W1-10t-p99", "W1-10t", "p99", "ns/call", 0.01, Better::Lower},
    {"W1-10t-wakes", "W1-10t", "wakes", "wakes/record", 0.01, Better::Lower, true},
    {"W1b-1t", "W1b-1t", "mean", "ns/call", NAN, Better::Lower},
    {"W1b-1t-p99", "W1b-1t", "p99", "ns/call", NAN, Better::Lower},
    {"W1b-10t", "W1b-10t", "mean", "ns/call", NAN, Better::Lower},
    {"W1b-10t-p99", "W1b-10t", "p99", "ns/call", NAN, Better::Lower},
    {"W1c-1t", "W1c-1t", "mean", "ns/call", 0.5, Better::Lower},
    {"W1c-1t-p99", "W1c-1t", "p99", "ns/call", NAN, Better::Lower},
    {"W2-1t", "W2-1t", "rate", "records/s", 2, Better::Higher},
    {"W2-1t-rss", "W2-1t", "rss", "MiB", 2.0, Better::Lower},
    {"W2-1t-wakes", "W2-1t", "wakes", "wakes/record", 0.01, Better::Lower, true},
    {"W2-10t", "W2-10t", "rate", "records/s", 30, Better::Higher},
    {"W2-10t-rss", "W2-10t", "rss", "MiB", 2.0, Better::Lower},
    {"W2-10t-wakes", "W2-10t", "wakes", "wakes/record", 0.01, Better::Lower, true},
    {"W3-json", "W3-json", "ns", "ns/record", NAN, Better::Lower},
    {"W3-plain", "W3-plain", "ns", "ns/record", NAN, Better::Lower},
    {"W3-layout", "W3-layout", "ns", "ns/record", NAN, Better::Lower},
    {"A-caller", "A", "caller", "allocs/record", 0, Better::Lower, true},
    {"A-total", "A", "total", "allocs/record", 0, Better::Lower, true},
    {"idle-cpu", "idle", "cpu_ms", "cpu-ms/s", 1.0, Better::Lower, true},
    {"trickle-cpu", "trickle", "cpu_us", "cpu-us/record", 2.0, Better::Lower, true},
    // Delay from the call to the target, Info records at one every 500 µs and
    // every 10 ms, and one Error record after two seconds of silence; the
    // "-md0" runs build Orvik's engine with MaxDelay(0) (spdlog as it is).
    {"latency-500us-p50", "latency-500us", "p50", "us", NAN, Better::Lower},
    {"latency-500us-p99", "latency-500us", "p99", "us", 10'000, Better::Lower, true},
    {"latency-500us-max", "latency-500us", "max", "us", NAN, Better::Lower},
    {"latency-500us-cpu", "latency-500us", "cpu_us", "cpu-us/record", NAN, Better::Lower},
    {"latency-10ms-p50", "latency-10ms", "p50", "us", NAN, Better::Lower},
    {"latency-10ms-p99", "latency-10ms", "p99", "us", 10'000, Better::Lower, true},
    {"latency-10ms-max", "latency-10ms", "max", "us", NAN, Better::Lower},
    {"latency-10ms-cpu", "latency-10ms", "cpu_us", "cpu-us/record", NAN, Better::Lower},
    {"latency-error", "latency-error", "delay", "us", 1'000, Better::Lower, true},
    {"latency-500us-md0-p50", "latency-500us-md0", "p50", "us", NAN, Better::Lower},
    {"latency-500us-md0-p99", "latency-500us-md0", "p99", "us", 100, Better::Lower, true},
    {"latency-500us-md0-max", "latency-500us-md0", "max", "us", NAN, Better::Lower},
    {"latency-500us-md0-cpu", "latency-500us-md0", "cpu_us", "cpu-us/record", 50, Better::Lower,
     true},
    {"latency-10ms-md0-p50", "latency-10ms-md0", "p50", "us", NAN, Better::Lower},
    {"latency-10ms-md0-p99", "latency-10ms-md0", "p99", "us", NAN, Better::Lower},
    {"latency-10ms-md0-max", "latency-10ms-md0", "max", "us", NAN, Better::Lower},
    {"latency-10ms-md0-cpu", "latency-10ms-md0", "cpu_us", "cpu-us/record", NAN, Better::Lower},
    {"latency-error-md0", "latency-error-md0", "delay", "us", 1'000, Better::Lower, true},
};

constexpr std::string_view maxDelay0Suffix = "-md0";

// The strict size test makes sure a name is left once the suffix is cut, and it runs first so that
// the subtraction below cannot wrap. For "latency-error-md0", 17 characters less 4 gives offset
// 13, where the suffix begins.
bool isMaxDelay0(std::string_view w) {
  return w.size() > maxDelay0Suffix.size() &&
         w.substr(w.size() - maxDelay0Suffix.size()) == maxDelay0Suffix;
}

// The runs in order.
std::vector<std::string> workloads() {
  // Each name needs a branch in runWorkload; one without it yields empty metrics and a failed
  // child.
  std::vector<std::string> w = {
      "W0-1t",  "W0-10t", "W1-1t",   "W1-10t",        "W1b-1t",       "W1b-10t",
      "W1c-1t", "W2-1t",  "W2-10t",  "W3-json",       "W3-plain",     "W3-layout",
      "A",      "idle",   "trickle", "latency-500us", "latency-10ms", "latency-error"};
  // Both libraries run these variants too, so their rows divide by a spdlog figure measured in the
  // variant's own run rather than by the one from the base workload.
  for (const char* l : {"latency-500us", "latency-10ms", "latency-error"}) {
    w.push_back(std::string(l) + std::string(maxDelay0Suffix));
  }
  return w;
}
const char* const libs[] = {"orvik", "spdlog"};

// Takes the name by value because the suffix is cut from it before matching; the caller's copy
// keeps it. The suffix only affects how the side was built, so the variants share the calls below.
// An unknown name returns empty metrics, which runChild turns into exit status 2.
Metrics runWorkload(Side& side, std::string w) {
  if (isMaxDelay0(w)) w.resize(w.size() - maxDelay0Suffix.size());
  if (w == "W0-1t") return side.Disabled(1);
  if (w == "W0-10t") return side.Disabled(10);
  if (w == "W1-1t") return side.Enabled(1, false, false);
  if (w == "W1-10t") return side.Enabled(10, false, false);
  if (w == "W1b-1t") return side.Enabled(1, false, true);
  if (w == "W1b-10t") return side.Enabled(10, false, true);
  if (w == "W1c-1t") return side.Enabled(1, true, false);
  if (w == "W2-1t") return side.Throughput(1);
  if (w == "W2-10t") return side.Throughput(10);
  if (w == "W3-json") return side.Format(Side::Form::Json);
  if (w == "W3-plain") return side.Format(Side::Form::Plain);
  if (w == "W3-layout") return side.Format(Side::Form::Layout);
  if (w == "A") return side.Allocs();
  if (w == "idle") return side.Idle();
  if (w == "trickle") return side.Trickle();
  if (w == "latency-500us") return side.Latency(LatencyFastGapMicros, LatencyFastRecords);
  if (w == "latency-10ms") return side.Latency(LatencySlowGapMicros, LatencySlowRecords);
  if (w == "latency-error") return side.ErrorAfterSilence();
  return {};
}

// The child: runs one workload of one library and prints its metrics.
int runChild(const std::string& w, const std::string& lib) {
  // The results are dropped: calling both here puts any work they do on first use ahead of the
  // side's creation and the workload.
  NsPerTick();
  TimerOverheadTicks();
  // The name still carries its suffix here, which is how the "-md0" choice reaches Orvik's side.
  // Any library name other than "orvik" selects spdlog.
  std::unique_ptr<Side> side = lib == "orvik" ? MakeOrvikSide(isMaxDelay0(w)) : MakeSpdlogSide();
  const Metrics m = runWorkload(*side, w);
  side.reset();
  if (m.empty()) return 2;
  // One pair per line with a space between, the form that spawn's stream extraction expects; a key
  // must therefore contain no white space.
  for (const auto& [k, v] : m) std::printf("%s %.9g\n", k.c_str(), v);
  std::fflush(stdout);
  return 0;
}

constexpr int childTimeoutMs = 60'000;

// Runs one child and collects its "key value" lines; nothing on failure.
std::optional<std::map<std::string, double>> spawn(const std::string& w, const std::string& lib) {
  int fds[2];
  // Close-on-exec drops both pipe ends in the new program. The copy that dup2 puts on standard
  // output does not inherit the flag, so it alone stays open there, and end of file reaches the
  // parent once it is closed.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {"orvik_vs_spdlog", "--run", w.c_str(), lib.c_str(), nullptr};
    // The program is found through /proc/self/exe, so it works whatever the current directory or
    // the name it was started by; argv[0] above is only a label.
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the non-zero status makes the parent discard the run.
    _exit(127);
  }
  // The parent must give up its own write end, or read would never report end of file and each run
  // would last until the timeout.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Fixed once before the loop, so a child that keeps printing cannot extend its time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(childTimeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out afresh and the deadline decides.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    // Zero is end of file, a negative value a read error. Both end the collection; the exit status
    // below decides whether the output counts.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The kill has to come before waitpid, which would otherwise block on a child that is still
  // running.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers death by a signal as well as the child's own codes, 2 for no metrics and 127 for a
  // failed exec. The caller then adds no value for this round and carries on.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "orvik_vs_spdlog: %s on %s %s\n", w.c_str(), lib.c_str(),
                 timedOut ? "timed out" : "failed");
    return std::nullopt;
  }
  std::map<std::string, double> m;
  std::istringstream in(out);
  std::string k;
  double v;
  while (in >> k >> v) m[k] = v;
  return m;
}

// Works on a copy, since sorting reorders it. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2
// = 2.5; no values give NaN, which stands for "not measured" from here on.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "null" serves the table and the JSON lines alike, as JSON has no NaN. Four significant digits
// turn 1234567 into 1.235e+06, which is still a valid JSON number.
std::string num(double v) {
  if (std::isnan(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.4g", v);
  return b;
}

// A missing measurement counts as not met. For W1-1t, 30 ns against 1000 ns gives a ratio of 0.03,
// within 0.035; a value equal to the goal passes in either direction.
bool goalMet(const Row& r, double orvik, double ratio) {
  const double x = r.onValue ? orvik : ratio;
  if (std::isnan(r.goal) || std::isnan(x)) return false;
  return r.better == Better::Lower ? x <= r.goal : x >= r.goal;
}

std::string goalText(const Row& r) {
  if (std::isnan(r.goal)) return "";
  std::string s = r.onValue ? "value " : "ratio ";
  s += r.better == Better::Lower ? "<= " : ">= ";
  return s + num(r.goal);
}

// `only` holds workload names such as W2-10t, not row names such as W2-10t-rss, and an empty list
// selects all of them. Missed goals are counted in the summary but leave the return value at 0.
int runAll(bool json, int rounds, const std::vector<std::string>& only) {
  const auto start = std::chrono::steady_clock::now();
  // results[workload][lib][key] = one value per round
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>> results;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& w : workloads()) {
      if (!only.empty() && std::find(only.begin(), only.end(), w) == only.end()) continue;
      // Idle CPU is a yes-or-no check, not a race: one second per library.
      if (round > 0 && w == "idle") continue;
      for (int i = 0; i < 2; ++i) {
        // Round 0 gives orvik then spdlog, round 1 the reverse.
        const char* lib = libs[(i + round) % 2];
        if (auto m = spawn(w, lib)) {
          for (const auto& [k, v] : *m) results[w][lib][k].push_back(v);
        }
      }
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  FILE* table = json ? stderr : stdout;
  std::fprintf(table, "%-22s %14s %14s %10s %-15s %-14s %s\n", "workload", "orvik", "spdlog",
               "ratio", "unit", "goal", "met");
  int failed = 0;
  for (const Row& r : rows) {
    auto wi = results.find(r.workload);
    // No entry means the workload was filtered out or no child of it succeeded; its rows are left
    // out altogether.
    if (wi == results.end()) continue;
    // The subscripts insert an empty series when a library or key has no values, so a one-sided
    // failure still prints a row, with null for that side.
    const double o = median(wi->second["orvik"][r.key]);
    const double s = median(wi->second["spdlog"][r.key]);
    const double ratio = (s != 0 && !std::isnan(s) && !std::isnan(o)) ? o / s : NAN;
    const bool hasGoal = !std::isnan(r.goal);
    const bool met = goalMet(r, o, ratio);
    // A row with a goal but no usable figure also counts here and prints "NO".
    if (hasGoal && !met) ++failed;
    std::fprintf(table, "%-22s %14s %14s %10s %-15s %-14s %s\n", r.name, num(o).c_str(),
                 num(s).c_str(), num(ratio).c_str(), r.unit, goalText(r).c_str(),
                 hasGoal ? (met ? "yes" : "NO") : "");
    if (json) {
      // The numbers go in through %s without quotes, so that num's "null" comes out as a JSON null
      // and not as a string.
      std::printf(
          "{\"workload\": \"%s\", \"orvik\": %s, \"spdlog\": %s, \"unit\": \"%s\", "
          "\"ratio\": %s}\n",
          r.name, num(o).c_str(), num(s).c_str(), r.unit, num(ratio).c_str());
    }
  }
  std::fprintf(table, "%d rounds, medians; %.0f s in all; %d goal(s) not met\n", rounds, secs,
               failed);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bool json = false;
  int rounds = 3;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Handled at once, before any other option matters. With fewer than two arguments after it,
    // --run falls through to the usage message.
    if (a == "--run" && i + 2 < argc) return bench::runChild(argv[i + 1], argv[i + 2]);
    if (a == "--json") {
      json = true;
    } else if (a == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, so the lower bound turns that into one round.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      // Repeated --only options add up. An empty list adds no name, which leaves everything
      // selected.
      std::stringstream ss(argv[++i]);
      std::string w;
      while (std::getline(ss, w, ',')) only.push_back(w);
    } else {
      std::fprintf(stderr, "usage: %s [--json] [--rounds N] [--only W0-1t,W2-10t,...]\n", argv[0]);
      return 2;
    }
  }
  return bench::runAll(json, rounds, only);
}
