/*
 * Keeps metrics in memory so that a test can read them back by target name. Callers obtain a gauge
 * or counter and update it directly; Get later collects the current values for one target. One
 * lock guards the tables and each handle has its own for its value, so updating a handle never
 * waits for a table lookup.
 */
#include "orvik/test/TestMetricsCollector.h"

namespace orvik::test {

void TestGauge::Set(double val) {
  std::lock_guard lock(mux_);
  val_ = val;
}

void TestGauge::Add(double val) {
  std::lock_guard lock(mux_);
  val_ += val;
}

void TestGauge::Sub(double val) {
  std::lock_guard lock(mux_);
  val_ -= val;
}

double TestGauge::get() const {
  std::lock_guard lock(mux_);
  return val_;
}

void TestCounter::Inc() {
  std::lock_guard lock(mux_);
  val_ += 1.0;
}

void TestCounter::Add(double val) {
  std::lock_guard lock(mux_);
  val_ += val;
}

double TestCounter::get() const {
  std::lock_guard lock(mux_);
  return val_;
}

template <typename H>
std::shared_ptr<H> TestMetricsCollector::handle(Table<H>& table, std::string_view target) {
  // Lookup and insertion share one lock, so two threads asking for the same new target receive the
  // same handle. Later requests return it again, and its value carries on.
  std::lock_guard lock(mux_);
  auto it = table.find(target);
  if (it == table.end()) it = table.emplace(std::string(target), std::make_shared<H>()).first;
  return it->second;
}

// The handle is copied out under the table lock and read after it is
// released, so the table lock never nests around a handle's lock.
template <typename H>
std::shared_ptr<H> TestMetricsCollector::find(const Table<H>& table,
                                              std::string_view target) const {
  std::lock_guard lock(mux_);
  auto it = table.find(target);
  // An unknown target gives null and, unlike in handle, no entry is created.
  return it == table.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Gauge>> TestMetricsCollector::QueueSizeGauge(std::string_view target) {
  return std::shared_ptr<Gauge>(handle(queueSizeGauges_, target));
}

Result<std::shared_ptr<Counter>> TestMetricsCollector::LoggedCounter(std::string_view target) {
  return std::shared_ptr<Counter>(handle(loggedCounters_, target));
}

Result<std::shared_ptr<Counter>> TestMetricsCollector::ErrorCounter(std::string_view target) {
  return std::shared_ptr<Counter>(handle(errorCounters_, target));
}

Result<std::shared_ptr<Counter>> TestMetricsCollector::DroppedCounter(std::string_view target) {
  return std::shared_ptr<Counter>(handle(droppedCounters_, target));
}

Result<std::shared_ptr<Counter>> TestMetricsCollector::BlockedCounter(std::string_view target) {
  return std::shared_ptr<Counter>(handle(blockedCounters_, target));
}

TestMetrics TestMetricsCollector::Get(std::string_view target) const {
  // A handle nobody has requested yet reads as 0, so an unknown target yields all zeros and not an
  // error.
  auto value = [](const auto& h) { return h ? h->get() : 0.0; };
  TestMetrics m;
  // The five values are read one after another under separate locks. Updates may fall between
  // them, so the result is a single moment's picture only when the writers are idle.
  m.QueueSize = value(find(queueSizeGauges_, target));
  m.Logged = value(find(loggedCounters_, target));
  m.Errors = value(find(errorCounters_, target));
  m.Dropped = value(find(droppedCounters_, target));
  m.Blocked = value(find(blockedCounters_, target));
  return m;
}

std::shared_ptr<TestMetricsCollector> NewTestMetricsCollector() {
  return std::make_shared<TestMetricsCollector>();
}

}  // namespace orvik::test
