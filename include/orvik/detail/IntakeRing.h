// The logging thread's half of the engine's intake: the layout of a
// thread's ring and the in-place write of one record. It is inline in every
// logging call that passes its fields one by one, so that the compiler
// specialises the write for that call: a literal key's length, a field's
// type, the count of fields and the level's name become constants, the
// loops over the fields unroll and most of the copies become a few moves.
// The protocol both halves follow, memory orders included, is described
// with the engine worker's half (engine/Intake.h in the library's sources).
// Nothing here is part of the public interface.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/detail/ByteCopy.h"
#include "orvik/detail/FastPath.h"

namespace orvik {
class Orvik;
class Logger;
class OwnedFields;

namespace detail {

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
inline constexpr std::uint16_t EntrySite = 4;    // a record of a constant call site

// The body of a call site's record: a SiteHead, then one 8-byte word per
// field (a number's bits, or a text's length), then the texts' bytes, the
// whole entry rounded up to 8 bytes. Everything else (message, level, file,
// line, function, keys and types) is the site's descriptor (detail::Site).
struct SiteHead {
  std::int64_t stamp;  // at the same place as a RecordHead's
  const void* site;
};

// The body of an in-place record: a RecordHead, then `count` FieldHeads,
// then the texts (level name, message, then each field's key and text), the
// whole entry rounded up to 8 bytes. An in-place entry is at most
// maxRecordBytes long, so every text length fits in a byte. A field carries
// one 8-byte value, the member its type names (Float for the float types,
// Integer for the others; its String always): a head of 16 bytes, so that a
// record of eight or nine short fields is still written in place, and every
// record takes fewer of the ring's lines.
// A record of one of the standard levels (logged with the very object,
// Level::Info and so on, as the shortcuts do) carries neither the level's
// name nor its colour: the reader takes the level from the standard ones.
struct RecordHead {
  std::int64_t stamp;  // a counter or system-clock value: see readStamp
  const char* file;    // the call site refers to static data: copied as it is
  const char* function;
  LevelID level;
  std::uint32_t line;
  std::uint8_t msgLen;
  std::uint8_t nameLen;
  Color color;
  std::uint8_t flags;  // RecordStacktrace, RecordStandardLevel
};
inline constexpr std::uint8_t RecordStacktrace = 1;     // the level's Stacktrace member
inline constexpr std::uint8_t RecordStandardLevel = 2;  // the standard level `level`

// The standard levels by ID.
inline constexpr const Level* standardLevels[] = {&Level::Panic, &Level::Fatal, &Level::Error,
                                                  &Level::Warn,  &Level::Info,  &Level::Debug,
                                                  &Level::Trace};
// Whether `level` is one of the standard level objects themselves (which
// are constant). Compares of addresses, which the compiler answers when
// the call names the level (their IDs are not constants to it).
inline bool isStandardLevel(const Level& level) noexcept {
  return &level == &Level::Panic || &level == &Level::Fatal || &level == &Level::Error ||
         &level == &Level::Warn || &level == &Level::Info || &level == &Level::Debug ||
         &level == &Level::Trace;
}
struct FieldHead {
  std::uint64_t value;  // Integer, or the bits of Float for the float types
  std::uint8_t keyLen;
  std::uint8_t strLen;
  FieldType type;
};

constexpr bool isFloatType(FieldType t) noexcept { return t == Float64Type || t == Float32Type; }

constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
// The most an in-place record takes; larger ones are boxed.
inline constexpr std::size_t maxRecordBytes = 256;
static_assert(maxRecordBytes - sizeof(EntryHeader) - sizeof(RecordHead) <= 0xff,
              "an in-place record's text lengths must fit the heads' bytes");

// The system clock in nanoseconds (out of line: a logging call's inline
// code has no room for the clock's).
std::int64_t systemStamp() noexcept;

// A record's time stamp as the logging thread takes it: the processor's
// time-stamp counter where the engine found it fit (one instruction instead
// of a clock call; the engine worker turns it into system-clock time), the
// system clock in nanoseconds elsewhere.
inline std::int64_t readStamp(bool counter) noexcept {
#if defined(__x86_64__)
  if (counter) [[likely]]
    return static_cast<std::int64_t>(__builtin_ia32_rdtsc());
#else
  (void)counter;
#endif
  return systemStamp();
}

// One thread's ring for one engine: one writer (the thread), one reader
// (the engine worker). The engine's Producer adds the reader's own state.
class ProducerRing {
 public:
  // The ring's bytes are mapped pages of their own (see Intake.cpp);
  // throws std::bad_alloc when none can be had.
  ProducerRing(std::uint64_t capRecords, std::size_t ringBytes);
  ~ProducerRing();
  ProducerRing(const ProducerRing&) = delete;
  ProducerRing& operator=(const ProducerRing&) = delete;

