// The engine's intake: how records travel from logging threads to the engine
// worker when the engine queue has room for two records or more.
//
// Protocol
// --------
// Every thread that logs to an engine gets a Producer of its own, made on
// its first enabled call and registered with the engine's Intake (a lock,
// once per thread). A Producer is a byte ring with one writer (its thread)
// and one reader (the engine worker). An enabled call writes its record in
// place: the time stamp, the level, the message, the fields (keys, texts and
// numbers copied, nothing owned), and publishes it by one release store of
// `head_`. A call never takes a lock, never writes a line that another
// thread writes, and in steady state makes no system call:
//   - room is checked against the reader's `tail_` and `popped_` as this
//     thread last read them; only when those say "full" does it read the
//     reader's line again (acquire, pairs with the reader's release stores);
//   - the record's logger is not copied per record: the ring carries a copy
//     of the logger only when it differs from the previous record's (the
//     reader keeps it as the producer's current logger, which also keeps the
//     logger's field list alive, so the identity check cannot be fooled by
//     a new list at a freed address);
//   - the worker is woken by a logger only when it has parked after a long
//     idle spell, or when the ring passes its high-water mark (half full)
//     while the worker naps. Otherwise the worker finds records by itself:
//     it naps for a bounded, adaptive time between passes (up to 100 ms
//     under a light load, so that each wake-up of the workers carries a
//     batch; flush and shutdown wake it at once).
// The write is inline in the logging call (orvik/detail/IntakeRing.h, with
// the ring's layout): a call that passes its fields one by one gets a write
// made for its own arguments, where the keys' lengths, the fields' types and
// the message's length are constants. What that write leaves alone (a
// thread's first record, a change of logger, the ring's end, a ring that
// looks full) goes through the engine's entry point (logEnabled), which
// writes with the same code and handles those cases too.
// The reader copies each record into a pooled LogRec (the completion, the
// zone offset of the time stamp and the merging of fields all happen on the
// worker), then releases the bytes by a release store of `tail_` and
// counts the record in `popped_`.
//
// Records that cannot be written in place go into the ring as a pointer to a
// LogRec built on the caller, as before the intake existed ("boxed"): flush
// markers, records with a captured stack or with values of other types,
// records larger than maxRecordBytes, and every record that found no room (the
// queue-full callback needs a record to look at).
//
// Bound: each thread may have up to QueueSize records in its ring, so the
// engine holds at most QueueSize records per logging thread. A bound shared
// by all threads would need a counter every logging call changes, the very
// shared read-modify-write the intake avoids; a per-thread bound keeps one
// thread's burst from taking another's room, and the records waiting (the
// queue-size gauge) are still counted exactly.
//
// Waking: the worker announces a nap or a park in `sleep_` under `mu_`,
// then looks at every ring once more before it waits. A logger reads
// `sleep_` after its publishing store without a fence, so in a rare race it
// misses the announcement; the worker's wait is always timed (nap, or the
// park time-out), so such a record waits at most that long. Flush, shutdown
// and a producer that waits for room always wake the worker.
//
// Lifetime: the thread's reference to its Producer is dropped at thread
// exit, after marking it closed (release); the worker drains what is left,
// then unregisters it, and its memory goes with the last reference. An
// Intake that goes away first marks its producers gone, and a thread drops
// gone producers the next time it looks for one.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "engine/RecQueue.h"
#include "engine/Sync.h"
#include "engine/Threads.h"
#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"
#include "orvik/detail/IntakeRing.h"

namespace orvik::detail {

// Wake-ups that logging threads have issued to engine workers, process-wide
// (read by the benchmark).
std::uint64_t IntakeLoggerWakeups() noexcept;

// `tp` (a recent instant) in the local zone, through the clock's zone cache
// (Time.cpp).
ZonedTime RecordTime(std::chrono::system_clock::time_point tp);

class Intake;

// The time stamp of an in-place record, read on the logging thread and
// turned into system-clock time on the engine worker. Where the processor's
// time-stamp counter runs at a constant rate and the kernel itself keeps
// time with it (so it agrees across cores), a stamp is that counter: one
// instruction instead of a clock call. Elsewhere it is the system clock in
// nanoseconds. The worker maps counter values to time with a rate measured
// against the monotonic clock over an ever longer base line, and an anchor
// to the system clock taken afresh every 100 ms, so a step of the system
// clock shows within that time.
class StampClock {
 public:
  StampClock();
  // Whether stamps are counter values: logging threads take them inline
  // (readStamp), told so by the intake.
  bool UsesCounter() const noexcept { return tsc_; }
  static std::int64_t Counter() noexcept {
#if defined(__x86_64__)
    return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
#else
    return 0;
#endif
  }
  // Engine worker only.
  std::chrono::system_clock::time_point ToSystem(std::int64_t stamp) const noexcept;
  void Refresh() noexcept;

 private:
  struct Pair {
    std::int64_t tsc;
    std::int64_t ns;
  };
  static Pair sample(bool system) noexcept;

