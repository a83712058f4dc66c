// The cost of formatting one record on a target's worker: the plain line,
// the text layout with its default pattern (the same bytes) and with a
// richer one, and the JSON formatter for comparison. The record carries a
// message, a caller and four fields (text, integer, float, duration).
// Reports the heap allocations per record as well, which should be 0 for
// every formatter once the buffer has grown.
//
//   layout_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "RecAccess.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/Layout.h"

namespace {

std::atomic<long> allocations{0};

std::unique_ptr<orvik::LogRec> sampleRecord() {
  using orvik::detail::RecAccess;
  auto rec = std::make_unique<orvik::LogRec>();
  RecAccess::time(*rec) = orvik::Now();
  RecAccess::level(*rec) = orvik::Level::Info;
  RecAccess::msg(*rec) = "This is some sample text.";
  RecAccess::where(*rec) = orvik::CallSite("bench/layout_bench.cpp", 42, "handle");
  RecAccess::caller(*rec) = "bench/layout_bench.cpp:42";
  const orvik::Field fields[] = {
      orvik::String("user", "ada"),
      orvik::Int("items", 3),
      orvik::Float64("ratio", 0.25),
      orvik::Duration("took", std::chrono::microseconds(1500)),
  };
  RecAccess::fields(*rec).Assign(fields);
  const auto own = RecAccess::fields(*rec).Fields();
  RecAccess::fieldsAll(*rec).assign(own.begin(), own.end());
  return rec;
}

void run(benchmark::State& state, const orvik::Formatter& f) {
  const auto rec = sampleRecord();
  orvik::Buffer buf;
  buf.Reserve(1024);
  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    buf.Reset();
    if (orvik::Error e = f.Format(*rec, rec->Level(), buf)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(buf.Bytes().data());
  }
  const long allocs = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/rec"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(buf.Len());
}

void BM_Plain(benchmark::State& state) { run(state, orvik::DefaultFormatter()); }

void BM_LayoutDefault(benchmark::State& state) {
  run(state, *orvik::formatters::NewLayout().value());
}

void BM_LayoutRich(benchmark::State& state) {
  run(state, *orvik::formatters::NewLayout(
                  "{time:%Y-%m-%dT%H:%M:%S.%6f%z} {level:<5} {caller}: {msg} {fields}")
                  .value());
}

void BM_JSON(benchmark::State& state) { run(state, orvik::formatters::JSON()); }

BENCHMARK(BM_Plain);
BENCHMARK(BM_LayoutDefault);
BENCHMARK(BM_LayoutRich);
BENCHMARK(BM_JSON);

}  // namespace

// Counting allocations: every operator new of this program comes here. Kept
// out of line, so that GCC does not pair an inlined free with the new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
