/*
 * Keeps gauges and counters per target name and renders them in the Prometheus text exposition
 * format. Asking for a metric finds or creates a handle under the collector's mutex; the caller
 * then updates it through the handle with atomics alone, without that mutex. A scrape takes the
 * same mutex to walk the handles family by family, so no handle can be added during the walk.
 * Values may still change meanwhile, so one scrape is not a snapshot of a single moment.
 */
#include "orvik/PrometheusCollector.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace orvik {
namespace {

// One value, shared by a gauge or a counter handle. Relaxed order is enough:
// each value stands alone, and a scrape only needs some recent value of it.
class Value {
 public:
  void Add(double v) noexcept { v_.fetch_add(v, std::memory_order_relaxed); }
  void Set(double v) noexcept { v_.store(v, std::memory_order_relaxed); }
  double Get() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class PromGauge final : public Gauge {
 public:
  void Set(double v) override { value.Set(v); }
  void Add(double v) override { value.Add(v); }
  void Sub(double v) override { value.Add(-v); }
  Value value;
};

class PromCounter final : public Counter {
 public:
  void Inc() override { value.Add(1); }
  void Add(double v) override { value.Add(v); }
  Value value;
};

// Each value indexes both handles_ and familyTexts, and it also decides the concrete type behind a
// handle: QueueSize is a PromGauge, the rest are PromCounter.
enum Kind { QueueSize, Logged, Errors, Dropped, Blocked, KindCount };
static_assert(KindCount == 5, "one map a family in the collector");

struct FamilyText {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// Rows must stay in Kind order. A missing row would still compile and leave empty texts in its
// place.
constexpr FamilyText familyTexts[KindCount] = {
    {"orvik_queue_size", "gauge", "Records waiting in the queue, sampled once per update period."},
    {"orvik_logged_total", "counter",
     "Records fanned out to a target (engine) or written by the target (syslog: handed to the "
     "connection)."},
    {"orvik_errors_total", "counter", "Errors reported."},
    {"orvik_dropped_total", "counter", "Records dropped because the queue was full."},
    {"orvik_blocked_total", "counter", "Puts that found the queue full and waited for room."},
};

// A label value as the exposition format wants it: backslash, double quote
// and line feed escaped, everything else as it is.
void appendLabelValue(std::string& out, std::string_view v) {
  // Unescaped, a quote in a name would end the label early: a"b is written as a\"b.
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void appendNumber(std::string& out, double v) {
  // fmt would print nan and inf in its own spelling, so the non-finite values are written out by
  // hand.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

// Returns the same handle for a repeated kind and name, so all who ask share one value. The lookup
// and the insert happen under one lock, so two threads cannot create rival handles.
std::shared_ptr<void> PrometheusCollector::handle(int kind, std::string_view name) {
  std::lock_guard lock(mu_);
  auto& handles = handles_[kind];
  auto it = handles.find(name);
  if (it == handles.end()) {
    std::shared_ptr<void> h;
    if (kind == QueueSize) {
      h = std::make_shared<PromGauge>();
    } else {
      h = std::make_shared<PromCounter>();
    }
    it = handles.emplace(std::string(name), std::move(h)).first;
  }
  return it->second;
}

Result<std::shared_ptr<Gauge>> PrometheusCollector::QueueSizeGauge(std::string_view name) {
  // The cast from void must name the exact type that was stored; only then is the conversion to
  // the base class valid.
  return std::shared_ptr<Gauge>(std::static_pointer_cast<PromGauge>(handle(QueueSize, name)));
}

Result<std::shared_ptr<Counter>> PrometheusCollector::LoggedCounter(std::string_view name) {
  return std::shared_ptr<Counter>(std::static_pointer_cast<PromCounter>(handle(Logged, name)));
}

Result<std::shared_ptr<Counter>> PrometheusCollector::ErrorCounter(std::string_view name) {
  return std::shared_ptr<Counter>(std::static_pointer_cast<PromCounter>(handle(Errors, name)));
}

Result<std::shared_ptr<Counter>> PrometheusCollector::DroppedCounter(std::string_view name) {
  return std::shared_ptr<Counter>(std::static_pointer_cast<PromCounter>(handle(Dropped, name)));
}

Result<std::shared_ptr<Counter>> PrometheusCollector::BlockedCounter(std::string_view name) {
  return std::shared_ptr<Counter>(std::static_pointer_cast<PromCounter>(handle(Blocked, name)));
}

std::string PrometheusCollector::Text() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (int kind = 0; kind < KindCount; ++kind) {
    const auto& handles = handles_[kind];
    if (handles.empty()) continue;
    const FamilyText& f = familyTexts[kind];
    // The help text goes out unescaped, so the table must hold no line feed or backslash.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name,
                   f.type);
    for (const auto& [name, h] : handles) {
      out += f.name;
      out += "{target=\"";
      appendLabelValue(out, name);
      out += "\"} ";
      const double v = kind == QueueSize ? static_cast<const PromGauge*>(h.get())->value.Get()
                                         : static_cast<const PromCounter*>(h.get())->value.Get();
      appendNumber(out, v);
      out += '\n';
    }
  }
  return out;
}

Error PrometheusCollector::WriteText(ByteSink& w) const {
  // The lock is released once the text is built, so a slow sink does not hold up threads asking
  // for handles.
  const std::string text = Text();
  std::string_view rest = text;
  while (!rest.empty()) {
    IOResult r = w.Write(rest);
    if (r.err) return r.err;
    // Without this check, a sink that keeps taking nothing would loop forever.
    if (r.count == 0) return Error::New("prometheus: the sink accepted no bytes");
    // A partial write continues where it stopped: of 100 bytes with 60 taken, 40 remain. The min
    // keeps remove_prefix within its precondition if the sink reports more than it was given.
    rest.remove_prefix(std::min(r.count, rest.size()));
  }
  return {};
}

}  // namespace orvik
