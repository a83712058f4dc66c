// The RELP target against a real rsyslog with imrelp: the TCP route's message
// forms, one frame per record; no record lost when the server is stopped or
// killed and started again mid-stream; and a server that stops answering
// makes records errors or abandoned, never written, within the time-outs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Relp.h"
#include "orvik/test/TestMetricsCollector.h"
#include "support/fork_sanitizers.h"
#include "support/reliability_support.h"
#include "support/relp_server.h"

namespace orvik::targets {
namespace {

using namespace std::chrono_literals;
using test::TestMetrics;
using test::TestMetricsCollector;
using testing::RelpServer;

#define START_RELP_SERVER(srv)                                             \
  if (!RelpServer::Available()) GTEST_SKIP() << "no rsyslogd with imrelp"; \
  RelpServer srv;                                                          \
  {                                                                        \
    std::string why;                                                       \
    ASSERT_TRUE(srv.Start(&why)) << why;                                   \
  }

std::shared_ptr<RelpOptions> optionsFor(const RelpServer& srv) {
  auto o = std::make_shared<RelpOptions>();
  o->IP = "127.0.0.1";
  o->Port = srv.Port();
  o->Tag = "rirodedivire";
  return o;
}

// An engine whose reported errors are kept, with a collector for the
// target's counters.
struct Engine {
  std::mutex mu;
  std::vector<std::string> errors;
  std::shared_ptr<TestMetricsCollector> metrics = std::make_shared<TestMetricsCollector>();
  std::unique_ptr<Orvik> eng;

  explicit Engine(std::chrono::nanoseconds shutdownTimeout = 30s) {
    auto e = New(OnLoggerError([this](const Error& err) {
                   std::lock_guard<std::mutex> lock(mu);
                   errors.push_back(err.Message());
                 }),
                 WithMetricsCollector(metrics, 10), ShutdownTimeout(shutdownTimeout));
    if (e.ok()) eng = std::move(e).value();
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors;
  }
};

TEST(RelpRsyslog, SendsTheTcpRoutesFormsOneFramePerRecord) {
  START_RELP_SERVER(srv);
  const struct {
    std::string format, head;  // the start of every message, after "<PRI>"
  } forms[] = {{"", " "}, {"rfc5424", "1 "}};
  const std::string pid = std::to_string(::getpid());
  std::size_t seen = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE("format \"" + f.format + "\"");
    auto opts = optionsFor(srv);
    opts->Format = f.format;
    auto target = NewRelpTarget(opts);
    ASSERT_TRUE(target.ok());
    Engine e;
    ASSERT_NE(e.eng, nullptr);
    ASSERT_TRUE(e.eng
                    ->AddTarget(*target, "relp", std::make_shared<StdFilter>(Level::Trace, Level{}),
                                std::make_shared<formatters::JSON>(), 100)
                    .ok());
    Logger log = e.eng->NewLogger();
    log.Log(Level::Error, "disk failed");
    log.Log(Level::Info, "two\nlines");
    ASSERT_TRUE(e.eng->Shutdown().ok());
    EXPECT_TRUE(e.Errors().empty()) << e.Errors().front();

    auto got = srv.WaitForCount(seen + 2);
    ASSERT_EQ(got.size(), seen + 2) << srv.Diagnostics();
    const std::string& first = got[seen];
    const std::string& second = got[seen + 1];
    seen += 2;
    EXPECT_EQ(first.rfind("<3>" + f.head, 0), 0u) << first;
    EXPECT_EQ(second.rfind("<6>" + f.head, 0), 0u) << second;
    EXPECT_NE(first.find("rirodedivire"), std::string::npos) << first;
    EXPECT_NE(first.find(pid), std::string::npos) << first;
    EXPECT_EQ(first.back(), '}') << first;  // neither a newline nor an octet count
    // The length frames a message; the TCP route's escape is kept all the same.
    EXPECT_NE(second.find("two\\nlines"), std::string::npos) << second;
    const RelpStats s = (*target)->Stats();
    EXPECT_EQ(s.Acknowledged, 2u);
    EXPECT_EQ(s.Pending + s.Abandoned + s.Refused + s.Failed + s.Resent, 0u);
    EXPECT_EQ(s.Connections, 1u);
    EXPECT_EQ(e.metrics->Get("relp").Logged, 2);
  }
}

// The sequence number in a received message ("... seq 1234}"), or -1.
long seqOf(const std::string& line) {
  auto at = line.rfind("\"msg\":\"seq ");
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + 11, nullptr, 10);
}

