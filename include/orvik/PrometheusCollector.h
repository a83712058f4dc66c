// A metrics collector that keeps every engine and target handle in memory
// and writes them in the Prometheus text exposition format, for a program to
// serve on its own /metrics endpoint. The engine's own handles carry the
// label target="_orvik"; each target's carry its name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Metrics.h"

namespace orvik {

// Attach it with Options::WithMetricsCollector or Orvik::SetMetricsCollector.
// Handles are lock-free atomics, so the engine's hot paths never wait on a
// scrape; WriteText may be called from any thread at any time (typically a
// request handler) and sees each value at some recent moment.
//
// Families written, each with # HELP and # TYPE lines, samples sorted by
// target name:
//   orvik_queue_size{target}     gauge: records waiting, sampled per period
//   orvik_logged_total{target}   counter: records fanned out / written
//   orvik_errors_total{target}   counter: errors reported
//   orvik_dropped_total{target}  counter: records dropped on a full queue
//   orvik_blocked_total{target}  counter: puts that found a full queue and waited
// A family with no handle yet is left out. Asking twice for the same kind
// and name returns the same handle, so a second engine that uses a name
// adds to the same series.
class PrometheusCollector final : public MetricsCollector {
 public:
  PrometheusCollector() = default;
  PrometheusCollector(const PrometheusCollector&) = delete;
  PrometheusCollector& operator=(const PrometheusCollector&) = delete;

  Result<std::shared_ptr<Gauge>> QueueSizeGauge(std::string_view name) override;
  Result<std::shared_ptr<Counter>> LoggedCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> ErrorCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> DroppedCounter(std::string_view name) override;
  Result<std::shared_ptr<Counter>> BlockedCounter(std::string_view name) override;

  // Writes the whole exposition (content type
  // "text/plain; version=0.0.4; charset=utf-8") to `w`, retrying short
  // writes; returns the sink's error.
  Error WriteText(ByteSink& w) const;
  // The same text as a string.
  std::string Text() const;

 private:
  static constexpr int Kinds = 5;
  using Handles = std::map<std::string, std::shared_ptr<void>, std::less<>>;
  std::shared_ptr<void> handle(int kind, std::string_view name);

  mutable std::mutex mu_;  // guards the maps; never held while a handle moves
  // One map a family, sorted by name so that scrapes list series in a
  // stable order.
  Handles handles_[Kinds];
};

}  // namespace orvik