  // --- written by the producer thread ---
  alignas(64) std::atomic<std::uint64_t> head_{0};  // bytes published
  std::atomic<std::uint64_t> pushed_{0};            // records published
  std::atomic<bool> waiting_{false};                // waits for room
  std::atomic<bool> closed_{false};                 // the thread has ended
  std::uint64_t tailSeen_ = 0;                      // the reader's tail_ as last read
  std::uint64_t poppedSeen_ = 0;                    // the reader's popped_ as last read
  std::size_t writeOff_ = 0;                        // head_ within the ring
  // Records this thread may still publish: room taken from the engine's
  // shared budget in advance (see IntakeFront::charge).
  std::uint64_t credit_ = 0;
  bool loggerSent_ = false;  // the ring carries a logger
  // Identity of the last logger sent: its engine and its field list. The
  // ring's copy, then the reader's current logger, keeps that list alive,
  // so a new list cannot appear at the same address while this one is
  // compared.
  const Orvik* lastEngine_ = nullptr;
  const OwnedFields* lastFields_ = nullptr;

  // --- written by the engine worker ---
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // bytes released
  std::atomic<std::uint64_t> popped_{0};            // records taken
  std::size_t readOff_ = 0;                         // tail_ within the ring

  // --- constant, or changed once ---
  alignas(64) const std::uint64_t cap_;  // records
  const std::size_t size_;               // ring bytes, a multiple of 8
  std::byte* const ring_;                // mapped: mapBytes_ from there
  const std::size_t mapBytes_;
  std::atomic<bool> gone_{false};  // the intake went away
  bool unmapped_ = false;          // its thread gave the pages back (drained, ended)
};

// The calling thread's producer for the intake it last logged to.
struct TlsCache {
  std::uint64_t id;
  ProducerRing* p;
};
// Read by every logging call. constinit: no initialisation check (and call)
// per access. Initial-exec: an offset from the thread pointer, not a call
// to __tls_get_addr as the general model of shared-library code has it;
// its 16 bytes come from the static TLS space that the loader keeps
// spare for libraries opened later, so a dlopen'd liborvik (or a library
// that logs, opened later) works too.
extern constinit thread_local TlsCache tlsCache [[gnu::tls_model("initial-exec")]];

// The part of an engine's intake that logging threads read and write. The
// engine's Intake derives from it and adds the worker's half.
class IntakeFront {
 public:
  IntakeFront(const IntakeFront&) = delete;
  IntakeFront& operator=(const IntakeFront&) = delete;

  // Writes the record in place. False when it must take the boxed path: a
  // forked child's copy of the engine, no producer for this thread, a value
  // that needs owning, too large, or no room (nothing was written then).
  // `engine` and `fields` are the identity of `logger` (its engine and its
  // field list).
  // `AtCall`: the write inlined in a logging call, kept to the common case
  // so that every call site's copy stays small. What is rare it leaves to
  // the engine's entry point, which the call takes when this says false:
  // this thread's first record, a change of logger, a record that does not
  // fit before the ring's end (the pad), and a ring that looks full by the
  // reader's position as last read.
  template <bool AtCall>
  [[gnu::always_inline]] inline bool TryRecord(const Orvik* engine, const OwnedFields* fields,
                                               const Logger& logger, const Level& level,
                                               std::string_view msg,
                                               const EnabledCall& call) noexcept;

  // The record of a constant call site (detail::Site) with `values`, each
  // a std::uint64_t or a std::string_view, in place. False in the cases
  // TryRecord<true> leaves to the engine's entry point.
  template <typename... V>
  [[gnu::always_inline]] inline bool TrySite(const Orvik* engine, const OwnedFields* fields,
                                             const void* site, bool wake,
                                             const V&... values) noexcept;

