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
//     it naps for a bounded, adaptive time between passes.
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
#include "orvik/CallSite.h"

#include "engine/RecQueue.h"
#include "engine/Sync.h"
#include "formatters/ByteCopy.h"
#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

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
  // Any thread.
  std::int64_t Read() const noexcept {
    if (tsc_) [[likely]]
      return Counter();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::int64_t Counter() noexcept {
#if defined(__x86_64__)
    return static_cast<std::int64_t>(__rdtsc());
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

// One thread's ring for one engine. See the protocol above.
class Producer {
 public:
  Producer(std::uint64_t capRecords, std::size_t ringBytes);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  struct TlsList;  // a thread's own producers (Intake.cpp)

 private:
  friend class Intake;

  // --- written by the producer thread ---
  alignas(64) std::atomic<std::uint64_t> head_{0};  // bytes published
  std::atomic<std::uint64_t> pushed_{0};            // records published
  std::atomic<bool> waiting_{false};                // waits for room
  std::atomic<bool> closed_{false};                 // the thread has ended
  std::uint64_t tailSeen_ = 0;                      // the reader's tail_ as last read
  std::uint64_t poppedSeen_ = 0;                    // the reader's popped_ as last read
  std::size_t writeOff_ = 0;                        // head_ within the ring
  bool loggerSent_ = false;                         // the ring carries a logger
  // Identity of the last logger sent: its engine and its field list. The
  // ring's copy, then the reader's current_, keeps that list alive, so a new
  // list cannot appear at the same address while this one is compared.
  const Orvik* lastEngine_ = nullptr;
  const OwnedFields* lastFields_ = nullptr;

  // --- written by the engine worker ---
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // bytes released
  std::atomic<std::uint64_t> popped_{0};            // records taken
  std::size_t readOff_ = 0;                         // tail_ within the ring
  Logger current_;                                  // logger of in-place records

  // --- constant, or changed once ---
  alignas(64) const std::uint64_t cap_;  // records
  const std::size_t size_;               // ring bytes, a multiple of 8
  std::unique_ptr<std::byte[]> ring_;
  std::atomic<bool> gone_{false};  // the intake went away
};

// Entry layout in a ring: a header, then the kind's body, the whole rounded
// up to 8 bytes so that every header is aligned.
struct EntryHeader {
  std::uint32_t bytes;  // the whole entry
  std::uint16_t kind;
  std::uint16_t count;  // a record's number of fields
};
inline constexpr std::uint16_t EntryPad = 0;     // the rest of the ring is unused
inline constexpr std::uint16_t EntryRecord = 1;  // a record written in place
inline constexpr std::uint16_t EntryBoxed = 2;   // a pointer to a built record
inline constexpr std::uint16_t EntryLogger = 3;  // the logger of the records after it

// The body of an in-place record: a RecordHead, then `count` FieldHeads,
// then the texts (level name, message, then each field's key and text), the
// whole entry rounded up to 8 bytes. An in-place entry is at most
// maxRecordBytes long, so every text length fits in a byte. A field carries
// one 8-byte value, the member its type names (Float for the float types,
// Integer for the others; its String always): a head of 16 bytes, so that a
// record of eight or nine short fields is still written in place, and every
// record takes fewer of the ring's lines.
struct RecordHead {
  std::int64_t stamp;  // StampClock
  const char* file;    // the call site refers to static data: copied as it is
  const char* function;
  LevelID level;
  std::uint32_t line;
  std::uint8_t msgLen;
  std::uint8_t nameLen;
  Color color;
  bool stacktrace;
};
struct FieldHead {
  std::uint64_t value;  // Integer, or the bits of Float for the float types
  std::uint8_t keyLen;
  std::uint8_t strLen;
  FieldType type;
};

constexpr bool isFloatType(FieldType t) noexcept { return t == Float64Type || t == Float32Type; }

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
inline constexpr std::size_t boxedBytes = align8(sizeof(EntryHeader) + sizeof(void*));
inline constexpr std::size_t loggerBytes = align8(sizeof(EntryHeader) + sizeof(Logger));
// The most an in-place record takes; larger ones are boxed.
inline constexpr std::size_t maxRecordBytes = 256;
// Ring room per record of the bound: the largest in-place record and a
// logger change before it. Any record that fits in place can so carry the
// change it needs (a thread whose records all came close to the limit
// would otherwise never get its logger into the ring, and box them all).
inline constexpr std::size_t slotBytes = maxRecordBytes + loggerBytes;
static_assert(maxRecordBytes - sizeof(EntryHeader) - sizeof(RecordHead) <= 0xff,
              "an in-place record's text lengths must fit the heads' bytes");

// The calling thread's producer for the intake it last logged to.
struct TlsCache {
  std::uint64_t id;
  Producer* p;
};
// Read by every logging call. constinit: no initialisation check (and call)
// per access. Initial-exec: an offset from the thread pointer, not a call
// to __tls_get_addr as the general model of shared-library code has it;
// its 16 bytes come from the static TLS space that the loader keeps
// spare for libraries opened later, so a dlopen'd liborvik works too.
extern constinit thread_local TlsCache tlsCache [[gnu::tls_model("initial-exec")]];

class Intake {
 public:
  // `capRecords` (at least 2) records per thread; records are decoded into
  // records of `pool`. `quit` ends naps (its hook wakes the worker). Both
  // must outlive the intake.
  Intake(std::uint64_t capRecords, RecordPool& pool, Signal* quit);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // --- logging threads ---

  // Writes the record in place. False when it must take the boxed path:
  // no producer for this thread, a value that needs owning, too large, or
  // no room (nothing was written then).
  // Inline, so that the engine's logging entry point writes the record with
  // the producer's state in registers and no further call.
  bool TryRecord(const Logger& logger, const Level& level, std::string_view msg,
                 const EnabledCall& call) noexcept;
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

  // Inline (here, not in Intake.cpp) so that the logging path can inline
  // them in a position-independent build.
  Producer* local() noexcept {
    const TlsCache c = tlsCache;
    if (c.id == id_) [[likely]]
      return c.p;
    return localSlow();
  }
  Producer* localSlow() noexcept;
  Producer* findOrMakeLocal();
  // After a record went in: wakes a parked worker, or a napping one when
  // the ring is past its high-water mark (half the bound). The count of
  // records taken is re-read only then, so it costs nothing below the mark.
  void afterPublish(Producer& p) noexcept {
    const int s = sleep_.load(std::memory_order_relaxed);
    if (s == awake) [[likely]]
      return;
    if (s == parked) {
      wake(true);
      return;
    }
    const std::uint64_t pushed = p.pushed_.load(std::memory_order_relaxed);
    if ((pushed - p.poppedSeen_) * 2 <= cap_) return;
    p.poppedSeen_ = p.popped_.load(std::memory_order_acquire);
    if ((pushed - p.poppedSeen_) * 2 > cap_) wake(true);
  }
  void wake(bool fromLogger) noexcept;
  // Writes a logger-change entry with room for a record of `recBytes`
  // after it; false when there is no room.
  bool sendLogger(Producer& p, const Logger& logger, std::size_t recBytes) noexcept;
  bool roomFor(Producer& p, std::size_t need, bool reload) noexcept;
  std::byte* reserve(Producer& p, std::size_t need) noexcept;
  void publish(Producer& p, std::size_t need, bool record) noexcept;
  void refreshWorkerList();
  bool anyPending() const noexcept;
  // Takes one entry of `p` (which must hold one); a record goes to `out`.
  // True when `out` was set.
  bool takeOne(Producer& p, RecRef& out);
  void discardAll(Producer& p) noexcept;
  template <typename Fn>
  std::size_t drainUpTo(Producer& p, std::uint64_t head, std::size_t max, const Fn& fn);
  void wakeWaitingProducers();

  static constexpr int awake = 0;
  static constexpr int napping = 1;
  static constexpr int parked = 2;

  // Read by every logging call (id_, cap_, clock_), so kept on lines of
  // their own: a line the worker writes per pass or per record would be
  // taken from every logging thread's cache each time.
  RecordPool& pool_;
  const std::uint64_t id_;
  const std::uint64_t cap_;
  const std::size_t ringBytes_;
  Signal* quit_;
  QuitHook hook_{this};
  StampClock clock_;  // read by loggers; its anchor is refreshed by the worker every 100 ms

  // Registry of producers (threads register once).
  alignas(64) mutable std::mutex regMu_;
  std::vector<std::shared_ptr<Producer>> producers_;
  std::atomic<std::uint64_t> version_{0};

  // Engine worker only.
  alignas(64) std::vector<std::shared_ptr<Producer>> workerList_;
  std::uint64_t workerVersion_ = ~std::uint64_t{0};
  Clock::duration nap_;
  Clock::time_point idleSince_;

  // Sleeping and waking of the worker. sleep_ is read by every logging
  // call and written only when the worker naps or wakes; the lock, which
  // the worker takes for every nap, is kept off its line.
  alignas(64) std::atomic<int> sleep_{awake};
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

inline bool Intake::roomFor(Producer& p, std::size_t need, bool reload) noexcept {
  if (reload) {
    p.tailSeen_ = p.tail_.load(std::memory_order_acquire);
    p.poppedSeen_ = p.popped_.load(std::memory_order_acquire);
  }
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  const std::size_t toEnd = p.size_ - p.writeOff_;
  const std::size_t bytes = need <= toEnd ? need : toEnd + need;
  const std::uint64_t records = p.pushed_.load(std::memory_order_relaxed) - p.poppedSeen_;
  return records < p.cap_ && head + bytes - p.tailSeen_ <= p.size_;
}

// Room for `need` contiguous bytes; pads to the end of the ring first when
// they do not fit there. Null when there is no room.
inline std::byte* Intake::reserve(Producer& p, std::size_t need) noexcept {
  if (!roomFor(p, need, false) && !roomFor(p, need, true)) return nullptr;
  if (p.size_ - p.writeOff_ < need) {
    auto* h = reinterpret_cast<EntryHeader*>(p.ring_.get() + p.writeOff_);
    h->bytes = static_cast<std::uint32_t>(p.size_ - p.writeOff_);
    h->kind = EntryPad;
    h->count = 0;
    // Published together with the entry that follows.
    p.head_.store(p.head_.load(std::memory_order_relaxed) + h->bytes, std::memory_order_relaxed);
    p.writeOff_ = 0;
  }
  return p.ring_.get() + p.writeOff_;
}

inline void Intake::publish(Producer& p, std::size_t need, bool record) noexcept {
  p.writeOff_ += need;
  if (p.writeOff_ == p.size_) p.writeOff_ = 0;
  if (record) {
    p.pushed_.store(p.pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Release: the entry's bytes (and a pad before it) are visible to the
  // worker that acquires this head.
  p.head_.store(p.head_.load(std::memory_order_relaxed) + need, std::memory_order_release);
}

[[gnu::always_inline]] inline bool Intake::TryRecord(const Logger& logger, const Level& level,
                                                     std::string_view msg,
                                                     const EnabledCall& call) noexcept {
  Producer* pp = local();
  if (pp == nullptr) [[unlikely]]
    return false;
  Producer& p = *pp;
  const std::span<const Field> fields = call.fields;
  std::size_t text = level.Name.size() + msg.size();
  for (const Field& f : fields) {
    if (f.Interface.HasValue()) return false;  // needs an owned copy: boxed
    text += f.Key.size() + f.String.size();
  }
  // Also keeps the counts within the header's 16 bits.
  const std::size_t recBytes =
      align8(sizeof(EntryHeader) + sizeof(RecordHead) + fields.size() * sizeof(FieldHead) + text);
  if (recBytes > maxRecordBytes) [[unlikely]]
    return false;
  if (!p.loggerSent_ || p.lastEngine_ != logger.orvik_ || p.lastFields_ != logger.fields_.get())
      [[unlikely]] {
    if (!sendLogger(p, logger, recBytes)) return false;
  }
  std::byte* at = reserve(p, recBytes);
  if (at == nullptr) [[unlikely]]
    return false;  // the logger change, if any, stays: harmless
  auto* h = reinterpret_cast<EntryHeader*>(at);
  h->bytes = static_cast<std::uint32_t>(recBytes);
  h->kind = EntryRecord;
  h->count = static_cast<std::uint16_t>(fields.size());
  auto* rh = reinterpret_cast<RecordHead*>(at + sizeof(EntryHeader));
  rh->stamp = clock_.Read();
  rh->file = call.file;
  rh->function = call.function;
  rh->level = level.ID;
  rh->line = call.line;
  rh->msgLen = static_cast<std::uint8_t>(msg.size());
  rh->nameLen = static_cast<std::uint8_t>(level.Name.size());
  rh->color = level.Color;
  rh->stacktrace = level.Stacktrace;
  auto* fh = reinterpret_cast<FieldHead*>(rh + 1);
  char* out = reinterpret_cast<char*>(fh + fields.size());
  auto put = [&out](std::string_view s) {
    copyShort(out, s.data(), s.size());
    out += s.size();
  };
  put(level.Name);
  put(msg);
  for (const Field& f : fields) {
    fh->value = isFloatType(f.Type) ? std::bit_cast<std::uint64_t>(f.Float)
                                    : static_cast<std::uint64_t>(f.Integer);
    fh->keyLen = static_cast<std::uint8_t>(f.Key.size());
    fh->strLen = static_cast<std::uint8_t>(f.String.size());
    fh->type = f.Type;
    ++fh;
    put(f.Key);
    put(f.String);
  }
  publish(p, recBytes, true);
  afterPublish(p);
#if defined(__x86_64__)
  // The lines the next record will take were last read by the engine worker
  // on another core; asking for them in the writable state now takes their
  // transfer off the next call's path.
  if (p.writeOff_ + 256 <= p.size_) {
    const std::byte* next = p.ring_.get() + p.writeOff_;
    for (std::size_t i = 64; i < 256; i += 64) asm volatile("prefetchw %0" : : "m"(next[i]));
  }
#endif
  return true;
}

template <typename GaveUp>
bool Intake::PutBoxedUntil(RecRef& rec, Clock::time_point deadline, const GaveUp& gaveUp) {
  constexpr auto slice = std::chrono::milliseconds(1);
  bool noProducer = false;
  for (;;) {
    if (TryBoxed(rec, noProducer)) return true;
    if (noProducer || gaveUp()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    Producer* p = local();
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
  // Indexes, not iterators: a flush run from `fn` refreshes nothing, but
  // the list must stay as it is while a pass walks it.
  for (std::size_t i = 0; i < workerList_.size(); ++i) {
    Producer& p = *workerList_[i];
    const std::uint64_t head = p.head_.load(std::memory_order_acquire);
    if (p.tail_.load(std::memory_order_relaxed) < head) n += drainUpTo(p, head, slice, fn);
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