enum class Halt { Term, Kill };

class RelpRestart : public ::testing::TestWithParam<Halt> {};

TEST_P(RelpRestart, EveryRecordArrivesWhenTheServerStopsAndStartsAgain) {
  START_RELP_SERVER(srv);
  const long total = testing::Scaled(100000, 10000);
  const std::uint64_t haltAt = static_cast<std::uint64_t>(total) * 3 / 10;
  auto target = NewRelpTarget(optionsFor(srv));
  ASSERT_TRUE(target.ok());
  Engine e;
  ASSERT_NE(e.eng, nullptr);
  ASSERT_TRUE(e.eng
                  ->AddTarget(*target, "relp", std::make_shared<StdFilter>(Level::Trace, Level{}),
                              std::make_shared<formatters::JSON>(), 10000)
                  .ok());

  // The server goes away once the target has seen `haltAt` records answered,
  // while the logging goes on, and comes back on the same port. The thread
  // that starts it stays until the end: the server gets SIGTERM when the
  // thread that forked it ends.
  std::string restartError;
  double loggedWhileDown = 0, answeredWhileDown = 0;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::thread halter([&] {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while ((*target)->Stats().Acknowledged < haltAt && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    if (GetParam() == Halt::Term) {
      srv.Stop();
    } else {
      srv.Kill();
    }
    // While the server is away, records are taken and not answered: the
    // logged counter holds only the answered ones (read first: an answer
    // moves the target's figure before the counter).
    loggedWhileDown = e.metrics->Get("relp").Logged;
    answeredWhileDown = static_cast<double>((*target)->Stats().Acknowledged);
    if (!srv.Start(&restartError) && restartError.empty()) restartError = "restart failed";
    std::unique_lock<std::mutex> lock(doneMu);
    doneCv.wait(lock, [&] { return done; });
    srv.Stop();
  });
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
    halter.join();
  };
  Logger log = e.eng->NewLogger();
  for (long i = 0; i < total; ++i) log.Log(Level::Info, "seq " + std::to_string(i));
  Error shut = e.eng->Shutdown();
  auto got = srv.WaitForCount(static_cast<std::size_t>(total));
  finish();
  ASSERT_TRUE(restartError.empty()) << restartError;
  ASSERT_TRUE(shut.ok()) << shut.Message();
  EXPECT_TRUE(e.Errors().empty()) << e.Errors().front();

  const RelpStats s = (*target)->Stats();
  EXPECT_EQ(s.Acknowledged, static_cast<std::uint64_t>(total));
  EXPECT_EQ(s.Pending + s.Abandoned + s.Refused + s.Failed, 0u);
  EXPECT_GE(s.Connections, 2u);
  const TestMetrics m = e.metrics->Get("relp");
  EXPECT_EQ(m.Logged, static_cast<double>(total));
  EXPECT_EQ(m.Errors + m.Dropped, 0);
  EXPECT_LE(loggedWhileDown, answeredWhileDown);

  std::map<long, int> copies;
  for (const auto& line : got) {
    if (long n = seqOf(line); n >= 0) ++copies[n];
  }
  long missing = 0, twice = 0;
  for (long i = 0; i < total; ++i) {
    auto it = copies.find(i);
    if (it == copies.end()) {
      ++missing;
    } else if (it->second > 1) {
      twice += it->second - 1;
    }
  }
  std::printf(
      "relp restart (%s): %ld records, %zu received, %ld missing, %ld duplicates, "
      "%llu resent, %llu connections\n",
      GetParam() == Halt::Term ? "SIGTERM" : "SIGKILL", total, got.size(), missing, twice,
      static_cast<unsigned long long>(s.Resent), static_cast<unsigned long long>(s.Connections));
  RecordProperty("duplicates", static_cast<int>(twice));
  EXPECT_EQ(missing, 0) << srv.Diagnostics();
  EXPECT_EQ(static_cast<long>(copies.size()), total);
  // A duplicate is a record the server kept but had not answered when it
  // went away; only a resent record can be one.
  EXPECT_LE(static_cast<std::uint64_t>(twice), s.Resent);
}

