// Record references, the per-engine record pool and the bounded queue of
// record references that the engine and every target host read from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "RecAccess.h"
#include "engine/Sync.h"
#include "orvik/LogRec.h"

namespace orvik::detail {

// Records that are no longer referenced, kept for reuse so that an enabled
// logging call allocates nothing once the pool is warm. Thread-safe. Must
// outlive every record it handed out (it lives in the engine core, which
// every holder of a record keeps alive).
class RecordPool {
 public:
  explicit RecordPool(std::size_t maxKept = 4096) : maxKept_(maxKept) {}
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A record with no references yet and empty contents (capacity kept).
  LogRec* Acquire();
  // Called when the last reference to `r` goes.
  void Release(LogRec* r) noexcept;

 private:
  std::mutex mu_;
  std::vector<LogRec*> free_;
  std::size_t maxKept_;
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

 private:
  LogRec* p_ = nullptr;
};

// A bounded first-in-first-out queue of record references, for many
// producers and one or more takers. Capacity 0 is a rendezvous: a put
// succeeds only while a taker is waiting.
//
// Wake-ups: producers wake a taker only when one waits. A taker wakes
// waiting producers only once the queue has drained to half its capacity,
// or when the oldest waiting producer has waited for a millisecond; so
// producers blocked on a full queue are woken in batches, not once per
// record. A waiting producer also looks for room every few milliseconds on
// its own, so a taker that frees a slot and then stalls still lets it in.
class RecQueue {
 public:
  // `quit` (may be null) ends waits: Take returns false once it is closed
  // and the queue is empty; PutUntil with stopOnQuit gives up when it is
  // closed. The signal must outlive the queue.
  RecQueue(std::int64_t capacity, Signal* quit);
  ~RecQueue();
  RecQueue(const RecQueue&) = delete;
  RecQueue& operator=(const RecQueue&) = delete;

  enum class PutResult { Ok, TimedOut, Quit };

  // Never waits. False when full.
  bool TryPut(RecRef& r);
  // Waits until `deadline` at most; on Ok `r` has been moved into the queue.
  PutResult PutUntil(RecRef& r, Clock::time_point deadline, bool stopOnQuit);
  // Waits for a record or for quit. A queued record is returned even when
  // quit is closed; false only when quit is closed and the queue is empty.
  bool Take(RecRef& out);
  bool TryTake(RecRef& out);

  // Records waiting; read without the lock (for sampling).
  std::size_t Len() const noexcept { return len_.load(std::memory_order_relaxed); }
  std::int64_t Capacity() const noexcept { return cap_; }

 private:
  class QuitHook final : public Wakeable {
   public:
    explicit QuitHook(RecQueue* q) : q_(q) {}
    void Wake() noexcept override;

   private:
    RecQueue* q_;
  };

  bool canPutLocked() const noexcept;
  void pushLocked(LogRec* r);
  LogRec* popLocked() noexcept;
  void afterPopLocked(std::unique_lock<std::mutex>& lk);

  const std::int64_t cap_;
  Signal* quit_;
  QuitHook hook_{this};

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<LogRec*> ring_;  // grows up to max(cap, 1)
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  int waitingTakers_ = 0;
  int waitingPutters_ = 0;
  Clock::time_point putWaitSince_{};
  std::atomic<std::size_t> len_{0};
};

}  // namespace orvik::detail
