/*
 * Measures time, CPU use and peak memory for the workload drivers and runs their thread groups.
 * Per-call samples arrive as raw ticks: MeanAndP99 takes the cost of an empty timed region off
 * each one, then scales the results to nanoseconds, using two calibrations that are computed once
 * and kept. RunThreads returns only after joining its threads, and WaitFor lets a driver follow a
 * sink through its counter.
 */
#include "Harness.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace bench {

double NsPerTick() {
  static const double value = [] {
    using Clock = std::chrono::steady_clock;
    // Spins for at least 20 ms so that the cost of reading the clocks is small beside the
    // interval: 20,000,000 ns over 60,000,000 ticks would give 0.333 ns per tick.
    const auto c0 = Clock::now();
    const std::uint64_t t0 = Ticks();
    while (Clock::now() - c0 < std::chrono::milliseconds(20)) {
    }
    const std::uint64_t t1 = Ticks();
    const auto c1 = Clock::now();
    return std::chrono::duration<double, std::nano>(c1 - c0).count() / static_cast<double>(t1 - t0);
  }();
  return value;
}

std::uint64_t TimerOverheadTicks() {
  static const std::uint64_t value = [] {
    std::vector<std::uint64_t> s(20000);
    for (auto& v : s) {
      const std::uint64_t t0 = Ticks();
      v = Ticks() - t0;
    }
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    return s[s.size() / 2];
  }();
  return value;
}

void RunThreads(int n, const std::function<void(int, std::barrier<>&)>& fn) {
  std::barrier<> start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  // The index is copied because i moves on while the thread starts; the references stay valid
  // because the joins below come before return.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { fn(i, start); });
  for (auto& t : threads) t.join();
}

std::pair<double, double> MeanAndP99(std::vector<std::uint64_t>& samples) {
  if (samples.empty()) return {0, 0};
  const std::uint64_t over = TimerOverheadTicks();
  double sum = 0;
  for (auto& s : samples) {
    // Clamped at zero, since the unsigned subtraction would wrap for a sample below the median
    // overhead. The caller's samples are changed in place.
    s = s > over ? s - over : 0;
    sum += static_cast<double>(s);
  }
  // For 100 samples k is 99, the largest; for any non-empty input k stays below the size.
  const std::size_t k = samples.size() * 99 / 100;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  const double ns = NsPerTick();
  return {sum / static_cast<double>(samples.size()) * ns, static_cast<double>(samples[k]) * ns};
}

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double PeakRssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double ProcessCpuMs() {
  // The same clock as ThreadCpuNs, so that the one may be taken from the
  // other: getrusage's figures are split and scaled from timer ticks.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void WaitFor(const std::atomic<std::int64_t>& counter, std::int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

}  // namespace bench
