// The metrics command's whole sequence with small settings: a recording
// sink in place of standard output and a recording target in place of the
// local syslog service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "metrics/command.h"
#include "orvik/LogRec.h"

namespace orvik::metricscmd {
namespace {

constexpr auto waitBound = std::chrono::seconds(10);

// Collects the command's standard error; waiters wake on every write.
class ErrCapture {
 public:
  ErrWriter Writer() {
    return [this](std::string_view s) {
      {
        std::lock_guard lock(mux_);
        text_.append(s);
      }
      cv_.notify_all();
    };
  }
  std::string Text() const {
    std::lock_guard lock(mux_);
    return text_;
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitCount(const std::string& needle, int n) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] {
      int c = 0;
      for (auto p = text_.find(needle); p != std::string::npos; p = text_.find(needle, p + 1)) ++c;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mux_;
  std::condition_variable cv_;
  std::string text_;
};

// Standard output stand-in; `gate` (when set) is waited for before the
// first write goes through.
class RecordingSink final : public ByteSink {
 public:
  std::function<void()> gate;
  IOResult Write(std::string_view bytes) override {
    std::function<void()> g;
    {
      std::lock_guard lock(mux_);
      g = std::exchange(gate, nullptr);
    }
    if (g) g();
    std::lock_guard lock(mux_);
    data_.append(bytes);
    return {bytes.size(), {}};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mux_);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t p; (p = data_.find('\n', start)) != std::string::npos; start = p + 1) {
      out.push_back(data_.substr(start, p - start));
    }
    return out;
  }

 private:
  mutable std::mutex mux_;
  std::string data_;
};

// The syslog stand-in: keeps each message; Init and Write may fail.
class RecordingTarget final : public Target {
 public:
  Error initErr;
  bool failWrites = false;
  Error Init() override { return initErr; }
  IOResult Write(std::string_view bytes, const LogRec&) override {
    std::lock_guard lock(mux_);
    msgs_.emplace_back(bytes);
    if (failWrites) return {0, Error::New("syslog write refused")};
    return {bytes.size(), {}};
  }
  Error Shutdown() override { return {}; }
  std::vector<std::string> Msgs() const {
    std::lock_guard lock(mux_);
    return msgs_;
  }

 private:
  mutable std::mutex mux_;
  std::vector<std::string> msgs_;
};

struct Rig {
  ErrCapture err;
  std::shared_ptr<RecordingSink> out = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingTarget> syslog = std::make_shared<RecordingTarget>();
  Settings s;
  Rig() {
    s.goroutines = 3;
    s.loops = 40;
    s.delay = std::chrono::nanoseconds(0);
    s.printPeriod = std::chrono::hours(1);
    s.err = err.Writer();
    s.out = out;
    s.makeSyslogTarget = [this]() -> Result<std::shared_ptr<Target>> {
      return std::shared_ptr<Target>(syslog);
    };
  }
};

// The final blocks and exit line, with each queue value (a sample of a
// moving length) replaced by Q.
std::string tailWithoutQueues(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string_view line(err.data() + start, end - start);
    out += line.starts_with("\tqueue: ") ? std::string_view("\tqueue: Q") : line;
    if (end < err.size()) out += '\n';
  }
  return out;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::string block(const char* name, const char* logged, const char* errors) {
  return std::string("\n") + name + " metrics:\n\tqueue: Q\n\tlogged: " + logged +
         "\n\terrors: " + errors + "\n\tdropped: 0\n\tblocked: 0\n";
}

TEST(MetricsCommand, CleanRunPrintsFinalMetricsAndExitsZero) {
  Rig r;
  ASSERT_EQ(RunCommand(r.s), 0) << r.err.Text();

  // 2 runs x 3 tasks x 40 records; the summary counts once more for the engine.
  EXPECT_EQ(tailWithoutQueues(r.err.Text()),
            block("_orvik", "241", "0") + block("stdout", "240", "0") +
                block("discard", "240", "0") + block("syslog", "1", "0") +
                "Exiting normally. logged=240, filtered=240, errors=0, queueFull=0, "
                "targetFull=0\n");

  const std::vector<std::string> lines = r.out->Lines();
  ASSERT_EQ(lines.size(), 240u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("\"good\":\"Woot!\""), std::string::npos) << line;
    EXPECT_EQ(line.find("XXX!!XXX"), std::string::npos) << line;
    EXPECT_EQ(line.find("Orvik test completed."), std::string::npos) << line;
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    // The load records name the command, which started the load, in every
    // build type.
    EXPECT_TRUE(nlohmann::json::parse(line)["caller"].get<std::string>().starts_with(
        "metrics/command.cpp:"))
        << line;
  }

  const std::vector<std::string> msgs = r.syslog->Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  auto summary = nlohmann::json::parse(msgs[0]);
  EXPECT_EQ(summary["level"], "Summary");
  EXPECT_EQ(summary["msg"], "Orvik test completed.");
  EXPECT_TRUE(summary["caller"].get<std::string>().starts_with("metrics/command.cpp:")) << msgs[0];
  EXPECT_EQ(summary["errors"], 0);
  EXPECT_EQ(summary["queueFull"], 0);
  EXPECT_EQ(summary["targetFull"], 0);
}

