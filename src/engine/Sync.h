// Waiting primitives of the engine: one-shot signals, the completion of flush
// markers, the state behind Context, and a wait that ends on whichever of
// several sources fires first. Nothing here polls: every wait blocks on a
// condition variable and is woken by the source that fires.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "orvik/Context.h"

namespace orvik::detail {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point NoDeadline = Clock::time_point::max();

// Something a source wakes when it fires. Wake is called with the source's
// own lock held, so it must not call back into the source.
class Wakeable {
 public:
  virtual void Wake() noexcept = 0;

 protected:
  ~Wakeable() = default;
};

// The list of parties to wake when a source fires. A party removes itself
// before it goes away; Remove takes the same lock as WakeAll, so a party is
// never woken after Remove has returned.
class Notifier {
 public:
  void Add(Wakeable* w) {
    std::lock_guard lk(mu_);
    list_.push_back(w);
  }
  void Remove(Wakeable* w) {
    std::lock_guard lk(mu_);
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) list_.erase(it);
  }
  void WakeAll() noexcept {
    std::lock_guard lk(mu_);
    for (Wakeable* w : list_) w->Wake();
  }

 private:
  std::mutex mu_;
  std::vector<Wakeable*> list_;
};

// A parking spot for one waiting thread, registered with the sources it
// waits for. Lives on the waiting thread's stack.
class Waiter final : public Wakeable {
 public:
  void Wake() noexcept override {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Blocks until woken (since the last call) or until `deadline`.
  void WaitUntil(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (deadline == NoDeadline) {
      cv_.wait(lk, [this] { return woken_; });
    } else {
      cv_.wait_until(lk, deadline, [this] { return woken_; });
    }
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A one-shot signal: closed once, after which every waiter, present and
// future, sees it. Closing again does nothing.
class Signal {
 public:
  void Close() noexcept {
    if (!closed_.exchange(true, std::memory_order_acq_rel)) notifier_.WakeAll();
  }
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
  Notifier& notifier() noexcept { return notifier_; }
  // True when closed by `deadline`.
  bool WaitUntil(Clock::time_point deadline);

 private:
  std::atomic<bool> closed_{false};
  Notifier notifier_;
};

// The completion of one flush marker. The side that finishes the flush
// completes it without ever blocking (a receiver that gave up costs
// nothing); a side that can no longer finish it fails it, so that a wait
// for it ends at once.
struct FlushSignal {
  enum State : int { Pending = 0, Completed = 1, Failed = 2 };

  void Complete() noexcept { finish(Completed); }
  void Fail() noexcept { finish(Failed); }
  int state() const noexcept { return state_.load(std::memory_order_acquire); }
  Notifier& notifier() noexcept { return notifier_; }

 private:
  void finish(int s) noexcept {
    int expected = Pending;
    if (state_.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
      notifier_.WakeAll();
    }
  }
  std::atomic<int> state_{Pending};
  Notifier notifier_;
};

}  // namespace orvik::detail

namespace orvik::detail {

struct ContextState {
  Clock::time_point deadline = NoDeadline;
  std::atomic<bool> cancelled{false};
  Notifier notifier;

  bool Done() const noexcept {
    return cancelled.load(std::memory_order_acquire) ||
           (deadline != NoDeadline && Clock::now() >= deadline);
  }
};

// Waits until `ready()` is true, or until any of `sources` fires and
// `ready()` is then true, or until the context ends. Returns the last value
// of `ready()`. The waiter is registered before the first check, so a
// source that fires between a check and the wait is never missed.
template <typename Ready>
bool WaitFor(Ready ready, std::initializer_list<Notifier*> sources, const Context* ctx) {
  Waiter w;
  ContextState* cs = ctx != nullptr ? ctx->state().get() : nullptr;
  for (Notifier* n : sources) n->Add(&w);
  if (cs != nullptr) cs->notifier.Add(&w);
  bool ok = false;
  const Clock::time_point deadline = cs != nullptr ? cs->deadline : NoDeadline;
  for (;;) {
    if (ready()) {
      ok = true;
      break;
    }
    if (cs != nullptr && cs->Done()) break;
    w.WaitUntil(deadline);
  }
  if (cs != nullptr) cs->notifier.Remove(&w);
  for (Notifier* n : sources) n->Remove(&w);
  return ok;
}

}  // namespace orvik::detail
