// Test doubles for the metrics scenarios: a collector that records every
// request and can refuse one, handles that count their calls, and a target
// whose Init, Write and blocking can be steered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvik/Formatter.h"
#include "orvik/LogRec.h"
#include "orvik/Metrics.h"
#include "orvik/Target.h"

namespace orvik::metricstest {

inline constexpr auto waitBound = std::chrono::seconds(10);

// Counts calls and keeps the time of every Set; waiters wake on each call.
class RecHandle final : public Gauge, public Counter {
 public:
  void Set(double v) override { note(v, true); }
  void Add(double v) override { note(v, false); }
  void Sub(double v) override { note(-v, false); }
  void Inc() override { note(1, false); }

  int Sets() const {
    std::lock_guard lock(mux_);
    return static_cast<int>(setTimes_.size());
  }
  double Value() const {
    std::lock_guard lock(mux_);
    return val_;
  }
  std::vector<std::chrono::steady_clock::time_point> SetTimes() const {
    std::lock_guard lock(mux_);
    return setTimes_;
  }
  // Waits (bounded) until the value is `v`.
  bool WaitValue(double v) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] { return val_ == v; });
  }
  // Waits (bounded) until Set was called at least `n` times.
  bool WaitSets(int n) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] { return static_cast<int>(setTimes_.size()) >= n; });
  }

 private:
  void note(double v, bool set) {
    {
      std::lock_guard lock(mux_);
      if (set) {
        val_ = v;
        setTimes_.push_back(std::chrono::steady_clock::now());
      } else {
        val_ += v;
      }
    }
    cv_.notify_all();
  }

  mutable std::mutex mux_;
  std::condition_variable cv_;
  double val_ = 0;
  std::vector<std::chrono::steady_clock::time_point> setTimes_;
};

class RecCollector final : public MetricsCollector {
 public:
  // The request of kind `kind` ("queue", "logged", "errors", "dropped",
  // "blocked") for `name` fails with `err`.
  void FailOn(std::string kind, std::string name, Error err) {
    std::lock_guard lock(mux_);
    failKind_ = std::move(kind);
    failName_ = std::move(name);
    failErr_ = std::move(err);
  }

  Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view n) override {
    auto r = request("queue", n);
    if (!r.ok()) return r.error();
    return std::shared_ptr<Gauge>(r.value());
  }
  Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view n) override {
    return counter("logged", n);
  }
  Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view n) override {
    return counter("errors", n);
  }
  Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view n) override {
    return counter("dropped", n);
  }
  Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view n) override {
    return counter("blocked", n);
  }

  // "kind name" for every request, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mux_);
    return requests_;
  }
  // The handle handed out for kind and name; a fresh unused one if none was.
  std::shared_ptr<RecHandle> H(const std::string& kind, const std::string& name) {
    std::lock_guard lock(mux_);
    auto& h = handles_[kind + " " + name];
    if (!h) h = std::make_shared<RecHandle>();
    return h;
  }
  double V(const std::string& kind, const std::string& name) { return H(kind, name)->Value(); }

 private:
  Result<std::shared_ptr<Counter>> counter(const char* kind, std::string_view n) {
    auto r = request(kind, n);
    if (!r.ok()) return r.error();
    return std::shared_ptr<Counter>(r.value());
  }
  Result<std::shared_ptr<RecHandle>> request(const std::string& kind, std::string_view n) {
    std::lock_guard lock(mux_);
    const std::string key = kind + " " + std::string(n);
    requests_.push_back(key);
    if (kind == failKind_ && n == failName_) return failErr_;
    auto& h = handles_[key];
    if (!h) h = std::make_shared<RecHandle>();
    return h;
  }

  mutable std::mutex mux_;
  std::vector<std::string> requests_;
  std::map<std::string, std::shared_ptr<RecHandle>> handles_;
  std::string failKind_, failName_;
  Error failErr_;
};

// Init may fail; Write may fail, and may hold each call until released.
class SteeredTarget final : public Target {
 public:
  Error initErr;
  bool failWrites = false;
  bool holdWrites = false;

  Error Init() override {
    std::lock_guard lock(mux_);
    ++inits_;
    return initErr;
  }
  IOResult Write(std::string_view bytes, const LogRec&) override {
    std::unique_lock lock(mux_);
    ++entered_;
    cv_.notify_all();
    if (holdWrites) cv_.wait_for(lock, waitBound, [&] { return released_; });
    if (failWrites) return {0, Error::New("write refused")};
    ++written_;
    cv_.notify_all();
    return {bytes.size(), {}};
  }
  Error Shutdown() override {
    Release();
    return {};
  }

  void Release() {
    {
      std::lock_guard lock(mux_);
      released_ = true;
    }
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] { return entered_ >= n; });
  }
  bool WaitWritten(int n) {
    std::unique_lock lock(mux_);
    return cv_.wait_for(lock, waitBound, [&] { return written_ >= n; });
  }
  int Inits() const {
    std::lock_guard lock(mux_);
    return inits_;
  }
  int Written() const {
    std::lock_guard lock(mux_);
    return written_;
  }

 private:
  mutable std::mutex mux_;
  std::condition_variable cv_;
  int inits_ = 0, entered_ = 0, written_ = 0;
  bool released_ = false;
};

class MsgFormatter final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    buf.Append(rec.Msg());
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
};

}  // namespace orvik::metricstest