  // Set in a forked child: this intake has no worker there, so every
  // record takes the engine's own path, which knows what the child has.
  void MarkForkedAway() noexcept { forkedAway_.store(true, std::memory_order_relaxed); }

 protected:
  IntakeFront(std::uint64_t id, std::uint64_t cap) noexcept : id_(id), cap_(cap) {}
  ~IntakeFront() = default;

  ProducerRing* local() noexcept {
    const TlsCache c = tlsCache;
    if (c.id == id_) [[likely]]
      return c.p;
    return localSlow();
  }
  // Out of line (the engine's): find or make this thread's producer.
  ProducerRing* localSlow() noexcept;
  // Out of line: writes a logger-change entry with room for a record of
  // `recBytes` after it; false when there is no room.
  bool sendLogger(ProducerRing& p, const Logger& logger, std::size_t recBytes) noexcept;
  // Out of line: wakes the worker (see afterPublish).
  void wake(bool fromLogger) noexcept;
  // Out of line: takes room for a chunk of records from the engine's shared
  // budget into `p.credit_` (one atomic operation per chunk); false when the
  // budget is spent (the queue is full).
  bool charge(ProducerRing& p) noexcept;

  bool roomFor(ProducerRing& p, std::size_t need, bool reload) noexcept;
  std::byte* reserve(ProducerRing& p, std::size_t need) noexcept;
  void publish(ProducerRing& p, std::size_t need, bool record) noexcept;
  // After a record went in: wakes a parked worker, a napping one that
  // listens for a record whose level wakes it (`urgent`, from the level's
  // verdict), or a napping one when the ring is past its high-water mark
  // (half the bound).
  // The count of records taken is re-read only then, so it costs nothing
  // below the mark.
  void afterPublish(ProducerRing& p, bool urgent) noexcept {
    // The publishing store stays before this read (no instruction: the
    // worker's process-wide barrier before a park does the rest).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int s = sleep_.load(std::memory_order_relaxed);
    if (s == awake) [[likely]]
      return;
    if (s == parked || (urgent && s == listening)) {
      wake(true);
      return;
    }
    const std::uint64_t pushed = p.pushed_.load(std::memory_order_relaxed);
    if ((pushed - p.poppedSeen_) * 2 <= cap_) return;
    p.poppedSeen_ = p.popped_.load(std::memory_order_acquire);
    if ((pushed - p.poppedSeen_) * 2 > cap_) wake(true);
  }

  static constexpr int awake = 0;
  static constexpr int napping = 1;
  static constexpr int parked = 2;
  static constexpr int listening = 3;  // napping, and woken by urgent records

  // Read by every logging call, and written only before the engine is
  // handed out (stampCounter_) or in a forked child: a line of their own.
  alignas(64) const std::uint64_t id_;
  const std::uint64_t cap_;    // records per thread, and in all (the bound)
  bool stampCounter_ = false;  // time stamps are counter values
  std::atomic<bool> forkedAway_{false};

