// Cost of capturing raw return addresses on the logging thread, and of
// resolving them through the warm cache on the engine worker.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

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
// Several logging threads at once: the load-counter check takes the
// loader's lock for a moment on each capture.
BENCHMARK(BM_CaptureStack)->Arg(10)->Threads(4)->Threads(8);

// The two ways of keeping cached unwind rules from outliving their objects,
// on their own: one dl_iterate_phdr step per capture (what the capture
// does) against one lock-free _dl_find_object per frame of a 30-frame
// capture.
void BM_LoadCountersPerCapture(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::detail::LoadGeneration());
}
BENCHMARK(BM_LoadCountersPerCapture)->Threads(1)->Threads(8);

void BM_FindObjectPerFrame(benchmark::State& state) {
  std::uintptr_t pcs[orvik::DefaultMaxStackFrames];
  descend(30, [&] {
    const int n = orvik::detail::CaptureStack(pcs, orvik::DefaultMaxStackFrames, 0);
    for (auto _ : state) {
      for (int i = 0; i < n; ++i) {
        dl_find_object found;
        benchmark::DoNotOptimize(_dl_find_object(reinterpret_cast<void*>(pcs[i] - 1), &found));
      }
    }
    return 0;
  });
}
BENCHMARK(BM_FindObjectPerFrame)->Threads(1)->Threads(8);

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
