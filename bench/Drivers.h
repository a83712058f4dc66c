// Workload loops shared by both sides. Each takes a callable that logs one
// record for (thread index, count) and the sink's counter of records written,
// so both libraries run exactly the same loop around their own call.
#pragma once

#include <algorithm>
#include <chrono>

#include "Harness.h"

namespace bench {

// W0: `calls` disabled calls per thread; the mean over threads of ns/call.
// Timed in thread CPU time, so that a thread that is preempted on a busy
// machine does not count the time it did not run.
// `makeLog(t)` gives thread t its own callable, holding what that thread
// logs through, so the loop does not reach it through shared set-up state.
// Both sides force the callable inline: the loop then measures a logging
// call as written in a loop of the application's, not a call into the
// harness's closure (which the compiler stops inlining once the logging
// call's enabled half is large, as a library that writes the record at the
// call makes it).
template <typename MakeLog>
Metrics DisabledDriver(int threads, std::int64_t calls, const MakeLog& makeLog) {
  std::vector<double> perThread(static_cast<std::size_t>(threads));
  RunThreads(threads, [&](int t, std::barrier<>& start) {
    const auto log = makeLog(t);
    const std::int64_t n = calls;
    start.arrive_and_wait();
    const double t0 = ThreadCpuNs();
    for (std::int64_t i = 0; i < n; ++i) log(i);
    const double t1 = ThreadCpuNs();
    perThread[static_cast<std::size_t>(t)] = (t1 - t0) / static_cast<double>(n);
  });
  double sum = 0;
  for (double v : perThread) sum += v;
  return {{"ns", sum / threads}};
}

// W1: bursts of BurstRecords calls over all threads, each call timed; between
// bursts every thread waits until the sink has written everything, so no
// queue ever fills. The first WarmupBursts are not sampled.
template <typename LogFn>
Metrics EnabledDriver(int threads, int bursts, const LogFn& log,
                      const std::atomic<std::int64_t>& written) {
  const int perBurst = BurstRecords / threads;
  std::vector<std::vector<std::uint64_t>> samples(static_cast<std::size_t>(threads));
  std::barrier<> sync(threads);
  RunThreads(threads, [&](int t, std::barrier<>& start) {
    auto& mine = samples[static_cast<std::size_t>(t)];
    mine.reserve(static_cast<std::size_t>(bursts) * perBurst);
    std::int64_t count = 0;
    const std::int64_t base = written.load();
    start.arrive_and_wait();
    for (int b = 0; b < WarmupBursts + bursts; ++b) {
      for (int i = 0; i < perBurst; ++i) {
        const std::int64_t c = ++count * threads + t;
        const std::uint64_t t0 = Ticks();
        log(t, c);
        const std::uint64_t t1 = Ticks();
        if (b >= WarmupBursts) mine.push_back(t1 - t0);
      }
      sync.arrive_and_wait();
      WaitFor(written, base + static_cast<std::int64_t>(b + 1) * perBurst * threads);
      sync.arrive_and_wait();
    }
  });
  std::vector<std::uint64_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  auto [mean, p99] = MeanAndP99(all);
  return {{"mean", mean}, {"p99", p99}};
}

// W2: ThroughputRecords over all threads as fast as they go; the clock runs
// from the common start until the sink has written the last record.
template <typename LogFn>
Metrics ThroughputDriver(int threads, const LogFn& log, const std::atomic<std::int64_t>& written) {
  const std::int64_t perThread = ThroughputRecords / threads;
  const std::int64_t total = perThread * threads;
  const std::int64_t base = written.load();
  std::chrono::steady_clock::time_point t0;
  std::chrono::steady_clock::time_point t1;
  std::thread waiter;
  RunThreads(threads, [&](int t, std::barrier<>& start) {
    start.arrive_and_wait();
    if (t == 0) {
      t0 = std::chrono::steady_clock::now();
      waiter = std::thread([&] {
        WaitFor(written, base + total);
        t1 = std::chrono::steady_clock::now();
      });
    }
    for (std::int64_t i = 1; i <= perThread; ++i) log(t, i * threads + t);
  });
  waiter.join();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  return {{"rate", static_cast<double>(total) / secs}, {"rss", PeakRssMiB()}};
}

// A: bursts as in W1 on one thread; after the warm-up bursts, counts the
// allocations on the logging thread and in the whole process per record.
template <typename LogFn>
Metrics AllocDriver(const LogFn& log, const std::atomic<std::int64_t>& written) {
  std::int64_t count = 0;
  std::int64_t expect = written.load();
  auto burst = [&] {
    for (int i = 0; i < BurstRecords; ++i) log(0, ++count);
    expect += BurstRecords;
    WaitFor(written, expect);
    // The sink counts a record inside its write, before the worker lets the
    // record go; a pause lets the last ones return to their pool, so that
    // the next burst finds them there rather than racing their release.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  for (int b = 0; b < AllocWarmupBursts; ++b) burst();
  const std::int64_t caller0 = AllocCounters::ThisThread();
  const std::int64_t total0 = AllocCounters::Total.load();
  AllocCounters::Enabled.store(true);
  for (int b = 0; b < AllocBursts; ++b) burst();
  AllocCounters::Enabled.store(false);
  const double records = static_cast<double>(AllocBursts) * BurstRecords;
  return {{"caller", static_cast<double>(AllocCounters::ThisThread() - caller0) / records},
          {"total", static_cast<double>(AllocCounters::Total.load() - total0) / records}};
}

// W3: `fmt(i)` formats one record; ns per record over FormatRecords calls.
template <typename FormatFn>
Metrics FormatDriver(const FormatFn& fmt) {
  for (int i = 0; i < 1000; ++i) fmt(i);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < FormatRecords; ++i) fmt(i);
  const auto t1 = std::chrono::steady_clock::now();
  return {{"ns", std::chrono::duration<double, std::nano>(t1 - t0).count() /
                     static_cast<double>(FormatRecords)}};
}

// Trickle: one thread logs a record every TrickleGapMicros (on a fixed
// schedule, so a slow call does not stretch the run); the process's CPU time
// less the logging thread's own, per record, in microseconds: what the
// library's workers spend to carry a light load.
template <typename LogFn>
Metrics TrickleDriver(const LogFn& log, const std::atomic<std::int64_t>& written) {
  const std::int64_t base = written.load();
  const double process0 = ProcessCpuMs();
  const double thread0 = ThreadCpuNs();
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t i = 1; i <= TrickleRecords; ++i) {
    log(0, i);
    next += std::chrono::microseconds(TrickleGapMicros);
    std::this_thread::sleep_until(next);
  }
  WaitFor(written, base + TrickleRecords);
  const double others = (ProcessCpuMs() - process0) * 1000.0 - (ThreadCpuNs() - thread0) / 1000.0;
  return {{"cpu_us", others / static_cast<double>(TrickleRecords)}};
}

