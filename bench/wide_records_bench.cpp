// The logging thread's cost of an enabled call by the number of fields it
// carries: records that fit a slot of the thread's ring are written there in
// place, larger ones are built on the caller. Each iteration times a burst
// of calls (the clock runs only around the calls), then waits, untimed,
// until the target has written the burst, so every burst finds its ring
// empty, as a service that logs in bursts does.
//
//   wide_records_bench [--benchmark_filter=...]
//
// Arg: fields per call (integers, and one text among them).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "CountingTarget.h"
#include "orvik/Orvik.h"

namespace {

using bench::CountingTarget;
using bench::PlainFormatter;

constexpr int burst = 500;

void BM_EnabledCall(benchmark::State& state) {
  const auto nfields = static_cast<std::size_t>(state.range(0));
  auto made = orvik::New(orvik::MaxQueueSize(1000));
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  auto engine = std::move(made).value();
  auto target = std::make_shared<CountingTarget>();
  if (auto err = engine->AddTarget(
          target, "count", std::make_shared<orvik::StdFilter>(orvik::Level::Warn, orvik::Level{}),
          std::make_shared<PlainFormatter>(), 1000)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < nfields; ++i) keys.push_back("key" + std::to_string(i));
  std::vector<orvik::Field> fields;
  for (std::size_t i = 0; i < nfields; ++i) {
    fields.push_back(i == 1 ? orvik::String(keys[i], "Woot!")
                            : orvik::Int(keys[i], static_cast<std::int64_t>(i) * 1000));
  }
  const orvik::Logger log = engine->NewLogger();
  std::int64_t expect = 0;
  double calls = 0;
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) {
      log.Log(orvik::Level::Error, "This is some sample text.", fields);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(took);
    ns += took * 1e9;
    calls += burst;
    expect += burst;
    while (target->written.load(std::memory_order_acquire) < expect) std::this_thread::yield();
  }
  state.counters["ns_per_call"] = ns / calls;
  if (auto err = engine->Shutdown()) std::fprintf(stderr, "shutdown: %s\n", err.Message().c_str());
}
BENCHMARK(BM_EnabledCall)->Arg(2)->Arg(5)->Arg(8)->Arg(12)->UseManualTime()->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
