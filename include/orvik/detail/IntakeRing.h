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
#include <cstring>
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
class IntakeFront;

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

// A call site's record has no EntryHeader: its first word is the site's
// descriptor's address (detail::Site, aligned to 32) with the level's
// verdict in the low bits, Filled among them (siteEntryBit), which no
// header has (a header starts with its entry's size, a multiple of 8).
// Then the time stamp, at the same place as a RecordHead's; then one
// 8-byte word per field (a number's bits, or a text's length), then the
// texts' bytes, the whole entry rounded up to 8 bytes. The descriptor
// gives everything else (message, level, file, line, function, keys and
// types), and with the words the entry's size. The call passes that first
// word as it is stored: one store, no header to make.
struct SiteHead {
  std::uint64_t site;  // the address and the verdict
  std::int64_t stamp;
};
inline constexpr std::uint64_t siteEntryBit = FastPath::Filled;
inline constexpr std::uintptr_t siteVerdictBits = 31;
static_assert(sizeof(EntryHeader) == 8 && sizeof(SiteHead) == 16);
static_assert((FastPath::Filled | FastPath::Enabled | FastPath::Stack | FastPath::Wake |
               FastPath::InPlace) == siteVerdictBits);
static_assert(siteEntryBit == 1 && std::endian::native == std::endian::little,
              "a call site's entry is told from a header by the lowest bit of its size");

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