// The arrival times of a latency workload's records, stamped by the side's
// target (called by one worker) in the order the records arrive. One thread
// logs them and both libraries keep a thread's order, so the i-th arrival is
// the i-th record logged.
class Arrivals {
 public:
  explicit Arrivals(std::int64_t capacity) : at_(static_cast<std::size_t>(capacity)) {}

  // Stamps the next record's arrival with the steady clock, now.
  void Arrive() noexcept {
    const std::int64_t now = SteadyNs();
    const std::int64_t i = written.load(std::memory_order_relaxed);
    if (static_cast<std::size_t>(i) < at_.size()) at_[static_cast<std::size_t>(i)] = now;
    written.store(i + 1, std::memory_order_release);
  }
  // Valid once `written` (read with acquire) is above i.
  std::int64_t At(std::int64_t i) const { return at_[static_cast<std::size_t>(i)]; }

  std::atomic<std::int64_t> written{0};

 private:
  std::vector<std::int64_t> at_;
};

// Waits for the last arrivals of a latency workload. Their times are stamped
// by the target, so the coarse look costs the figures nothing, and it keeps
// the waiting thread's own CPU out of the per-record cost.
inline void WaitForArrivals(const Arrivals& arrivals, std::int64_t count) {
  while (arrivals.written.load(std::memory_order_acquire) < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Latency: one thread logs LatencyWarmup + `records` records, one every
// `gapMicros` on a fixed schedule; for each record after the warm-up, the
// time from just before the logging call to the record's arrival at the
// target. {"p50", "p99", "max"} in µs, and {"cpu_us"}: the CPU time of the
// whole process (the logging thread included) from the first sampled call
// to the last arrival, per sampled record.
template <typename LogFn>
Metrics LatencyDriver(int gapMicros, std::int64_t records, const LogFn& log,
                      const Arrivals& arrivals) {
  const std::int64_t total = LatencyWarmup + records;
  std::vector<std::int64_t> sent(static_cast<std::size_t>(total));
  double cpu0 = 0;
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < total; ++i) {
    if (i == LatencyWarmup) cpu0 = ProcessCpuMs();
    sent[static_cast<std::size_t>(i)] = SteadyNs();
    log(0, i);
    next += std::chrono::microseconds(gapMicros);
    std::this_thread::sleep_until(next);
  }
  WaitForArrivals(arrivals, total);
  const double cpuMs = ProcessCpuMs() - cpu0;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(records));
  for (std::int64_t i = LatencyWarmup; i < total; ++i) {
    us.push_back(static_cast<double>(arrivals.At(i) - sent[static_cast<std::size_t>(i)]) / 1e3);
  }
  std::sort(us.begin(), us.end());
  const std::size_t n = us.size();
  return {{"p50", us[n / 2]},
          {"p99", us[n * 99 / 100]},
          {"max", us.back()},
          {"cpu_us", cpuMs * 1e3 / static_cast<double>(records)}};
}

// Error after silence: LatencyWarmup records at Info as in the latency
// workload, waited for, then SilenceMillis without a record, then one record
// at Error: its time from just before the call to its arrival at the
// target. {"delay"} in µs.
template <typename InfoFn, typename ErrorFn>
Metrics SilenceDriver(const InfoFn& info, const ErrorFn& error, const Arrivals& arrivals) {
  auto next = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < LatencyWarmup; ++i) {
    info(0, i);
    next += std::chrono::microseconds(LatencyFastGapMicros);
    std::this_thread::sleep_until(next);
  }
  WaitForArrivals(arrivals, LatencyWarmup);
  std::this_thread::sleep_for(std::chrono::milliseconds(SilenceMillis));
  const std::int64_t sent = SteadyNs();
  error(0, LatencyWarmup);
  WaitForArrivals(arrivals, LatencyWarmup + 1);
  return {{"delay", static_cast<double>(arrivals.At(LatencyWarmup) - sent) / 1e3}};
}

// Idle: the process's CPU time over one second in which nothing is logged.
inline Metrics IdleDriver() {
  const double c0 = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return {{"cpu_ms", ProcessCpuMs() - c0}};
}

}  // namespace bench
