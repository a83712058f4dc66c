// Record references, the per-engine record pool and the bounded queue of
// record references that the engine and every target host read from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "RecAccess.h"
#include "engine/MpmcRing.h"
#include "engine/Sync.h"
#include "orvik/LogRec.h"

namespace orvik::detail {

// Asks for the lines of `r` ahead of their use (`write`: to be written).
// Only the address is used: `r` may be stale or gone.
inline void PrefetchRecord(const LogRec* r, bool write) noexcept {
  if (r == nullptr) return;
  const char* p = reinterpret_cast<const char*>(r);
  for (std::size_t off = 0; off < sizeof(LogRec); off += 64) {
    if (write) {
      __builtin_prefetch(p + off, 1);
    } else {
      __builtin_prefetch(p + off, 0);
    }
  }
}

// Records that are no longer referenced, kept for reuse so that an enabled
// logging call allocates nothing once the pool is warm. Thread-safe and
// lock-free: logging threads take from it and host workers give back
// without ever waiting for each other. Must outlive every record it handed
// out (it lives in the engine core, which every holder of a record keeps
// alive).
class RecordPool {
 public:
  explicit RecordPool(std::size_t maxKept = 4096) : free_(maxKept) {}
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record with no references yet and empty contents (capacity kept).
  LogRec* Acquire();
  // Makes records until the pool has made `n` in all (at most the number
  // it keeps), each with room for a typical record's texts and fields, so
  // that records in flight up to that number never allocate: sized from
  // the targets' queues when a target is added. Throws std::bad_alloc.
  void Reserve(std::size_t n);
  // Called when the last reference to `r` goes (its count may still read
  // one). A full pool, or a record whose storage grew too large, deletes
  // the record; a kept one is emptied when it is handed out again.
  void Release(LogRec* r) noexcept;
  // Asks for the lines of the record the Acquire after the next will
  // likely return, to be written (the pool's last user was most likely
  // another thread): asked for one record ahead, they arrive after the
  // record is needed; two ahead, the transfers of a run of acquisitions
  // overlap.
  void PrefetchNext() const noexcept { PrefetchRecord(free_.Peek(2), true); }

