// An in-memory metrics collector: one gauge or counter per kind and name,
// kept for the collector's life, whose five values per name can be read
// back at any time. The load-test command attaches one and prints it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/Error.h"
#include "orvik/Metrics.h"

namespace orvik::test {

class TestMetricsCollector;

// A gauge that keeps its value in memory (read with
// TestMetricsCollector::Get).
class TestGauge final : public Gauge {
 public:
  void Set(double val) override;
  void Add(double val) override;
  void Sub(double val) override;

 private:
  friend class TestMetricsCollector;
  double get() const;

  mutable std::mutex mux_;
  double val_ = 0;
};

// A counter that keeps its value in memory (read with
// TestMetricsCollector::Get).
class TestCounter final : public Counter {
 public:
  void Inc() override;
  void Add(double val) override;

 private:
  friend class TestMetricsCollector;
  double get() const;

  mutable std::mutex mux_;
  double val_ = 0;
};

// The five values of one name. Read one after another, each under its own
// handle's lock, so they are not one consistent snapshot.
struct TestMetrics {
  // The queue size, and the counts of records logged, of errors, of
  // records dropped and of blocked calls.
  double QueueSize = 0;
  double Logged = 0;
  double Errors = 0;
  double Dropped = 0;
  double Blocked = 0;
};

// Never fails and never forgets a handle: a handle, once made for a kind and
// name, is returned for every later request of that kind and name. Requests
// and Get may come from any threads at once; the tables are behind one mutex
// that is held only for the look-up, never while a handle's value is read.
class TestMetricsCollector final : public MetricsCollector {
 public:
  Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view target) override;
  Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view target) override;
  Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view target) override;
  Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view target) override;
  Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view target) override;

  // The current values for `target`; a kind without a handle for that name
  // reads 0. Creates nothing.
  TestMetrics Get(std::string_view target) const;

 private:
  template <typename H>
  using Table = std::map<std::string, std::shared_ptr<H>, std::less<>>;

  template <typename H>
  std::shared_ptr<H> handle(Table<H>& table, std::string_view target);
  template <typename H>
  std::shared_ptr<H> find(const Table<H>& table, std::string_view target) const;

  mutable std::mutex mux_;
  Table<TestGauge> queueSizeGauges_;
  Table<TestCounter> loggedCounters_;
  Table<TestCounter> errorCounters_;
  Table<TestCounter> droppedCounters_;
  Table<TestCounter> blockedCounters_;
};

std::shared_ptr<TestMetricsCollector> NewTestMetricsCollector();

}  // namespace orvik::test
