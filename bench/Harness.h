// Shared pieces of the side-by-side benchmark: the workload parameters both
// libraries run with, a cycle-counter clock for per-call timing, start
// barriers for thread groups, and the allocation counters kept by the
// replaced global operator new.
#pragma once

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <x86intrin.h>

namespace bench {

// One measured value of one run, e.g. {"mean", 35.2}. A child process prints
// these as "name value" lines for the parent to collect.
using Metrics = std::vector<std::pair<std::string, double>>;

// The record both libraries log: the load generator's message and fields.
inline constexpr std::string_view SampleMsg = "This is some sample text.";
inline constexpr std::string_view GoodToken = "Woot!";
// W3-layout: a text layout of the kind a user sets up (time with
// microseconds and the zone, the level padded, the thread, the logger's
// name, the message and the fields); spdlog's pattern writes the same parts.
inline constexpr const char* LayoutPattern =
    "{time:%Y-%m-%dT%H:%M:%S.%6f%z} {level:<5} [{thread}] {logger}: {msg} {fields}";
inline constexpr const char* SpdlogLayoutPattern = "%Y-%m-%dT%H:%M:%S.%f%z %-5l [%t] %n: %v";

// Workload sizes. Chosen so that a full run (three rounds, both libraries)
// stays well under three minutes on a shared machine.
inline constexpr std::int64_t DisabledCalls = 5'000'000;  // per thread, W0
inline constexpr int BurstRecords = 500;                  // in flight at most, W1 and A
inline constexpr int EnabledBursts1t = 200;
inline constexpr int EnabledBursts10t = 200;
inline constexpr int WarmupBursts = 10;
inline constexpr std::int64_t ThroughputRecords = 2'000'000;  // W2, all threads together
inline constexpr int QueueSize = 1000;                        // Orvik's engine and host queues
inline constexpr int SpdlogQueueSlots = 8192;
inline constexpr std::int64_t FormatRecords = 300'000;  // W3
inline constexpr int AllocBursts = 100;                 // A, after AllocWarmupBursts
// Long enough for the record and buffer pools to reach the size the bursts
// need, so that what is counted afterwards is the steady state.
inline constexpr int AllocWarmupBursts = 50;
inline constexpr std::int64_t TrickleRecords = 4000;  // trickle, one every TrickleGapMicros
inline constexpr int TrickleGapMicros = 500;
// Latency: one thread logging at Info on a fixed schedule, LatencyWarmup
// records first that are not sampled, then LatencyRecords that are; about
// two seconds at one record every 500 µs and three at one every 10 ms.
inline constexpr int LatencyFastGapMicros = 500;
inline constexpr std::int64_t LatencyFastRecords = 4000;
inline constexpr int LatencySlowGapMicros = 10'000;
inline constexpr std::int64_t LatencySlowRecords = 300;
inline constexpr std::int64_t LatencyWarmup = 50;
// The silence before the one Error record of the latency-error workload.
inline constexpr int SilenceMillis = 2000;

// Cycle counter with fences so that the timed call cannot drift across the
// reads. The invariant TSC ticks at a constant rate on this hardware.
inline std::uint64_t Ticks() noexcept {
  _mm_lfence();
  std::uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

// Nanoseconds per tick, measured once against the steady clock.
double NsPerTick();
// The cost in ticks of an empty timed region (median), subtracted from
// per-call samples.
std::uint64_t TimerOverheadTicks();

// Runs `fn(index)` on `n` threads at once; every thread starts its timed
// part after `start.arrive_and_wait()`, which fn must call exactly once.
void RunThreads(int n, const std::function<void(int, std::barrier<>&)>& fn);

// Mean and 99th percentile (in ns) of per-call samples in ticks, after
// subtracting the timer's own overhead.
std::pair<double, double> MeanAndP99(std::vector<std::uint64_t>& samples);

// CPU time the calling thread has used, in ns.
double ThreadCpuNs();
// Peak resident set of this process (VmHWM) in MiB.
double PeakRssMiB();
// CPU time (user and system) this process has used, in ms.
double ProcessCpuMs();

// The steady clock in ns, as both sides' targets stamp a record's arrival.
inline std::int64_t SteadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until `counter` reaches `target`, sleeping briefly between looks.
void WaitFor(const std::atomic<std::int64_t>& counter, std::int64_t target);

// Allocation counters fed by the replaced operator new (AllocCount.cpp).
// Counting is off unless `Enabled` is set, so that timed workloads pay only
// one relaxed load per allocation.
struct AllocCounters {
  static std::atomic<bool> Enabled;
  static std::atomic<std::int64_t> Total;
  static std::int64_t ThisThread() noexcept;
};

}  // namespace bench
