// Helpers for the reliability suite: record counts scaled down under
// sanitizers, a target that checks per-thread sequence numbers as records
// arrive, and peak-memory measurement of a scenario run in a child process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Orvik.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVIK_RELIABILITY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVIK_RELIABILITY_SANITIZED 1
#endif
#endif
#ifndef ORVIK_RELIABILITY_SANITIZED
#define ORVIK_RELIABILITY_SANITIZED 0
#endif

namespace orvik::testing {

inline constexpr bool Sanitized = ORVIK_RELIABILITY_SANITIZED != 0;

// `normal` in a plain build, `sanitized` under ASan or TSan (which run the
// same work several times slower and with far more memory per allocation).
constexpr std::int64_t Scaled(std::int64_t normal, std::int64_t sanitized) {
  return Sanitized ? sanitized : normal;
}

// The key names SeqTarget reads: the logging thread's index and that
// thread's sequence number, both Int fields.
inline constexpr std::string_view ThreadKey = "t";
inline constexpr std::string_view SeqKey = "seq";

// A target that checks, record by record, that every logging thread's
// sequence numbers arrive in order with no gap and no repeat. `step` is the
// distance between two sequence numbers this target takes (a target whose
// filter takes every fourth record of each thread uses 4; `first` is the
// first number it takes). Write runs on the host worker; the accessors may
// be called from any thread.
class SeqTarget : public Target {
 public:
  SeqTarget(int threads, std::int64_t step = 1, std::int64_t first = 0);

  Error Init() override { return {}; }
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  Error Shutdown() override;

  std::int64_t Count() const { return count_.load(); }
  // Records whose numbers were not the next expected one (gap, repeat or
  // reorder), and records without the two fields.
  std::int64_t Violations() const { return violations_.load(); }
  std::string FirstViolation() const;
  // The next expected number of thread `t`, so one past the last received.
  std::int64_t Next(int t) const;
  // All sequence numbers received from thread `t`, when keepAll is set.
  std::vector<std::int64_t> Received(int t) const;
  bool WaitForCount(std::int64_t n, std::chrono::milliseconds limit) const;

  // Work done in every Write: `slowEvery` > 0 makes every slowEvery-th
  // write sleep for `slowFor` (a target that is slower than the logging
  // threads).
  int slowEvery = 0;
  std::chrono::microseconds slowFor{0};
  bool keepAll = false;
  std::atomic<int> shutdowns{0};

 private:
  const std::int64_t step_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::int64_t> next_;
  std::vector<std::vector<std::int64_t>> all_;
  std::string firstViolation_;
  std::atomic<std::int64_t> count_{0};
  std::atomic<std::int64_t> violations_{0};
  std::int64_t writes_ = 0;
};

// Runs `scenario` in a forked child (which ends with _exit: 0 when the
// scenario returned true) and returns the child's peak resident set in
// bytes, or -1 when the child failed or did not end within `limit`
// (it is killed then). The scenario must start its own threads.
struct ChildRun {
  bool ok = false;
  std::int64_t peakRssBytes = -1;
  std::string why;
};
ChildRun RunInChild(const std::function<bool()>& scenario, std::chrono::seconds limit);

// The current resident set of this process in bytes (from /proc/self/statm).
std::int64_t CurrentRssBytes();

}  // namespace orvik::testing
