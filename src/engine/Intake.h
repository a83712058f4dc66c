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
//     reader's line again (acquire, pairs with the reader's release stores).
//     The ring keeps the result as one bound (`limit_`, the highest head a
//     write may reach before the ring's end and within that tail) and the
//     lap's base address, so an inline write checks its room with one
//     compare;
//   - the record's logger is not copied per record: the ring carries a copy
//     of the logger only when it differs from the previous record's (the
//     reader keeps it as the producer's current logger). Loggers are told
//     apart by a key (a count never reused, the same for loggers of one
//     engine, level table and field list); the thread's cache holds the key
//     of the logger its current ring carries, so an inline write knows with
//     one compare that its ring belongs to the logger's engine and carries
//     that logger (a forked child clears it);
//   - room in the engine's bound is taken in chunks (see Bound below), so
//     a record costs one compare of the published count with the end of
//     the thread's credit, and that count's store;
//   - the worker is woken by a logger only when it has parked after an
//     idle spell (100 ms without a record), when the record's level wakes
//     it (the level's cached verdict carries FastPath::Wake: WakeAt and
//     more severe levels, every level with MaxDelay(0); the call reads that
//     byte anyway, and tests the sleep state against it in one
//     instruction), or, while it naps, when the ring holds more than half
//     the bound as the thread takes its next chunk. Otherwise the worker finds records by
//     itself: it naps for an adaptive time between passes, so that each
//     wake-up of the workers carries a batch under a light load, but never
//     longer than MaxDelay (5 ms by default); flush and shutdown wake it at
//     once.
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
// LogRec built on the caller, with a time stamp ("boxed"): flush markers, records with a captured
// stack or with values of other types, records larger than maxRecordBytes, and every record that
// found no room (the queue-full callback needs a record to look at).
//
// Bound: the rings hold at most QueueSize records in all. Two shared counts
// say how many records are charged (published and not yet taken, or held
// as credit by a thread): IntakeShared::used, which producers raise, less
// IntakeShared::returned, which the worker raises. A thread whose credit is
// spent charges a chunk with one compare-and-swap on `used` (its own line):
// up to 256 records, a quarter of the room left shared by the registered
// producers, and one record when little is left, so the count never passes
// the bound and the last records are charged exactly (a queue of 2 holds 2
// records, whichever threads log them). A thread that finds no room takes
// the queue-full path (OnQueueFull, then the wait up to the enqueue
// time-out). The worker gives the room of the records it took back by a
// count of its own (IntakeShared::returned, plain stores on its own line):
// every 32 records, whenever it has taken a ring's records up to the head it
// read (so a worker that has caught up holds no charge for a record it hands
// on, where it may wait), and at the end of each drain; producers read that
// count once per chunk, and an old value only shows them less room. A
// thread gives its unused credit back when it ends. Credit an idle live
// thread holds is at most its last chunk. Producers that wait for room are
// woken once per pass when a quarter of the bound is free again, and after
// the pass. The counts order nothing (relaxed): the ring's bytes are
// ordered by its own head and tail; a waiting producer and the worker pair
// through seq_cst fences (see PutBoxedUntil).
// A ring has room for the whole bound (up to 16 MiB of bytes); its bytes are
// mapped pages, not heap, so that they go back to the system when the ring
// goes.
//
// Order: the worker hands records over in the order of their time stamps
// across threads. A pass merges the rings: it reads each ring's next
// record's stamp (boxed entries carry one, taken when they are queued),
// consuming pads and logger changes in ring order on the way, and always
// takes the oldest. With more than one producer registered, a pass that
// began at T hands over only records stamped up to T - 20 us and leaves the
// younger ones for a pass soon after (it naps for the grace, not a whole
// nap): a record of another thread stamped before T - 20 us and published
// within 20 us of its stamp is then already visible. The stamp-to-publish
// time is the in-place write itself, tens to hundreds of nanoseconds; a
// thread interrupted or preempted in between for longer publishes late,
// and its record may follow younger records of other threads. A thread's
// own records always keep their order (each ring is read in order). With
// one producer a ring is read straight, with no merge and no grace. The
// flush's drain merges too, with no grace: it takes what was published
// when it began.
//
// Waking: the worker announces a nap or a park in `sleep_` under `mu_`,
// then looks at every ring once more before it waits. A logger reads
// `sleep_` after its publishing store with no fence, only the compiler kept
// from swapping the two. Before a park the worker makes every running thread
// of the process pass a full barrier (membarrier's private expedited
// command) between its announcement and its look: then either the logger's
// read sees "parked" and it wakes the worker, or the worker's look finds the
// record, so a record never waits out a park. A nap's announcement has no
// such barrier: in a rare race a logger misses it, and its record waits for
// the nap's end, at most MaxDelay (1 ms with MaxDelay(0)). Where the kernel
// has no membarrier, the park time-out (250 ms) bounds that race too. Flush,
// shutdown and a producer that waits for room always wake the worker.
//
// Lifetime: at thread exit, under the registry's lock, the thread marks its
// Producer closed (release), hands its unused credit back and reads the
// reader's tail (acquire). A drained ring is unregistered and unmapped
// there and then (the worker reads a ring only below its head, which no
// longer moves); otherwise the pages outside [tail, head) are given back
// (madvise), so an ended thread's ring costs the pages of its unread
// records, and the worker drains it, unregisters it and unmaps it when the
// last reference goes. An Intake that goes away first marks its producers
// gone, and a thread drops gone producers the next time it looks for one.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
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
  // Stamp units in `d` (by the rate first measured).
  std::int64_t Ticks(std::chrono::nanoseconds d) const noexcept {
    return tsc_ ? static_cast<std::int64_t>(static_cast<double>(d.count()) / nsPerTick_)
                : d.count();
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

class Producer;

// What an intake shares with its producers, which outlive it when their
// threads do: the registry and the budget of records.
struct IntakeShared {
  explicit IntakeShared(std::int64_t b) : bound(b) {}
  std::mutex regMu;
  std::vector<std::shared_ptr<Producer>> producers;  // under regMu
  std::atomic<std::uint64_t> version{0};             // bumped under regMu
  bool gone = false;                                 // under regMu: the intake went away
  // Set in a forked child, where regMu may be held for good by a thread of
  // the parent: ending threads then leave the registry alone.
  std::atomic<bool> forked{false};
  // Records ever charged to producers, less credit handed back by ended
  // threads; `used - returned` (published and not yet taken, or held as
  // credit) is never above `bound`. Producers change `used` once per chunk;
  // the worker alone counts `returned`, once per record taken, with plain
  // stores on a line of its own, so the worker's count never contends with
  // the producers' compare-and-swap. A producer that reads an old
  // `returned` sees less room than there is, never more.
  alignas(64) std::atomic<std::int64_t> used{0};
  std::atomic<std::int64_t> registered{0};  // producers, for the chunk size
  const std::int64_t bound;
  alignas(64) std::atomic<std::int64_t> returned{0};
  std::int64_t InFlight() const noexcept {
    // `returned` first: it never passes what `used` counted when read after.
    const std::int64_t r = returned.load(std::memory_order_relaxed);
    return used.load(std::memory_order_relaxed) - r;
  }
};

// One thread's ring for one engine (see the protocol above): the ring and
// its counters, and the reader's current logger.
class Producer final : public ProducerRing {
 public:
  Producer(std::uint64_t capRecords, std::size_t ringBytes, std::shared_ptr<IntakeShared> shared)
      : ProducerRing(capRecords, ringBytes), shared_(std::move(shared)) {}

  struct TlsList;  // a thread's own producers (Intake.cpp)

  // On the thread, as it ends: marks the ring closed, hands unused credit
  // back, and gives up the ring at once when it is drained, or else the
  // pages that hold no unread record.
  void Ended() noexcept;

  const std::shared_ptr<IntakeShared> shared_;

  // The logger of in-place records; engine worker only. A line of its
  // own: a thread that changes loggers often must not make the worker take
  // the ring's constants from the logging thread's cache.
  alignas(64) Logger current_;
  // The writing thread's id and name (a ring is made by its thread); engine
  // worker only.
  ThreadSeen thread_{ThreadIdentity::CurrentShared()};
};

// A boxed entry: the header, the record's address and its time stamp
// (taken when it was queued, for the merge by time).
inline constexpr std::size_t boxedBytes =
    align8(sizeof(EntryHeader) + sizeof(void*) + sizeof(std::int64_t));
inline constexpr std::size_t loggerBytes = align8(sizeof(EntryHeader) + sizeof(Logger));
// Ring room per record of the bound: the largest in-place record and a
// logger change before it. Any record that fits in place can so carry the
// change it needs (a thread whose records all came close to the limit
// would otherwise never get its logger into the ring, and box them all).
inline constexpr std::size_t slotBytes = maxRecordBytes + loggerBytes;

class Intake final : public IntakeFront {
 public:
  // At most `capRecords` (at least 2) records in all; records are decoded
  // into records of `pool`. `quit` ends naps (its hook wakes the worker).
  // Both must outlive the intake. The worker hands a record over at most
  // `maxDelay` after it was published, unless it is busy; a record whose
  // level's verdict says Wake cuts a nap short.
  Intake(std::uint64_t capRecords, RecordPool& pool, Signal* quit,
         std::chrono::nanoseconds maxDelay = std::chrono::milliseconds(5));
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // --- logging threads ---

  // Writes the record in place (IntakeFront::TryRecord), for the engine's
  // own logging entry point: calls that pass a list of fields, and calls
  // whose inline write was refused.
  [[gnu::always_inline]] bool TryRecord(const Logger& logger, const Level& level,
                                        std::string_view msg, const EnabledCall& call) noexcept {
    return IntakeFront::TryRecord<false>(logger.key_, logger, level, msg, call);
  }
  // Queues a built record without waiting; on success `rec` is moved in.
  // False when this thread has no producer (`noProducer` set) or no room.
  // `urgent` wakes a napping worker.
  bool TryBoxed(RecRef& rec, bool& noProducer, bool urgent = false);
  // Waits for room until `deadline`, or until `gaveUp()` answers true
  // (checked every slice); true when `rec` went in.
  template <typename GaveUp>
  bool PutBoxedUntil(RecRef& rec, Clock::time_point deadline, const GaveUp& gaveUp,
                     bool urgent = false);
  // Wakes the worker if it sleeps (flush, shutdown, fallback puts).
  void Wake() noexcept { wake(false); }
  // Set by the engine worker when it ends for good: nothing reads the rings
  // again, so puts that find no room are refused and waits for room end.
  void Close() noexcept {
    closed_.store(true, std::memory_order_release);
    wakeWaitingProducers();
  }
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // In a forked child (see IntakeFront::MarkForkedAway).
  void MarkForkedAway() noexcept;

  // --- engine worker ---

  // One pass: takes what the rings hold (up to a slice per ring), oldest
  // time stamp first, and hands every record to `fn(RecRef&)`. With more
  // than one producer, records younger than the grace are left for the next
  // pass. Returns the number handed over.
  template <typename Fn>
  std::size_t Pass(const Fn& fn);
  // Takes everything that was in the rings when it began, oldest first: the
  // flush's drain. Returns the number handed over.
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
  // Whether this thread's current ring is this intake's and carries
  // `logger`: the check of the inline writes, which write in place only
  // then.
  bool CarriesLogger(const Logger& logger) const noexcept {
    return tlsCache.id == id_ && tlsCache.loggerKey == logger.key_;
  }
  // Registered producers (threads that logged and whose ring is not yet
  // collected).
  std::size_t Producers() const {
    std::lock_guard lk(shared_->regMu);
    return shared_->producers.size();
  }
  std::uint64_t Capacity() const noexcept { return cap_; }
  // Records charged against the bound (published and not yet taken, or
  // held as credit by a thread).
  std::int64_t Charged() const noexcept { return shared_->InFlight(); }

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
  bool chargeRoom(ProducerRing& p) noexcept;
  // Whether `p` could put a record now, by its credit and the budget.
  bool budgetRoom(const ProducerRing& p) const noexcept {
    return p.creditEnd_ > p.pushed_.load(std::memory_order_relaxed) ||
           shared_->InFlight() < shared_->bound;
  }
  void wakeWorker(bool fromLogger) noexcept;
  void refreshWorkerList();
  bool anyPending() const noexcept;
  // Takes one entry of `p` (which must hold one); a record goes to `out`.
  // True when `out` was set.
  bool takeOne(Producer& p, RecRef& out);
  // The record of a call site's entry at `at` with `count` values.
  RecRef takeSite(Producer& p, const std::byte* at, std::uint16_t count);
  void discardAll(Producer& p) noexcept;
  template <typename Fn>
  std::size_t drainUpTo(Producer& p, std::uint64_t head, std::size_t max, const Fn& fn);
  void wakeWaitingProducers();
  void wakeWaitersIfAny() noexcept;
  // Hands the room of the records taken since the last time back to the
  // budget (IntakeShared::returned). Done every returnEvery records, when a
  // ring's records up to the head being read are all taken (so a worker
  // that has caught up leaves nothing charged before it hands a record on
  // to the targets, where it may wait), and at the end of every drain: the
  // worker's store then takes its line from the producers that read it
  // once per batch, not once per record.
  void giveBack() noexcept;
  static constexpr std::uint64_t returnEvery = 32;

  // A ring in a merge: the head it is read up to, and the stamp of its next
  // record.
  struct Pending {
    Producer* p;
    std::uint64_t head;
    std::int64_t stamp;
  };
  // Consumes the entries ahead of `p`'s next record (pads, logger changes)
  // and reads that record's stamp; false when the ring holds none below
  // `head`.
  bool peek(Producer& p, std::uint64_t head, std::int64_t& stamp);
  // Hands over up to `max` records of the rings in `pend`, always the one
  // with the oldest stamp next, none younger than `cutoff`.
  template <typename Fn>
  std::size_t merge(std::vector<Pending>& pend, std::int64_t cutoff, std::size_t max, const Fn& fn);

  // What logging calls read (the id, the bound, the stamp's kind, the
  // worker's sleep state) is in IntakeFront, on lines of its own: a line
  // the worker writes per pass or per record would be taken from every
  // logging thread's cache each time.
  alignas(64) RecordPool& pool_;
  const std::size_t ringBytes_;
  Signal* quit_;
  QuitHook hook_{this};
  StampClock clock_;  // the worker's: its anchor is refreshed every 100 ms
  const Clock::duration maxNap_;
  const bool maxDelay0_;  // every record wakes the worker
  const std::int64_t graceTicks_;

  // Registry of producers (threads register once) and the budget.
  const std::shared_ptr<IntakeShared> shared_;

  // Engine worker only.
  alignas(64) std::vector<std::shared_ptr<Producer>> workerList_;
  std::uint64_t workerVersion_ = ~std::uint64_t{0};
  std::vector<Pending> pend_;        // Pass's merge
  std::vector<Pending> drainPend_;   // DrainSnapshot's (run from inside a pass)
  std::uint64_t unreturned_ = 0;     // records taken, their room not yet given back
  std::uint64_t takenThisPass_ = 0;  // records given back in this pass
  bool wokeThisPass_ = false;        // waiting producers were woken in this pass
  std::uint64_t drains_ = 0;         // DrainSnapshot calls (a flush inside a pass)
  bool youngLeft_ = false;           // this pass left records younger than the grace
  Clock::duration nap_;
  Clock::time_point lastPass_;  // when the previous pass ended
  Clock::time_point lastWake_;  // when this pass began
  bool leftBehind_ = false;     // this pass left records in a ring
  Clock::time_point idleSince_;
  Clock::time_point lastUrgentWake_{};  // a listening nap last ended by a wake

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
bool Intake::PutBoxedUntil(RecRef& rec, Clock::time_point deadline, const GaveUp& gaveUp,
                           bool urgent) {
  constexpr auto slice = std::chrono::milliseconds(1);
  bool noProducer = false;
  for (;;) {
    if (TryBoxed(rec, noProducer, urgent)) return true;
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
    if (!roomFor(*p, boxedBytes, true) || !budgetRoom(*p)) {
      roomCv_.wait_until(lk, std::min(deadline, now + slice));
    }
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
    const std::byte* ahead = p.ring_ + p.readOff_;
    const std::size_t published = std::min<std::uint64_t>(
        head - p.tail_.load(std::memory_order_relaxed), p.size_ - p.readOff_);
    for (std::size_t off = 256; off < 512 && off + 64 <= published; off += 64) {
      __builtin_prefetch(ahead + off);
    }
    if (takeOne(p, rec)) {
      ++n;
      if (p.tail_.load(std::memory_order_relaxed) == head) giveBack();
      fn(rec);
      rec.reset();
    }
  }
  giveBack();
  return n;
}

template <typename Fn>
std::size_t Intake::merge(std::vector<Pending>& pend, std::int64_t cutoff, std::size_t max,
                          const Fn& fn) {
  std::size_t n = 0;
  RecRef rec;
  while (n < max && !pend.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < pend.size(); ++i) {
      if (pend[i].stamp < pend[best].stamp) best = i;
    }
    if (pend[best].stamp > cutoff) {
      youngLeft_ = true;
      break;
    }
    Producer& p = *pend[best].p;
    const std::uint64_t drains = drains_;
    if (takeOne(p, rec)) {
      ++n;
      if (p.tail_.load(std::memory_order_relaxed) == pend[best].head) giveBack();
      fn(rec);
      rec.reset();
    }
    // A flush run from `fn` drained the rings meanwhile: every ring's next
    // record is looked up again.
    for (std::size_t i = drains == drains_ ? best : 0; i < pend.size();) {
      if (peek(*pend[i].p, pend[i].head, pend[i].stamp)) {
        if (drains == drains_) break;
        ++i;
      } else {
        pend[i] = pend.back();
        pend.pop_back();
        if (drains == drains_) break;
      }
    }
  }
  giveBack();
  return n;
}

template <typename Fn>
std::size_t Intake::Pass(const Fn& fn) {
  refreshWorkerList();
  clock_.Refresh();
  constexpr std::size_t slice = 256;
  leftBehind_ = false;
  youngLeft_ = false;
  takenThisPass_ = 0;
  wokeThisPass_ = false;
  // With more than one producer, a record stamped after `cutoff` may have
  // an older one of another thread still on its way (stamped, not yet
  // published): it waits for the next pass. The instant is read before any
  // head, and the list again after it, so that a record stamped before the
  // cut-off and published within the grace is seen by this pass.
  // Once the engine quits, everything is taken: nothing comes later.
  std::int64_t cutoff = std::numeric_limits<std::int64_t>::max();
  if (workerList_.size() > 1 && (quit_ == nullptr || !quit_->IsClosed())) {
    cutoff = readStamp(stampCounter_) - graceTicks_;
    refreshWorkerList();
  }
  pend_.clear();
  // Indexes, not iterators: a flush run from `fn` refreshes nothing, but
  // the list must stay as it is while a pass walks it.
  for (std::size_t i = 0; i < workerList_.size(); ++i) {
    Producer& p = *workerList_[i];
    const std::uint64_t head = p.head_.load(std::memory_order_acquire);
    if (p.tail_.load(std::memory_order_relaxed) < head) pend_.push_back({&p, head, 0});
  }
  if (pend_.empty()) return 0;
  if (pend_.size() == 1 && workerList_.size() == 1) {
    // One thread: its ring is read straight.
    Producer& p = *pend_[0].p;
    const std::size_t n = drainUpTo(p, pend_[0].head, slice, fn);
    if (p.tail_.load(std::memory_order_relaxed) < pend_[0].head) leftBehind_ = true;
    return n;
  }
  const std::size_t rings = pend_.size();
  std::erase_if(pend_, [this](Pending& e) { return !peek(*e.p, e.head, e.stamp); });
  const std::size_t n = merge(pend_, cutoff, slice * rings, fn);
  if (!youngLeft_ && !pend_.empty()) leftBehind_ = true;
  return n;
}

template <typename Fn>
std::size_t Intake::DrainSnapshot(const Fn& fn) {
  refreshWorkerList();
  ++drains_;
  std::vector<Pending>& pend = drainPend_;
  pend.clear();
  for (const auto& sp : workerList_) {
    Producer& p = *sp;
    const std::uint64_t head = p.head_.load(std::memory_order_acquire);
    std::int64_t stamp = 0;
    if (peek(p, head, stamp)) pend.push_back({&p, head, stamp});
  }
  const bool young = youngLeft_;
  const std::size_t n = merge(pend, std::numeric_limits<std::int64_t>::max(), ~std::size_t{0}, fn);
  youngLeft_ = young;
  return n;
}

}  // namespace orvik::detail