// Stores the time-stamp counter at `at` (8 bytes) as the counter gives it,
// two halves: no instructions to join them. Only with counter stamps.
inline void storeCounterStamp(void* at) noexcept {
#if defined(__x86_64__)
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  std::memcpy(at, &lo, sizeof lo);
  std::memcpy(static_cast<char*>(at) + sizeof lo, &hi, sizeof hi);
#else
  const std::int64_t s = readStamp(true);
  std::memcpy(at, &s, sizeof s);
#endif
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

  // The bounds of the write that needs no check of its own (limit_,
  // base_), after the lap or the reader's tail as last read moved.
  // Producer thread only.
  void Retune() noexcept;

  // --- written by the producer thread ---
  // The first line holds everything the in-place write of a call site
  // reads and writes (detail::SiteCall): the published counts, the bounds
  // of a write that needs no check of its own, and where the ring is.
  alignas(64) std::atomic<std::uint64_t> head_{0};  // bytes published
  std::atomic<std::uint64_t> pushed_{0};            // records published
  // Records may be published while pushed_ is below this: room taken from
  // the engine's shared budget in advance (see IntakeFront::charge); the
  // credit is creditEnd_ - pushed_.
  std::uint64_t creditEnd_ = 0;
  // A record may be written at head_ without a check of its own while it
  // ends at or below this: before the ring's end (strictly, so that such a
  // write never starts a new lap) and within the reader's tail as last
  // read. Kept by Retune() whenever the lap or that tail moves.
  std::uint64_t limit_ = 0;
  // The address of the byte at `head` (this lap) is base_ + head.
  std::uintptr_t base_ = 0;
  // The intake that reads this ring (a call site reads its sleep state).
  IntakeFront* owner_ = nullptr;
  std::atomic<bool> waiting_{false};  // waits for room
  std::atomic<bool> closed_{false};   // the thread has ended
  // The key of the logger the ring carries (Logger::key_) when a call site
  // may write for it in place (time stamps are counter values, the intake
  // is not a forked child's copy), else 0. The thread's TlsCache holds a
  // copy while this ring is the thread's current one.
  std::uint64_t siteKey_ = 0;
  // The key of the logger the ring carries, whatever the stamps (0 before
  // the first and in a forked child's copy of the intake): what every
  // logging call compares.
  std::uint64_t loggerKey_ = 0;
  std::uint64_t tailSeen_ = 0;    // the reader's tail_ as last read
  std::uint64_t poppedSeen_ = 0;  // the reader's popped_ as last read
  std::uint64_t lapStart_ = 0;    // head_ where this lap of the ring began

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

// The calling thread's producer for the intake it last logged to, and the
// key of the logger that producer's ring carries (its siteKey_), so that a
// call site finds out whether it may write in place before it reads the
// ring at all.
struct TlsCache {
  std::uint64_t id;
  ProducerRing* p;
  std::uint64_t key;        // p's siteKey_
  std::uint64_t loggerKey;  // p's loggerKey_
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
  // `key` is the logger's (Logger::key_).
  // `AtCall`: the write inlined in a logging call, kept to the common case
  // so that every call site's copy stays small. What is rare it leaves to
  // the engine's entry point, which the call takes when this says false:
  // this thread's first record, a change of logger, a record that does not
  // fit before the ring's end (the pad), and a ring that looks full by the
  // reader's position as last read.
  template <bool AtCall>
  [[gnu::always_inline]] inline bool TryRecord(std::uint64_t key, const Logger& logger,
                                               const Level& level, std::string_view msg,
                                               const EnabledCall& call) noexcept;

  // TryRecord<true> for a call that passes its fields one by one: the same
  // record, written from the fields themselves rather than from a list of
  // them, so that the compiler keeps each in registers (a list would be
  // made in memory first) and knows their keys' lengths and types.
  // `key` is the logger's (Logger::key_), `verdict` the level's bits.
  template <typename... Fs>
  [[gnu::always_inline]] inline bool TryFields(std::uint64_t key, const Level& level,
                                               std::string_view msg, const char* file,
                                               std::uint32_t line, const char* function,
                                               std::uint8_t verdict, const Fs&... fs) noexcept;

  // The record of a constant call site (detail::Site) with `values`, each
  // a std::uint64_t or a std::string_view, in place. False in the cases
  // TryRecord<true> leaves to the engine's entry point.
  // `key` is the logger's (Logger::key_); `siteWord` the descriptor's
  // address with the level's verdict in its low bits.
  template <typename... V>
  [[gnu::always_inline]] static inline bool TrySite(std::uint64_t key, std::uintptr_t siteWord,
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
  // budget into `p.creditEnd_` (one atomic operation per chunk); false when the
  // budget is spent (the queue is full).
  bool charge(ProducerRing& p) noexcept;

  bool roomFor(ProducerRing& p, std::size_t need, bool reload) noexcept;
  std::byte* reserve(ProducerRing& p, std::size_t need) noexcept;
  void publish(ProducerRing& p, std::size_t need, bool record) noexcept;
  // After a record went in: wakes a parked worker, or a napping one that
  // listens for a record whose level wakes it (`urgent`, from the level's
  // verdict). A napping worker past the high-water mark (half the bound in
  // the ring) is woken when the thread next takes a chunk of room
  // (charge), not here: a record costs one load and one test.
  void afterPublish(bool urgent) noexcept {
    afterPublishVerdict(FastPath::Filled | (urgent ? FastPath::Wake : 0));
  }
  // The same, with the level's verdict bits (which hold Filled, and Wake
  // for a level that wakes): tested against the sleep state as they are.
  void afterPublishVerdict(std::uint32_t verdict) noexcept {
    // The publishing store stays before this read (no instruction: the
    // worker's process-wide barrier before a park does the rest).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const auto s = static_cast<std::uint32_t>(sleep_.load(std::memory_order_relaxed));
    if ((s & verdict & (FastPath::Filled | FastPath::Wake)) != 0) [[unlikely]]
      wake(true);
  }

  // The states are bit sets that a call site's record tests against its
  // verdict with one instruction (TrySite): parked has the Filled bit,
  // which every verdict that writes in place has; listening the Wake bit;
  // napping alone only the Stack bit, which no such verdict has.
  static constexpr int awake = 0;
  static constexpr int napping = FastPath::Stack;
  static constexpr int parked = napping | FastPath::Filled;
  static constexpr int listening = napping | FastPath::Wake;  // woken by urgent records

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

inline void ProducerRing::Retune() noexcept {
  const std::uint64_t lapEnd = lapStart_ + size_ - 1;
  const std::uint64_t tailEnd = tailSeen_ + size_;
  limit_ = lapEnd < tailEnd ? lapEnd : tailEnd;
  base_ = reinterpret_cast<std::uintptr_t>(ring_) - static_cast<std::uintptr_t>(lapStart_);
}

inline bool IntakeFront::roomFor(ProducerRing& p, std::size_t need, bool reload) noexcept {
  if (reload) {
    p.tailSeen_ = p.tail_.load(std::memory_order_acquire);
    p.poppedSeen_ = p.popped_.load(std::memory_order_acquire);
    p.Retune();
  }
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  const std::size_t toEnd = p.size_ - static_cast<std::size_t>(head - p.lapStart_);
  const std::size_t bytes = need <= toEnd ? need : toEnd + need;
  const std::uint64_t records = p.pushed_.load(std::memory_order_relaxed) - p.poppedSeen_;
  return records < p.cap_ && head + bytes - p.tailSeen_ <= p.size_;
}

// Room for `need` contiguous bytes; pads to the end of the ring first when
// they do not fit there. Null when there is no room.
inline std::byte* IntakeFront::reserve(ProducerRing& p, std::size_t need) noexcept {
  if (!roomFor(p, need, false) && !roomFor(p, need, true)) return nullptr;
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  const std::size_t off = static_cast<std::size_t>(head - p.lapStart_);
  if (p.size_ - off < need) {
    auto* h = reinterpret_cast<EntryHeader*>(p.ring_ + off);
    h->bytes = static_cast<std::uint32_t>(p.size_ - off);
    h->kind = EntryPad;
    h->count = 0;
    p.lapStart_ += p.size_;
    // Release as well: the worker may acquire this head before the entry
    // that follows is published, and must then see the pad's header.
    p.head_.store(p.lapStart_, std::memory_order_release);
    p.Retune();
    return p.ring_;
  }
  return p.ring_ + off;
}

inline void IntakeFront::publish(ProducerRing& p, std::size_t need, bool record) noexcept {
  if (record) {
    p.pushed_.store(p.pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed) + need;
  // Release: the entry's bytes (and a pad before it) are visible to the
  // worker that acquires this head.
  p.head_.store(head, std::memory_order_release);
  if (head - p.lapStart_ == p.size_) {
    p.lapStart_ = head;
    p.Retune();
  }
}

// The texts and field heads of an in-place record, written in order after
// its head (putRecordHead).
struct InPlaceBody {
  FieldHead* fh;
  char* out;
  [[gnu::always_inline]] void text(std::string_view s) noexcept {
    copyShort(out, s.data(), s.size());
    out += s.size();
  }
  [[gnu::always_inline]] void field(const Field& f) noexcept {
    fh->value = isFloatType(f.Type) ? std::bit_cast<std::uint64_t>(f.Float)
                                    : static_cast<std::uint64_t>(f.Integer);
    fh->keyLen = static_cast<std::uint8_t>(f.Key.size());
    fh->strLen = static_cast<std::uint8_t>(f.String.size());
    fh->type = f.Type;
    ++fh;
    text(f.Key);
    text(f.String);
  }
};

// Writes an in-place record's header and head at `at`, and the level's
// name (unless `standard`) and the message after its `count` field heads;
// the fields follow through the body it returns.
[[gnu::always_inline]] inline InPlaceBody putRecordHead(std::byte* at, std::size_t recBytes,
                                                        std::size_t count, const Level& level,
                                                        bool standard, std::string_view msg,
                                                        const char* file, std::uint32_t line,
                                                        const char* function,
                                                        std::int64_t stamp) noexcept {
  auto* h = reinterpret_cast<EntryHeader*>(at);
  h->bytes = static_cast<std::uint32_t>(recBytes);
  h->kind = EntryRecord;
  h->count = static_cast<std::uint16_t>(count);
  auto* rh = reinterpret_cast<RecordHead*>(at + sizeof(EntryHeader));
  rh->stamp = stamp;
  rh->file = file;
  rh->function = function;
  rh->level = level.ID;
  rh->line = line;
  rh->msgLen = static_cast<std::uint8_t>(msg.size());
  rh->nameLen = static_cast<std::uint8_t>(standard ? 0 : level.Name.size());
  rh->color = standard ? NoColor : level.Color;
  rh->flags = static_cast<std::uint8_t>((standard ? RecordStandardLevel : 0) |
                                        (!standard && level.Stacktrace ? RecordStacktrace : 0));
  auto* fh = reinterpret_cast<FieldHead*>(rh + 1);
  InPlaceBody body{fh, reinterpret_cast<char*>(fh + count)};
  if (!standard) body.text(level.Name);
  body.text(msg);
  return body;
}

template <bool AtCall>
[[gnu::always_inline]] inline bool IntakeFront::TryRecord(std::uint64_t key, const Logger& logger,
                                                          const Level& level, std::string_view msg,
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
    if (p.creditEnd_ == p.pushed_.load(std::memory_order_relaxed) && !charge(p)) [[unlikely]]
      return false;
  }
  if (p.loggerKey_ != key) [[unlikely]] {
    if constexpr (AtCall) {
      return false;
    } else {
      if (!sendLogger(p, logger, recBytes)) return false;
    }
  }
  std::byte* at = nullptr;
  std::uint64_t pushed = 0;
  std::uint64_t end = 0;
  if constexpr (AtCall) {
    // Credit left means the record is within the bound (so within the
    // ring's count too); limit_ keeps it before the ring's end and within
    // the reader's tail as last read.
    pushed = p.pushed_.load(std::memory_order_relaxed);
    end = p.head_.load(std::memory_order_relaxed) + recBytes;
    if (pushed == p.creditEnd_ || end > p.limit_) [[unlikely]]
      return false;
    at = reinterpret_cast<std::byte*>(p.base_ + end - recBytes);
  } else {
    at = reserve(p, recBytes);
    if (at == nullptr) [[unlikely]]
      return false;  // the logger change, if any, stays: harmless
  }
  InPlaceBody body = putRecordHead(at, recBytes, list.size(), level, standard, msg, call.file,
                                   call.line, call.function, readStamp(stampCounter_));
  for (const Field& f : list) body.field(f);
  if constexpr (AtCall) {
    // Within limit_: no new lap, so neither limit_ nor base_ moves.
    p.pushed_.store(pushed + 1, std::memory_order_relaxed);
    p.head_.store(end, std::memory_order_release);
  } else {
    publish(p, recBytes, true);
  }
#if defined(__x86_64__)
  // The lines the next record will take were last read by the engine worker
  // on another core; asking for them in the writable state now takes their
  // transfer off the next call's path.
  const std::uint64_t next = p.head_.load(std::memory_order_relaxed);
  if (next + 256 <= p.limit_) {
    const auto* at2 = reinterpret_cast<const std::byte*>(p.base_ + next);
    for (std::size_t i = 64; i < 256; i += 64) asm volatile("prefetchw %0" : : "m"(at2[i]));
  }
#endif
  afterPublish(call.wake);
  return true;
}

template <typename... Fs>
[[gnu::always_inline]] inline bool IntakeFront::TryFields(std::uint64_t key, const Level& level,
                                                          std::string_view msg, const char* file,
                                                          std::uint32_t line, const char* function,
                                                          std::uint8_t verdict,
                                                          const Fs&... fs) noexcept {
  // The key says at once that this thread's current ring belongs to this
  // intake, carries this logger and is not a forked child's copy.
  if (tlsCache.loggerKey != key) [[unlikely]]
    return false;
  ProducerRing& p = *tlsCache.p;
  constexpr std::size_t count = sizeof...(Fs);
  if ((fs.Interface.HasValue() || ...)) return false;  // needs an owned copy: boxed
  const bool standard = isStandardLevel(level);
  const std::size_t nameLen = standard ? 0 : level.Name.size();
  const std::size_t text =
      (std::size_t{nameLen + msg.size()} + ... + (fs.Key.size() + fs.String.size()));
  const std::size_t recBytes =
      align8(sizeof(EntryHeader) + sizeof(RecordHead) + count * sizeof(FieldHead) + text);
  if (recBytes > maxRecordBytes) [[unlikely]]
    return false;
  const std::uint64_t pushed = p.pushed_.load(std::memory_order_relaxed);
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  const std::uint64_t end = head + recBytes;
  if (pushed == p.creditEnd_ || end > p.limit_) [[unlikely]]
    return false;
  auto* at = reinterpret_cast<std::byte*>(p.base_ + head);
  InPlaceBody body = putRecordHead(at, recBytes, count, level, standard, msg, file, line, function,
                                   readStamp(stampCounter_));
  (body.field(fs), ...);
  // Within limit_: no new lap, so neither limit_ nor base_ moves.
  p.pushed_.store(pushed + 1, std::memory_order_relaxed);
  p.head_.store(end, std::memory_order_release);
  afterPublishVerdict(verdict);
  return true;
}

namespace siteword {
// A value's word: the field's Integer, or the bits of its Float (the
// float kinds), or a text's length. The 32-bit kinds (Int32, Uint32, Bool,
// Float32) fill only the word's first four bytes, as the call passed them:
// the reader widens them by the field's type.
inline void store(std::uint64_t* w, std::uint64_t v) noexcept { *w = v; }
inline void store(std::uint64_t* w, std::int32_t v) noexcept { std::memcpy(w, &v, sizeof v); }
inline void store(std::uint64_t* w, std::uint32_t v) noexcept { std::memcpy(w, &v, sizeof v); }
inline void store(std::uint64_t* w, float v) noexcept { std::memcpy(w, &v, sizeof v); }
inline void store(std::uint64_t* w, std::string_view v) noexcept { *w = v.size(); }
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
// A text of at most 32 bytes (fits): copied without a call, by two
// overlapping moves of the widest size that fits (short texts first).
inline char* put(char* out, std::string_view v) noexcept {
  const std::size_t n = v.size();
  if (n < 8) [[likely]] {
    if (n >= 4) [[likely]] {
      copyEnds<4>(out, v.data(), n);
    } else if (n > 0) {
      out[0] = v[0];
      out[n / 2] = v[n / 2];
      out[n - 1] = v[n - 1];
    }
  } else if (n <= 16) {
    copyEnds<8>(out, v.data(), n);
  } else {
    copyEnds<16>(out, v.data(), n);
  }
  return out + n;
}
}  // namespace siteword

template <typename... V>
[[gnu::always_inline]] inline bool IntakeFront::TrySite(std::uint64_t key, std::uintptr_t siteWord,
                                                        const V&... values) noexcept {
  constexpr std::size_t count = sizeof...(V);
  constexpr std::size_t fixed = sizeof(SiteHead) + count * 8;
  static_assert(fixed <= maxRecordBytes);
  // The write makes no call, so that it needs no frame: a text longer
  // than 32 bytes takes the engine's entry point.
  if (!(siteword::fits(values) && ...)) [[unlikely]]
    return false;
  const std::size_t text = (std::size_t{0} + ... + siteword::text(values));
  const std::size_t recBytes = align8(fixed + text);
  if (recBytes > maxRecordBytes) [[unlikely]]
    return false;
  // The key says at once that this thread's current ring belongs to the
  // logger's engine, carries this logger, takes counter stamps and is not
  // a forked child's copy (a key is never 0, a cache without a ring's is).
  if (tlsCache.key != key) [[unlikely]]
    return false;
  ProducerRing& p = *tlsCache.p;
  // Credit left means the record is within the bound (so within the
  // ring's count too).
  const std::uint64_t pushed = p.pushed_.load(std::memory_order_relaxed);
  if (pushed == p.creditEnd_) [[unlikely]]
    return false;
  // Counted before the entry is written: only the count of records waiting
  // (and this thread's high-water mark) reads it, never the reader's walk,
  // which the head's store below orders.
  p.pushed_.store(pushed + 1, std::memory_order_relaxed);
  const std::uint64_t head = p.head_.load(std::memory_order_relaxed);
  const std::uint64_t end = head + recBytes;
  if (end > p.limit_) [[unlikely]] {
    // Not published after all.
    p.pushed_.store(p.pushed_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return false;
  }
  auto* w = reinterpret_cast<std::uint64_t*>(p.base_ + head);
  if constexpr (count > 0) {
    std::uint64_t* v = w + 2;
    (siteword::store(v++, values), ...);
  }
  w[0] = siteWord;  // has siteEntryBit: the verdict is InPlace
  storeCounterStamp(w + 1);
  if constexpr (count > 0) {
    auto* out = reinterpret_cast<char*>(w + 2 + count);
    ((out = siteword::put(out, values)), ...);
  }
  // Within limit_: no new lap, so neither limit_ nor base_ moves.
  p.head_.store(end, std::memory_order_release);
  // The publishing store stays before this read (see afterPublish).
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Parked, or listening and the verdict says Wake (see the states); a
  // napping worker finds the record by itself, and is woken past the
  // high-water mark when the thread next takes room (charge).
  IntakeFront& in = *p.owner_;
  const auto wakes = static_cast<std::uint32_t>(in.sleep_.load(std::memory_order_relaxed));
  if ((wakes & static_cast<std::uint32_t>(siteWord)) != 0) [[unlikely]]
    in.wake(true);
  return true;
}

}  // namespace detail
}  // namespace orvik