  bool tsc_ = false;
  Pair mono0_{};   // start of the rate's base line (counter, monotonic ns)
  Pair anchor_{};  // latest (counter, system ns)
  double nsPerTick_ = 1.0;
  std::int64_t refreshTicks_ = 0;
};

// One thread's ring for one engine (see the protocol above): the ring and
// its counters, and the reader's current logger.
class Producer final : public ProducerRing {
 public:
  using ProducerRing::ProducerRing;

  struct TlsList;  // a thread's own producers (Intake.cpp)

  // The logger of in-place records; engine worker only. A line of its
  // own: a thread that changes loggers often must not make the worker take
  // the ring's constants from the logging thread's cache.
  alignas(64) Logger current_;
  // The writing thread's id and name (a ring is made by its thread); engine
  // worker only.
  ThreadSeen thread_{ThreadIdentity::CurrentShared()};
};

inline constexpr std::size_t boxedBytes = align8(sizeof(EntryHeader) + sizeof(void*));
inline constexpr std::size_t loggerBytes = align8(sizeof(EntryHeader) + sizeof(Logger));
// Ring room per record of the bound: the largest in-place record and a
// logger change before it. Any record that fits in place can so carry the
// change it needs (a thread whose records all came close to the limit
// would otherwise never get its logger into the ring, and box them all).
inline constexpr std::size_t slotBytes = maxRecordBytes + loggerBytes;

class Intake final : public IntakeFront {
 public:
  // `capRecords` (at least 2) records per thread; records are decoded into
  // records of `pool`. `quit` ends naps (its hook wakes the worker). Both
  // must outlive the intake.
  Intake(std::uint64_t capRecords, RecordPool& pool, Signal* quit);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // --- logging threads ---

  // Writes the record in place (IntakeFront::TryRecord), for the engine's
  // own logging entry point: calls that pass a list of fields, and calls
  // whose inline write was refused.
  [[gnu::always_inline]] bool TryRecord(const Logger& logger, const Level& level,
                                        std::string_view msg, const EnabledCall& call) noexcept {
    return IntakeFront::TryRecord<false>(logger.orvik_, logger.fields_.get(), logger, level, msg,
                                         call);
  }
  // Queues a built record without waiting; on success `rec` is moved in.
  // False when this thread has no producer (`noProducer` set) or no room.
  bool TryBoxed(RecRef& rec, bool& noProducer);
  // Waits for room until `deadline`, or until `gaveUp()` answers true
  // (checked every slice); true when `rec` went in.
  template <typename GaveUp>
  bool PutBoxedUntil(RecRef& rec, Clock::time_point deadline, const GaveUp& gaveUp);
  // Wakes the worker if it sleeps (flush, shutdown, fallback puts).
  void Wake() noexcept { wake(false); }
  // Set by the engine worker when it ends for good: nothing reads the rings
  // again, so puts that find no room are refused and waits for room end.
  void Close() noexcept {
    closed_.store(true, std::memory_order_release);
    wakeWaitingProducers();
  }
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // --- engine worker ---

  // One pass: takes what each ring holds (up to a slice per ring) and hands
  // every record to `fn(RecRef&)`. Returns the number handed over.
  template <typename Fn>
  std::size_t Pass(const Fn& fn);
  // Takes everything that was in the rings when it began: the flush's
  // drain. Returns the number handed over.
  template <typename Fn>
  std::size_t DrainSnapshot(const Fn& fn);
  // Unregisters producers whose thread ended and whose ring is empty, and
  // wakes producers that wait for room. Not from inside Pass.
  void Collect();
  // Naps or parks after a pass that handed over `n` records, unless a
  // record, a wake or quit is already there. `extraPending` tells whether
  // some other source (the fallback queue) holds records.
  void Rest(std::size_t n, bool extraPending);

  // Records waiting in all rings (for the gauge).
  std::size_t Len() const;
  // Registered producers (threads that logged and whose ring is not yet
  // collected).
  std::size_t Producers() const {
    std::lock_guard lk(regMu_);
    return producers_.size();
  }
  std::uint64_t Capacity() const noexcept { return cap_; }

 private:
  class QuitHook final : public Wakeable {
   public:
    explicit QuitHook(Intake* in) : in_(in) {}
    void Wake() noexcept override { in_->wake(false); }

   private:
    Intake* in_;
  };

  friend class IntakeFront;  // its out-of-line halves are the engine's
  Producer* localProducer() noexcept { return static_cast<Producer*>(local()); }
  Producer* findOrMakeLocal();
  void wakeWorker(bool fromLogger) noexcept;
  void refreshWorkerList();
  bool anyPending() const noexcept;
  // Takes one entry of `p` (which must hold one); a record goes to `out`.
  // True when `out` was set.
  bool takeOne(Producer& p, RecRef& out);
  void discardAll(Producer& p) noexcept;
  template <typename Fn>
  std::size_t drainUpTo(Producer& p, std::uint64_t head, std::size_t max, const Fn& fn);
  void wakeWaitingProducers();

