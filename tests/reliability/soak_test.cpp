// A bounded mixed soak: every kind of target and formatter at once, fields
// of every kind, flushes, cache resets, a registration and metrics reads
// while the logging threads run. At the end the books must balance and
// nothing may have been reported.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "orvik/targets/Writer.h"
#include "orvik/test/TestMetricsCollector.h"
#include "support/engine_doubles.h"
#include "support/reliability_support.h"
#include "support/syslog_server.h"

namespace orvik {
namespace {

using namespace testing;

// Counts lines and bytes; called from several target workers at once.
class CountingSink final : public ByteSink {
 public:
  // Takes the whole buffer and reports no error, so a target never sees a short write. Each call
  // counts as one line whatever the bytes hold, so the later comparison with record totals holds
  // only if a record reaches the sink in a single call. The counters are atomic, which is why no
  // lock is needed.
  IOResult Write(std::string_view bytes) override {
    lines_.fetch_add(1);
    bytes_.fetch_add(static_cast<std::int64_t>(bytes.size()));
    return {bytes.size(), {}};
  }
  std::int64_t Lines() const { return lines_.load(); }

 private:
  std::atomic<std::int64_t> lines_{0};
  std::atomic<std::int64_t> bytes_{0};
};

// Gives the Stringer field a user type to render: thread 3 logs Point{3, -3}, whose text is
// "3:-3".
struct Point {
  int x = 0, y = 0;
  std::string String() const { return std::to_string(x) + ":" + std::to_string(y); }
};

TEST(Soak, MixedLoadForABoundedTimeBalancesAndReportsNothing) {
  const auto length = std::chrono::seconds(Scaled(15, 6));
  constexpr int threads = 6;
  auto metrics = test::NewTestMetricsCollector();
  ErrorLog errors;
  // No queue-full callback is set, so a logging thread waits for room, up to the 60s time-out. The
  // exact totals checked at the end depend on nothing being dropped.
  auto eng = MustNew({MaxQueueSize(256), EnqueueTimeout(60s), OnLoggerError(errors.Callback()),
                      WithMetricsCollector(metrics, 250)});
  ASSERT_TRUE(eng);

  auto json = std::make_shared<formatters::JSON>();
  json->EnableCaller = true;  // the call site; only the custom level captures a stack
  auto plain = std::make_shared<DefaultFormatter>();
  const Level custom{40, "custom", true, Green};
  // Every level up to the custom one, whose records also carry a stack.
  auto all = std::make_shared<StdFilter>(custom, Level{});
  auto warnAndUp = std::make_shared<StdFilter>(Level::Warn, Level{});
  auto jsonSink = std::make_shared<CountingSink>();
  auto plainSink = std::make_shared<CountingSink>();
  ASSERT_TRUE(eng->AddTarget(targets::NewWriterTarget(jsonSink), "json", all, json, 128).ok());
  ASSERT_TRUE(
      eng->AddTarget(targets::NewWriterTarget(plainSink), "plain", warnAndUp, plain, 16).ok());
  ASSERT_TRUE(
      eng->AddTarget(targets::NewWriterTarget(targets::DiscardSink()), "discard", all, json, 1000)
          .ok());
  SyslogServer srv;
  std::shared_ptr<targets::Syslog> syslog;
  // Syslog joins only where rsyslogd and the test certificates exist and the server starts;
  // otherwise the soak runs with the writer targets alone.
  if (SyslogServer::Available(SyslogServer::Kind::Rsyslog) && !TestPki().empty() && srv.Start()) {
    auto o = std::make_shared<targets::SyslogOptions>();
    o->IP = "127.0.0.1";
    o->Port = srv.TlsPort();
    o->TLS = true;
    o->Cert = TestPki() + "/ca.pem";
    o->Tag = "soak";
    syslog = targets::NewSyslogTarget(o).value();
    auto errorsOnly = std::make_shared<CustomFilter>();
    errorsOnly->Add({Level::Error, Level::Fatal});
    ASSERT_TRUE(eng->AddTarget(syslog, "syslog", errorsOnly, json, 64).ok());
  }

  // The position in this array is also the column in each thread's tally, so the counting after
  // the join must index both alike.
  const Level levels[] = {Level::Fatal, Level::Error, Level::Warn, Level::Info,
                          Level::Debug, Level::Trace, custom};
  const auto end = std::chrono::steady_clock::now() + length;
  // One row per thread, sized before any thread starts so the references into it stay valid. Each
  // thread writes just its own row, and the main thread reads them after the join, so plain
  // integers are enough.
  std::vector<std::array<std::int64_t, 7>> logged(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      const Point p{t, -t};
      const std::vector<std::string> list{"a", "b c"};
      const std::map<std::string, int> map{{"k", t}};
      const std::vector<std::uint8_t> bytes{0x00, 0xff};
      const std::runtime_error err("soak error");
      Logger log = eng->NewLogger().With(Int(ThreadKey, t), Stringer("point", p));
      auto& mine = logged[static_cast<std::size_t>(t)];
      mine.fill(0);
      // The clock is read only when i is a multiple of 64, so every thread stops on such a
      // multiple and may log up to 63 records past the end time.
      for (std::int64_t i = 0; i % 64 != 0 || std::chrono::steady_clock::now() < end; ++i) {
        // Cycles through the levels: i = 0 is Fatal, 6 is custom, 7 is Fatal again. After 64
        // records Fatal has 10 and each other level 9.
        const std::size_t li = static_cast<std::size_t>(i % 7);
        log.Log(levels[li], "soak message with \"quotes\" and \x01", Int(SeqKey, i),
                Array("list", list), Map("map", map), Binary("bytes", bytes), Err("err", err),
                Duration("d", std::chrono::microseconds(i)), Float64("f", 0.1 * i),
                Time("at", std::chrono::system_clock::now()), Bool("odd", i % 2 == 1));
        ++mine[li];
      }
    });
  }
  // Side traffic until the end: flushes, cache resets, a late registration
  // and metrics reads.
  auto late = std::make_shared<CountingSink>();
  int flushes = 0;
  // A registration while the threads log.
  ASSERT_TRUE(eng->AddTarget(targets::NewWriterTarget(late), "late", all, plain, 32).ok());
  while (std::chrono::steady_clock::now() < end) {
    const Error fe = eng->FlushWithTimeout(Context::WithTimeout(30s));
    EXPECT_TRUE(fe.ok()) << fe.Message();
    ++flushes;
    eng->ResetLevelCache();
    (void)metrics->Get("json");
    (void)metrics->Get("_orvik");
  }
  // Joining first means that no record can be logged behind the final flush, so the totals below
  // are settled.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(eng->FlushWithTimeout(Context::WithTimeout(60s)).ok());

