#include "engine/RecQueue.h"

#include <algorithm>

namespace orvik::detail {

namespace {

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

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
  // The logger is kept: the next use of the record most likely assigns the
  // same one, which then moves no reference count (a count that the engine
  // worker and the host workers would otherwise pass back and forth per
  // record). Pooled records so keep a logger's field list alive until they
  // are reused or the pool goes.
  RecAccess::msg(r).clear();
  RecAccess::where(r) = {};
  RecAccess::fields(r).Clear();
  RecAccess::stackCount(r) = 0;
  RecAccess::flush(r).reset();
  RecAccess::frames(r).clear();
  RecAccess::fieldsAll(r).clear();
  RecAccess::caller(r).clear();
  RecAccess::threadID(r) = 0;
  RecAccess::threadName(r).clear();
}

RecordPool::~RecordPool() {
  LogRec* r = nullptr;
  while (free_.TryPop(r)) delete r;
}

LogRec* RecordPool::Acquire() {
  LogRec* r = nullptr;
  // A pop finds nothing both when the pool is empty and when the record
  // next in line is still being given back (its push claimed, not yet
  // published); the latter lasts a few instructions, so it is waited for a
  // little rather than answered with a new record: the pool would
  // otherwise grow, an allocation at a time, long after it holds enough.
  bool got = free_.TryPop(r);
  for (int i = 0; !got && i < 64 && free_.Size() > 0; ++i) {
    cpuRelax();
    got = free_.TryPop(r);
  }
  if (got) {
    // Emptied here rather than when released: the thread that fills the
    // record writes these lines next anyway, and the thread that let it go
    // (a host worker, which only read it) is spared writing lines that
    // would then have to travel back to this one's cache.
    ResetRecord(*r);
    RecAccess::refs(*r).store(0, std::memory_order_relaxed);
    return r;
  }
  r = new LogRec();
  RecAccess::pool(*r) = this;
  made_.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void RecordPool::Reserve(std::size_t n) {
  n = std::min(n, free_.Cells());
  while (made_.load(std::memory_order_relaxed) < n) {
    auto r = std::make_unique<LogRec>();
    RecAccess::pool(*r) = this;
    // Room for what most records hold, so that their first use allocates
    // nothing either (the room is kept across uses).
    RecAccess::msg(*r).reserve(32);
    RecAccess::fields(*r).Text(64);
    RecAccess::fields(*r).Clear();
    RecAccess::fieldsAll(*r).reserve(4);
    RecAccess::caller(*r).reserve(64);
    made_.fetch_add(1, std::memory_order_relaxed);
    if (!free_.TryPush(r.get())) return;  // full: the unique_ptr deletes it
    (void)r.release();
  }
}

void RecordPool::Release(LogRec* r) noexcept {
  if (tooBigToPool(*r)) {
    delete r;
    return;
  }
  // Owned user values and a flush signal are let go now, not at reuse: a
  // pooled record must not keep user objects alive.
  if (RecAccess::fields(*r).HoldsValues() || RecAccess::flush(*r) != nullptr) ResetRecord(*r);
  if (!free_.TryPush(r)) delete r;
}

void RecRef::reset() noexcept {
  LogRec* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  // acq_rel: every holder's reads of the record happen before it is reset
  // for reuse by the thread that drops the last reference. A count of one
  // seen here is this reference alone: no other holder is left to add or
  // drop one, and the acquire load pairs with the release part of every
  // earlier holder's decrement, so the locked decrement (on a line the
  // other side last wrote) is saved. The pool sets the count of a record
  // it hands out again.
  std::atomic<int>& refs = RecAccess::refs(*p);
  if (refs.load(std::memory_order_acquire) != 1 &&
      refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  RecordPool* pool = RecAccess::pool(*p);
  if (pool != nullptr) {
    pool->Release(p);
  } else {
    delete p;
  }
}

namespace {

// Waits on `cv` until notified or `deadline`; false once the deadline has
// passed. No deadline (the largest time point) waits without a timer.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
               Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    cv.wait(lk);
    return true;
  }
  return cv.wait_until(lk, deadline) == std::cv_status::no_timeout;
}

// Spins until `ready()` or until `spin` has passed; the clock is read only
// every 64 rounds. It does not yield: on a busy machine a yield hands the
// CPU to another process for a whole time slice, far longer than the wait.
template <typename Ready>
bool spinFor(std::chrono::microseconds spin, Ready ready) {
  const auto until = Clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpuRelax();
    if ((i & 63) == 0 && Clock::now() >= until) return ready();
  }
}
}  // namespace

