#include "engine/Intake.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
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

// A ring never grows beyond this; the record bound then binds first only for
// records below the average this leaves.
constexpr std::size_t maxRingBytes = std::size_t{16} << 20;

static_assert(alignof(Logger) <= 8 && alignof(RecordHead) <= 8 && alignof(FieldHead) <= 8);

// Nap lengths of the engine worker. Each wake-up has a fixed price (the
// worker's own, the hand-over's wake-up of every target worker, the caches
// they find cold), so under a light load the worker naps long enough that a
// pass carries about passTarget records, from the rate the last pass saw;
// the nap grows at most twofold per pass (fourfold after an empty one) and
// stays within [minNap, maxNap]. After parkAfter without a record it parks
// (woken by the next logger), waking on its own every parkTimeout.
constexpr auto minNap = std::chrono::microseconds(50);
constexpr auto maxNap = std::chrono::milliseconds(100);
constexpr auto parkAfter = maxNap;
constexpr auto parkTimeout = std::chrono::milliseconds(250);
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

constinit thread_local TlsCache tlsCache [[gnu::tls_model("initial-exec")]]{0, nullptr};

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
    tlsCache = {0, nullptr};
    // Release: the worker that sees closed_ sees every record published.
    for (Entry& e : list) e.p->closed_.store(true, std::memory_order_release);
    list.clear();
  }
};

// ------------------------------------------------------------------ intake

Intake::Intake(std::uint64_t capRecords, RecordPool& pool, Signal* quit)
    : IntakeFront(nextIntakeID.fetch_add(1, std::memory_order_relaxed),
                  std::max<std::uint64_t>(capRecords, 2)),
      pool_(pool),
      ringBytes_(std::min(maxRingBytes, align8(cap_ * slotBytes + 2 * slotBytes))),
      quit_(quit),
      nap_(minNap),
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
  if (quit_ != nullptr) quit_->notifier().Add(&hook_);
}

Intake::~Intake() {
  if (quit_ != nullptr) quit_->notifier().Remove(&hook_);
  std::lock_guard lk(regMu_);
  for (auto& p : producers_) {
    discardAll(*p);
    p->current_ = Logger();
    p->gone_.store(true, std::memory_order_release);
  }
  producers_.clear();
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
      tlsCache = {id_, e.p.get()};
      return e.p.get();
    }
  }
  auto p = std::make_shared<Producer>(cap_, ringBytes_);
  list.reserve(list.size() + 1);
  {
    std::lock_guard lk(regMu_);
    producers_.push_back(p);
    version_.fetch_add(1, std::memory_order_release);
  }
  list.push_back({id_, p});  // room reserved above: cannot throw
  tlsCache = {id_, p.get()};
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
  p.loggerSent_ = true;
  p.lastEngine_ = logger.orvik_;
  p.lastFields_ = logger.fields_.get();
  publish(p, loggerBytes, false);
  return true;
}

bool Intake::TryBoxed(RecRef& rec, bool& noProducer) {
  ProducerRing* pp = local();
  noProducer = pp == nullptr;
  if (pp == nullptr) return false;
  ProducerRing& p = *pp;
  std::byte* at = reserve(p, boxedBytes);
  if (at == nullptr) return false;
  auto* h = reinterpret_cast<Header*>(at);
  h->bytes = static_cast<std::uint32_t>(boxedBytes);
  h->kind = Boxed;
  h->count = 0;
  LogRec* r = rec.release();
  std::memcpy(at + sizeof(Header), &r, sizeof r);
  publish(p, boxedBytes, true);
  afterPublish(p);
  return true;
}

void IntakeFront::wake(bool fromLogger) noexcept {
  static_cast<Intake*>(this)->wakeWorker(fromLogger);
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
  const std::uint64_t v = version_.load(std::memory_order_acquire);
  if (v == workerVersion_) return;
  std::lock_guard lk(regMu_);
  workerList_ = producers_;
  workerVersion_ = version_.load(std::memory_order_relaxed);
}

bool Intake::takeOne(Producer& p, RecRef& out) {
  std::byte* at = p.ring_.get() + p.readOff_;
  const Header h = *reinterpret_cast<const Header*>(at);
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
    }
  } release{p, h.bytes, h.kind == Record || h.kind == Boxed};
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

void Intake::Collect() {
  // Pairs with the fence of a producer that waits for room.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) > 0) wakeWaitingProducers();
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
  std::lock_guard lk(regMu_);
  std::erase_if(producers_, [](const std::shared_ptr<Producer>& p) {
    return p->closed_.load(std::memory_order_acquire) &&
           p->tail_.load(std::memory_order_relaxed) == p->head_.load(std::memory_order_acquire);
  });
  workerList_ = producers_;
  version_.fetch_add(1, std::memory_order_release);
  workerVersion_ = version_.load(std::memory_order_relaxed);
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
  if (busy) {
    nap_ = minNap;
    idleSince_ = now;
    lastWake_ = now;
    return;
  }
  if (n > 0) idleSince_ = now;
  nap_ = std::clamp<Clock::duration>(next, minNap, maxNap);
  const bool park = n == 0 && now - idleSince_ >= parkAfter;
  std::unique_lock lk(mu_);
  sleep_.store(park ? parked : napping, std::memory_order_relaxed);
  // A long nap does not look for records that came during the pass: they
  // wait for the next one, as the nap is meant to make them (a pass for the
  // one record that came meanwhile would cost a wake-up of every target). A
  // park and a short nap look: pairs with nothing on the loggers' side (see
  // the protocol), a record published before this look is found by it; one
  // published just after is found by the next pass, at most a nap or a park
  // time-out later.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const bool look = park || nap_ < lookBelow;
  if (!woken_ && !(look && anyPending()) && (quit_ == nullptr || !quit_->IsClosed())) {
    cv_.wait_for(lk, park ? Clock::duration(parkTimeout) : nap_, [this] { return woken_; });
  }
  woken_ = false;
  sleep_.store(awake, std::memory_order_relaxed);
  lastWake_ = Clock::now();
}

std::size_t Intake::Len() const {
  std::lock_guard lk(regMu_);
  std::size_t n = 0;
  for (const auto& p : producers_) {
    const std::uint64_t popped = p->popped_.load(std::memory_order_relaxed);
    const std::uint64_t pushed = p->pushed_.load(std::memory_order_relaxed);
    if (pushed > popped) n += static_cast<std::size_t>(pushed - popped);
  }
  return n;
}

}  // namespace orvik::detail
