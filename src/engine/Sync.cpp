/*
 * Implements the blocking wait on a one-shot signal, and contexts whose deadline is set before
 * their state is wrapped and whose cancellation wakes the registered waiters.
 */
#include "engine/Sync.h"

namespace orvik {

namespace detail {

bool Signal::WaitUntil(Clock::time_point deadline) {
  if (IsClosed()) return true;
  Waiter w;
  // Registered before the loop checks the flag, so a Close in between marks the waiter woken and
  // the wait returns at once.
  notifier_.Add(&w);
  while (!IsClosed() && Clock::now() < deadline) w.WaitUntil(deadline);
  notifier_.Remove(&w);
  // Read afresh, so a close that lands right at the deadline still counts.
  return IsClosed();
}

}  // namespace detail

Context Context::Background() { return Context(std::make_shared<detail::ContextState>()); }

Context Context::WithTimeout(Clock::duration timeout) {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline;
  return Context(std::move(s));
}

void Context::Cancel() const {
  if (!state_->cancelled.exchange(true, std::memory_order_acq_rel)) state_->notifier.WakeAll();
}

bool Context::Done() const { return state_->Done(); }

Context::Clock::time_point Context::Deadline() const { return state_->deadline; }

}  // namespace orvik
