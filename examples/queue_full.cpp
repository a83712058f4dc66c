// What happens when logging outruns a target: a slow target behind a small
// queue, a policy that drops records instead of waiting, and the metrics that
// show what was dropped. The numbers vary from run to run:
//
//   _orvik: queue 0, logged 884, errors 0, dropped 0, blocked 0
//   slow:   queue 0, logged 10, errors 0, dropped 874, blocked 1
//   queue-full callbacks: engine 1116, target 874
//
// The engine counts what it fanned out ("logged") but not what its own
// queue dropped; a callback that wants that number counts it, as here.
// "blocked" counts waits for room; the one here is Shutdown's flush marker.
#include <orvik/Orvik.h>
#include <orvik/test/TestMetricsCollector.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// Stands in for a slow disk or network: every write takes a millisecond.
class SlowTarget final : public orvik::Target {
 public:
  orvik::Error Init() override { return {}; }
  orvik::IOResult Write(std::string_view bytes, const orvik::LogRec&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {bytes.size(), {}};
  }
  orvik::Error Shutdown() override { return {}; }
};

void print(const orvik::test::TestMetricsCollector& metrics, const std::string& name) {
  const orvik::test::TestMetrics m = metrics.Get(name);
  std::printf("%-7s queue %g, logged %g, errors %g, dropped %g, blocked %g\n", (name + ":").c_str(),
              m.QueueSize, m.Logged, m.Errors, m.Dropped, m.Blocked);
}

}  // namespace

int main() {
  // Counters move as records pass; the queue-size gauges are sampled every
  // 250 ms (the shortest period) by the engine's metrics updaters.
  auto metrics = orvik::test::NewTestMetricsCollector();
  std::atomic<int> engineFull{0};
  std::atomic<int> targetFull{0};

  auto engine = orvik::New(
      orvik::MaxQueueSize(100), orvik::WithMetricsCollector(metrics, 250),
      // On the logging thread, when the engine queue is full. True drops the
      // record; false waits (up to the enqueue time-out) for room. Flush and
      // Shutdown send a marker through the same queue: let it wait, or the
      // flush they are waiting for never completes.
      orvik::OnQueueFull([&](const orvik::LogRec& rec, std::int64_t) {
        if (rec.IsFlushMarker()) return false;
        ++engineFull;
        return true;
      }),
      // On the engine worker, when one target's queue is full. Dropping here
      // keeps a slow target from holding up the others.
      orvik::OnTargetQueueFull([&](orvik::Target&, const orvik::LogRec& rec, std::int64_t) {
        if (rec.IsFlushMarker()) return false;
        ++targetFull;
        return true;
      }));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();
  if (orvik::Error e = orvik.AddTarget(
          std::make_shared<SlowTarget>(), "slow",
          std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}), nullptr, 10)) {
    std::fprintf(stderr, "AddTarget: %s\n", e.Message().c_str());
    return 2;
  }

  const orvik::Logger log = orvik.NewLogger();
  for (int i = 0; i < 2000; ++i) log.Info("burst", orvik::Int("i", i));

  if (orvik::Error e = orvik.Shutdown()) {
    std::fprintf(stderr, "shutdown: %s\n", e.Message().c_str());
    return 1;
  }
  print(*metrics, "_orvik");
  print(*metrics, "slow");
  std::printf("queue-full callbacks: engine %d, target %d\n", engineFull.load(), targetFull.load());
  return 0;
}