  std::int64_t total = 0;
  std::int64_t warnOrWorse = 0;
  for (const auto& mine : logged) {
    for (std::size_t li = 0; li < 7; ++li) {
      total += mine[li];
      // Mirrors the cut of the "plain" target's filter: a lower ID is more severe. A thread with
      // 64 records adds 10 + 9 + 9 = 28 here.
      if (levels[li].ID <= Level::Warn.ID) warnOrWorse += mine[li];
    }
  }
  EXPECT_GE(flushes, 1);
  // This target was added after the threads had started, so its exact share is unknown; only some
  // arrival can be required.
  EXPECT_GT(late->Lines(), 0);
  EXPECT_EQ(jsonSink->Lines(), total);
  EXPECT_EQ(plainSink->Lines(), warnOrWorse);
  // The engine counts a record once, not once per target it fans out to.
  EXPECT_EQ(metrics->Get("_orvik").Logged, static_cast<double>(total));
  EXPECT_EQ(metrics->Get("_orvik").Errors, 0);
  // Syslog is left out because it may not be registered.
  for (const char* name : {"json", "plain", "discard", "late"}) {
    EXPECT_EQ(metrics->Get(name).Errors, 0) << name;
    EXPECT_EQ(metrics->Get(name).Dropped, 0) << name;
  }
  EXPECT_TRUE(errors.Messages().empty())
      << errors.Messages().size() << ": " << errors.Messages().front();
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
