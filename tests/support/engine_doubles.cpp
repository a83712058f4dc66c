/*
 * Stands in for the parts an engine talks to: a formatter, a target that records lines and can
 * stall, throw or fail on demand, an error callback and a metrics collector. What they record is
 * guarded by a mutex, and changes are announced on a condition variable, so a test waits for an
 * outcome with a time limit instead of sleeping for a guessed time. Such a wait returns false when
 * the limit passes first. The helpers at the end build an engine and join it to a recording target
 * with JSON output.
 */
#include "support/engine_doubles.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "orvik/formatters/JSON.h"

namespace orvik::testing {

void Event::Set() {
  {
    // Changing the flag under the mutex keeps a waiter from missing it between its check and its
    // sleep.
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

bool Event::Wait(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping, so a Set that came earlier returns true at once.
  return cv_.wait_for(lk, limit, [this] { return set_; });
}

// `pred` runs with `mu` held, so it must not lock it again; whoever changes what it reads must
// hold `mu` for the change and then notify `cv`.
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& pred,
               std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, pred);
}

Error TestFormatter::Format(const LogRec& rec, const Level& level, Buffer& buf) const {
  buf.Append(level.Name);
  buf.Append('|');
  buf.Append(rec.Msg());
  buf.Append('\n');
  return {};
}

Error RecordingTarget::Init() {
  ++inits;
  return initError;
}

// A write is counted as entered before it may stall, so WaitEntered tells a test that a writer is
// inside. Throwing comes before failing: with throwWrites and failWrites both 1, the first call
// throws, the second returns an error and the third is recorded.
IOResult RecordingTarget::Write(std::string_view bytes, const LogRec&) {
  ++inWrite;
  {
    std::unique_lock lk(mu_);
    ++entered;
    cv_.notify_all();
    // The wait gives up the lock, so other calls can still use the target meanwhile. Release
    // leaves `released_` set, so later writes pass here even with `block` on.
    if (block.load()) cv_.wait(lk, [this] { return released_; });
  }
  // A destructor lowers the count on every way out, the throw below included.
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{inWrite};
  if (throwWrites.load() > 0) {
    --throwWrites;
    throw std::runtime_error("boom");
  }
  if (failWrites.load() > 0) {
    --failWrites;
    return {0, Error::New("write failed")};
  }
  std::lock_guard lk(mu_);
  lines_.emplace_back(bytes);
  cv_.notify_all();
  return {bytes.size(), {}};
}

Error RecordingTarget::Shutdown() {
  ++shutdowns;
  // Checked before Release, which could let the stalled write leave and hide the overlap.
  if (inWrite.load() > 0) shutdownDuringWrite = true;
  if (releaseOnShutdown) Release();
  return shutdownError;
}

void RecordingTarget::Release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> RecordingTarget::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::size_t RecordingTarget::Count() const {
  std::lock_guard lk(mu_);
  return lines_.size();
}

bool RecordingTarget::WaitForCount(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return lines_.size() >= n; });
}

bool RecordingTarget::WaitEntered(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return entered.load() >= n; });
}

LoggerErrorCallback ErrorLog::Callback() {
  // The callback holds a plain pointer to this log, which must outlive whatever keeps the
  // callback.
  return [this](const Error& e) {
    {
      std::lock_guard lk(mu_);
      msgs_.push_back(e.Message());
    }
    cv_.notify_all();
  };
}

std::vector<std::string> ErrorLog::Messages() const {
  std::lock_guard lk(mu_);
  return msgs_;
}

bool ErrorLog::WaitForCount(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return msgs_.size() >= n; });
}

bool ErrorLog::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    // The whole message must be equal, at any position in the list; a part of it does not count.
    for (const auto& m : msgs_) {
      if (m == text) return true;
    }
    return false;
  });
}

