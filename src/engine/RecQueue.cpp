#include "engine/RecQueue.h"

#include <algorithm>

namespace orvik::detail {

namespace {
constexpr std::chrono::milliseconds recheckSlice{5};

// A record whose storage grew past this is deleted, not pooled: one huge
// message must not keep its memory for the life of the engine.
constexpr std::size_t maxPooledRecordBytes = 64 << 10;

bool tooBigToPool(LogRec& r) noexcept {
  auto over = [](std::size_t bytes) { return bytes > maxPooledRecordBytes; };
  return over(RecAccess::msg(r).capacity()) || over(RecAccess::level(r).Name.capacity()) ||
         over(RecAccess::fields(r).StorageBytes()) ||
         over(RecAccess::fieldsAll(r).capacity() * sizeof(Field)) ||
         over(RecAccess::frames(r).capacity() * sizeof(StackFrame)) ||
         over(RecAccess::caller(r).capacity());
}
}  // namespace

void ResetRecord(LogRec& r) noexcept {
  RecAccess::time(r) = {};
  Level& lvl = RecAccess::level(r);
  lvl.ID = 0;
  lvl.Name.clear();  // keeps the capacity, unlike assigning a new Level
  lvl.Stacktrace = false;
  lvl.Color = NoColor;
  RecAccess::logger(r) = {};
  RecAccess::msg(r).clear();
  RecAccess::fields(r).Clear();
  RecAccess::stackCount(r) = 0;
  RecAccess::flush(r).reset();
  RecAccess::frames(r).clear();
  RecAccess::fieldsAll(r).clear();
  RecAccess::caller(r).clear();
}

RecordPool::~RecordPool() {
  for (LogRec* r : free_) delete r;
}

LogRec* RecordPool::Acquire() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      LogRec* r = free_.back();
      free_.pop_back();
      return r;
    }
  }
  auto* r = new LogRec();
  RecAccess::pool(*r) = this;
  return r;
}

void RecordPool::Release(LogRec* r) noexcept {
  if (tooBigToPool(*r)) {
    delete r;
    return;
  }
  ResetRecord(*r);
  {
    std::lock_guard lk(mu_);
    if (free_.size() < maxKept_) {
      try {
        free_.push_back(r);
        return;
      } catch (...) {
      }
    }
  }
  delete r;
}

void RecRef::reset() noexcept {
  LogRec* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  // acq_rel: every holder's reads of the record happen before it is reset
  // for reuse by the thread that drops the last reference.
  if (RecAccess::refs(*p).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  RecordPool* pool = RecAccess::pool(*p);
  if (pool != nullptr) {
    pool->Release(p);
  } else {
    delete p;
  }
}

RecQueue::RecQueue(std::int64_t capacity, Signal* quit)
    : cap_(std::max<std::int64_t>(capacity, 0)), quit_(quit) {
  ring_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(cap_, 1, 1024)));
  if (quit_ != nullptr) quit_->notifier().Add(&hook_);
}

RecQueue::~RecQueue() {
  if (quit_ != nullptr) quit_->notifier().Remove(&hook_);
  while (size_ > 0) RecRef::adopt(popLocked());
}

void RecQueue::QuitHook::Wake() noexcept {
  { std::lock_guard lk(q_->mu_); }
  q_->notEmpty_.notify_all();
  q_->notFull_.notify_all();
}

bool RecQueue::canPutLocked() const noexcept {
  if (cap_ > 0) return size_ < static_cast<std::size_t>(cap_);
  return size_ == 0 && waitingTakers_ > 0;
}

void RecQueue::pushLocked(LogRec* r) {
  if (size_ == ring_.size()) {
    // Grow (only below the capacity): lay the ring out again from index 0.
    std::vector<LogRec*> bigger(
        std::min<std::size_t>(ring_.size() * 2, static_cast<std::size_t>(cap_)));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = r;
  ++size_;
  len_.store(size_, std::memory_order_relaxed);
}

LogRec* RecQueue::popLocked() noexcept {
  LogRec* r = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) % ring_.size();
  --size_;
  len_.store(size_, std::memory_order_relaxed);
  return r;
}

void RecQueue::afterPopLocked(std::unique_lock<std::mutex>& lk) {
  if (waitingPutters_ == 0 || cap_ == 0) return;
  bool wake = size_ <= static_cast<std::size_t>(cap_ / 2);
  if (!wake) {
    const auto now = Clock::now();
    wake = now - putWaitSince_ >= std::chrono::milliseconds(1);
    if (wake) putWaitSince_ = now;
  }
  if (!wake) return;
  lk.unlock();
  notFull_.notify_all();
}

bool RecQueue::TryPut(RecRef& r) {
  std::unique_lock lk(mu_);
  if (!canPutLocked()) return false;
  pushLocked(r.release());
  const bool wake = waitingTakers_ > 0;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

RecQueue::PutResult RecQueue::PutUntil(RecRef& r, Clock::time_point deadline, bool stopOnQuit) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (canPutLocked()) {
      pushLocked(r.release());
      const bool wake = waitingTakers_ > 0;
      lk.unlock();
      if (wake) notEmpty_.notify_one();
      return PutResult::Ok;
    }
    if (stopOnQuit && quit_ != nullptr && quit_->IsClosed()) return PutResult::Quit;
    if (deadline != NoDeadline && Clock::now() >= deadline) return PutResult::TimedOut;
    const auto now = Clock::now();
    if (waitingPutters_++ == 0) putWaitSince_ = now;
    // Takers wake producers in batches; a taker that frees a slot and then
    // stalls (a slow target) wakes nobody, so a producer also looks again
    // after a short slice instead of waiting out its whole time-out.
    notFull_.wait_until(lk, std::min(deadline, now + recheckSlice));
    --waitingPutters_;
  }
}

bool RecQueue::Take(RecRef& out) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (size_ > 0) {
      out = RecRef::adopt(popLocked());
      afterPopLocked(lk);
      return true;
    }
    if (quit_ != nullptr && quit_->IsClosed()) return false;
    ++waitingTakers_;
    // A rendezvous queue has room only now: let a waiting producer in.
    if (cap_ == 0 && waitingPutters_ > 0) notFull_.notify_all();
    notEmpty_.wait(lk);
    --waitingTakers_;
  }
}

bool RecQueue::TryTake(RecRef& out) {
  std::unique_lock lk(mu_);
  if (size_ == 0) return false;
  out = RecRef::adopt(popLocked());
  afterPopLocked(lk);
  return true;
}

}  // namespace orvik::detail
