// The peer: an asynchronous logger on its own thread pool (one worker, 8192
// slots, blocking when full) over a sink that formats every record into a
// JSON-shaped line and drops it.
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <iterator>
#include <random>

#include "Drivers.h"
#include "Sides.h"

namespace bench {
namespace {

// The pattern adds timestamp and level; the call supplies the message and
// the fields in the order the other side writes them.
constexpr const char* JsonPattern = R"({"timestamp":"%Y-%m-%d %H:%M:%S.%e %z","level":"%l",%v})";
constexpr const char* JsonCallerPattern =
    R"({"timestamp":"%Y-%m-%d %H:%M:%S.%e %z","level":"%l","caller":"%s:%#",%v})";
constexpr const char* PlainPattern = "%Y-%m-%d %H:%M:%S.%e %z %l %v";

// One worker thread calls it, so the sink needs no lock of its own.
class FormatDropSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::atomic<std::int64_t> written{0};
  std::size_t bytes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    bytes += buf.size();
    written.fetch_add(1, std::memory_order_release);
  }
  void flush_() override {}
};

struct Setup {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<FormatDropSink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
  std::vector<std::pair<int, int>> idRnd;  // the "id" and "rnd" of each thread

  Setup(int threads, bool caller) {
    pool = std::make_shared<spdlog::details::thread_pool>(SpdlogQueueSlots, 1);
    sink = std::make_shared<FormatDropSink>();
    logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern(caller ? JsonCallerPattern : JsonPattern);
    logger->set_level(spdlog::level::warn);
    std::mt19937_64 rng;
    for (int t = 0; t < threads; ++t) {
      idRnd.emplace_back(t + 1, static_cast<int>(rng() % 100));
    }
  }
  ~Setup() {
    logger.reset();
    pool.reset();  // joins the worker after it has drained the queue
  }

  void Log(int t, std::int64_t count) const {
    const auto [id, rnd] = idRnd[static_cast<std::size_t>(t)];
    logger->error(R"("msg":"This is some sample text.","id":{},"rnd":{},"count":{},"good":"{}")",
                  id, rnd, static_cast<std::int32_t>(count), GoodToken);
  }
  // The caller member comes from the call site's file and line, which this
  // logger takes at compile time.
  void LogWithCaller(int t, std::int64_t count) const {
    const auto [id, rnd] = idRnd[static_cast<std::size_t>(t)];
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::err,
                R"("msg":"This is some sample text.","id":{},"rnd":{},"count":{},"good":"{}")", id,
                rnd, static_cast<std::int32_t>(count), GoodToken);
  }
};

// Formats each record as FormatDropSink does, then stamps its arrival: the
// moment the record's bytes are there, as Orvik's target receives them.
class ArrivalSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ArrivalSink(Arrivals& arrivals) : arrivals_(arrivals) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    arrivals_.Arrive();
  }
  void flush_() override {}

 private:
  Arrivals& arrivals_;
};

// The latency workloads' logger: as Setup's with one logging thread, at Info,
// over a sink that stamps arrivals.
struct LatencySetup {
  Arrivals arrivals;  // declared first: it outlives the worker
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;

  explicit LatencySetup(std::int64_t records) : arrivals(records) {
    pool = std::make_shared<spdlog::details::thread_pool>(SpdlogQueueSlots, 1);
    logger =
        std::make_shared<spdlog::async_logger>("bench", std::make_shared<ArrivalSink>(arrivals),
                                               pool, spdlog::async_overflow_policy::block);
    logger->set_pattern(JsonPattern);
    logger->set_level(spdlog::level::info);
  }
  ~LatencySetup() {
    logger.reset();
    pool.reset();
  }

  void Log(spdlog::level::level_enum lvl, std::int64_t count) const {
    logger->log(lvl, R"("msg":"This is some sample text.","id":{},"rnd":{},"count":{},"good":"{}")",
                1, 42, static_cast<std::int32_t>(count), GoodToken);
  }
};