RecQueue::RecQueue(std::int64_t capacity, Signal* quit, std::chrono::microseconds takerSpin)
    : takerSpin_(takerSpin),
      cap_(std::max<std::int64_t>(capacity, 0)),
      // A look per eighth of the queue at most, so that a small queue's
      // producers are let in about as soon as before.
      checkEvery_(static_cast<unsigned>(std::clamp<std::int64_t>(cap_ / 8, 1, 16))),
      quit_(quit) {
  if (cap_ >= 2 && cap_ <= ringCapacity) {
    ring_ = std::make_unique<MpmcRing<LogRec*>>(static_cast<std::size_t>(cap_));
  } else {
    vec_.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(cap_, 1, 1024)));
  }
  if (quit_ != nullptr) quit_->notifier().Add(&hook_);
}

RecQueue::~RecQueue() {
  if (quit_ != nullptr) quit_->notifier().Remove(&hook_);
  if (ring_ != nullptr) {
    LogRec* p = nullptr;
    while (ring_->TryPop(p)) RecRef::adopt(p);
  }
  while (size_ > 0) RecRef::adopt(popLocked());
}

void RecQueue::QuitHook::Wake() noexcept {
  { std::lock_guard lk(q_->mu_); }
  q_->notEmpty_.notify_all();
  q_->notFull_.notify_all();
}

void RecQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_release);
  }
  notFull_.notify_all();
}

// ------------------------------------------------------------ lock-free mode

// The fence pairs with the one a parking taker makes after announcing
// itself: either this producer sees the taker asleep, or the taker's last
// look finds the record.
void RecQueue::wakeTaker() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepingTakers_.load(std::memory_order_relaxed) == 0) return;
  // Taking the lock orders the notify after the taker's wait has begun.
  { std::lock_guard lk(mu_); }
  notEmpty_.notify_one();
}

// How many parked producers a take lets go, with `size` records left and
// `waiting` producers parked: none while the queue is more than half full
// (each wake-up costs the taker a system call, so they come in batches),
// then as many as there is room for, each to a slot of its own; and one as
// soon as the oldest has waited a millisecond, so that a taker that drains
// slowly still lets them in. A queue of one has room for one whenever a
// record is taken.
int RecQueue::wakeCount(std::size_t size, int waiting) noexcept {
  if (waiting <= 0 || cap_ == 0) return 0;
  const auto cap = static_cast<std::size_t>(cap_);
  const std::size_t room = size < cap ? cap - size : 0;
  if (room == 0) return 0;
  if (size <= cap / 2) return static_cast<int>(std::min<std::size_t>(room, waiting));
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (Clock::duration(now - putWaitSince_.load(std::memory_order_relaxed)) <
      std::chrono::milliseconds(1)) {
    return 0;
  }
  putWaitSince_.store(now, std::memory_order_relaxed);
  return 1;
}

void RecQueue::wakePutters(int n) {
  if (n <= 0) return;
  if (n >= waitingPutters_.load(std::memory_order_relaxed)) {
    notFull_.notify_all();
  } else {
    for (int i = 0; i < n; ++i) notFull_.notify_one();
  }
}

// The fence pairs with the one a parking producer makes after announcing
// itself: either this taker sees it waiting, or its last look finds room.
void RecQueue::wakePutter() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The size only when someone waits: it reads the producers' line.
  const int waiting = waitingPutters_.load(std::memory_order_relaxed);
  if (waiting <= 0) return;
  const int n = wakeCount(ring_->Size(), waiting);
  if (n == 0) return;
  { std::lock_guard lk(mu_); }
  wakePutters(n);
}

bool RecQueue::ringPut(RecRef& r) {
  if (closed_.load(std::memory_order_relaxed)) return false;
  if (!ring_->TryPush(r.get())) return false;
  (void)r.release();
  wakeTaker();
  return true;
}

void RecQueue::afterRingPop() { wakePutter(); }

