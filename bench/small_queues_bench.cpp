// Ten producers into one target through small queues: the cost of a put
// that has to wait for room. Each run logs a fixed number of records from
// ten threads and waits until the target has written the last one; the
// counters give records per second of wall time and the process CPU time
// per record (a collapse shows as idle CPU, a wake-up storm as CPU time
// close to wall time).
//
//   small_queues_bench [--benchmark_filter=...]
//
// Args: host queue size, engine queue size.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CountingTarget.h"
#include "orvik/Orvik.h"

namespace {

using bench::CountingTarget;
using bench::PlainFormatter;

constexpr int producers = 10;
constexpr std::int64_t records = 20000;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void BM_TenProducersOneTarget(benchmark::State& state) {
  const std::int64_t hostQueue = state.range(0);
  const std::int64_t engineQueue = state.range(1);
  double cpu = 0;
  double wall = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    auto made = orvik::New(orvik::MaxQueueSize(engineQueue));
    if (!made.ok()) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    std::unique_ptr<orvik::Orvik> eng = std::move(made).value();
    auto target = std::make_shared<CountingTarget>();
    if (orvik::Error e =
            eng->AddTarget(target, "t", nullptr, std::make_shared<PlainFormatter>(), hostQueue)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p) {
      ts.emplace_back([&] {
        orvik::Logger log = eng->NewLogger();
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (std::int64_t i = 0; i < records / producers; ++i) log.Fatal("record");
      });
    }
    const double cpu0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : ts) t.join();
    while (target->written.load(std::memory_order_acquire) < records) std::this_thread::yield();
    const auto t1 = std::chrono::steady_clock::now();
    cpu += processCpuSeconds() - cpu0;
    wall += std::chrono::duration<double>(t1 - t0).count();
    done += records;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    (void)eng->Shutdown();
  }
  state.counters["records_per_s"] = static_cast<double>(done) / wall;
  state.counters["cpu_us_per_record"] = cpu / static_cast<double>(done) * 1e6;
  state.counters["cpu_per_wall"] = cpu / wall;
}

BENCHMARK(BM_TenProducersOneTarget)
    ->ArgNames({"host_queue", "engine_queue"})
    ->Args({1, 1000})
    ->Args({16, 1000})
    ->Args({1000, 1000})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