  // What logging calls read (the id, the bound, the stamp's kind, the
  // worker's sleep state) is in IntakeFront, on lines of its own: a line
  // the worker writes per pass or per record would be taken from every
  // logging thread's cache each time.
  alignas(64) RecordPool& pool_;
  const std::size_t ringBytes_;
  Signal* quit_;
  QuitHook hook_{this};
  StampClock clock_;  // the worker's: its anchor is refreshed every 100 ms

  // Registry of producers (threads register once).
  alignas(64) mutable std::mutex regMu_;
  std::vector<std::shared_ptr<Producer>> producers_;
  std::atomic<std::uint64_t> version_{0};

  // Engine worker only.
  alignas(64) std::vector<std::shared_ptr<Producer>> workerList_;
  std::uint64_t workerVersion_ = ~std::uint64_t{0};
  Clock::duration nap_;
  Clock::time_point lastPass_;  // when the previous pass ended
  Clock::time_point lastWake_;  // when this pass began
  bool leftBehind_ = false;     // this pass left records in a ring
  Clock::time_point idleSince_;

  // Sleeping and waking of the worker (its state, sleep_, is
  // IntakeFront's); the lock, which the worker takes for every nap, is kept
  // off the line of that state.
  alignas(64) std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;  // under mu_

  std::atomic<bool> closed_{false};

  // Producers waiting for room.
  std::mutex roomMu_;
  std::condition_variable roomCv_;
  std::atomic<int> waiters_{0};
};

// ------------------------------------------------------------------ inline

template <typename GaveUp>
bool Intake::PutBoxedUntil(RecRef& rec, Clock::time_point deadline, const GaveUp& gaveUp) {
  constexpr auto slice = std::chrono::milliseconds(1);
  bool noProducer = false;
  for (;;) {
    if (TryBoxed(rec, noProducer)) return true;
    if (noProducer || gaveUp()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    Producer* p = localProducer();
    wake(false);  // a napping worker would leave the ring full a while
    std::unique_lock lk(roomMu_);
    p->waiting_.store(true, std::memory_order_relaxed);
    waiters_.fetch_add(1, std::memory_order_relaxed);
    // Pairs with the fence in Collect: either the worker sees this producer
    // waiting (and notifies under roomMu_, so not before this wait began),
    // or this look finds the room it freed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!roomFor(*p, 16, true)) roomCv_.wait_until(lk, std::min(deadline, now + slice));
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    p->waiting_.store(false, std::memory_order_relaxed);
  }
}

template <typename Fn>
std::size_t Intake::drainUpTo(Producer& p, std::uint64_t head, std::size_t max, const Fn& fn) {
  std::size_t n = 0;
  RecRef rec;
  // The reader's own tail_ is re-read each time: a flush started from `fn`
  // may have drained this ring further meanwhile.
  while (n < max && p.tail_.load(std::memory_order_relaxed) < head) {
    // The entries ahead were written on the logging thread's core. Only
    // published bytes are asked for: a line the producer is still writing
    // would be pulled away from it mid-record.
    const std::byte* ahead = p.ring_.get() + p.readOff_;
    const std::size_t published = std::min<std::uint64_t>(
        head - p.tail_.load(std::memory_order_relaxed), p.size_ - p.readOff_);
    for (std::size_t off = 256; off < 512 && off + 64 <= published; off += 64) {
      __builtin_prefetch(ahead + off);
    }
    if (takeOne(p, rec)) {
      ++n;
      fn(rec);
      rec.reset();
    }
  }
  return n;
}

template <typename Fn>
std::size_t Intake::Pass(const Fn& fn) {
  refreshWorkerList();
  clock_.Refresh();
  constexpr std::size_t slice = 256;
  std::size_t n = 0;
  leftBehind_ = false;
  // Indexes, not iterators: a flush run from `fn` refreshes nothing, but
  // the list must stay as it is while a pass walks it.
  for (std::size_t i = 0; i < workerList_.size(); ++i) {
    Producer& p = *workerList_[i];
    const std::uint64_t head = p.head_.load(std::memory_order_acquire);
    if (p.tail_.load(std::memory_order_relaxed) < head) {
      n += drainUpTo(p, head, slice, fn);
      if (p.tail_.load(std::memory_order_relaxed) < head) leftBehind_ = true;
    }
  }
  return n;
}

template <typename Fn>
std::size_t Intake::DrainSnapshot(const Fn& fn) {
  refreshWorkerList();
  std::vector<std::uint64_t> heads(workerList_.size());
  for (std::size_t i = 0; i < workerList_.size(); ++i) {
    heads[i] = workerList_[i]->head_.load(std::memory_order_acquire);
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    n += drainUpTo(*workerList_[i], heads[i], ~std::size_t{0}, fn);
  }
  return n;
}

}  // namespace orvik::detail
