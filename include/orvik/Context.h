// A context bounds how long Flush and Shutdown may wait: it ends at its
// deadline or when its owner cancels it, whichever comes first.
#pragma once

#include <chrono>
#include <memory>

namespace orvik {

namespace detail {
struct ContextState;
}

// Cheap to copy; all copies share one state. Safe to use from any thread.
class Context {
 public:
  // The clock of deadlines.
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  static Context Background();
  // A context that ends `timeout` from now (at once for zero or negative).
  static Context WithTimeout(Clock::duration timeout);
  // A context that ends at `deadline`.
  static Context WithDeadline(Clock::time_point deadline);

  // Ends the context now; every waiter wakes. Calling it again does nothing.
  void Cancel() const;
  // True once the deadline has passed or Cancel was called.
  bool Done() const;
  // The deadline; Clock::time_point::max() for a context without one.
  Clock::time_point Deadline() const;

  // The shared state, for the engine's waits.
  const std::shared_ptr<detail::ContextState>& state() const noexcept { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace orvik
