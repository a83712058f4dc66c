// Test doubles for engine tests: targets that record, block, fail or throw
// on demand, a plain test formatter, an in-test metrics collector, and small
// bounded waiting helpers. Every wait here has a time limit, so a bug fails
// a test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvik/Orvik.h"

namespace orvik::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::seconds WaitLimit{10};

// A condition that tests wait for; Set wakes every waiter.
class Event {
 public:
  void Set();
  bool IsSet() const;
  bool Wait(std::chrono::milliseconds limit = WaitLimit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Waits until `pred` holds, re-checking whenever `cv` is notified.
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = WaitLimit);

// Writes "<level name>|<msg>\n"; asks for stacks when told to.
class TestFormatter final : public Formatter {
 public:
  explicit TestFormatter(bool needStack = false) : needStack_(needStack) {}
  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override;
  bool IsStacktraceNeeded() const override { return needStack_; }
  std::atomic<int> stackAsks{0};

 private:
  bool needStack_;
};

// Records every write. Write can be told to fail, to throw, or to block
// until released.
class RecordingTarget : public Target {
 public:
  Error Init() override;
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  Error Shutdown() override;

  std::vector<std::string> Lines() const;
  std::size_t Count() const;
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = WaitLimit) const;

  // Behaviour knobs (set before use or at any time).
  Error initError;
  Error shutdownError;
  std::atomic<int> failWrites{0};   // the next N writes fail with "write failed"
  std::atomic<int> throwWrites{0};  // the next N writes throw std::runtime_error("boom")
  std::atomic<bool> block{false};   // writes block until Release() (or Shutdown)
  bool releaseOnShutdown = true;

  void Release();
  // Wait until `n` writes have entered Write (blocked or not).
  bool WaitEntered(int n, std::chrono::milliseconds limit = WaitLimit) const;

  std::atomic<int> inits{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> entered{0};
  std::atomic<bool> shutdownDuringWrite{false};
  std::atomic<int> inWrite{0};
  // Set when the target object is destroyed (shared by the test).
  std::shared_ptr<Event> destroyed = std::make_shared<Event>();
  ~RecordingTarget() override { destroyed->Set(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool released_ = false;
};

// Collects what the engine reports through OnLoggerError.
class ErrorLog {
 public:
  LoggerErrorCallback Callback();
  std::vector<std::string> Messages() const;
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = WaitLimit) const;
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = WaitLimit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> msgs_;
};

// A metrics collector that records the order of requests, keeps counter and
// gauge values by "<kind>:<name>", and refuses chosen requests.
class FakeCollector final : public MetricsCollector {
 public:
  Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view name) override;
  Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view name) override;

  std::vector<std::string> Requests() const;
  double Value(const std::string& key) const;  // 0 when absent
  int GaugeSets(const std::string& name) const;
  bool WaitForValue(const std::string& key, double v,
                    std::chrono::milliseconds limit = WaitLimit) const;
  bool WaitForGaugeSets(const std::string& name, int n,
                        std::chrono::milliseconds limit = WaitLimit) const;

  // Requests "<kind>:<name>" listed here fail with "refused <kind>:<name>".
  std::set<std::string> refuse;

  struct Handle;

 private:
  std::shared_ptr<Handle> handle(const std::string& key);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::map<std::string, std::shared_ptr<Handle>> handles_;
  friend struct Handle;
};

// Builds an engine or fails the calling test.
std::unique_ptr<Orvik> MustNew(std::vector<Option> opts);

// An engine with one recording target ("rec") that writes JSON lines without
// time stamps for every level up to `threshold`. `ok` tells whether it was
// built (a failure has been reported to the test).
struct JsonRecordingEngine {
  explicit JsonRecordingEngine(const Level& threshold = Level::Trace);
  // Every line written so far, after a flush (which must succeed).
  std::vector<std::string> Lines();

  std::unique_ptr<Orvik> eng;
  std::shared_ptr<RecordingTarget> target;
  bool ok = false;
};

// A level outside the standard seven.
inline Level CustomLevel(LevelID id, std::string name, bool stack = false) {
  return Level{id, std::move(name), stack, NoColor};
}

}  // namespace orvik::testing
