// The body of the `metrics` load-test command: builds an engine with three
// targets and the in-memory collector, runs the load twice with a flush in
// between, logs a summary, shuts down and prints every name's metrics. The
// executable runs it with the fixed settings; tests shrink them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Orvik.h"
#include "orvik/Target.h"
#include "orvik/test/TestMetricsCollector.h"

namespace orvik::metricscmd {

inline constexpr std::int64_t GOROUTINES = 10;
inline constexpr std::int64_t LOOPS = 10000;
inline constexpr std::int64_t QSIZE = 1000;

// Where the command's notices, metrics blocks, error texts and exit line go.
// Called from the main thread, the printer and engine threads at once.
using ErrWriter = std::function<void(std::string_view)>;

struct Settings {
  std::int64_t goroutines = GOROUTINES;
  std::int64_t loops = LOOPS;
  std::int64_t qsize = QSIZE;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(5);
  std::int64_t metricsUpdateFreqMillis = 250;
  std::chrono::nanoseconds printPeriod = std::chrono::seconds(5);
  // Null: unbuffered writes to standard error.
  ErrWriter err;
  // The "stdout" target's sink; null: the process's standard output.
  std::shared_ptr<ByteSink> out;
  // Makes the "syslog" target; null: the local syslog target tagged
  // "rirodedivire".
  std::function<Result<std::shared_ptr<Target>>()> makeSyslogTarget;
  // Appended to the command's own engine options (tests use it for shorter
  // time-outs).
  std::vector<Option> extraOptions;
};

// Runs the whole sequence and returns the exit status: 0 when no error was
// reported and no queue filled, 1 when one was, 2 when building the engine
// or a target, flushing or shutting down failed.
int RunCommand(const Settings& settings);

// One metrics block for `name` as the command prints it.
std::string MetricsBlock(std::string_view name, const test::TestMetrics& m);

// A one-shot signal: Close wakes every waiter, once and for good.
class DoneSignal {
 public:
  void Close();
  // Waits up to `d`; true when the signal was closed.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mux_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// The printer task: every `period` prints the block of each name, in order,
// until `done` closes.
void startMetricsUpdater(const std::vector<std::string>& targets,
                         const test::TestMetricsCollector& collector, DoneSignal& done,
                         std::chrono::nanoseconds period, const ErrWriter& err);

}  // namespace orvik::metricscmd