// The summary carries the counts of its own moment; an error reported while
// shutting down shows in the exit line and makes the status 1.
TEST(MetricsCommand, ErrorDuringShutdownShowsOnlyInExitLineAndStatus) {
  Rig r;
  r.syslog->failWrites = true;
  ASSERT_EQ(RunCommand(r.s), 1);
  const std::string err = r.err.Text();
  EXPECT_NE(err.find("!!!!! OnLoggerError --  "), std::string::npos) << err;
  EXPECT_NE(err.find("syslog write refused"), std::string::npos) << err;
  const std::string exitLine =
      "Exiting normally. logged=240, filtered=240, "
      "errors=1, queueFull=0, targetFull=0\n";
  ASSERT_GE(err.size(), exitLine.size());
  EXPECT_EQ(err.substr(err.size() - exitLine.size()), exitLine);
  EXPECT_NE(tailWithoutQueues(err).find(block("syslog", "0", "1")), std::string::npos) << err;

  const std::vector<std::string> msgs = r.syslog->Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(msgs[0])["errors"], 0);
}

// A failed step stops the command: its error text is all it prints.
TEST(MetricsCommand, FailedStepAbortsWithStatusTwo) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"engine options", [](Rig& r) { r.s.extraOptions.push_back(MaxQueueSize(-1)); },
       "size cannot be less than zero\n"},
      {"building the syslog target",
       [](Rig& r) {
         r.s.makeSyslogTarget = []() -> Result<std::shared_ptr<Target>> {
           return Error::New("no syslog here");
         };
       },
       "no syslog here\n"},
      {"syslog target Init",
       [](Rig& r) { r.syslog->initErr = Error::New("Unix syslog delivery error"); },
       "Unix syslog delivery error\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r;
    tc.arrange(r);
    EXPECT_EQ(RunCommand(r.s), 2);
    EXPECT_EQ(r.err.Text(), tc.want);
    EXPECT_TRUE(r.out->Lines().empty());
  }
}

// The real local syslog target where no service listens fails the same way.
TEST(MetricsCommand, NoLocalSyslogAbortsWithStatusTwo) {
  if (access("/dev/log", F_OK) == 0) GTEST_SKIP() << "a local syslog service may be listening";
  Rig r;
  r.s.makeSyslogTarget = nullptr;
  EXPECT_EQ(RunCommand(r.s), 2);
  const std::string err = r.err.Text();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find("metrics:"), std::string::npos) << err;
  EXPECT_EQ(err.find("Exiting normally."), std::string::npos) << err;
}

// A host queue of one whose sink holds its first write until the queue-full
// notice is out: the callback's text, a status of 1 and the count in the
// exit line.
TEST(MetricsCommand, FullTargetQueueIsReportedAndMakesStatusOne) {
  Rig r;
  r.s.qsize = 1;
  r.s.goroutines = 1;
  r.s.loops = 5;
  r.out->gate = [&r] { EXPECT_TRUE(r.err.WaitFor("!!!!! OnTargetQueueFull")); };
  ASSERT_EQ(RunCommand(r.s), 1);
  const std::string err = r.err.Text();
  const auto notices = linesStarting(err, "!!!!! OnTargetQueueFull - (");
  ASSERT_FALSE(notices.empty()) << err;
  EXPECT_TRUE(notices[0].ends_with("). Max size 1. Count 1. Blocking...")) << notices[0];
  const auto exits = linesStarting(err, "Exiting normally.");
  ASSERT_EQ(exits.size(), 1u) << err;
  const auto at = exits[0].find("targetFull=");
  ASSERT_NE(at, std::string::npos) << exits[0];
  EXPECT_GE(std::stoi(exits[0].substr(at + 11)), 1) << exits[0];
  EXPECT_EQ(r.out->Lines().size(), 10u);
}

TEST(MetricsCommand, PrinterPrintsEveryNameEachPeriodUntilDone) {
  auto c = test::NewTestMetricsCollector();
  c->QueueSizeGauge("a").value()->Set(0.5);
  c->LoggedCounter("a").value()->Add(1e6);
  c->ErrorCounter("b").value()->Add(250);
  ErrCapture err;
  DoneSignal done;
  std::thread printer([&] {
    startMetricsUpdater({"a", "b"}, *c, done, std::chrono::milliseconds(5), err.Writer());
  });
  ASSERT_TRUE(err.WaitCount(" metrics:", 4));
  done.Close();
  printer.join();
  const std::string round =
      "\na metrics:\n\tqueue: 0.5\n\tlogged: "
      "1e+06\n\terrors: 0\n\tdropped: 0\n\tblocked: 0\n"
      "\nb metrics:\n\tqueue: 0\n\tlogged: 0\n\terrors: "
      "250\n\tdropped: 0\n\tblocked: 0\n";
  const std::string text = err.Text();
  ASSERT_EQ(text.size() % round.size(), 0u) << text;
  for (std::size_t p = 0; p < text.size(); p += round.size()) {
    EXPECT_EQ(text.substr(p, round.size()), round);
  }
}

// Closing the signal ends the printer's wait at once, however long the period.
TEST(MetricsCommand, PrinterEndsWhenDoneCloses) {
  auto c = test::NewTestMetricsCollector();
  ErrCapture err;
  DoneSignal done;
  std::thread printer(
      [&] { startMetricsUpdater({"a"}, *c, done, std::chrono::hours(1), err.Writer()); });
  done.Close();
  printer.join();
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace orvik::metricscmd
