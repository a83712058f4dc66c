// Metrics handles that an attached collector hands to the engine: a queue
// size gauge and logged, error, dropped and blocked counters, requested by
// name ("_orvik" for the engine, each target's name for its host).
#pragma once

#include <memory>
#include <string_view>

#include "orvik/Error.h"

namespace orvik {

// Handles are used by several engine threads at once: implementations must
// accept concurrent calls.
class Counter {
 public:
  virtual ~Counter() = default;
  // Adds one, or `amount` (not negative).
  virtual void Inc() = 0;
  virtual void Add(double amount) = 0;
};

// A value that goes up and down. Implementations accept concurrent calls.
class Gauge {
 public:
  virtual ~Gauge() = default;
  // Sets the value, adds to it, or subtracts from it.
  virtual void Set(double value) = 0;
  virtual void Add(double amount) = 0;
  virtual void Sub(double amount) = 0;
};

// Owned by the caller; the engine holds shared references to the collector
// and to every handle it was given. Requests come from the thread that
// attaches the collector or adds a target.
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  // The handles for `name`: its queue size, and its counts of records
  // logged, of errors, of records dropped and of blocked calls. An error
  // leaves the engine or the target without that handle.
  virtual Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view name) = 0;
  virtual Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view name) = 0;
  virtual Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view name) = 0;
  virtual Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view name) = 0;
  virtual Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view name) = 0;
};

inline constexpr long long DefMetricsUpdateFreqMillis = 15000;

}  // namespace orvik
