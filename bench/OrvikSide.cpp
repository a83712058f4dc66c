// Orvik as the load generator's command sets it up: an engine queue and a
// target queue of 1000 records, blocking when full, a threshold filter at
// Warn, the JSON formatter with default keys, and a writer target over a sink
// that counts and drops the bytes.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "Drivers.h"
#include "RecAccess.h"
#include "Sides.h"
#include "engine/Intake.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/Layout.h"
#include "orvik/targets/Writer.h"

namespace bench {
namespace {

using orvik::Level;

// Fills a field by hand from a type tag and a 64-bit value, so one helper builds both the Int32
// "id" and the Int "rnd". The tag is not checked against the value, so the caller must pass a
// number that fits the tagged type.
orvik::Field intField(std::string_view key, orvik::FieldType type, std::int64_t v) {
  orvik::Field f;
  f.Key = key;
  f.Type = type;
  f.Integer = v;
  return f;
}

// Called on the one target worker only.
class CountingSink final : public orvik::ByteSink {
 public:
  std::atomic<std::int64_t> written{0};
  std::size_t bytes = 0;

  orvik::IOResult Write(std::string_view b) override {
    bytes += b.size();
    // The release increment comes after the byte count, so a thread that reads the counter with
    // acquire also sees the bytes of the records counted. The drivers wait on this counter to
    // learn that a burst has drained.
    written.fetch_add(1, std::memory_order_release);
    return {b.size(), {}};
  }
};

// Wake-ups of the engine worker that logging threads issued, per record.
double perRecord(std::uint64_t wakes, std::int64_t records) {
  // A run without records gives 0 rather than a division by zero. As an example, 50 wake-ups over
  // 100000 records give 0.0005.
  return records > 0 ? static_cast<double>(wakes) / static_cast<double>(records) : 0.0;
}

// Ends the process with status 3, so code after a failed check never touches a missing value.
// std::exit does not unwind the stack, so a Setup still in scope does not run its destructor, and
// the destructors can call this without recursing.
[[noreturn]] void fail(const char* what, const orvik::Error& err) {
  std::fprintf(stderr, "orvik: %s: %s\n", what, err.Message().c_str());
  std::exit(3);
}

struct Setup {
  std::unique_ptr<orvik::Orvik> engine;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::vector<orvik::Logger> loggers;               // one per thread, carrying "id" and "rnd"
  orvik::Logger plain;                              // no fields of its own
  std::vector<std::pair<std::int32_t, int>> idRnd;  // each thread's "id" and "rnd"

  Setup(int threads, bool caller) {
    auto made = orvik::New(orvik::MaxQueueSize(QueueSize));
    if (!made.ok()) fail("New", made.error());
    engine = std::move(made).value();
    auto json = std::make_shared<orvik::formatters::JSON>();
    json->EnableCaller = caller;
    // One filter serves every workload built on Setup: Disabled logs at Trace, below Warn, while
    // the others log at Error and get through to the sink they wait on.
    auto filter = std::make_shared<orvik::StdFilter>(Level::Warn, Level::Error);
    if (auto err = engine->AddTarget(orvik::targets::NewWriterTarget(sink), "discard", filter, json,
                                     QueueSize)) {
      fail("AddTarget", err);
    }
    // Left at its default seed, so each run draws the same "rnd" values, and the spdlog side,
    // which draws the same way, gets the same ones per thread.
    std::mt19937_64 rng;
    plain = engine->NewLogger();
    for (int t = 0; t < threads; ++t) {
      idRnd.emplace_back(t + 1, static_cast<int>(rng() % 100));
      // Pushed in step with idRnd, so index t finds the same "id" and "rnd" in both: bound to the
      // logger for Log, as plain numbers for LogAtCall.
      loggers.push_back(
          engine->NewLogger().With(intField("id", orvik::Int32Type, t + 1),
                                   intField("rnd", orvik::IntType, idRnd.back().second)));
    }
  }
  // The body runs before any member is destroyed, so the sink and the loggers still exist while
  // the engine shuts down.
  ~Setup() {
    if (auto err = engine->Shutdown()) fail("Shutdown", err);
  }

  // The four values at the call, through the constant-site form (the
  // message is SampleMsg's text).
  void LogAtCall(int t, std::int64_t count) const {
    const auto [id, rnd] = idRnd[static_cast<std::size_t>(t)];
    // The narrowing of count is harmless at these sizes: 210 bursts of at most 500 records reach
    // about 105000.
    ORVIK_SITE_ERROR(plain, "This is some sample text.", Int32("id", id), Int("rnd", rnd),
                     Int32("count", static_cast<std::int32_t>(count)), String("good", GoodToken));
  }
  void Log(const Level& lvl, int t, std::int64_t count) const {
    loggers[static_cast<std::size_t>(t)].Log(
        lvl, SampleMsg, orvik::Int32("count", static_cast<std::int32_t>(count)),
        orvik::String("good", GoodToken));
  }
};

// Stamps each record's arrival as its bytes reach the target; called by its
// host's one worker only.
class ArrivalTarget final : public orvik::Target {
 public:
  // Keeps a reference, so the Arrivals object must outlive the target.
  explicit ArrivalTarget(Arrivals& arrivals) : arrivals_(arrivals) {}

