// The Prometheus collector: the exact exposition for handles moved by hand,
// the series an engine with one target produces, and the real promtool's
// verdict on both.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "metrics_doubles.h"
#include "orvik/Orvik.h"
#include "orvik/PrometheusCollector.h"

namespace orvik::metricstest {
namespace {

// Runs `promtool check metrics` on `text`; returns its output, or nullopt
// when promtool is not installed. `ok` is set to its verdict.
std::optional<std::string> promtool(const std::string& text, bool& ok) {
  // Returning here leaves `ok` untouched, so a caller has to test the optional before it reads the
  // verdict.
  if (!std::filesystem::exists("/usr/bin/promtool")) return std::nullopt;
  // The process id keeps test processes running at the same time from overwriting each other's
  // input; calls within one process reuse the name one after another.
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvik-prom-" + std::to_string(::getpid()) + ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for reading.
  std::ofstream(path) << text;
  // A pipe opened for reading carries only standard output, so standard error is merged in to get
  // complaints into the returned text.
  const std::string cmd = "/usr/bin/promtool check metrics < " + path.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The pipe has been read to its end before it is closed. A pipe that could not be opened gives
  // -1, so `ok` becomes false rather than keeping its old value.
  const int status = p != nullptr ? ::pclose(p) : -1;
  std::filesystem::remove(path);
  ok = status == 0;
  return out;
}

void expectPromtoolAccepts(const std::string& text) {
  bool ok = false;
  auto out = promtool(text, ok);
  // The skip returns from this helper only: the calling test is marked as skipped but still runs
  // its remaining statements, such as the engine's shutdown.
  if (!out) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_TRUE(ok) << *out << "\n--- exposition:\n" << text;
}

TEST(PrometheusCollector, WritesEveryFamilyWithHelpTypeAndEscapedLabels) {
  PrometheusCollector c;
  auto g = c.QueueSizeGauge("_orvik").value();
  // The name holds a quote, a backslash and a newline, the three characters that must appear
  // escaped in a label value.
  auto odd = c.QueueSizeGauge("a\"b\\c\nd").value();
  auto logged = c.LoggedCounter("stdout").value();
  auto errors = c.ErrorCounter("stdout").value();
  auto dropped = c.DroppedCounter("stdout").value();
  auto blocked = c.BlockedCounter("stdout").value();
  g->Set(7);
  g->Sub(2.5);
  odd->Set(-std::numeric_limits<double>::infinity());
  logged->Inc();
  logged->Add(41);
  errors->Inc();
  dropped->Add(1e21);
  blocked->Add(0.5);
  // A second request returns the same handle.
  c.LoggedCounter("stdout").value()->Inc();

  // The gauge shows 7 - 2.5 = 4.5. The logged counter shows 1 + 41 + 1 = 43, where the last 1 came
  // through the second request, so a separate handle would break the match.
  const std::string want =
      "# HELP orvik_queue_size Records waiting in the queue, sampled once per update period.\n"
      "# TYPE orvik_queue_size gauge\n"
      "orvik_queue_size{target=\"_orvik\"} 4.5\n"
      "orvik_queue_size{target=\"a\\\"b\\\\c\\nd\"} -Inf\n"
      "# HELP orvik_logged_total Records fanned out to a target (engine) or written by the "
      "target (syslog: handed to the connection).\n"
      "# TYPE orvik_logged_total counter\n"
      "orvik_logged_total{target=\"stdout\"} 43\n"
      "# HELP orvik_errors_total Errors reported.\n"
      "# TYPE orvik_errors_total counter\n"
      "orvik_errors_total{target=\"stdout\"} 1\n"
      "# HELP orvik_dropped_total Records dropped because the queue was full.\n"
      "# TYPE orvik_dropped_total counter\n"
      "orvik_dropped_total{target=\"stdout\"} 1e+21\n"
      "# HELP orvik_blocked_total Puts that found the queue full and waited for room.\n"
      "# TYPE orvik_blocked_total counter\n"
      "orvik_blocked_total{target=\"stdout\"} 0.5\n";
  EXPECT_EQ(c.Text(), want);
  Buffer b;
  // An `Error` tests true when something failed, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(c.WriteText(b));
  EXPECT_EQ(b.Unread(), want);
  expectPromtoolAccepts(want);
}

// Without a single handle requested, even the HELP and TYPE lines are left out.
TEST(PrometheusCollector, EmptyCollectorWritesNothing) {
  PrometheusCollector c;
  EXPECT_EQ(c.Text(), "");
}

// Parses "name{target="t"} value" lines into a map keyed by "name/t".
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto brace = line.find("{target=\"");
    const auto close = line.find("\"} ");
    if (brace == std::string::npos || close == std::string::npos) continue;
    // The 9 is the length of `{target="` and the 3 below that of `"} `. For
    // `orvik_logged_total{target="_orvik"} 2`, brace is 18 and close is 33, so the label is the 6
    // characters from 27 and the number starts at 36. Escapes in a label are not undone.
    out[line.substr(0, brace) + "/" + line.substr(brace + 9, close - brace - 9)] =
        std::stod(line.substr(close + 3));
  }
  return out;
}

TEST(PrometheusCollector, EngineAndTargetSeriesThroughTheEngine) {
  auto c = std::make_shared<PrometheusCollector>();
  auto e = NewFromOptions({WithMetricsCollector(c, 60000), OnLoggerError([](const Error&) {})});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto& o = *e.value();
  auto t = std::make_shared<SteeredTarget>();
  // Every write is refused, so both Info records must show up as errors of "app".
  t->failWrites = true;
  ASSERT_FALSE(o.AddTarget(t, "app", std::make_shared<StdFilter>(Level::Info, Level{}),
                           std::make_shared<MsgFormatter>(), 10));
  Logger log = o.NewLogger();
  log.Info("one");
  log.Info("two");
  // This is below the target's Info threshold, which is why the engine's logged count is expected
  // to be 2 and not 3.
  log.Debug("not enabled");
  (void)o.Flush();

  const std::string text = c->Text();
  const auto s = samples(text);
  // `at` throws for a missing series, so an absent one fails the test instead of reading as 0.
  EXPECT_EQ(s.at("orvik_logged_total/_orvik"), 2);
  EXPECT_EQ(s.at("orvik_errors_total/app"), 2);
  EXPECT_GE(s.at("orvik_errors_total/_orvik"), 2);
  // These series need only be present, whatever their value; the map holds one entry per key, so a
  // repeated series would not be noticed here.
  for (const char* k : {"orvik_queue_size/_orvik", "orvik_queue_size/app", "orvik_logged_total/app",
                        "orvik_dropped_total/app", "orvik_blocked_total/app"}) {
    EXPECT_EQ(s.count(k), 1U) << k;
  }
  EXPECT_EQ(s.count("orvik_dropped_total/_orvik"), 0U);
  expectPromtoolAccepts(text);
  (void)o.Shutdown();
}

}  // namespace
}  // namespace orvik::metricstest
