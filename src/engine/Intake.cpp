#include "engine/Intake.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace orvik::detail {

namespace {

std::atomic<std::uint64_t> loggerWakeups{0};
std::atomic<std::uint64_t> nextIntakeID{1};

using Header = EntryHeader;
constexpr std::uint16_t Pad = EntryPad;
constexpr std::uint16_t Record = EntryRecord;
constexpr std::uint16_t Boxed = EntryBoxed;
constexpr std::uint16_t LoggerChange = EntryLogger;
constexpr std::uint16_t SiteRecord = EntrySite;

// A ring never grows beyond this; the record bound then binds first only for
// records below the average this leaves.
constexpr std::size_t maxRingBytes = std::size_t{16} << 20;

static_assert(alignof(Logger) <= 8 && alignof(RecordHead) <= 8 && alignof(FieldHead) <= 8);

// Nap lengths of the engine worker. Each wake-up has a fixed price (the
// worker's own, the hand-over's wake-up of every target worker, the caches
// they find cold), so under a light load the worker naps long enough that a
// pass carries about passTarget records, from the rate the last pass saw;
// the nap grows at most twofold per pass (fourfold after an empty one) and
// stays within [minNap, the engine's longest delay]. After parkAfter without
// a record it parks (woken by the next logger), waking on its own every
// parkTimeout.
constexpr auto minNap = std::chrono::microseconds(50);
constexpr auto parkAfter = std::chrono::milliseconds(100);
constexpr auto parkTimeout = std::chrono::milliseconds(250);
// With a longest delay of 0 every record wakes a napping worker; its naps
// then only cover a logger that missed the nap's announcement.
constexpr auto wakeAllNap = std::chrono::milliseconds(1);
// How long the worker waits, with more than one producer, for records
// stamped before the ones it hands over. Covers the time from a record's
// stamp to its publication on its thread: ten threads writing a record of
// 136 bytes into rings of their own on a loaded 15-vCPU VM took 10 ns at
// the median, 40 ns at p99, 281 ns at p99.99 and 12 us at p99.999 (an
// interrupt in between). A thread preempted in between is later still, and
// its record may then follow younger ones of other threads.
constexpr auto grace = std::chrono::microseconds(20);
// The largest chunk of records a thread charges to the budget at once: one
// atomic operation on the shared count per chunk. Smaller as the budget
// runs low (a quarter of what is left, shared by the producers), down to
// one record, so the last records are charged exactly and a thread that
// went idle holds little room unused.
constexpr std::int64_t maxChunk = 256;
// Records of a waking level (WakeAt) cut a nap short at most once per
// urgentSpacing: a flood of them costs no more wake-ups than this, and a
// record in it waits at most a nap. Without the longest delay (0) every
// record wakes the worker, whatever that costs.
constexpr auto urgentSpacing = std::chrono::milliseconds(20);
constexpr std::size_t passTarget = 256;
// A nap this short is a busy worker's: it looks for records that came
// during the pass before it sleeps. Longer naps leave them to the next pass.
constexpr auto lookBelow = std::chrono::milliseconds(1);
// A pass that hands over this many records after a short nap, or at a rate
// that would leave the worker a nap no longer than minNap, is followed by
// the next at once.
constexpr std::size_t busyPass = 64;

// The calling thread's producers, one per engine it logged to. `last` is a
// trivially destructible cache read by every call; `list` owns.

}  // namespace

// ------------------------------------------------------------------ stamps

namespace {
std::int64_t nanosOf(std::chrono::nanoseconds d) noexcept { return d.count(); }

// The counter is used where it is invariant and the kernel keeps time with
// it (which it does only while it finds the counter synchronised).
// Decided once per process, with plain system calls: engines are also made
// in forked children, where a lock some other thread of the parent held
// (a stream's locale, say) would never be let go.
bool counterUsable() {
  static const bool usable = [] {
#if defined(__x86_64__)
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(0x80000007, &a, &b, &c, &d) == 0 || (d & (1u << 8)) == 0) return false;
    const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                          O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n >= 3 && std::string_view(buf, static_cast<std::size_t>(n)).substr(0, 4) == "tsc\n";
#else
    return false;
#endif
  }();
  return usable;
}

std::int64_t counter() noexcept { return StampClock::Counter(); }
}  // namespace