bool RecQueue::ringTake(RecRef& out) {
  LogRec* p = nullptr;
  if (!ring_->TryPop(p)) return false;
  out = RecRef::adopt(p);
  afterRingPop();
  return true;
}

// The taker's own takes look for parked producers once per checkEvery_
// records, and always before it spins or parks: each look costs a full
// fence. Producers are let go in batches anyway (see wakeCount), and one
// that a look missed finds room by its own recheck.
bool RecQueue::ringTakeCounted(RecRef& out) {
  LogRec* p = nullptr;
  if (!ring_->TryPop(p)) {
    if (uncheckedTakes_.load(std::memory_order_relaxed) != 0) {
      uncheckedTakes_.store(0, std::memory_order_relaxed);
      afterRingPop();
    }
    return false;
  }
  out = RecRef::adopt(p);
  const unsigned n = uncheckedTakes_.load(std::memory_order_relaxed) + 1;
  if (n >= checkEvery_) {
    uncheckedTakes_.store(0, std::memory_order_relaxed);
    afterRingPop();
  } else {
    uncheckedTakes_.store(n, std::memory_order_relaxed);
  }
  return true;
}

RecQueue::TakeResult RecQueue::takeRing(RecRef& out, Clock::time_point deadline) {
  for (;;) {
    if (ringTakeCounted(out)) return TakeResult::Got;
    if (spinFor(takerSpin_, [&] { return ringTake(out); })) return TakeResult::Got;
    std::unique_lock lk(mu_);
    sleepingTakers_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    LogRec* p = nullptr;
    if (ring_->TryPop(p)) {
      sleepingTakers_.fetch_sub(1, std::memory_order_relaxed);
      lk.unlock();
      out = RecRef::adopt(p);
      afterRingPop();
      return TakeResult::Got;
    }
    // Checked under the lock, after the spin: a quit that closed while
    // spinning has already woken nobody.
    if (quit_ != nullptr && quit_->IsClosed()) {
      sleepingTakers_.fetch_sub(1, std::memory_order_relaxed);
      closed_.store(true, std::memory_order_release);
      lk.unlock();
      notFull_.notify_all();
      return TakeResult::Quit;
    }
    const bool timedOut = !waitUntil(notEmpty_, lk, deadline);
    sleepingTakers_.fetch_sub(1, std::memory_order_relaxed);
    if (timedOut) {
      lk.unlock();  // a pop may wake a producer, which takes the lock
      return ringTake(out) ? TakeResult::Got : TakeResult::TimedOut;
    }
  }
}