INSTANTIATE_TEST_SUITE_P(Halts, RelpRestart, ::testing::Values(Halt::Term, Halt::Kill),
                         [](const auto& p) {
                           return std::string(p.param == Halt::Term ? "SigTerm" : "SigKill");
                         });

TEST(RelpRsyslog, UnansweredRecordsAreAbandonedOrErrorsNeverWritten) {
  START_RELP_SERVER(srv);
  srv.Pause();
  // Window 1: each Write waits for its own answer; here each Write fails.
  // Window 128: Writes return once sent, and Shutdown, bounded by its close
  // time-out, abandons what is unanswered and says how many: they are
  // dropped, never logged.
  const struct {
    std::int64_t window;
    double errors, dropped;
    std::uint64_t failed, abandoned;
  } cases[] = {{1, 3, 0, 3, 0}, {128, 1, 3, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window));
    auto opts = optionsFor(srv);
    opts->Window = c.window;
    opts->SendTimeout = 200ms;
    opts->AckTimeout = 100ms;
    opts->CloseTimeout = 200ms;
    opts->DialTimeout = 100ms;
    auto target = NewRelpTarget(opts);
    ASSERT_TRUE(target.ok());
    // Connected while the server answers; then it stops answering.
    srv.Resume();
    Engine e(10s);
    ASSERT_NE(e.eng, nullptr);
    ASSERT_TRUE(e.eng
                    ->AddTarget(*target, "relp", std::make_shared<StdFilter>(Level::Trace, Level{}),
                                std::make_shared<formatters::JSON>(), 100)
                    .ok());
    srv.Pause();
    Logger log = e.eng->NewLogger();
    for (int i = 0; i < 3; ++i) log.Log(Level::Info, "unanswered");
    const auto start = std::chrono::steady_clock::now();
    Error err = e.eng->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    const RelpStats s = (*target)->Stats();
    EXPECT_EQ(s.Acknowledged, 0u);
    EXPECT_EQ(s.Failed, c.failed);
    EXPECT_EQ(s.Abandoned, c.abandoned);
    EXPECT_EQ(s.Pending, 0u);
    const TestMetrics m = e.metrics->Get("relp");
    EXPECT_EQ(m.Logged, 0);
    EXPECT_EQ(m.Dropped, c.dropped);
    // Window 128: the flush at shutdown fails once for the three records.
    EXPECT_EQ(m.Errors, c.errors);
    if (c.abandoned > 0) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find("3 records were not acknowledged"), std::string::npos)
          << err.Message();
    }
  }
  srv.Resume();
}

TEST(RelpRsyslog, AShutdownDeadlineEndsAWriteWaitingForAnAnswer) {
  START_RELP_SERVER(srv);
  auto opts = optionsFor(srv);
  opts->Window = 1;
  opts->SendTimeout = 60s;
  opts->AckTimeout = 60s;
  auto target = NewRelpTarget(opts);
  ASSERT_TRUE(target.ok());
  Engine e(300ms);
  ASSERT_NE(e.eng, nullptr);
  ASSERT_TRUE(e.eng
                  ->AddTarget(*target, "relp", std::make_shared<StdFilter>(Level::Trace, Level{}),
                              std::make_shared<formatters::JSON>(), 100)
                  .ok());
  srv.Pause();
  Logger log = e.eng->NewLogger();
  for (int i = 0; i < 5; ++i) log.Log(Level::Info, "stuck");
  // The first record is sent and its Write waits for the answer.
  const auto sent = std::chrono::steady_clock::now() + 30s;
  while ((*target)->Stats().Pending == 0 && std::chrono::steady_clock::now() < sent) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ((*target)->Stats().Pending, 1u);
  const auto start = std::chrono::steady_clock::now();
  // Shutdown gives up at its deadline while the flush is still waiting for
  // the stuck Write; destroying the engine then shuts the host down.
  (void)e.eng->Shutdown();
  e.eng.reset();
  // Far below the send and ack time-outs: the target's Shutdown woke the
  // Write that waited for the paused server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  srv.Resume();
  const RelpStats s = (*target)->Stats();
  EXPECT_EQ(s.Acknowledged, 0u);
  EXPECT_EQ(s.Pending, 0u);
  EXPECT_EQ(s.Failed + s.Abandoned, 1u);
  EXPECT_EQ(e.metrics->Get("relp").Logged, 0);
}

