/*
 * SeqTarget keeps one expected sequence number for each logging thread and compares each arriving
 * record with it. The vectors and the first violation's text are guarded by mu_, while the
 * counters are atomic so that they can be read without it. RunInChild forks, runs a scenario there
 * and takes the peak memory from the child's own exit accounting, so earlier work in the test
 * process does not count as the scenario's own use.
 */
#include "support/reliability_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace orvik::testing {

SeqTarget::SeqTarget(int threads, std::int64_t step, std::int64_t first)
    : step_(step),
      next_(static_cast<std::size_t>(threads), first),
      all_(static_cast<std::size_t>(threads)) {}

IOResult SeqTarget::Write(std::string_view bytes, const LogRec& rec) {
  // A missing field leaves its -1 in place, and the range check below then counts the record as a
  // violation.
  std::int64_t t = -1;
  std::int64_t seq = -1;
  for (const Field& f : rec.Fields()) {
    if (f.Key == ThreadKey) t = f.Integer;
    if (f.Key == SeqKey) seq = f.Integer;
  }
  {
    std::lock_guard lk(mu_);
    if (t < 0 || t >= static_cast<std::int64_t>(next_.size()) || seq < 0) {
      // fetch_add returns the old value, so only the first violation writes the text.
      if (violations_.fetch_add(1) == 0) firstViolation_ = "record without t/seq: " + rec.String();
    } else {
      auto& next = next_[static_cast<std::size_t>(t)];
      // With step 1 and 5 expected, a 7 counts one violation and the next expected number becomes
      // 8.
      if (seq != next && violations_.fetch_add(1) == 0) {
        firstViolation_ = "thread " + std::to_string(t) + ": expected " + std::to_string(next) +
                          ", got " + std::to_string(seq);
      }
      // Carry on from what arrived, so one fault is counted once.
      next = seq + step_;
      if (keepAll) all_[static_cast<std::size_t>(t)].push_back(seq);
    }
    // Counting under mu_ means WaitForCount cannot miss the wake-up between testing its condition
    // and going to sleep.
    count_.fetch_add(1);
  }
  cv_.notify_all();
  // The sleep comes after the lock is released, so a slow target does not block the accessors.
  // writes_ has no lock because only Write touches it.
  if (slowEvery > 0 && ++writes_ % slowEvery == 0) std::this_thread::sleep_for(slowFor);
  return {bytes.size(), {}};
}

Error SeqTarget::Shutdown() {
  ++shutdowns;
  return {};
}

std::string SeqTarget::FirstViolation() const {
  std::lock_guard lk(mu_);
  return firstViolation_;
}

std::int64_t SeqTarget::Next(int t) const {
  std::lock_guard lk(mu_);
  return next_[static_cast<std::size_t>(t)];
}

std::vector<std::int64_t> SeqTarget::Received(int t) const {
  std::lock_guard lk(mu_);
  return all_[static_cast<std::size_t>(t)];
}

bool SeqTarget::WaitForCount(std::int64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return count_.load() >= n; });
}

ChildRun RunInChild(const std::function<bool()>& scenario, std::chrono::seconds limit) {
  ChildRun out;
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.why = "fork failed";
    return out;
  }
  if (pid == 0) {
    // A hung scenario ends the child instead of the parent's wait.
    ::alarm(static_cast<unsigned>(limit.count()));
    bool ok = false;
    try {
      ok = scenario();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  pid_t r;
  do {
    // wait4 reports the resource use of this one child; a signal that interrupts the wait only
    // repeats it.
    r = ::wait4(pid, &status, 0, &ru);
  } while (r < 0 && errno == EINTR);
  if (r != pid) {
    ::kill(pid, SIGKILL);
    out.why = "wait4 failed";
    return out;
  }
  if (WIFSIGNALED(status)) {
    out.why = "child killed by signal " + std::to_string(WTERMSIG(status));
    return out;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.why = "child scenario failed";
    return out;
  }
  out.ok = true;
  // Linux gives ru_maxrss in KiB, so 2048 becomes 2097152 bytes.
  out.peakRssBytes = static_cast<std::int64_t>(ru.ru_maxrss) * 1024;
  return out;
}

std::int64_t CurrentRssBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  in >> size >> resident;
  // statm counts in pages. If it cannot be read, resident is 0 and so is the result.
  return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orvik::testing