RecQueue::PutResult RecQueue::putUntilRing(RecRef& r, Clock::time_point deadline, bool stopOnQuit) {
  for (;;) {
    if (ringPut(r)) return PutResult::Ok;
    const auto now = Clock::now();
    std::unique_lock lk(mu_);
    if (waitingPutters_.fetch_add(1, std::memory_order_relaxed) == 0) {
      putWaitSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Pairs with the taker's fence after a pop: either it sees this
    // producer waiting, or this last look finds the slot it freed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    PutResult res = PutResult::Ok;
    bool done = true;
    const bool closed = closed_.load(std::memory_order_relaxed);
    if (!closed && ring_->TryPush(r.get())) {
      (void)r.release();
    } else if (closed || (stopOnQuit && quit_ != nullptr && quit_->IsClosed())) {
      res = PutResult::Quit;
    } else if (deadline != NoDeadline && now >= deadline) {
      res = PutResult::TimedOut;
    } else {
      done = false;
      // See recheckSlice: a wake-up may have gone to a producer that left.
      notFull_.wait_until(lk, std::min(deadline, now + recheckSlice));
    }
    waitingPutters_.fetch_sub(1, std::memory_order_relaxed);
    if (done) {
      lk.unlock();
      if (res == PutResult::Ok) wakeTaker();
      return res;
    }
  }
}

// --------------------------------------------------------------- locked mode

bool RecQueue::canPutLocked() const noexcept {
  if (cap_ > 0) return size_ < static_cast<std::size_t>(cap_);
  return size_ == 0 && waitingTakers_.load(std::memory_order_relaxed) > 0;
}

void RecQueue::pushLocked(LogRec* r) {
  if (size_ == vec_.size()) {
    // Grow (only below the capacity): lay the ring out again from index 0.
    std::vector<LogRec*> bigger(
        std::min<std::size_t>(vec_.size() * 2, static_cast<std::size_t>(cap_)));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = vec_[(head_ + i) % vec_.size()];
    vec_.swap(bigger);
    head_ = 0;
  }
  vec_[(head_ + size_) % vec_.size()] = r;
  ++size_;
  len_.store(size_, std::memory_order_relaxed);
}

LogRec* RecQueue::popLocked() noexcept {
  LogRec* r = vec_[head_];
  vec_[head_] = nullptr;
  head_ = (head_ + 1) % vec_.size();
  --size_;
  len_.store(size_, std::memory_order_relaxed);
  return r;
}

// A rendezvous queue frees no slot by a take (its room comes from a taker
// waiting, see Take).
void RecQueue::afterPopLocked(std::unique_lock<std::mutex>& lk) {
  const int n = wakeCount(size_, waitingPutters_.load(std::memory_order_relaxed));
  lk.unlock();
  wakePutters(n);
}

bool RecQueue::TryPutQuiet(RecRef& r) {
  if (ring_ == nullptr) return TryPut(r);
  if (!ring_->TryPush(r.get())) return false;
  (void)r.release();
  return true;
}

bool RecQueue::TryPut(RecRef& r) {
  if (ring_ != nullptr) return ringPut(r);
  std::unique_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed) || !canPutLocked()) return false;
  pushLocked(r.release());
  const bool wake = waitingTakers_.load(std::memory_order_relaxed) > 0;
  lk.unlock();
  if (wake) notEmpty_.notify_one();
  return true;
}

RecQueue::PutResult RecQueue::PutUntil(RecRef& r, Clock::time_point deadline, bool stopOnQuit) {
  if (ring_ != nullptr) return putUntilRing(r, deadline, stopOnQuit);
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return PutResult::Quit;
    if (canPutLocked()) {
      pushLocked(r.release());
      const bool wake = waitingTakers_.load(std::memory_order_relaxed) > 0;
      lk.unlock();
      if (wake) notEmpty_.notify_one();
      return PutResult::Ok;
    }
    if (stopOnQuit && quit_ != nullptr && quit_->IsClosed()) return PutResult::Quit;
    if (deadline != NoDeadline && Clock::now() >= deadline) return PutResult::TimedOut;
    const auto now = Clock::now();
    if (waitingPutters_.fetch_add(1, std::memory_order_relaxed) == 0) {
      putWaitSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A wake-up that went to a producer that was just leaving is made good
    // by this slice.
    notFull_.wait_until(lk, std::min(deadline, now + recheckSlice));
    waitingPutters_.fetch_sub(1, std::memory_order_relaxed);
  }
}

RecQueue::TakeResult RecQueue::TakeUntil(RecRef& out, Clock::time_point deadline) {
  if (ring_ != nullptr) return takeRing(out, deadline);
  std::unique_lock lk(mu_);
  for (;;) {
    if (size_ > 0) {
      out = RecRef::adopt(popLocked());
      afterPopLocked(lk);
      return TakeResult::Got;
    }
    if (quit_ != nullptr && quit_->IsClosed()) {
      closed_.store(true, std::memory_order_release);
      lk.unlock();
      notFull_.notify_all();
      return TakeResult::Quit;
    }
    waitingTakers_.fetch_add(1, std::memory_order_relaxed);
    // A rendezvous queue has room only now: let one waiting producer in.
    if (cap_ == 0 && waitingPutters_.load(std::memory_order_relaxed) > 0) notFull_.notify_one();
    const bool timedOut = !waitUntil(notEmpty_, lk, deadline);
    waitingTakers_.fetch_sub(1, std::memory_order_relaxed);
    if (timedOut && size_ == 0) return TakeResult::TimedOut;
  }
}

bool RecQueue::TryTake(RecRef& out) {
  if (ring_ != nullptr) return ringTake(out);
  std::unique_lock lk(mu_);
  if (size_ == 0) return false;
  out = RecRef::adopt(popLocked());
  afterPopLocked(lk);
  return true;
}

}  // namespace orvik::detail