 private:
  MpmcRing<LogRec*> free_;
  std::atomic<std::size_t> made_{0};  // records made by the pool, kept or not
};

// Empties a record for reuse; the capacity of its texts and lists is kept.
void ResetRecord(LogRec& r) noexcept;

// An owning reference to a record (intrusive count in the record). The
// record goes back to its pool, or is deleted when it has none, when the
// last reference is dropped.
class RecRef {
 public:
  RecRef() noexcept = default;
  // Takes a new reference on `r`.
  explicit RecRef(LogRec* r) noexcept : p_(r) {
    if (p_ != nullptr) RecAccess::refs(*p_).fetch_add(1, std::memory_order_relaxed);
  }
  RecRef(const RecRef& o) noexcept : RecRef(o.p_) {}
  RecRef(RecRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RecRef& operator=(RecRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RecRef() { reset(); }

  void reset() noexcept;
  LogRec* get() const noexcept { return p_; }
  LogRec* operator->() const noexcept { return p_; }
  LogRec& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the reference over as a raw pointer (for queue storage).
  LogRec* release() noexcept { return std::exchange(p_, nullptr); }
  // Adopts a reference previously given up by release().
  static RecRef adopt(LogRec* r) noexcept {
    RecRef x;
    x.p_ = r;
    return x;
  }
  // The first reference to a record just taken from its pool (or made),
  // which no other thread can see yet: a plain store, no read-modify-write.
  static RecRef fresh(LogRec* r) noexcept {
    RecAccess::refs(*r).store(1, std::memory_order_relaxed);
    return adopt(r);
  }

 private:
  LogRec* p_ = nullptr;
};

// A bounded first-in-first-out queue of record references, for many
// producers and one or more takers. Capacity 0 is a rendezvous: a put
// succeeds only while a taker is waiting.
//
// For capacities from 2 to ringCapacity the records sit in a lock-free
// ring: a put or take that need not wait takes no lock. The mutex is left
// to waits (a taker parking, a producer on a full queue), to quit, and to
// the other capacities (0, 1 and very large ones), which keep their records
// in a vector that grows under the lock.
//
// Waits: a taker with nothing to take in the ring spins a few microseconds
// before it parks; producers wake one parked taker when they see one. A
// taker lets parked producers go in batches the size of the room: once the
// queue has drained to half its capacity (a queue of one: whenever a record
// is taken), as many as there are free slots, never all of them for one
// slot; and one whenever the oldest has waited a millisecond. A parked
// producer also looks for room every few milliseconds on its own, so a
// wake-up that went to a producer that was already leaving is never fatal.
//
// Once the taker has quit for good (Take returned false, or Close), every
// put is refused with Quit and parked producers are let go: nobody will
// read the queue again.
class RecQueue {
 public:
  // The largest capacity kept in the lock-free ring (its cells are
  // allocated up front).
  static constexpr std::int64_t ringCapacity = 1 << 16;

  // `quit` (may be null) ends waits: Take returns false once it is closed
  // and the queue is empty (and closes the queue to puts); PutUntil with
  // stopOnQuit gives up when it is closed. The signal must outlive the
  // queue.
  //
  // `takerSpin`: how long a taker with nothing to take keeps looking before
  // it parks. The default is long enough to catch the next record of a busy
  // producer without a wake-up, short enough that an idle queue costs next
  // to nothing; a queue fed in batches, whose producer wakes the taker once
  // per batch, does better with a short one.
  static constexpr std::chrono::microseconds DefaultTakerSpin{50};
  RecQueue(std::int64_t capacity, Signal* quit,
           std::chrono::microseconds takerSpin = DefaultTakerSpin);
  ~RecQueue();
  RecQueue(const RecQueue&) = delete;
  RecQueue& operator=(const RecQueue&) = delete;

  enum class PutResult { Ok, TimedOut, Quit };

  // Never waits. False when full or closed.
  bool TryPut(RecRef& r);
  // As TryPut, but in the lock-free mode a sleeping taker is not woken: the
  // producer calls WakeTaker once after a batch of such puts.
  bool TryPutQuiet(RecRef& r);
  void WakeTaker() {
    if (ring_ != nullptr) wakeTaker();
  }
  // Waits until `deadline` at most; on Ok `r` has been moved into the queue.
  // Quit once the queue is closed (whatever stopOnQuit says).
  PutResult PutUntil(RecRef& r, Clock::time_point deadline, bool stopOnQuit);
  enum class TakeResult { Got, TimedOut, Quit };

  // Waits for a record or for quit. A queued record is returned even when
  // quit is closed; false only when quit is closed and the queue is empty.
  bool Take(RecRef& out) { return TakeUntil(out, Clock::time_point::max()) == TakeResult::Got; }
  // Take that also gives up at `deadline` (TimedOut, `out` untouched).
  TakeResult TakeUntil(RecRef& out, Clock::time_point deadline);
  bool TryTake(RecRef& out);
  // Asks for the lines of the next two queued records (a taker about to
  // work on the one it took): their transfer from the producer's cache
  // overlaps the work instead of stalling the next take.
  void PrefetchNext() const noexcept {
    if (ring_ == nullptr) return;
    PrefetchRecord(ring_->Peek(0), false);
    PrefetchRecord(ring_->Peek(1), false);
  }
  // The taker is gone for good: puts are refused from now on and producers
  // waiting for room give up. Records already queued stay for TryTake.
  void Close();
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Records waiting; read without the lock (for sampling).
  std::size_t Len() const noexcept {
    return ring_ != nullptr ? ring_->Size() : len_.load(std::memory_order_relaxed);
  }
  std::int64_t Capacity() const noexcept { return cap_; }

 private:
  class QuitHook final : public Wakeable {
   public:
    explicit QuitHook(RecQueue* q) : q_(q) {}
    void Wake() noexcept override;

   private:
    RecQueue* q_;
  };

  // Lock-free mode.
  bool ringPut(RecRef& r);
  bool ringTake(RecRef& out);
  bool ringTakeCounted(RecRef& out);
  void wakeTaker();
  void wakePutter();
  int wakeCount(std::size_t size, int waiting) noexcept;
  void wakePutters(int n);
  void afterRingPop();
  TakeResult takeRing(RecRef& out, Clock::time_point deadline);
  PutResult putUntilRing(RecRef& r, Clock::time_point deadline, bool stopOnQuit);

  // Locked mode.
  bool canPutLocked() const noexcept;
  void pushLocked(LogRec* r);
  LogRec* popLocked() noexcept;
  void afterPopLocked(std::unique_lock<std::mutex>& lk);

  // Read by both sides on every put and take, written once.
  const std::chrono::microseconds takerSpin_;
  const std::int64_t cap_;
  const unsigned checkEvery_;
  Signal* quit_;
  QuitHook hook_{this};
  std::unique_ptr<MpmcRing<LogRec*>> ring_;  // lock-free mode only

  // Takes by TakeUntil since its last look for parked producers; on a line
  // of its own, as the taker writes it per take. Atomic only so that
  // several takers are no data race; a count lost that way merely delays a
  // look.
  alignas(64) std::atomic<unsigned> uncheckedTakes_{0};

  alignas(64) std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // Lock-free mode: changed under mu_, read by the other side without it
  // (each side fences between its own change and its read of the other's).
  std::atomic<int> sleepingTakers_{0};
  std::atomic<int> waitingPutters_{0};
  std::atomic<Clock::rep> putWaitSince_{0};  // when the oldest waiter parked
  std::atomic<bool> closed_{false};
  // Locked mode: changed under mu_.
  std::vector<LogRec*> vec_;  // grows up to max(cap, 1)
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::atomic<int> waitingTakers_{0};
  std::atomic<std::size_t> len_{0};
};

}  // namespace orvik::detail