  orvik::Error Init() override { return {}; }
  orvik::IOResult Write(std::string_view bytes, const orvik::LogRec&) override {
    arrivals_.Arrive();
    return {bytes.size(), {}};
  }
  orvik::Error Shutdown() override { return {}; }

 private:
  Arrivals& arrivals_;
};

// The latency workloads' engine: as Setup's with one logging thread, but a
// threshold at Info and a target that stamps arrivals; with MaxDelay(0) for
// the orvik-maxdelay0 variant.
struct LatencySetup {
  Arrivals arrivals;  // declared first: it outlives the engine's workers
  std::unique_ptr<orvik::Orvik> engine;
  orvik::Logger logger;

  // `records` is the capacity for all arrivals, warm-up included; Arrivals counts those beyond it
  // but does not store their times.
  LatencySetup(std::int64_t records, bool maxDelay0) : arrivals(records) {
    std::vector<orvik::Option> opts{orvik::MaxQueueSize(QueueSize)};
    if (maxDelay0) opts.emplace_back(orvik::MaxDelay(std::chrono::nanoseconds(0)));
    auto made = orvik::NewFromOptions(opts);
    if (!made.ok()) fail("New", made.error());
    engine = std::move(made).value();
    // The threshold has to be Info here: with Setup's Warn the Info records would be filtered out
    // and WaitForArrivals would never return.
    auto filter = std::make_shared<orvik::StdFilter>(Level::Info, Level::Error);
    if (auto err = engine->AddTarget(std::make_shared<ArrivalTarget>(arrivals), "arrivals", filter,
                                     std::make_shared<orvik::formatters::JSON>(), QueueSize)) {
      fail("AddTarget", err);
    }
    logger = engine->NewLogger().With(intField("id", orvik::Int32Type, 1),
                                      intField("rnd", orvik::IntType, 42));
  }
  ~LatencySetup() {
    if (auto err = engine->Shutdown()) fail("Shutdown", err);
  }

  void Log(const Level& lvl, std::int64_t count) const {
    logger.Log(lvl, SampleMsg, orvik::Int32("count", static_cast<std::int32_t>(count)),
               orvik::String("good", GoodToken));
  }
};

class OrvikSide final : public Side {
 public:
  // The flag reaches the engine in Latency and ErrorAfterSilence alone; the workloads on Setup run
  // the same with or without it.
  explicit OrvikSide(bool maxDelay0) : maxDelay0_(maxDelay0) {}

  Metrics Disabled(int threads) override {
    Setup s(threads, false);
    return DisabledDriver(threads, DisabledCalls, [&](int t) {
      // The closure holds a pointer straight to the thread's own logger, looked up once before the
      // loop. It stays valid because the vector does not grow after Setup's constructor.
      return [logger = &s.loggers[static_cast<std::size_t>(t)]](std::int64_t i)
          __attribute__((always_inline)) {
        logger->Log(Level::Trace, SampleMsg, orvik::Int32("count", static_cast<std::int32_t>(i)),
                    orvik::String("good", GoodToken));
      };
    });
  }

  Metrics Enabled(int threads, bool caller, bool bound) override {
    Setup s(threads, caller);
    const int bursts = threads == 1 ? EnabledBursts1t : EnabledBursts10t;
    // Baselines for both counters, so that the ratio below covers this run's records and wake-ups
    // and not earlier ones.
    const std::uint64_t wakes0 = orvik::detail::IntakeLoggerWakeups();
    const std::int64_t written0 = s.sink->written.load();
    Metrics m =
        bound ? EnabledDriver(
                    threads, bursts, [&](int t, std::int64_t c) { s.Log(Level::Error, t, c); },
                    s.sink->written)
              : EnabledDriver(
                    threads, bursts, [&](int t, std::int64_t c) { s.LogAtCall(t, c); },
                    s.sink->written);
    // The driver returns after its last burst is written, so both differences span the same
    // records, warm-up bursts included, although the timing samples leave those out.
    m.emplace_back("wakes", perRecord(orvik::detail::IntakeLoggerWakeups() - wakes0,
                                      s.sink->written.load() - written0));
    return m;
  }