// One handle per "<kind>:<name>"; it is both a counter and a gauge.
struct FakeCollector::Handle final : Counter, Gauge {
  // Not owned: a handle uses the collector's mutex and condition variable, so it must not be
  // changed after the collector is gone.
  FakeCollector* owner;
  std::string key;
  double value = 0;
  int sets = 0;
  Handle(FakeCollector* o, std::string k) : owner(o), key(std::move(k)) {}
  // Replaces the value or adds to it: from 5, Sub(2) adds -2 and gives 3. `sets` grows only
  // through Set.
  void change(double v, bool set) {
    {
      std::lock_guard lk(owner->mu_);
      value = set ? v : value + v;
      if (set) ++sets;
    }
    owner->cv_.notify_all();
  }
  void Inc() override { change(1, false); }
  void Add(double v) override { change(v, false); }
  void Set(double v) override { change(v, true); }
  void Sub(double v) override { change(-v, false); }
};

// The same key gets the same handle again, so its value carries on, while each request is listed,
// repeats included.
std::shared_ptr<FakeCollector::Handle> FakeCollector::handle(const std::string& key) {
  std::lock_guard lk(mu_);
  requests_.push_back(key);
  auto& h = handles_[key];
  if (!h) h = std::make_shared<Handle>(this, key);
  return h;
}

// The method's name becomes the key's prefix: QueueSizeGauge for "rec" asks for
// "QueueSizeGauge:rec". A refused request is still listed, as handle() runs first. The returned
// pointer shares ownership of the handle but points to its Counter or Gauge base.
#define ORVIK_FAKE_REQUEST(Kind, Type)                                       \
  Result<std::shared_ptr<Type>> FakeCollector::Kind(std::string_view name) { \
    const std::string key = std::string(#Kind) + ":" + std::string(name);    \
    auto h = handle(key);                                                    \
    if (refuse.count(key) != 0) return Error::New("refused " + key);         \
    return std::shared_ptr<Type>(h, h.get());                                \
  }
ORVIK_FAKE_REQUEST(QueueSizeGauge, Gauge)
ORVIK_FAKE_REQUEST(LoggedCounter, Counter)
ORVIK_FAKE_REQUEST(ErrorCounter, Counter)
ORVIK_FAKE_REQUEST(DroppedCounter, Counter)
ORVIK_FAKE_REQUEST(BlockedCounter, Counter)
#undef ORVIK_FAKE_REQUEST

std::vector<std::string> FakeCollector::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

double FakeCollector::Value(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = handles_.find(key);
  // A key that was never requested reads as 0, just like an untouched handle.
  return it == handles_.end() ? 0 : it->second->value;
}

int FakeCollector::GaugeSets(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = handles_.find("QueueSizeGauge:" + name);
  return it == handles_.end() ? 0 : it->second->sets;
}

bool FakeCollector::WaitForValue(const std::string& key, double v,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = handles_.find(key);
    // Needs the exact value at the moment of a check; one that moves past `v` between two checks
    // is not noticed.
    return it != handles_.end() && it->second->value == v;
  });
}

bool FakeCollector::WaitForGaugeSets(const std::string& name, int n,
                                     std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = handles_.find("QueueSizeGauge:" + name);
    return it != handles_.end() && it->second->sets >= n;
  });
}

// A failure is reported to the running test but does not end it, so callers must check for null
// before using the engine.
std::unique_ptr<Orvik> MustNew(std::vector<Option> opts) {
  auto r = NewFromOptions(opts);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return nullptr;
  return std::move(r).value();
}

JsonRecordingEngine::JsonRecordingEngine(const Level& threshold) {
  eng = MustNew({});
  auto json = std::make_shared<formatters::JSON>();
  // Without timestamps the lines can be compared as fixed text.
  json->DisableTimestamp = true;
  target = std::make_shared<RecordingTarget>();
  // With no engine, `ok` is false and AddTarget is not reached.
  ok = eng &&
       eng->AddTarget(target, "rec", std::make_shared<StdFilter>(threshold, Level{}), json, 100)
           .ok();
}

std::vector<std::string> JsonRecordingEngine::Lines() {
  // Flushed first, so that records still queued reach the target before its lines are copied.
  EXPECT_TRUE(eng->Flush().ok());
  return target->Lines();
}

}  // namespace orvik::testing