  // The worker's sleep state: read by every logging call, written only
  // when the worker naps or wakes.
  alignas(64) std::atomic<int> sleep_{awake};
};

// ------------------------------------------------------------------ inline

inline bool IntakeFront::roomFor(ProducerRing& p, std::size_t need, bool reload) noexcept {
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
inline std::byte* IntakeFront::reserve(ProducerRing& p, std::size_t need) noexcept {
  if (!roomFor(p, need, false) && !roomFor(p, need, true)) return nullptr;
  if (p.size_ - p.writeOff_ < need) {
    auto* h = reinterpret_cast<EntryHeader*>(p.ring_ + p.writeOff_);
    h->bytes = static_cast<std::uint32_t>(p.size_ - p.writeOff_);
    h->kind = EntryPad;
    h->count = 0;
    // Release as well: the worker may acquire this head before the entry
    // that follows is published, and must then see the pad's header.
    p.head_.store(p.head_.load(std::memory_order_relaxed) + h->bytes, std::memory_order_release);
    p.writeOff_ = 0;
  }
  return p.ring_ + p.writeOff_;
}

inline void IntakeFront::publish(ProducerRing& p, std::size_t need, bool record) noexcept {
  p.writeOff_ += need;
  if (p.writeOff_ == p.size_) p.writeOff_ = 0;
  if (record) {
    p.pushed_.store(p.pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Release: the entry's bytes (and a pad before it) are visible to the
  // worker that acquires this head.
  p.head_.store(p.head_.load(std::memory_order_relaxed) + need, std::memory_order_release);
}

template <bool AtCall>
[[gnu::always_inline]] inline bool IntakeFront::TryRecord(const Orvik* engine,
                                                          const OwnedFields* fields,
                                                          const Logger& logger, const Level& level,
                                                          std::string_view msg,
                                                          const EnabledCall& call) noexcept {
  if (forkedAway_.load(std::memory_order_relaxed)) [[unlikely]]
    return false;
  ProducerRing* pp = nullptr;
  if constexpr (AtCall) {
    const TlsCache c = tlsCache;
    if (c.id != id_) [[unlikely]]
      return false;
    pp = c.p;
  } else {
    pp = local();
    if (pp == nullptr) [[unlikely]]
      return false;
  }
  ProducerRing& p = *pp;
  const std::span<const Field> list = call.fields;
  const bool standard = isStandardLevel(level);
  const std::size_t nameLen = standard ? 0 : level.Name.size();
  std::size_t text = nameLen + msg.size();
  for (const Field& f : list) {
    if (f.Interface.HasValue()) return false;  // needs an owned copy: boxed
    text += f.Key.size() + f.String.size();
  }
  // Also keeps the counts within the header's 16 bits.
  const std::size_t recBytes =
      align8(sizeof(EntryHeader) + sizeof(RecordHead) + list.size() * sizeof(FieldHead) + text);
  if (recBytes > maxRecordBytes) [[unlikely]]
    return false;
  // Room in the budget comes first: a logger change sent for a record that
  // then finds no room would stay in the ring of a thread whose records are
  // all refused, and keep that ring (and its logger) from being freed when
  // the thread ends.
  if constexpr (!AtCall) {
    if (p.credit_ == 0 && !charge(p)) [[unlikely]]
      return false;
  }
  if (!p.loggerSent_ || p.lastEngine_ != engine || p.lastFields_ != fields) [[unlikely]] {
    if constexpr (AtCall) {
      return false;
    } else {
      if (!sendLogger(p, logger, recBytes)) return false;
    }
  }
  std::byte* at = nullptr;
  if constexpr (AtCall) {
    if (p.credit_ == 0 || p.size_ - p.writeOff_ < recBytes || !roomFor(p, recBytes, false))
        [[unlikely]]
      return false;
    at = p.ring_ + p.writeOff_;
  } else {
    at = reserve(p, recBytes);
    if (at == nullptr) [[unlikely]]
      return false;  // the logger change, if any, stays: harmless
  }
  auto* h = reinterpret_cast<EntryHeader*>(at);
  h->bytes = static_cast<std::uint32_t>(recBytes);
  h->kind = EntryRecord;
  h->count = static_cast<std::uint16_t>(list.size());
  auto* rh = reinterpret_cast<RecordHead*>(at + sizeof(EntryHeader));
  rh->stamp = readStamp(stampCounter_);
  rh->file = call.file;
  rh->function = call.function;
  rh->level = level.ID;
  rh->line = call.line;
  rh->msgLen = static_cast<std::uint8_t>(msg.size());
  rh->nameLen = static_cast<std::uint8_t>(nameLen);
  rh->color = standard ? NoColor : level.Color;
  rh->flags = static_cast<std::uint8_t>((standard ? RecordStandardLevel : 0) |
                                        (!standard && level.Stacktrace ? RecordStacktrace : 0));
  auto* fh = reinterpret_cast<FieldHead*>(rh + 1);
  char* out = reinterpret_cast<char*>(fh + list.size());
  auto put = [&out](std::string_view s) {
    copyShort(out, s.data(), s.size());
    out += s.size();
  };
  if (!standard) put(level.Name);
  put(msg);
  for (const Field& f : list) {
    fh->value = isFloatType(f.Type) ? std::bit_cast<std::uint64_t>(f.Float)
                                    : static_cast<std::uint64_t>(f.Integer);
    fh->keyLen = static_cast<std::uint8_t>(f.Key.size());
    fh->strLen = static_cast<std::uint8_t>(f.String.size());
    fh->type = f.Type;
    ++fh;
    put(f.Key);
    put(f.String);
  }
  --p.credit_;
  publish(p, recBytes, true);
#if defined(__x86_64__)
  // The lines the next record will take were last read by the engine worker
  // on another core; asking for them in the writable state now takes their
  // transfer off the next call's path.
  if (p.writeOff_ + 256 <= p.size_) {
    const std::byte* next = p.ring_ + p.writeOff_;
    for (std::size_t i = 64; i < 256; i += 64) asm volatile("prefetchw %0" : : "m"(next[i]));
  }
#endif
  afterPublish(p, call.wake);
  return true;
}

namespace siteword {
// A value's word: the field's Integer, or the bits of its Float (the
// float kinds), or a text's length.
inline std::uint64_t word(std::uint64_t v) noexcept { return v; }
inline std::uint64_t word(std::int32_t v) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
inline std::uint64_t word(std::uint32_t v) noexcept { return v; }
inline std::uint64_t word(float v) noexcept {
  return std::bit_cast<std::uint64_t>(static_cast<double>(v));
}
inline std::uint64_t word(std::string_view v) noexcept { return v.size(); }
template <typename V>
std::size_t text(V) noexcept {
  return 0;
}
inline std::size_t text(std::string_view v) noexcept { return v.size(); }
template <typename V>
char* put(char* out, V) noexcept {
  return out;
}
template <typename V>
bool fits(V) noexcept {
  return true;
}
inline bool fits(std::string_view v) noexcept { return v.size() <= 32; }
// A text of at most 32 bytes (fits): copied without a call.
inline char* put(char* out, std::string_view v) noexcept {
  if (v.size() <= 16) {
    copyUpTo16(out, v.data(), v.size());
  } else {
    copyEnds<16>(out, v.data(), v.size());
  }
  return out + v.size();
}
}  // namespace siteword

template <typename... V>
[[gnu::always_inline]] inline bool IntakeFront::TrySite(const Orvik* engine,
                                                        const OwnedFields* fields, const void* site,
                                                        bool wake, const V&... values) noexcept {
  constexpr std::size_t count = sizeof...(V);
  constexpr std::size_t fixed = sizeof(EntryHeader) + sizeof(SiteHead) + count * 8;
  static_assert(fixed <= maxRecordBytes);
  // The write makes no call, so that it needs no frame: a text longer
  // than 32 bytes, or a time stamp that is not the counter's, takes the
  // engine's entry point.
  if (!(siteword::fits(values) && ...)) [[unlikely]]
    return false;
  const std::size_t text = (std::size_t{0} + ... + siteword::text(values));
  const std::size_t recBytes = align8(fixed + text);
  if (recBytes > maxRecordBytes) [[unlikely]]
    return false;
  const TlsCache c = tlsCache;
  if (c.id != id_ || !stampCounter_ || forkedAway_.load(std::memory_order_relaxed)) [[unlikely]]
    return false;
  ProducerRing& p = *c.p;
  if (!p.loggerSent_ || p.lastEngine_ != engine || p.lastFields_ != fields) [[unlikely]]
    return false;
  // Credit left means the record is within the bound (so within the
  // ring's count too); the bytes are checked against the reader's tail as
  // last read, and the record must fit before the ring's end.
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  if (p.credit_ == 0 || p.size_ - p.writeOff_ < recBytes || head + recBytes - p.tailSeen_ > p.size_)
      [[unlikely]]
    return false;
  std::byte* at = p.ring_ + p.writeOff_;
  auto* h = reinterpret_cast<EntryHeader*>(at);
  h->bytes = static_cast<std::uint32_t>(recBytes);
  h->kind = EntrySite;
  h->count = static_cast<std::uint16_t>(count);
  auto* sh = reinterpret_cast<SiteHead*>(at + sizeof(EntryHeader));
  sh->stamp = readStamp(true);
  sh->site = site;
  if constexpr (count > 0) {
    auto* w = reinterpret_cast<std::uint64_t*>(sh + 1);
    ((*w++ = siteword::word(values)), ...);
    auto* out = reinterpret_cast<char*>(w);
    ((out = siteword::put(out, values)), ...);
  }
  --p.credit_;
  publish(p, recBytes, true);
  afterPublish(p, wake);
  return true;
}

}  // namespace detail
}  // namespace orvik