  Metrics Throughput(int threads) override {
    Setup s(threads, false);
    const std::uint64_t wakes0 = orvik::detail::IntakeLoggerWakeups();
    const std::int64_t written0 = s.sink->written.load();
    Metrics m = ThroughputDriver(
        threads, [&](int t, std::int64_t c) { s.Log(Level::Error, t, c); }, s.sink->written);
    m.emplace_back("wakes", perRecord(orvik::detail::IntakeLoggerWakeups() - wakes0,
                                      s.sink->written.load() - written0));
    return m;
  }

  Metrics Format(Form form) override {
    // A record as the engine worker leaves it after preparing it: the
    // logger's fields followed by the call's own, no stack.
    Setup s(1, false);
    using RA = orvik::detail::RecAccess;
    orvik::LogRec rec;
    RA::time(rec) = orvik::Now();
    RA::level(rec) = Level::Error;
    RA::logger(rec) = s.loggers[0].Named("bench");
    RA::msg(rec) = std::string(SampleMsg);
    const orvik::Field own[] = {intField("count", orvik::Int32Type, 0),
                                orvik::String("good", GoodToken)};
    RA::fields(rec).Assign(own);
    // Merged in the order id, rnd, count, good, which the timed loop relies on when it changes
    // "count" by index.
    auto& all = RA::fieldsAll(rec);
    for (const auto& f : s.loggers[0].Fields()) all.push_back(f);
    for (const auto& f : RA::fields(rec).Fields()) all.push_back(f);

    RA::threadID(rec) = 4711;
    RA::threadName(rec) = "worker-1";
    orvik::formatters::JSON jsonFormatter;
    orvik::DefaultFormatter plainFormatter;
    auto layout = orvik::formatters::NewLayout(LayoutPattern);
    if (!layout.ok()) fail("NewLayout", layout.error());
    // The casts give the arms a common type, since two different formatter classes have none of
    // their own.
    const orvik::Formatter& formatter =
        form == Form::Json    ? static_cast<const orvik::Formatter&>(jsonFormatter)
        : form == Form::Plain ? static_cast<const orvik::Formatter&>(plainFormatter)
                              : *layout.value();
    orvik::Buffer buf;
    std::size_t bytes = 0;
    auto m = FormatDriver([&](std::int64_t i) {
      // Index 2 is "count" in the merged list, so each pass formats a different number. The copy
      // in the call's own fields stays 0.
      all[2].Integer = static_cast<std::int32_t>(i);
      buf.Reset();
      if (auto err = formatter.Format(rec, Level::Error, buf)) fail("Format", err);
      bytes += buf.Len();
    });
    // Reading the total after the loop keeps the formatting work observable. The extra metric
    // appears only if nothing was written.
    if (bytes == 0) m.emplace_back("bytes", 0);
    return m;
  }

  Metrics Allocs() override {
    Setup s(1, false);
    return AllocDriver([&](int t, std::int64_t c) { s.Log(Level::Error, t, c); }, s.sink->written);
  }

  Metrics Idle() override {
    Setup s(1, false);
    // Logs one burst and waits for it, so the idle second starts with the workers already used and
    // the queues drained. The sink is new, so its count can be compared with BurstRecords
    // directly.
    for (int i = 0; i < BurstRecords; ++i) s.Log(Level::Error, 0, i);
    WaitFor(s.sink->written, BurstRecords);
    return IdleDriver();
  }

  Metrics Trickle() override {
    Setup s(1, false);
    return TrickleDriver([&](int t, std::int64_t c) { s.Log(Level::Error, t, c); },
                         s.sink->written);
  }

  Metrics Latency(int gapMicros, std::int64_t records) override {
    // Warm-up arrivals take the first 50 slots, so 4000 sampled records need 4050.
    LatencySetup s(LatencyWarmup + records, maxDelay0_);
    return LatencyDriver(
        gapMicros, records, [&](int, std::int64_t c) { s.Log(Level::Info, c); }, s.arrivals);
  }

  Metrics ErrorAfterSilence() override {
    // Room for 51 arrivals: the Info records fill slots 0 to 49, and the Error record lands in
    // slot 50, where the driver reads it.
    LatencySetup s(LatencyWarmup + 1, maxDelay0_);
    return SilenceDriver([&](int, std::int64_t c) { s.Log(Level::Info, c); },
                         [&](int, std::int64_t c) { s.Log(Level::Error, c); }, s.arrivals);
  }

 private:
  bool maxDelay0_;
};

}  // namespace

// The side holds just the flag; each workload builds its own engine and shuts it down on return.
std::unique_ptr<Side> MakeOrvikSide(bool maxDelay0) {
  return std::make_unique<OrvikSide>(maxDelay0);
}

}  // namespace bench