StampClock::Pair StampClock::sample(bool system) noexcept {
  // The counter read on both sides of the clock read; a pair whose sides lie
  // far apart (the thread was preempted) is taken again.
  Pair best{};
  std::int64_t spread = -1;
  for (int i = 0; i < 5; ++i) {
    const std::int64_t t0 = counter();
    const std::int64_t ns = system ? nanosOf(std::chrono::system_clock::now().time_since_epoch())
                                   : nanosOf(std::chrono::steady_clock::now().time_since_epoch());
    const std::int64_t t1 = counter();
    if (spread < 0 || t1 - t0 < spread) {
      spread = t1 - t0;
      best = {t0 + (t1 - t0) / 2, ns};
    }
  }
  return best;
}

StampClock::StampClock() {
  try {
    tsc_ = counterUsable();
  } catch (...) {
    tsc_ = false;
  }
  if (!tsc_) return;
  // A first rate over a short base line; Refresh lengthens it.
  mono0_ = sample(false);
  Pair end = mono0_;
  while (end.ns - mono0_.ns < 200'000) end = sample(false);
  nsPerTick_ = static_cast<double>(end.ns - mono0_.ns) / static_cast<double>(end.tsc - mono0_.tsc);
  if (!(nsPerTick_ > 0) || !std::isfinite(nsPerTick_)) {
    tsc_ = false;
    return;
  }
  refreshTicks_ = static_cast<std::int64_t>(100e6 / nsPerTick_);
  anchor_ = sample(true);
}

std::chrono::system_clock::time_point StampClock::ToSystem(std::int64_t stamp) const noexcept {
  std::int64_t ns = stamp;
  if (tsc_) {
    ns = anchor_.ns + static_cast<std::int64_t>(
                          std::llround(static_cast<double>(stamp - anchor_.tsc) * nsPerTick_));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

void StampClock::Refresh() noexcept {
  if (!tsc_ || counter() - anchor_.tsc < refreshTicks_) return;
  const Pair m = sample(false);
  const double rate =
      static_cast<double>(m.ns - mono0_.ns) / static_cast<double>(m.tsc - mono0_.tsc);
  if (rate > 0 && std::isfinite(rate)) nsPerTick_ = rate;
  anchor_ = sample(true);
}

constinit thread_local TlsCache tlsCache [[gnu::tls_model("initial-exec")]]{0, nullptr, 0, 0};

namespace {
std::atomic<std::uint64_t> nextLoggerKey{1};
}  // namespace
std::uint64_t NewLoggerKey() noexcept {
  return nextLoggerKey.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t systemStamp() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t IntakeLoggerWakeups() noexcept {
  return loggerWakeups.load(std::memory_order_relaxed);
}

struct Producer::TlsList {
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Producer> p;
  };
  std::vector<Entry> list;
  ~TlsList() {
    tlsCache = {0, nullptr, 0, 0};
    for (Entry& e : list) e.p->Ended();
    list.clear();
  }
};

// ------------------------------------------------------------------ rings

namespace {
std::size_t pageBytes() noexcept {
  static const std::size_t pg = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return pg;
}
std::size_t pageRound(std::size_t n) noexcept {
  const std::size_t pg = pageBytes();
  return (n + pg - 1) / pg * pg;
}
// Ring memory is mapped, not taken from the heap: the pages of a ended
// thread's ring go back to the system at once (the heap keeps large freed
// blocks mapped, and would keep one per exited thread).
std::byte* mapRing(std::size_t bytes) {
  void* m = ::mmap(nullptr, pageRound(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::byte*>(m);
}
// Gives back the whole pages of [from, to) within the mapping at `base`.
// The worker's half of an asymmetric fence with the logging threads (see
// the protocol: waking): once registered, membarrier makes every thread of
// the process that is running pass a full memory barrier before it returns.
// Registered once per process; false where the kernel lacks it.
bool processBarrierReady() noexcept {
  static const bool ready =
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return ready;
}
bool processBarrier() noexcept {
  return processBarrierReady() &&
         ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

void dropPages(std::byte* base, std::size_t from, std::size_t to) noexcept {
  const std::size_t pg = pageBytes();
  from = (from + pg - 1) / pg * pg;
  to = to / pg * pg;
  if (from < to) (void)::madvise(base + from, to - from, MADV_DONTNEED);
}
}  // namespace

ProducerRing::ProducerRing(std::uint64_t capRecords, std::size_t ringBytes)
    : cap_(capRecords),
      size_(ringBytes),
      ring_(mapRing(ringBytes)),
      mapBytes_(pageRound(ringBytes)) {
  Retune();
}

ProducerRing::~ProducerRing() {
  if (!unmapped_) (void)::munmap(ring_, mapBytes_);
}

void Producer::Ended() noexcept {
  IntakeShared& sh = *shared_;
  if (sh.forked.load(std::memory_order_relaxed)) {
    closed_.store(true, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lk(sh.regMu);
  // Release: the worker that sees closed_ sees every record published.
  closed_.store(true, std::memory_order_release);
  if (sh.gone) return;
  const std::uint64_t pushed = pushed_.load(std::memory_order_relaxed);
  if (creditEnd_ > pushed) {
    sh.used.fetch_sub(static_cast<std::int64_t>(creditEnd_ - pushed), std::memory_order_relaxed);
    creditEnd_ = pushed;
  }
  // Acquire: the worker is done with every byte below tail.
  const std::uint64_t tail = tail_.load(std::memory_order_acquire);
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (tail == head) {
    // Drained: the worker never reads this ring again (it reads only below
    // head), so it goes now, whether or not the worker is busy elsewhere.
    std::erase_if(sh.producers,
                  [this](const std::shared_ptr<Producer>& p) { return p.get() == this; });
    sh.registered.store(static_cast<std::int64_t>(sh.producers.size()), std::memory_order_relaxed);
    sh.version.fetch_add(1, std::memory_order_release);
    (void)::munmap(ring_, mapBytes_);
    unmapped_ = true;
    return;
  }
  // The unread records stay where they are; the pages around them go.
  if (head - tail >= size_) return;
  const std::size_t a = static_cast<std::size_t>(tail % size_);
  const std::size_t b = static_cast<std::size_t>(head % size_);
  if (a < b) {
    dropPages(ring_, 0, a);
    dropPages(ring_, b, mapBytes_);
  } else {
    dropPages(ring_, b, a);
  }
}

// ------------------------------------------------------------------ intake

Intake::Intake(std::uint64_t capRecords, RecordPool& pool, Signal* quit,
               std::chrono::nanoseconds maxDelay)
    : IntakeFront(nextIntakeID.fetch_add(1, std::memory_order_relaxed),
                  std::max<std::uint64_t>(capRecords, 2)),
      pool_(pool),
      ringBytes_(std::min(maxRingBytes, align8(cap_ * slotBytes + 2 * slotBytes))),
      quit_(quit),
      maxNap_(maxDelay.count() <= 0 ? Clock::duration(wakeAllNap)
                                    : std::chrono::duration_cast<Clock::duration>(maxDelay)),
      maxDelay0_(maxDelay.count() <= 0),
      graceTicks_(clock_.Ticks(grace)),
      shared_(std::make_shared<IntakeShared>(static_cast<std::int64_t>(cap_))),
      nap_(std::min<Clock::duration>(minNap, maxNap_)),
      lastPass_(Clock::now()),
      lastWake_(lastPass_),
      idleSince_(lastPass_) {
  // The first record's zone would otherwise be looked up by the engine
  // worker a little later, and the calendar call holds a process-wide lock
  // that a fork at that moment would leave held in the child. Taking it
  // here puts that first look-up on the thread that builds the engine.
  (void)Now();
  // Before any logger can see this intake: the engine is not handed out yet.
  stampCounter_ = clock_.UsesCounter();
  (void)processBarrierReady();
  if (quit_ != nullptr) quit_->notifier().Add(&hook_);
}

Intake::~Intake() {
  if (quit_ != nullptr) quit_->notifier().Remove(&hook_);
  std::lock_guard lk(shared_->regMu);
  shared_->gone = true;
  for (auto& p : shared_->producers) {
    discardAll(*p);
    p->current_ = Logger();
    p->gone_.store(true, std::memory_order_release);
  }
  shared_->producers.clear();
  workerList_.clear();
}

namespace {
// A thread's list lives on the heap and ends through a thread-specific key,
// not a thread_local object: registering a thread_local's destructor takes
// the dynamic loader's lock, which a forked child may find held for good by
// a thread of its parent.
pthread_key_t tlsKey;
bool tlsKeyMade = false;
pthread_once_t tlsKeyOnce = PTHREAD_ONCE_INIT;
thread_local Producer::TlsList* tlsListPtr = nullptr;
thread_local bool tlsListEnded = false;

void endTlsList(void* p) {
  tlsListEnded = true;
  tlsListPtr = nullptr;
  delete static_cast<Producer::TlsList*>(p);
}

// Null once this thread's list has ended (a record logged from a later
// thread-exit destructor takes the shared queue) or when none can be made.
Producer::TlsList* tlsList() {
  if (tlsListPtr != nullptr) [[likely]]
    return tlsListPtr;
  if (tlsListEnded) return nullptr;
  (void)pthread_once(&tlsKeyOnce,
                     [] { tlsKeyMade = pthread_key_create(&tlsKey, endTlsList) == 0; });
  if (!tlsKeyMade) return nullptr;
  auto l = std::make_unique<Producer::TlsList>();
  if (pthread_setspecific(tlsKey, l.get()) != 0) return nullptr;
  tlsListPtr = l.release();
  return tlsListPtr;
}
}  // namespace

// Throws nothing: the in-place write runs outside any try block.
ProducerRing* IntakeFront::localSlow() noexcept {
  try {
    return static_cast<Intake*>(this)->findOrMakeLocal();
  } catch (...) {
    return nullptr;  // the caller takes the fallback queue
  }
}

Producer* Intake::findOrMakeLocal() {
  Producer::TlsList* tlp = tlsList();
  if (tlp == nullptr) return nullptr;
  Producer::TlsList& tl = *tlp;
  auto& list = tl.list;
  // Producers of engines that went away are dropped here.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const Producer::TlsList::Entry& e) {
                              return e.p->gone_.load(std::memory_order_acquire);
                            }),
             list.end());
  for (auto& e : list) {
    if (e.id == id_) {
      tlsCache = {id_, e.p.get(), e.p->siteKey_, e.p->loggerKey_};
      return e.p.get();
    }
  }
  auto p = std::make_shared<Producer>(cap_, ringBytes_, shared_);
  p->owner_ = this;
  list.reserve(list.size() + 1);
  {
    std::lock_guard lk(shared_->regMu);
    shared_->producers.push_back(p);
    shared_->registered.store(static_cast<std::int64_t>(shared_->producers.size()),
                              std::memory_order_relaxed);
    shared_->version.fetch_add(1, std::memory_order_release);
  }
  list.push_back({id_, p});  // room reserved above: cannot throw
  tlsCache = {id_, p.get(), 0, 0};
  return p.get();
}

bool IntakeFront::sendLogger(ProducerRing& p, const Logger& logger, std::size_t recBytes) noexcept {
  // Room for the record too, so that a change is not left in the ring
  // without the record it came for (harmless, but a waste of room).
  std::byte* at = reserve(p, loggerBytes + recBytes);
  if (at == nullptr) return false;
  auto* h = reinterpret_cast<Header*>(at);
  h->bytes = static_cast<std::uint32_t>(loggerBytes);
  h->kind = LoggerChange;
  h->count = 0;
  // The only copy of a logger a thread makes; its count moves once per
  // change of logger, not per record.
  new (at + sizeof(Header)) Logger(logger);
  // A call site writes in place only with counter stamps, and never in a
  // forked child's copy of the intake.
  const bool siteOk = stampCounter_ && !forkedAway_.load(std::memory_order_relaxed);
  p.siteKey_ = siteOk ? logger.key_ : 0;
  p.loggerKey_ = forkedAway_.load(std::memory_order_relaxed) ? 0 : logger.key_;
  // p is this thread's current ring (local()).
  tlsCache.key = p.siteKey_;
  tlsCache.loggerKey = p.loggerKey_;
  publish(p, loggerBytes, false);
  return true;
}

bool IntakeFront::charge(ProducerRing& p) noexcept {
  return static_cast<Intake*>(this)->chargeRoom(p);
}

bool Intake::chargeRoom(ProducerRing& p) noexcept {
  IntakeShared& b = *shared_;
  // Relaxed: the count orders nothing; a ring's bytes are ordered by its
  // own head and tail.
  const std::int64_t returned = b.returned.load(std::memory_order_relaxed);
  std::int64_t used = b.used.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t room = b.bound - (used - returned);
    if (room <= 0) return false;
    const std::int64_t producers =
        std::max<std::int64_t>(b.registered.load(std::memory_order_relaxed), 1);
    const std::int64_t chunk = std::clamp<std::int64_t>(room / (4 * producers), 1, maxChunk);
    if (b.used.compare_exchange_weak(used, used + chunk, std::memory_order_relaxed)) {
      // Past the high-water mark (half the bound waiting in this ring) a
      // napping worker is woken: a call site's record does not look for
      // itself, so the thread looks once per chunk.
      if (sleep_.load(std::memory_order_relaxed) != awake) {
        p.poppedSeen_ = p.popped_.load(std::memory_order_acquire);
        if ((p.pushed_.load(std::memory_order_relaxed) - p.poppedSeen_) * 2 > cap_) wake(true);
      }
      p.creditEnd_ = p.pushed_.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(chunk);
      return true;
    }
  }
}

bool Intake::TryBoxed(RecRef& rec, bool& noProducer, bool urgent) {
  ProducerRing* pp = local();
  noProducer = pp == nullptr;
  if (pp == nullptr) return false;
  ProducerRing& p = *pp;
  if (p.creditEnd_ == p.pushed_.load(std::memory_order_relaxed) && !charge(p)) return false;
  std::byte* at = reserve(p, boxedBytes);
  if (at == nullptr) return false;
  auto* h = reinterpret_cast<Header*>(at);
  h->bytes = static_cast<std::uint32_t>(boxedBytes);
  h->kind = Boxed;
  h->count = 0;
  LogRec* r = rec.release();
  std::memcpy(at + sizeof(Header), &r, sizeof r);
  const std::int64_t stamp = readStamp(stampCounter_);
  std::memcpy(at + sizeof(Header) + sizeof r, &stamp, sizeof stamp);
  publish(p, boxedBytes, true);
  afterPublish(urgent);
  return true;
}

void IntakeFront::wake(bool fromLogger) noexcept {
  static_cast<Intake*>(this)->wakeWorker(fromLogger);
}

void Intake::MarkForkedAway() noexcept {
  IntakeFront::MarkForkedAway();
  shared_->forked.store(true, std::memory_order_relaxed);
  // The child's one thread is the one that forked: neither its current
  // ring nor any other of its rings of this intake may take a call site's
  // record in place any more (nothing reads them here).
  tlsCache.key = 0;
  tlsCache.loggerKey = 0;
  if (tlsListPtr != nullptr) {
    for (auto& e : tlsListPtr->list) {
      if (e.id == id_) {
        e.p->siteKey_ = 0;
        e.p->loggerKey_ = 0;
      }
    }
  }
}

void Intake::wakeWorker(bool fromLogger) noexcept {
  int s = sleep_.load(std::memory_order_relaxed);
  if (s == awake) {
    if (fromLogger) return;
    // Flush, shutdown and waiting producers also cover a worker that is
    // about to announce a nap: woken_ makes that nap end at once.
  } else if (!sleep_.compare_exchange_strong(s, awake, std::memory_order_acq_rel)) {
    if (fromLogger) return;  // another thread is waking it
  }
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_one();
  if (fromLogger) loggerWakeups.fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------------ engine worker

void Intake::refreshWorkerList() {
  const std::uint64_t v = shared_->version.load(std::memory_order_acquire);
  if (v == workerVersion_) return;
  std::lock_guard lk(shared_->regMu);
  workerList_ = shared_->producers;
  workerVersion_ = shared_->version.load(std::memory_order_relaxed);
}

namespace {
const Site& siteOf(std::uint64_t word) noexcept {
  return *reinterpret_cast<const Site*>(
      static_cast<std::uintptr_t>(word & ~std::uint64_t{siteVerdictBits}));
}

// A call site's number: the 32-bit kinds fill only the word's first four
// bytes (see siteword::store).
void setSiteValue(Field& f, FieldType type, const std::uint64_t* word) noexcept {
  switch (type) {
    case Int32Type: {
      std::int32_t v = 0;
      std::memcpy(&v, word, sizeof v);
      f.Integer = v;
      return;
    }
    case Uint32Type:
    case BoolType: {
      std::uint32_t v = 0;
      std::memcpy(&v, word, sizeof v);
      f.Integer = v;
      return;
    }
    case Float32Type: {
      float v = 0;
      std::memcpy(&v, word, sizeof v);
      f.Float = v;
      return;
    }
    case Float64Type:
      f.Float = std::bit_cast<double>(*word);
      return;
    default:
      f.Integer = static_cast<std::int64_t>(*word);
      return;
  }
}

// The header of the entry at `at`. A call site's entry has none of its own
// (see SiteHead): its size comes from its descriptor and its words.
Header entryHeader(const std::byte* at) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, at, sizeof w);
  if ((w & siteEntryBit) == 0) return std::bit_cast<Header>(w);
  const Site& site = siteOf(w);
  const auto* words = reinterpret_cast<const std::uint64_t*>(at + sizeof(SiteHead));
  std::size_t bytes = sizeof(SiteHead) + site.count * sizeof(std::uint64_t);
  for (std::uint32_t i = 0; i < site.count; ++i) {
    if (site.fields[i].type == StringType) bytes += static_cast<std::size_t>(words[i]);
  }
  return Header{static_cast<std::uint32_t>(align8(bytes)), SiteRecord,
                static_cast<std::uint16_t>(site.count)};
}
}  // namespace

bool Intake::peek(Producer& p, std::uint64_t head, std::int64_t& stamp) {
  RecRef none;
  while (p.tail_.load(std::memory_order_relaxed) < head) {
    const std::byte* at = p.ring_ + p.readOff_;
    std::uint64_t w = 0;
    std::memcpy(&w, at, sizeof w);
    const auto kind = (w & siteEntryBit) != 0 ? SiteRecord : std::bit_cast<Header>(w).kind;
    if (kind == Record || kind == SiteRecord) {
      // A SiteHead's stamp is where a RecordHead's is.
      stamp = reinterpret_cast<const RecordHead*>(at + sizeof(Header))->stamp;
      return true;
    }
    if (kind == Boxed) {
      std::memcpy(&stamp, at + sizeof(Header) + sizeof(void*), sizeof stamp);
      return true;
    }
    (void)takeOne(p, none);  // a pad or a logger change: taken in ring order
  }
  return false;
}

bool Intake::takeOne(Producer& p, RecRef& out) {
  std::byte* at = p.ring_ + p.readOff_;
  const Header h = entryHeader(at);
  // The entry is released however its decoding ends.
  struct Release {
    Producer& p;
    std::uint32_t bytes;
    bool record;
    ~Release() {
      p.readOff_ += bytes;
      if (p.readOff_ == p.size_) p.readOff_ = 0;
      if (record) {
        p.popped_.store(p.popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      }
      p.tail_.store(p.tail_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
      // The record's room goes back to the budget in batches (giveBack).
      if (record && ++in.unreturned_ >= returnEvery) in.giveBack();
    }
    Intake& in;
  } release{p, h.bytes, h.kind == Record || h.kind == Boxed || h.kind == SiteRecord, *this};
  switch (h.kind) {
    case Pad:
      return false;
    case LoggerChange: {
      auto* l = std::launder(reinterpret_cast<Logger*>(at + sizeof(Header)));
      p.current_ = std::move(*l);
      l->~Logger();
      return false;
    }
    case Boxed: {
      LogRec* r = nullptr;
      std::memcpy(&r, at + sizeof(Header), sizeof r);
      out = RecRef::adopt(r);
      return true;
    }
    case SiteRecord:
      out = takeSite(p, at, h.count);
      return true;
    default:
      break;
  }
  const auto* rh = reinterpret_cast<const RecordHead*>(at + sizeof(Header));
  const auto* fh = reinterpret_cast<const FieldHead*>(rh + 1);
  const char* text = reinterpret_cast<const char*>(fh + h.count);
  auto take = [&text](std::size_t n) {
    std::string_view v(text, n);
    text += n;
    return v;
  };
  RecRef ref = RecRef::fresh(pool_.Acquire());
  pool_.PrefetchNext();
  LogRec& r = *ref;
  RecAccess::time(r) = RecordTime(clock_.ToSystem(rh->stamp));
  Level& lvl = RecAccess::level(r);
  if ((rh->flags & RecordStandardLevel) != 0) {
    lvl = *standardLevels[rh->level];  // the name's storage is kept
  } else {
    lvl.ID = rh->level;
    lvl.Name.assign(take(rh->nameLen));
    lvl.Stacktrace = (rh->flags & RecordStacktrace) != 0;
    lvl.Color = rh->color;
  }
  RecAccess::msg(r).assign(take(rh->msgLen));
  CallSite& where = RecAccess::where(r);
  where.File = rh->file;
  where.Line = rh->line;
  where.Function = rh->function;
  RecAccess::logger(r) = p.current_;
  p.thread_.Fill(RecAccess::threadID(r), RecAccess::threadName(r));
  // The fields go straight into the record's merged list (the logger's,
  // then the call's own), their keys and texts copied in one piece into
  // the record's own storage, which the list refers to; the record's list
  // of its own fields stays empty, which tells prep that the merged list
  // is already made.
  std::size_t textBytes = 0;
  for (std::uint16_t i = 0; i < h.count; ++i) textBytes += fh[i].keyLen + fh[i].strLen;
  char* own = RecAccess::fields(r).Text(textBytes);
  if (textBytes > 0) std::memcpy(own, text, textBytes);
  const std::span<const Field> inherited = p.current_.Fields();
  auto& all = RecAccess::fieldsAll(r);
  all.reserve(inherited.size() + h.count);
  all.assign(inherited.begin(), inherited.end());
  for (std::uint16_t i = 0; i < h.count; ++i, ++fh) {
    Field& f = all.emplace_back();
    f.Key = std::string_view(own, fh->keyLen);
    own += fh->keyLen;
    f.String = std::string_view(own, fh->strLen);
    own += fh->strLen;
    f.Type = fh->type;
    if (isFloatType(fh->type)) {
      f.Float = std::bit_cast<double>(fh->value);
    } else {
      f.Integer = static_cast<std::int64_t>(fh->value);
    }
  }
  out = std::move(ref);
  return true;
}

// A call site's record: the descriptor gives what is the same at every
// call of the site, the entry the stamp and the values.
RecRef Intake::takeSite(Producer& p, const std::byte* at, std::uint16_t count) {
  const auto* sh = reinterpret_cast<const SiteHead*>(at);
  const Site& site = siteOf(sh->site);
  const auto* words = reinterpret_cast<const std::uint64_t*>(sh + 1);
  const char* text = reinterpret_cast<const char*>(words + count);
  RecRef ref = RecRef::fresh(pool_.Acquire());
  pool_.PrefetchNext();
  LogRec& r = *ref;
  RecAccess::time(r) = RecordTime(clock_.ToSystem(sh->stamp));
  RecAccess::level(r) = *standardLevels[site.level];
  RecAccess::msg(r).assign(site.msg);
  CallSite& where = RecAccess::where(r);
  where.File = site.file;
  where.Line = site.line;
  where.Function = site.function;
  RecAccess::logger(r) = p.current_;
  p.thread_.Fill(RecAccess::threadID(r), RecAccess::threadName(r));
  // As for a record written in place: the keys and texts copied in one
  // piece into the record's own storage, the fields straight into the
  // merged list.
  std::size_t textBytes = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    textBytes += site.fields[i].key.size();
    if (site.fields[i].type == StringType) textBytes += words[i];
  }
  char* own = RecAccess::fields(r).Text(textBytes);
  const std::span<const Field> inherited = p.current_.Fields();
  auto& all = RecAccess::fieldsAll(r);
  all.reserve(inherited.size() + count);
  all.assign(inherited.begin(), inherited.end());
  for (std::uint16_t i = 0; i < count; ++i) {
    const SiteField& sf = site.fields[i];
    Field& f = all.emplace_back();
    f.Key = std::string_view(own, sf.key.size());
    if (!sf.key.empty()) std::memcpy(own, sf.key.data(), sf.key.size());
    own += sf.key.size();
    f.Type = sf.type;
    if (sf.type == StringType) {
      f.String = std::string_view(own, words[i]);
      if (words[i] != 0) std::memcpy(own, text, words[i]);
      own += words[i];
      text += words[i];
    } else {
      setSiteValue(f, sf.type, words + i);
    }
  }
  return ref;
}

void Intake::discardAll(Producer& p) noexcept {
  RecRef r;
  const std::uint64_t head = p.head_.load(std::memory_order_acquire);
  while (p.tail_.load(std::memory_order_relaxed) < head) {
    try {
      if (takeOne(p, r)) r.reset();
    } catch (...) {
    }
  }
}

bool Intake::anyPending() const noexcept {
  for (const auto& p : workerList_) {
    if (p->tail_.load(std::memory_order_relaxed) < p->head_.load(std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void Intake::wakeWaitingProducers() {
  { std::lock_guard lk(roomMu_); }
  roomCv_.notify_all();
}

void Intake::giveBack() noexcept {
  if (unreturned_ == 0) return;
  std::atomic<std::int64_t>& r = shared_->returned;
  r.store(r.load(std::memory_order_relaxed) + static_cast<std::int64_t>(unreturned_),
          std::memory_order_relaxed);
  takenThisPass_ += unreturned_;
  unreturned_ = 0;
  // Producers that wait for room are woken once a quarter of the bound is
  // free again, so that they refill the rings while this pass works on
  // the rest (a wake-up takes a while); once per pass at most, as waking
  // them all costs the worker a system call.
  if (!wokeThisPass_ && takenThisPass_ * 4 >= cap_) {
    wokeThisPass_ = true;
    wakeWaitersIfAny();
  }
}

void Intake::wakeWaitersIfAny() noexcept {
  // Pairs with the fence of a producer that waits for room: either it sees
  // the room given back before this fence, or this sees it waiting.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) > 0) {
    try {
      wakeWaitingProducers();
    } catch (...) {
      // A lock that cannot be taken: the waiter's slice ends its wait.
    }
  }
}

void Intake::Collect() {
  // Producers that wait for room are woken at least once per pass (and
  // earlier, see giveBack).
  wakeWaitersIfAny();
  refreshWorkerList();
  bool removed = false;
  for (const auto& p : workerList_) {
    // closed_ first (acquire): everything the thread published is then seen.
    if (p->closed_.load(std::memory_order_acquire) &&
        p->tail_.load(std::memory_order_relaxed) == p->head_.load(std::memory_order_acquire)) {
      removed = true;
    }
  }
  if (!removed) return;
  IntakeShared& sh = *shared_;
  std::lock_guard lk(sh.regMu);
  std::erase_if(sh.producers, [](const std::shared_ptr<Producer>& p) {
    return p->closed_.load(std::memory_order_acquire) &&
           p->tail_.load(std::memory_order_relaxed) == p->head_.load(std::memory_order_acquire);
  });
  sh.registered.store(static_cast<std::int64_t>(sh.producers.size()), std::memory_order_relaxed);
  workerList_ = sh.producers;
  sh.version.fetch_add(1, std::memory_order_release);
  workerVersion_ = sh.version.load(std::memory_order_relaxed);
}

void Intake::Rest(std::size_t n, bool extraPending) {
  const auto now = Clock::now();
  // The records of this pass arrived since the previous pass ended; they
  // go on arriving while a pass works, so the nap that would gather
  // passTarget of them is that much shorter than the time they take.
  const Clock::duration period = now - lastPass_;
  const Clock::duration working = now - lastWake_;
  lastPass_ = now;
  // More than the target shortens the nap in proportion; less lengthens
  // it towards the target, never shortens it: a pass that follows a
  // shortened rest finds a record or two and says little about the rate.
  // A worker that left records behind, or that finds a pass of some size
  // after a short nap or would nap less than minNap after one, goes on at
  // once: while loggers are busy, the next pass reads what they write.
  Clock::duration next = nap_ * 4;
  bool busy = extraPending || leftBehind_;
  if (n > 0) {
    const Clock::duration fit = period * passTarget / static_cast<Clock::rep>(n) - working;
    busy = busy || (n >= busyPass && (fit <= minNap || nap_ < lookBelow));
    next = n > passTarget ? fit : std::clamp(fit, nap_, nap_ * 2);
  }
  const Clock::duration shortest = std::min<Clock::duration>(minNap, maxNap_);
  if (busy) {
    nap_ = shortest;
    idleSince_ = now;
    lastWake_ = now;
    return;
  }
  if (n > 0) idleSince_ = now;
  nap_ = std::clamp<Clock::duration>(next, shortest, maxNap_);
  // Records left for being younger than the grace are taken after it, not
  // after a whole nap.
  const bool young = youngLeft_;
  const bool park = !young && n == 0 && now - idleSince_ >= parkAfter;
  std::unique_lock lk(mu_);
  const bool listen = maxDelay0_ || now - lastUrgentWake_ >= urgentSpacing;
  sleep_.store(park ? parked : listen ? listening : napping, std::memory_order_relaxed);
  // A long nap does not look for records that came during the pass: they
  // wait for the next one, as the nap is meant to make them (a pass for the
  // one record that came meanwhile would cost a wake-up of every target). A
  // park and a short nap look. Before a park, the process-wide barrier pairs
  // with the loggers' ordering of their publishing store before their read
  // of sleep_ (see the protocol): either a logger sees "parked" and wakes
  // the worker, or the look below finds its record. A short nap's look
  // pairs with nothing on the loggers' side: a record published just after
  // it is found by the next pass, at most a nap later.
  if (!park || !processBarrier()) std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool look = !young && (park || nap_ < lookBelow);
  const Clock::duration wait = park    ? Clock::duration(parkTimeout)
                               : young ? std::min<Clock::duration>(nap_, grace)
                                       : nap_;
  if (!woken_ && !(look && anyPending()) && (quit_ == nullptr || !quit_->IsClosed())) {
    cv_.wait_for(lk, wait, [this] { return woken_; });
  }
  // A logger that woke a listening nap swapped its state for awake.
  if (woken_ && listen && !park) lastUrgentWake_ = Clock::now();
  woken_ = false;
  sleep_.store(awake, std::memory_order_relaxed);
  lastWake_ = Clock::now();
}

std::size_t Intake::Len() const {
  std::lock_guard lk(shared_->regMu);
  std::size_t n = 0;
  for (const auto& p : shared_->producers) {
    const std::uint64_t popped = p->popped_.load(std::memory_order_relaxed);
    const std::uint64_t pushed = p->pushed_.load(std::memory_order_relaxed);
    if (pushed > popped) n += static_cast<std::size_t>(pushed - popped);
  }
  // The rings are read one after the other, not at one instant: a record
  // taken from one ring after it was counted makes room that another ring
  // may fill before it is counted. The rings never hold more than the
  // bound at once, and neither does the sum.
  return std::min<std::size_t>(n, cap_);
}

}  // namespace orvik::detail