class SpdlogSide final : public Side {
 public:
  Metrics Disabled(int threads) override {
    Setup s(threads, false);
    return DisabledDriver(threads, DisabledCalls, [&](int t) {
      const auto [id, rnd] = s.idRnd[static_cast<std::size_t>(t)];
      return [ logger = s.logger.get(), id = id, rnd = rnd ](std::int64_t i)
          __attribute__((always_inline)) {
        logger->trace(
            R"("msg":"This is some sample text.","id":{},"rnd":{},"count":{},"good":"{}")", id, rnd,
            static_cast<std::int32_t>(i), GoodToken);
      };
    });
  }

  Metrics Enabled(int threads, bool caller, bool /*bound*/) override {
    Setup s(threads, caller);
    const int bursts = threads == 1 ? EnabledBursts1t : EnabledBursts10t;
    if (caller) {
      return EnabledDriver(
          threads, bursts, [&](int t, std::int64_t c) { s.LogWithCaller(t, c); }, s.sink->written);
    }
    return EnabledDriver(
        threads, bursts, [&](int t, std::int64_t c) { s.Log(t, c); }, s.sink->written);
  }

  Metrics Throughput(int threads) override {
    Setup s(threads, false);
    return ThroughputDriver(
        threads, [&](int t, std::int64_t c) { s.Log(t, c); }, s.sink->written);
  }

  Metrics Format(Form form) override {
    // What the peer does per record to produce the line: the call's own
    // formatting of the fields into the payload, then the pattern.
    const bool json = form == Form::Json;
    spdlog::pattern_formatter formatter(json                  ? JsonPattern
                                        : form == Form::Plain ? PlainPattern
                                                              : SpdlogLayoutPattern);
    const auto when = spdlog::log_clock::now();
    spdlog::memory_buf_t out;
    std::size_t bytes = 0;
    auto m = FormatDriver([&](std::int64_t i) {
      spdlog::memory_buf_t payload;
      if (json) {
        fmt::format_to(
            std::back_inserter(payload),
            R"("msg":"This is some sample text.","id":{},"rnd":{},"count":{},"good":"{}")", 1, 42,
            static_cast<std::int32_t>(i), GoodToken);
      } else {
        fmt::format_to(std::back_inserter(payload),
                       "This is some sample text. id={} rnd={} count={} good={}", 1, 42,
                       static_cast<std::int32_t>(i), GoodToken);
      }
      spdlog::details::log_msg msg(when, spdlog::source_loc{}, "bench", spdlog::level::err,
                                   spdlog::string_view_t(payload.data(), payload.size()));
      out.clear();
      formatter.format(msg, out);
      bytes += out.size();
    });
    if (bytes == 0) m.emplace_back("bytes", 0);
    return m;
  }

  Metrics Allocs() override {
    Setup s(1, false);
    return AllocDriver([&](int t, std::int64_t c) { s.Log(t, c); }, s.sink->written);
  }

  Metrics Idle() override {
    Setup s(1, false);
    for (int i = 0; i < BurstRecords; ++i) s.Log(0, i);
    WaitFor(s.sink->written, BurstRecords);
    return IdleDriver();
  }

  Metrics Trickle() override {
    Setup s(1, false);
    return TrickleDriver([&](int t, std::int64_t c) { s.Log(t, c); }, s.sink->written);
  }

  Metrics Latency(int gapMicros, std::int64_t records) override {
    LatencySetup s(LatencyWarmup + records);
    return LatencyDriver(
        gapMicros, records, [&](int, std::int64_t c) { s.Log(spdlog::level::info, c); },
        s.arrivals);
  }

  Metrics ErrorAfterSilence() override {
    LatencySetup s(LatencyWarmup + 1);
    return SilenceDriver([&](int, std::int64_t c) { s.Log(spdlog::level::info, c); },
                         [&](int, std::int64_t c) { s.Log(spdlog::level::err, c); }, s.arrivals);
  }
};

}  // namespace

std::unique_ptr<Side> MakeSpdlogSide() { return std::make_unique<SpdlogSide>(); }

}  // namespace bench