// Runs `child` in a forked child that ends with _exit(its result); the
// child's exit code, or -1 when it did not end within 30 s.
int runChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = child();
    } catch (...) {
    }
    ::_exit(rc);
  }
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

TEST(RelpRsyslog, AChildConnectsAfreshAndTheParentsSessionGoesOn) {
#ifdef ORVIK_FORK_SANITIZED
  GTEST_SKIP() << "the sanitizer cannot follow a child of a threaded process that starts threads";
#endif
  START_RELP_SERVER(srv);
  constexpr int perPhase = 20;
  auto target = NewRelpTarget(optionsFor(srv));
  ASSERT_TRUE(target.ok());
  Engine e;
  ASSERT_NE(e.eng, nullptr);
  ASSERT_TRUE(e.eng
                  ->AddTarget(*target, "relp", std::make_shared<StdFilter>(Level::Trace, Level{}),
                              std::make_shared<formatters::JSON>(), 100)
                  .ok());
  Logger log = e.eng->NewLogger();
  for (int i = 0; i < perPhase; ++i) log.Log(Level::Info, "seq " + std::to_string(i));
  ASSERT_TRUE(e.eng->Flush().ok());

  const int rc = runChild([&] {
    if (e.eng->RestartAfterFork()) return 2;
    // The inherited counters go on from the parent's.
    if ((*target)->Stats().Connections != 2) return 3;
    for (int i = perPhase; i < 2 * perPhase; ++i) log.Log(Level::Info, "seq " + std::to_string(i));
    if (!e.eng->Flush().ok()) return 4;
    if ((*target)->Stats().Acknowledged != 2 * perPhase) return 5;
    return 0;
  });
  ASSERT_EQ(rc, 0);

  for (int i = 2 * perPhase; i < 3 * perPhase; ++i) {
    log.Log(Level::Info, "seq " + std::to_string(i));
  }
  ASSERT_TRUE(e.eng->Shutdown().ok());
  EXPECT_TRUE(e.Errors().empty()) << e.Errors().front();
  const RelpStats s = (*target)->Stats();
  EXPECT_EQ(s.Connections, 1u) << "the parent reconnected: the child disturbed its session";
  EXPECT_EQ(s.Acknowledged, 2u * perPhase);
  EXPECT_EQ(s.Resent, 0u);

  auto got = srv.WaitForCount(3 * perPhase);
  std::map<long, int> copies;
  for (const auto& line : got) {
    if (long n = seqOf(line); n >= 0) ++copies[n];
  }
  EXPECT_EQ(got.size(), 3u * perPhase) << srv.Diagnostics();
  EXPECT_EQ(copies.size(), 3u * perPhase);
}

TEST(RelpRsyslog, InitFailsWithoutAServer) {
  START_RELP_SERVER(srv);
  auto opts = optionsFor(srv);
  srv.Stop();
  opts->DialTimeout = 2s;
  auto target = NewRelpTarget(opts);
  ASSERT_TRUE(target.ok());
  Error err = (*target)->Init();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("127.0.0.1:" + std::to_string(srv.Port())), std::string::npos)
      << err.Message();
  EXPECT_TRUE((*target)->Shutdown().ok());
}

}  // namespace
}  // namespace orvik::targets
