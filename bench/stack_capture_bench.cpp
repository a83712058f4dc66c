// Cost of capturing raw return addresses on the logging thread, and of
// resolving them through the warm cache on the engine worker.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvik/LogRec.h"
#include "stack/Stack.h"

namespace {

// Keeps each level a real frame, so a depth of N means N frames to walk.
[[gnu::noipa]] int descend(int depth, const std::function<int()>& atBottom) {
  if (depth > 0) {
    int n = descend(depth - 1, atBottom);
    asm volatile("" ::: "memory");
    return n;
  }
  return atBottom();
}

void BM_CaptureStack(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  std::uintptr_t pcs[orvik::DefaultMaxStackFrames];
  descend(depth, [&] {
    for (auto _ : state) {
      int n = orvik::detail::CaptureStack(pcs, orvik::DefaultMaxStackFrames, 0);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(pcs);
    }
    return 0;
  });
}
BENCHMARK(BM_CaptureStack)->Arg(0)->Arg(10)->Arg(30);

// The system unwinder alone, for comparison.
void BM_CaptureStackWithUnwinder(benchmark::State& state) {
  std::uintptr_t pcs[orvik::DefaultMaxStackFrames];
  descend(static_cast<int>(state.range(0)), [&] {
    for (auto _ : state) {
      int n = orvik::detail::CaptureStackWithUnwinder(pcs, orvik::DefaultMaxStackFrames, 0);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(pcs);
    }
    return 0;
  });
}
BENCHMARK(BM_CaptureStackWithUnwinder)->Arg(10);

void BM_ResolveStackCached(benchmark::State& state) {
  std::uintptr_t pcs[orvik::DefaultMaxStackFrames];
  std::vector<orvik::StackFrame> frames;
  frames.reserve(4 * orvik::DefaultMaxStackFrames);
  descend(10, [&] {
    int n = orvik::detail::CaptureStack(pcs, orvik::DefaultMaxStackFrames, 0);
    const std::span<const std::uintptr_t> captured(pcs, n);
    frames.clear();
    orvik::detail::ResolveStack(captured, nullptr, frames);  // warms the cache
    for (auto _ : state) {
      frames.clear();
      orvik::detail::ResolveStack(captured, nullptr, frames);
      benchmark::DoNotOptimize(frames.data());
    }
    return 0;
  });
}
BENCHMARK(BM_ResolveStackCached);

}  // namespace

BENCHMARK_MAIN();
