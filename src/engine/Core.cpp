#include "engine/Core.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "engine/Threads.h"
#include "stack/Stack.h"

namespace orvik::detail {

std::string CaughtText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::int64_t MetricsPeriod(std::int64_t millis) noexcept {
  if (millis == 0) millis = DefMetricsUpdateFreqMillis;
  return millis < 250 ? 250 : millis;
}

// ------------------------------------------------------ thread-local state

namespace {
// Records the engine worker may hold at once beyond the targets' queues
// (its batch), for the pool made when a target is added.
constexpr std::size_t reservedBatch = 256;
thread_local const Core* tlsEngine = nullptr;
thread_local int tlsInFilter = 0;
// Set while this thread runs the error reporter: a record dropped meanwhile
// is counted but not reported again (the report could be what logged it).
thread_local bool tlsReporting = false;
}  // namespace

const Core* CurrentEngineThread() noexcept { return tlsEngine; }
FilterCallScope::FilterCallScope() noexcept { ++tlsInFilter; }
FilterCallScope::~FilterCallScope() { --tlsInFilter; }
bool FilterCallScope::Active() noexcept { return tlsInFilter > 0; }

// -------------------------------------------------------------------- fork

namespace {
// Every live engine of the process. The fork handlers hold the registry
// lock and each engine's forkListMu across fork(), so the child finds both
// whole; nothing else is held there, and neither lock is ever held while
// user code runs, so the handlers wait only for short list edits.
struct ForkRegistry {
  std::mutex mu;
  std::vector<Core*> cores;
  // Engines left behind in a child: never destroyed (their threads, locks
  // and condition variables belong to the parent's threads), only kept
  // reachable.
  std::vector<std::shared_ptr<Core>> leaked;
};

ForkRegistry& forkRegistry() {
  static auto* r = new ForkRegistry();  // never destroyed: used until exit
  return *r;
}

void forkPrepare() {
  ForkRegistry& r = forkRegistry();
  r.mu.lock();
  for (Core* c : r.cores) c->forkListMu.lock();
}

void forkParent() {
  ForkRegistry& r = forkRegistry();
  for (Core* c : r.cores) c->forkListMu.unlock();
  r.mu.unlock();
}

// The child's only thread: the one that called fork, which took the locks
// in forkPrepare.
void forkChild() {
  ForkRegistry& r = forkRegistry();
  for (Core* c : r.cores) {
    c->markForkedAway();
    c->forkListMu.unlock();
  }
  r.mu.unlock();
}
}  // namespace

Error forkedError(std::string_view what) {
  return Error::New(std::string(what) +
                    " called in a forked child: the engine belongs to the parent process "
                    "(RestartAfterFork starts it afresh here)");
}

void Core::registerForFork() {
  static std::once_flag once;
  std::call_once(once, [] { (void)pthread_atfork(forkPrepare, forkParent, forkChild); });
  ForkRegistry& r = forkRegistry();
  std::lock_guard lk(r.mu);
  r.cores.push_back(this);
}

// A binary that holds call sites goes away (dlclose, or exit): the
// records its sites left in the rings refer to its descriptors, so every
// engine that still has records in its rings hands them over first (its
// worker copies what it needs of a descriptor when it takes the record).
// Under the registry's lock, so that no engine goes away meanwhile. Each
// flush waits a second at most (the engine's flush time-out if shorter):
// at exit every unit's guard runs, and an engine whose targets are stuck
// must not hold the exit up for long. After one flush that did not
// finish, the guards flush no more.
namespace {
std::atomic<bool> sitesUnloadGaveUp{false};
}  // namespace

void sitesUnloading() noexcept {
  if (sitesUnloadGaveUp.load(std::memory_order_relaxed)) return;
  try {
    ForkRegistry& r = forkRegistry();
    std::lock_guard lk(r.mu);
    for (Core* c : r.cores) {
      if (c->intake == nullptr || c->forkedAway.load(std::memory_order_acquire) ||
          c->IsShutdown() || c->intake->Len() == 0) {
        continue;
      }
      const auto bound =
          std::min<std::chrono::nanoseconds>(c->options.flushTimeout, std::chrono::seconds(1));
      if (c->FlushWithTimeout(Context::WithTimeout(bound))) {
        sitesUnloadGaveUp.store(true, std::memory_order_relaxed);
        return;
      }
    }
  } catch (...) {
  }
}

void Core::unregisterForFork() noexcept {
  ForkRegistry& r = forkRegistry();
  std::lock_guard lk(r.mu);
  r.cores.erase(std::remove(r.cores.begin(), r.cores.end(), this), r.cores.end());
}

void Core::markForkedAway() noexcept {
  shutBeforeFork = fast.shutdown.load(std::memory_order_acquire) != 0;
  forkedAway.store(true, std::memory_order_release);
  fast.shutdown.store(1, std::memory_order_release);
  lvlCache->forkedAway();
  // Loggers made before the fork write to the intake they were given;
  // this one has no worker in the child, so their records take the
  // engine's own path (which knows the engine restarted, if it did).
  if (intake != nullptr) intake->MarkForkedAway();
}

void Core::LeakInChild(std::shared_ptr<Core> core) {
  ForkRegistry& r = forkRegistry();
  std::lock_guard lk(r.mu);
  r.leaked.push_back(std::move(core));
}

// ---------------------------------------------------------------- threads

ThreadGroup::~ThreadGroup() {
  // Only reached after Retire (or when no thread was ever started); a
  // thread left here would be one that runs this destructor itself.
  for (Entry& e : entries_) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

void ThreadGroup::joinExitedLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->exited->IsClosed() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadGroup::Spawn(const char* name, std::function<void()> body) {
  auto exited = std::make_shared<Signal>();
  std::lock_guard lk(mu_);
  joinExitedLocked();
  try {
    // The body (and every shared_ptr it captured) is gone before `exited`
    // closes, so a joined thread holds nothing of the engine any more.
    std::thread t([fn = std::move(body), exited, owner = owner_, name]() mutable {
      // Best effort: a thread without its name works the same.
      (void)pthread_setname_np(pthread_self(), name);
      tlsEngine = owner;
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;
      exited->Close();
    });
    if (retired_) {
      t.detach();
    } else {
      entries_.push_back(Entry{std::move(t), std::move(exited)});
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool ThreadGroup::Retire(Clock::time_point deadline) {
  std::vector<Entry> entries;
  {
    std::lock_guard lk(mu_);
    retired_ = true;
    entries.swap(entries_);
  }
  bool all = true;
  for (Entry& e : entries) {
    if (e.exited->WaitUntil(deadline)) {
      e.thread.join();
    } else {
      e.thread.detach();
      all = false;
    }
  }
  return all;
}

// ---------------------------------------------------------------- buffers

std::unique_ptr<Buffer> BufferPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<Buffer>();
}

void BufferPool::Put(std::unique_ptr<Buffer> b) {
  std::lock_guard lk(mu_);
  if (free_.size() < MaxKept) free_.push_back(std::move(b));
}

std::unique_ptr<Buffer> Core::BorrowBuffer() {
  if (options.disableBufferPool || forkedAway.load(std::memory_order_relaxed)) {
    return std::make_unique<Buffer>();
  }
  return bufferPool.Get();
}

void Core::ReleaseBuffer(std::unique_ptr<Buffer> buf) {
  if (buf == nullptr || options.disableBufferPool) return;
  if (forkedAway.load(std::memory_order_relaxed)) return;
  if (static_cast<std::int64_t>(buf->Capacity()) >= options.maxPooledBuffer) return;
  buf->Reset();
  bufferPool.Put(std::move(buf));
}

// ---------------------------------------------------------------- core

Core::Core(Options opts, std::atomic<std::uint8_t>* slots)
    : options(std::move(opts)),
      // With no delay allowed, every record wakes the worker.
      wakeAt(options.maxDelay.count() <= 0 ? MaxLevelID : options.wakeAt),
      in(options.maxQueueSize, &quit) {
  if (options.useSyncMapLevelCache) {
    lvlCache = std::make_unique<SyncMapLevelCache>();
  } else {
    lvlCache = std::make_unique<ArrayLevelCache>(slots, wakeAt);
  }
  lvlCache->setup();
  fast.slots = lvlCache->slots();
  names = std::make_shared<NameRegistry>(fast.slots != nullptr);
  names->Init();
  if (options.levels.has_value()) {
    // Checked when the option was applied.
    if (auto rules = ParseLevelRules(*options.levels); rules.ok())
      names->Set(std::move(rules).value());
  }
  lvlCache = std::make_unique<NamedLevelCache>(std::move(lvlCache), names);
  // Every bound of two records or more takes the rings (a ring's bytes stop
  // at 16 MiB: above some 65,536 records a thread's ring can fill before
  // the bound does, and its calls then wait for room as at the bound).
  if (options.maxQueueSize >= 2) {
    intake = std::make_unique<Intake>(static_cast<std::uint64_t>(options.maxQueueSize), recPool,
                                      &quit, options.maxDelay);
  }
}

Core::~Core() {
  unregisterForFork();
  if (orphan != nullptr) {
    orphan->~Orvik();
    ::operator delete(orphan);
  }
}

bool Core::HasTargets() const {
  if (forkedAway.load(std::memory_order_acquire)) return false;
  std::shared_lock lk(tmux);
  return !targetHosts.empty();
}

Error Core::AddTarget(std::shared_ptr<Target> target, std::string name,
                      std::shared_ptr<Filter> filter, std::shared_ptr<Formatter> formatter,
                      std::int64_t maxQueueSize, bool afterFork) {
  static const char* const afterShutdown = "AddTarget called after Orvik shut down";
  if (forkedAway.load(std::memory_order_acquire)) return forkedError("AddTarget");
  if (IsShutdown()) return Error::New(afterShutdown);
  if (maxQueueSize < 0) return Error::New("size cannot be less than zero");
  if (target == nullptr) return Error::New("target cannot be nil");
  auto built =
      TargetHost::New(*this, std::move(target),
                      TargetHostOptions{std::move(name), std::move(filter), std::move(formatter),
                                        maxQueueSize, currentMetrics(), afterFork});
  if (!built.ok()) return built.error();
  std::shared_ptr<TargetHost> host = std::move(built).value();
  if (auto* changing = dynamic_cast<ChangingFilter*>(&host->filter())) {
    changing->subscribe(std::weak_ptr<LevelCacheOwner>(shared_from_this()));
  }
  {
    std::unique_lock lk(tmux);
    // A shutdown that began meanwhile walks the host list after setting its
    // flag, under this lock: a host appended now would never be stopped.
    if (!IsShutdown()) {
      targetHosts.push_back(host);
      {
        std::lock_guard fl(forkListMu);
        forkList.push_back(host);
      }
      hostsVersion.fetch_add(1, std::memory_order_release);
      lvlCache->clear();
      // Records in flight are bounded by the largest target queue (each
      // target holds at most its queue of the records fanned out to all)
      // and the engine worker's batch: made now, none of them allocates
      // in use. Up to the pool's keep; a failure leaves the pool to grow.
      const auto inFlight = static_cast<std::size_t>(std::min<std::int64_t>(maxQueueSize, 4096));
      try {
        recPool.Reserve(inFlight + reservedBatch);
      } catch (...) {
      }
      return {};
    }
  }
  (void)host->Shutdown(Context::WithTimeout(Clock::duration::zero()));
  return Error::New(afterShutdown);
}

void Core::ResetLevelCache() noexcept {
  std::unique_lock lk(tmux);
  lvlCache->clear();
}

std::uint8_t Core::resolve(const Level& level) {
  if (IsShutdown()) {
    const AfterShutdown* after = shutdownWriter.load(std::memory_order_acquire);
    const bool on =
        after != nullptr && !forkedAway.load(std::memory_order_acquire) && after->Enabled(level);
    return on ? static_cast<std::uint8_t>(FastPath::Filled | FastPath::Enabled) : FastPath::Filled;
  }
  // Asked from inside a filter (or a formatter's stack question) on this
  // thread: asking the filters again would never end. Not stored.
  if (FilterCallScope::Active()) return FastPath::Filled;
  if (auto [st, found] = lvlCache->get(level.ID); found) return withWake(PackStatus(st), level.ID);
  std::shared_lock lk(tmux);
  FilterCallScope inFilters;
  LevelStatus st{};
  try {
    for (const auto& h : targetHosts) {
      auto [lvl, ok] = h->IsLevelEnabled(level);
      if (!ok) continue;
      st.Enabled = true;
      if (lvl.Stacktrace || h->formatter().IsStacktraceNeeded()) {
        st.Stacktrace = true;
        break;
      }
    }
  } catch (...) {
    // A filter or formatter failed: no verdict is stored and the level
    // counts as disabled for this call. Reported without the lock, so
    // that the error callback may reset the cache.
    Error e = Error::New(CaughtText());
    lk.unlock();
    ReportError(e);
    return FastPath::Filled;
  }
  if (Error e = lvlCache->put(level.ID, st)) {
    lk.unlock();
    ReportError(e);
    return FastPath::Filled;
  }
  return withWake(PackStatus(st), level.ID);
}

NameClass& Core::nameOf(const std::atomic<std::uint8_t>* slots) noexcept {
  // Unnamed loggers of the map cache read the shared empty table.
  if (slots == noVerdicts || slots == fast.slots) return names->Root();
  return *names->Of(slots);
}

std::uint8_t Core::resolveFor(const std::atomic<std::uint8_t>* slots, const Level& level) {
  return names->Resolve(nameOf(slots), level, [&] {
    const std::uint8_t s = resolve(level);
    return std::pair<std::uint8_t, bool>(s, lvlCache->get(level.ID).second);
  });
}

void Core::adoptNames(std::shared_ptr<NameRegistry> from) {
  from->Restarted();
  names = from;
  static_cast<NamedLevelCache&>(*lvlCache).adopt(std::move(from));
}

void Core::ReportError(const Error& err) {
  if (forkedAway.load(std::memory_order_acquire)) {
    // The metrics lock may be held by a parent thread: standard error only.
    std::string line = err.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  struct Reporting {
    bool prev = std::exchange(tlsReporting, true);
    ~Reporting() { tlsReporting = prev; }
  } reporting;
  incErrorCounter();
  if (options.onLoggerError) {
    try {
      options.onLoggerError(Error::New(err.Message()));
      return;
    } catch (...) {
      // A failing callback must not take the reporting thread down; the
      // error then goes to standard error.
    }
  }
  std::string line = err.Message();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ------------------------------------------------------------- logging path

[[gnu::noinline]] RecRef Core::NewLogRec(const Level& lvl, const Logger& logger,
                                         std::string_view msg, CallSite where,
                                         std::span<const Field> fields, bool incStacktrace,
                                         int extraFrames) {
  RecRef ref = RecRef::fresh(recPool.Acquire());
  LogRec& r = *ref;
  RecAccess::time(r) = Now();
  RecAccess::level(r) = lvl;
  RecAccess::logger(r) = logger;
  RecAccess::msg(r).assign(msg.data(), msg.size());
  RecAccess::where(r) = where;
  RecAccess::fields(r).Assign(fields);
  if (const ThreadIdentity* me = ThreadIdentity::Current()) {
    RecAccess::threadID(r) = me->Id();
    RecAccess::threadName(r).assign(me->OwnName());
  }
  if (incStacktrace) {
    // Skips this function, logBuilt and logEnabled (or logDeferred): the
    // first frame is the function that called Logger::Log (which is inline),
    // past the `extraFrames` of the library's own before the entry point.
    RecAccess::stackCount(r) =
        CaptureStack(RecAccess::stackPC(r).data(), DefaultMaxStackFrames, 3 + extraFrames);
  }
  return ref;
}

Core::Put Core::enqueue(RecRef rec, Clock::time_point deadline) {
  if (forkedAway.load(std::memory_order_relaxed)) return Put::Refused;
  bool noProducer = true;
  bool urgent = false;
  if (intake != nullptr) {
    if (intake->IsClosed()) return Put::Refused;
    urgent = !rec->IsFlushMarker() && rec->Level().ID <= wakeAt;
    if (intake->TryBoxed(rec, noProducer, urgent)) return Put::Queued;
  }
  // A thread without a ring of its own (none could be made, or it is past
  // its thread-local destructors) goes through the shared queue.
  const bool shared = intake == nullptr || noProducer;
  if (shared && in.TryPut(rec)) {
    if (intake != nullptr) intake->Wake();
    return Put::Queued;
  }
  // The engine worker has quit: nobody reads the queue again.
  if (shared ? in.IsClosed() : intake->IsClosed()) return Put::Refused;
  if (CurrentEngineThread() == this) {
    // The engine worker may be waiting for this very thread (a host
    // worker) to make room: waiting here could stall both for good.
    dropInner(rec);
    tallyEngineDrop(*rec);
    return Put::Dropped;
  }
  const std::int64_t cap = shared ? in.Capacity() : static_cast<std::int64_t>(intake->Capacity());
  if (options.onQueueFull) {
    bool drop = false;
    try {
      drop = options.onQueueFull(*rec, cap);
    } catch (...) {
      ReportError(Error::New(CaughtText()));
    }
    if (drop) {
      tallyEngineDrop(*rec);
      return Put::Dropped;
    }
  }
  const Clock::time_point own = Clock::now() + options.enqueueTimeout;
  const bool capped = deadline < own;
  const Clock::time_point until = capped ? deadline : own;
  if (shared) {
    if (intake != nullptr) intake->Wake();
    switch (in.PutUntil(rec, until, false)) {
      case RecQueue::PutResult::Ok:
        if (intake != nullptr) intake->Wake();
        return Put::Queued;
      case RecQueue::PutResult::Quit:
        return Put::Refused;  // as after shutdown: nothing counted or reported
      case RecQueue::PutResult::TimedOut:
        break;
    }
  } else if (intake->PutBoxedUntil(
                 rec, until, [this] { return intake->IsClosed(); }, urgent)) {
    return Put::Queued;
  } else if (intake->IsClosed()) {
    return Put::Refused;
  }
  if (capped) return Put::DeadlinePassed;
  ReportError(Error::New("enqueue timed out for log rec [" + rec->String() + "]"));
  return Put::TimedOut;
}

void Core::dropInner(const RecRef& rec) {
  innerDropped.fetch_add(1, std::memory_order_relaxed);
  if (tlsReporting) return;
  ReportError(Error::New("record logged on an engine thread dropped: the engine queue is full [" +
                         rec->String() + "]"));
}

std::size_t Core::QueueLen() const noexcept {
  std::size_t n = in.Len();
  if (intake != nullptr) {
    try {
      n += intake->Len();
    } catch (...) {
    }
  }
  return n;
}

void Core::tallyEngineDrop(const LogRec& rec) noexcept {
  if (!options.dropSummary || rec.IsFlushMarker()) return;
  try {
    std::shared_lock lk(tmux);
    for (const auto& h : targetHosts) {
      if (h->IsLevelEnabled(rec.Level()).second) h->TallyDrop();
    }
  } catch (...) {
    // A filter that throws loses the tally, not the caller.
  }
}

RecRef Core::newFlushLogRec() {
  RecRef ref = RecRef::fresh(recPool.Acquire());
  RecAccess::logger(*ref) = facade->NewLogger();
  RecAccess::flush(*ref) = std::make_shared<FlushSignal>();
  return ref;
}

// ------------------------------------------------------------ engine worker

bool Core::startWorker() {
  return threads.Spawn("orvik-engine", [self = shared_from_this()] { self->start(); });
}

void Core::handle(RecRef& rec) {
  if (rec->IsFlushMarker()) {
    flush(rec);
  } else {
    prep(*rec);
    fanout(rec);
  }
}

void Core::start() {
  RecRef rec;
  try {
    if (intake == nullptr) {
      for (;;) {
        rec.reset();
        if (!in.Take(rec)) {
          done.Close();
          return;
        }
        handle(rec);
      }
    }
    // Passes over the rings, then the shared queue; between passes the
    // intake naps or parks (it is woken by quit, flush and full rings).
    for (;;) {
      std::size_t n = intake->Pass([this](RecRef& r) { handle(r); });
      for (std::size_t left = in.Len(); left > 0 && in.TryTake(rec); --left, ++n) {
        handle(rec);
        rec.reset();
      }
      wakeHosts();
      intake->Collect();
      if (n == 0 && quit.IsClosed()) {
        // Nobody reads the rings or the queue again: puts are refused and
        // producers waiting for room let go.
        intake->Close();
        in.Close();
        done.Close();
        return;
      }
      intake->Rest(n, in.Len() > 0);
    }
  } catch (...) {
    // The record being worked on is lost; a new worker takes over and this
    // one ends without closing `done`.
    rec.reset();
    const std::string text = CaughtText();
    try {
      ReportError(Error::New(text));
    } catch (...) {
    }
    startWorker();
  }
}

void Core::prep(LogRec& r) {
  auto& all = RecAccess::fieldsAll(r);
  const auto own = RecAccess::fields(r).Fields();
  // A merged list with no own fields behind it was made by the intake's
  // reader (a record emptied for reuse has neither); else it is made here.
  if (!own.empty() || all.empty()) {
    const auto inherited = RecAccess::logger(r).Fields();
    all.clear();
    all.reserve(own.size() + inherited.size());
    all.insert(all.end(), inherited.begin(), inherited.end());
    all.insert(all.end(), own.begin(), own.end());
  }

  auto& frames = RecAccess::frames(r);
  frames.clear();
  std::string& caller = RecAccess::caller(r);
  caller.clear();
  // The call site, when the compiler gave one, names the caller in every
  // build type; frames (which need debug information for a file) only
  // stand in for records made without a location.
  const CallSite& where = RecAccess::where(r);
  const bool located = where.Known();
  if (located) {
    // Call sites repeat: their text is kept per (file, line) in a small
    // table of the worker's own.
    const auto key = reinterpret_cast<std::uintptr_t>(where.File) ^ (where.Line * 0x9e37u);
    CallerText& slot = callerTexts[(key ^ (key >> 12)) % callerTexts.size()];
    if (slot.file != where.File || slot.line != where.Line) {
      formatCaller(where.File, where.Line, slot.text);
      slot.file = where.File;
      slot.line = where.Line;
    }
    caller.assign(slot.text);
  }
  const int n = RecAccess::stackCount(r);
  if (n <= 0) return;
  frames.reserve(static_cast<std::size_t>(n));
  const auto* filter = options.stackFilter ? &*options.stackFilter : nullptr;
  ResolveStack(
      std::span<const std::uintptr_t>(RecAccess::stackPC(r).data(), static_cast<std::size_t>(n)),
      filter, frames);
  if (!located && !frames.empty()) calcCaller(frames, caller);
}

void Core::fanout(RecRef& rec) {
  // A record logged after AddTarget returned reaches this worker through
  // the queue, which orders the version bump before this load.
  if (const std::uint64_t v = hostsVersion.load(std::memory_order_acquire);
      v != workerHostsVersion) {
    std::shared_lock lk(tmux);
    workerHosts = targetHosts;
    workerHostsVersion = hostsVersion.load(std::memory_order_relaxed);
  }
  bool any = false;
  const TargetHost* current = nullptr;
  try {
    const std::size_t n = workerHosts.size();
    for (std::size_t i = 0; i < n; ++i) {
      TargetHost* h = workerHosts[i].get();
      current = h;
      auto [lvl, ok] = h->IsLevelEnabled(rec->Level());
      if (!ok) continue;
      any = true;
      // The last host in the list is handed this worker's own reference
      // (the record is not touched after that): with one target, a record
      // costs no count of references here.
      if (i + 1 == n) {
        h->Log(std::move(rec), intake != nullptr);
      } else {
        h->Log(rec, intake != nullptr);
      }
    }
  } catch (...) {
    ReportError(Error::New("fanout failed for target " + current->String() + ", " + CaughtText()));
  }
  // Counted once a host's filter took the record, whatever that host made
  // of it: a host counts every record it is handed as written, failed or
  // dropped (one it refused, a stopped host's too, is dropped there), so
  // this count is what each host that takes every level accounts for.
  if (any) incLoggedCounterOnWorker();
}

void Core::wakeHosts() {
  for (const auto& h : workerHosts) h->WakeWorker();
}

void Core::flush(const RecRef& marker) {
  // Markers of other flushes met while draining are completed together
  // with this one: this pass covers everything queued before them too.
  // Only what was queued when the drain began is taken: under steady
  // logging the queue may never run empty, and all that is owed to this
  // flush is what was logged before its marker.
  std::vector<RecRef> discarded;
  auto drained = [&](RecRef& r) {
    if (r->IsFlushMarker()) {
      discarded.push_back(std::move(r));
      return;
    }
    prep(*r);
    fanout(r);
  };
  if (intake != nullptr) intake->DrainSnapshot(drained);
  RecRef r;
  for (std::size_t left = in.Len(); left > 0 && in.TryTake(r); --left) {
    drained(r);
    r.reset();
  }
  wakeHosts();
  {
    std::shared_lock lk(tmux);
    for (const auto& h : targetHosts) {
      RecRef hm = newFlushLogRec();
      std::shared_ptr<FlushSignal> sig = RecAccess::flush(*hm);
      if (!h->Log(std::move(hm))) continue;  // not queued: no completion can come
      // Ends on the host's completion, on its failure while draining, or
      // when the host is shut down (its worker may never reach the marker).
      WaitFor([&] { return sig->state() != FlushSignal::Pending || h->IsShutdown(); },
              {&sig->notifier(), &h->quitSignal().notifier()}, nullptr);
    }
  }
  RecAccess::flush(*marker)->Complete();
  for (const RecRef& d : discarded) RecAccess::flush(*d)->Complete();
}

// --------------------------------------------------------- flush, shutdown

Error Core::FlushWithTimeout(const Context& ctx) { return flushWith(ctx, nullptr); }

Error Core::flushWith(const Context& ctx, bool* markerLate) {
  if (forkedAway.load(std::memory_order_acquire)) return forkedError("Flush");
  if (!HasTargets()) return {};
  if (IsShutdown()) return Error::New("Flush called on shut down Orvik");
  if (CurrentEngineThread() == this) {
    // It would wait for the very threads it runs on.
    return Error::New(
        "Flush called on a thread of the engine (a target, filter, formatter or "
        "callback)");
  }
  RecRef m = newFlushLogRec();
  std::shared_ptr<FlushSignal> sig = RecAccess::flush(*m);
  if (enqueue(std::move(m), ctx.Deadline()) == Put::DeadlinePassed) {
    if (markerLate != nullptr) *markerLate = true;
    return Error::Timeout("orvik queue flush timeout");
  }
  if (intake != nullptr) intake->Wake();
  // Also ends when the engine worker ends: a marker it did not handle by
  // then (queued after its last look) never will be.
  WaitFor([&] { return sig->state() == FlushSignal::Completed || done.IsClosed(); },
          {&sig->notifier(), &done.notifier()}, &ctx);
  if (sig->state() != FlushSignal::Completed) return Error::Timeout("orvik queue flush timeout");
  return {};
}

Error Core::ShutdownWithTimeout(const Context& ctx, bool force) {
  if (forkedAway.load(std::memory_order_acquire)) return forkedError("Shutdown");
  bool markerLate = false;
  Error fe = flushWith(ctx, &markerLate);
  if (fe && !force && !markerLate) return fe;
  if (fast.shutdown.exchange(1, std::memory_order_acq_rel) != 0) {
    return Error::New("Shutdown called again after shut down");
  }
  lvlCache->shutdown(shutdownWriter.load(std::memory_order_acquire) != nullptr);
  {
    std::lock_guard lk(attachMu);
    stopMetricsUpdater();
  }
  quit.Close();
  ErrorAggregate agg;
  // The deadline passed before the marker got in: the flush's error first,
  // then everything is stopped as the deadline allows (not at all).
  if (markerLate) agg.Add(fe);
  if (!WaitFor([&] { return done.IsClosed(); }, {&done.notifier()}, &ctx)) {
    agg.Add(Error::Timeout("orvik queue shutdown timeout"));
  }
  {
    std::shared_lock lk(tmux);
    for (const auto& h : targetHosts) agg.Add(h->Shutdown(ctx));
  }
  return agg.ToError();
}

// ------------------------------------------------------------------ metrics

std::shared_ptr<const EngineMetrics> Core::currentMetrics() const {
  std::shared_lock lk(metricsMux);
  return metrics;
}

void Core::stopMetricsUpdater() {
  std::shared_lock lk(metricsMux);
  if (metrics != nullptr) metrics->done->Close();
}

Error Core::SetMetricsCollector(std::shared_ptr<MetricsCollector> c, std::int64_t freq) {
  if (forkedAway.load(std::memory_order_acquire)) return forkedError("SetMetricsCollector");
  std::lock_guard lk(attachMu);
  if (IsShutdown()) return Error::New("SetMetricsCollector called after Orvik shut down");
  initMetrics(std::move(c), freq);
  return {};
}

void Core::initMetrics(std::shared_ptr<MetricsCollector> c, std::int64_t freq) {
  stopMetricsUpdater();
  if (c == nullptr) {
    std::unique_lock lk(metricsMux);
    metrics.reset();
    metricsVersion.fetch_add(1, std::memory_order_release);
    return;
  }
  auto m = std::make_shared<EngineMetrics>();
  m->collector = c;
  m->updateFreqMillis = MetricsPeriod(freq);
  m->done = std::make_shared<Signal>();
  // A handle the collector refuses stays empty and is never moved.
  auto take = [](auto&& request, auto& slot) {
    try {
      auto r = request();
      if (r.ok()) slot = std::move(r).value();
    } catch (...) {
    }
  };
  take([&] { return c->QueueSizeGauge("_orvik"); }, m->queueSizeGauge);
  take([&] { return c->LoggedCounter("_orvik"); }, m->loggedCounter);
  take([&] { return c->ErrorCounter("_orvik"); }, m->errorCounter);
  {
    std::unique_lock lk(metricsMux);
    metrics = m;
    metricsVersion.fetch_add(1, std::memory_order_release);
  }
  threads.Spawn("orvik-metrics", [self = shared_from_this(), m] { self->startMetricsUpdater(m); });
}

void Core::startMetricsUpdater(std::shared_ptr<const EngineMetrics> m) {
  const auto period = std::chrono::milliseconds(m->updateFreqMillis);
  for (;;) {
    // Ends when its record is no longer the current one (detached or
    // replaced) or when its `done` closes.
    if (currentMetrics() != m) return;
    if (m->done->WaitUntil(Clock::now() + period)) return;
    try {
      setQueueSizeGauge(static_cast<double>(QueueLen()));
    } catch (...) {
    }
  }
}

void Core::setQueueSizeGauge(double v) {
  std::shared_lock lk(metricsMux);
  if (metrics != nullptr && metrics->queueSizeGauge != nullptr) metrics->queueSizeGauge->Set(v);
}

void Core::incLoggedCounter() {
  std::shared_lock lk(metricsMux);
  if (metrics != nullptr && metrics->loggedCounter != nullptr) metrics->loggedCounter->Inc();
}

void Core::incLoggedCounterOnWorker() {
  // A record logged after a collector was attached reaches this worker
  // through the intake or a queue, which orders the bump before this load.
  if (const std::uint64_t v = metricsVersion.load(std::memory_order_acquire);
      v != workerMetricsVersion) {
    workerMetrics = currentMetrics();
    workerMetricsVersion = v;
  }
  if (workerMetrics != nullptr && workerMetrics->loggedCounter != nullptr) {
    workerMetrics->loggedCounter->Inc();
  }
}

void Core::incErrorCounter() {
  std::shared_lock lk(metricsMux);
  if (metrics != nullptr && metrics->errorCounter != nullptr) metrics->errorCounter->Inc();
}

}  // namespace orvik::detail
