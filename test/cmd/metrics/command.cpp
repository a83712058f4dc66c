#include "metrics/command.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orvik/Field.h"
#include "orvik/Filter.h"
#include "orvik/Level.h"
#include "orvik/Text.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "orvik/targets/Writer.h"
#include "orvik/test/LoadGenerator.h"

namespace orvik::metricscmd {

namespace {

// One ::write per text, so lines written by different threads at once do
// not interleave.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Counts of the three engine callbacks. Shared with the callbacks by
// reference count, so a callback that runs late on an engine thread (after
// a shutdown deadline left a worker behind) still finds it alive.
struct Counts {
  std::atomic<std::uint32_t> errorCount{0};
  std::atomic<std::uint32_t> queueFullCount{0};
  std::atomic<std::uint32_t> targetQueueFullCount{0};
};

Field uint32Field(std::string_view key, std::uint32_t v) {
  Field f;
  f.Key = key;
  f.Type = Uint32Type;
  f.Integer = v;
  return f;
}

const std::vector<std::string> targetNames = {"_orvik", "stdout", "discard", "syslog"};

void printMetrics(std::string_view target, const test::TestMetricsCollector& collector,
                  const ErrWriter& err) {
  err(MetricsBlock(target, collector.Get(target)));
}

int abortWith(const ErrWriter& err, const Error& e) {
  err(e.Message() + "\n");
  return 2;
}

Result<std::shared_ptr<Target>> localSyslog() {
  auto opts = std::make_shared<targets::SyslogOptions>();
  opts->Tag = "rirodedivire";
  auto t = targets::NewSyslogTarget(std::move(opts));
  if (!t.ok()) return t.error();
  return std::shared_ptr<Target>(std::move(t.value()));
}

}  // namespace

std::string MetricsBlock(std::string_view name, const test::TestMetrics& m) {
  return fmt::format(
      "\n{} metrics:\n\tqueue: {}\n\tlogged: {}\n\terrors: {}\n\tdropped: {}\n"
      "\tblocked: {}\n",
      name, FormatG(m.QueueSize), FormatG(m.Logged), FormatG(m.Errors), FormatG(m.Dropped),
      FormatG(m.Blocked));
}

void DoneSignal::Close() {
  {
    std::lock_guard lock(mux_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mux_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

void startMetricsUpdater(const std::vector<std::string>& targets,
                         const test::TestMetricsCollector& collector, DoneSignal& done,
                         std::chrono::nanoseconds period, const ErrWriter& err) {
  // Each pass waits a fresh full period; closing `done` ends the wait early.
  while (!done.WaitFor(period)) {
    for (const std::string& name : targets) printMetrics(name, collector, err);
  }
}

int RunCommand(const Settings& settings) {
  const ErrWriter err = settings.err ? settings.err : ErrWriter(writeStderr);
  auto counts = std::make_shared<Counts>();

  // 1. The collector.
  std::shared_ptr<test::TestMetricsCollector> collector = test::NewTestMetricsCollector();

  // 2. The engine. The callbacks run on engine and logging threads.
  std::vector<Option> opts{
      MaxQueueSize(settings.qsize),
      OnLoggerError([counts, err](const Error& e) {
        counts->errorCount.fetch_add(1);
        err("!!!!! OnLoggerError --  " + e.Message() + "\n");
      }),
      OnQueueFull([counts, err](const LogRec&, std::int64_t maxQueueSize) {
        const std::uint32_t n = counts->queueFullCount.fetch_add(1) + 1;
        err(fmt::format("!!!!! OnQueueFull - Max size {}. Count {}. Blocking...\n", maxQueueSize,
                        n));
        return false;
      }),
      OnTargetQueueFull([counts, err](Target& target, const LogRec&, std::int64_t maxQueueSize) {
        const std::uint32_t n = counts->targetQueueFullCount.fetch_add(1) + 1;
        err(fmt::format("!!!!! OnTargetQueueFull - ({}). Max size {}. Count {}. Blocking...\n",
                        Describe(target), maxQueueSize, n));
        return false;
      }),
  };
  opts.insert(opts.end(), settings.extraOptions.begin(), settings.extraOptions.end());
  auto built = NewFromOptions(opts);
  if (!built.ok()) return abortWith(err, built.error());
  std::unique_ptr<Orvik> engine = std::move(built.value());

  // 3. Metrics: the engine and every host sample their queues each period.
  if (Error e = engine->SetMetricsCollector(collector, settings.metricsUpdateFreqMillis)) {
    return abortWith(err, e);
  }

  // 4. One filter shared by the two writer targets, one formatter by all three.
  auto filter = std::make_shared<StdFilter>(Level::Warn, Level::Error);
  auto formatter = std::make_shared<formatters::JSON>();
  formatter->EnableCaller = true;

  // 5. and 6. The writer targets.
  std::shared_ptr<ByteSink> out = settings.out ? settings.out : targets::StdoutSink();
  if (Error e = engine->AddTarget(targets::NewWriterTarget(out), "stdout", filter, formatter,
                                  settings.qsize)) {
    return abortWith(err, e);
  }
  if (Error e = engine->AddTarget(targets::NewWriterTarget(targets::DiscardSink()), "discard",
                                  filter, formatter, settings.qsize)) {
    return abortWith(err, e);
  }

  // 7. The syslog target, which takes only the summary level.
  const Level lvl{77, "Summary", false, NoColor};
  auto custom = std::make_shared<CustomFilter>();
  custom->Add(lvl);
  auto syslog = settings.makeSyslogTarget ? settings.makeSyslogTarget() : localSyslog();
  if (!syslog.ok()) return abortWith(err, syslog.error());
  if (Error e = engine->AddTarget(std::move(syslog.value()), "syslog", custom, formatter,
                                  settings.qsize)) {
    return abortWith(err, e);
  }

  // 8. The printer. Every handle exists by now; the collector's tables are
  // locked anyway.
  DoneSignal done;
  std::thread printer(
      [&] { startMetricsUpdater(targetNames, *collector, done, settings.printPeriod, err); });
  // Closes `done` and waits for the printer's current round, so that no
  // periodic block lands in the middle of the final ones or after an abort
  // text. Runs on every way out of this function.
  auto stopPrinter = [&] {
    done.Close();
    if (printer.joinable()) printer.join();
  };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } atExit{stopPrinter};
  auto fail = [&](const Error& e) {
    stopPrinter();
    return abortWith(err, e);
  };

  // 9. to 11. Two load runs with a flush in between.
  test::DoSomeLoggingCfg cfg;
  cfg.Orvik = engine.get();
  cfg.Goroutines = settings.goroutines;
  cfg.Loops = settings.loops;
  cfg.GoodToken = "Woot!";
  cfg.BadToken = "XXX!!XXX";
  cfg.Lvl = Level::Error;
  cfg.Delay = settings.delay;

  const auto [logged1, filtered1] = test::DoSomeLogging(cfg);
  if (Error e = engine->Flush()) return fail(e);
  const auto [logged2, filtered2] = test::DoSomeLogging(cfg);

  // 12. The summary, with the counts as they are now.
  engine->NewLogger().Log(lvl, "Orvik test completed.",
                          uint32Field("errors", counts->errorCount.load()),
                          uint32Field("queueFull", counts->queueFullCount.load()),
                          uint32Field("targetFull", counts->targetQueueFullCount.load()));

  // 13. and 14.
  stopPrinter();
  if (Error e = engine->Shutdown()) return fail(e);

  // 15. to 17.
  for (const std::string& name : targetNames) printMetrics(name, *collector, err);
  err(fmt::format(
      "Exiting normally. logged={}, filtered={}, errors={}, queueFull={}, targetFull={}\n",
      std::int64_t{logged1} + logged2, std::int64_t{filtered1} + filtered2,
      counts->errorCount.load(), counts->queueFullCount.load(),
      counts->targetQueueFullCount.load()));
  const bool troubled = counts->errorCount.load() > 0 || counts->queueFullCount.load() > 0 ||
                        counts->targetQueueFullCount.load() > 0;
  return troubled ? 1 : 0;
}

}  // namespace orvik::metricscmd
