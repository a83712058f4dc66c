#include "engine/Core.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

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

bool ThreadGroup::Spawn(std::function<void()> body) {
  auto exited = std::make_shared<Signal>();
  std::lock_guard lk(mu_);
  joinExitedLocked();
  try {
    // The body (and every shared_ptr it captured) is gone before `exited`
    // closes, so a joined thread holds nothing of the engine any more.
    std::thread t([fn = std::move(body), exited]() mutable {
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
  if (options.disableBufferPool) return std::make_unique<Buffer>();
  return bufferPool.Get();
}

void Core::ReleaseBuffer(std::unique_ptr<Buffer> buf) {
  if (buf == nullptr || options.disableBufferPool) return;
  if (static_cast<std::int64_t>(buf->Capacity()) >= options.maxPooledBuffer) return;
  buf->Reset();
  bufferPool.Put(std::move(buf));
}

// ---------------------------------------------------------------- core

Core::Core(Options opts) : options(std::move(opts)), in(options.maxQueueSize, &quit) {
  if (options.useSyncMapLevelCache) {
    lvlCache = std::make_unique<SyncMapLevelCache>();
  } else {
    lvlCache = std::make_unique<ArrayLevelCache>();
  }
  lvlCache->setup();
  fast.slots = lvlCache->slots();
  if (options.maxQueueSize >= 2 && options.maxQueueSize <= RecQueue::ringCapacity) {
    intake =
        std::make_unique<Intake>(static_cast<std::uint64_t>(options.maxQueueSize), recPool, &quit);
  }
}

Core::~Core() {
  if (orphan != nullptr) {
    orphan->~Orvik();
    ::operator delete(orphan);
  }
}

bool Core::HasTargets() const {
  std::shared_lock lk(tmux);
  return !targetHosts.empty();
}

Error Core::AddTarget(std::shared_ptr<Target> target, std::string name,
                      std::shared_ptr<Filter> filter, std::shared_ptr<Formatter> formatter,
                      std::int64_t maxQueueSize) {
  static const char* const afterShutdown = "AddTarget called after Orvik shut down";
  if (IsShutdown()) return Error::New(afterShutdown);
  if (maxQueueSize < 0) return Error::New("size cannot be less than zero");
  if (target == nullptr) return Error::New("target cannot be nil");
  auto built =
      TargetHost::New(*this, std::move(target),
                      TargetHostOptions{std::move(name), std::move(filter), std::move(formatter),
                                        maxQueueSize, currentMetrics()});
  if (!built.ok()) return built.error();
  std::shared_ptr<TargetHost> host = std::move(built).value();
  {
    std::unique_lock lk(tmux);
    // A shutdown that began meanwhile walks the host list after setting its
    // flag, under this lock: a host appended now would never be stopped.
    if (!IsShutdown()) {
      targetHosts.push_back(host);
      hostsVersion.fetch_add(1, std::memory_order_release);
      lvlCache->clear();
      return {};
    }
  }
  (void)host->Shutdown(Context::WithTimeout(Clock::duration::zero()));
  return Error::New(afterShutdown);
}

std::uint8_t Core::resolve(const Level& level) {
  if (IsShutdown()) return FastPath::Filled;
  if (auto [st, found] = lvlCache->get(level.ID); found) return PackStatus(st);
  std::shared_lock lk(tmux);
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
    // counts as disabled for this call.
    ReportError(Error::New(CaughtText()));
    return FastPath::Filled;
  }
  if (Error e = lvlCache->put(level.ID, st)) {
    ReportError(e);
    return FastPath::Filled;
  }
  return PackStatus(st);
}

void Core::ReportError(const Error& err) {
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
                                         std::string_view msg, std::span<const Field> fields,
                                         bool incStacktrace) {
  RecRef ref(recPool.Acquire());
  LogRec& r = *ref;
  RecAccess::time(r) = Now();
  RecAccess::level(r) = lvl;
  RecAccess::logger(r) = logger;
  RecAccess::msg(r).assign(msg.data(), msg.size());
  RecAccess::fields(r).Assign(fields);
  if (incStacktrace) {
    // Skips this function and logEnabled: the first frame is the function
    // that called Logger::Log (which is inline).
    RecAccess::stackCount(r) = CaptureStack(RecAccess::stackPC(r).data(), DefaultMaxStackFrames, 2);
  }
  return ref;
}

void Core::enqueue(RecRef rec) {
  bool noProducer = true;
  if (intake != nullptr && intake->TryBoxed(rec, noProducer)) return;
  // A thread without a ring of its own (none could be made, or it is past
  // its thread-local destructors) goes through the shared queue.
  const bool shared = intake == nullptr || noProducer;
  if (shared && in.TryPut(rec)) {
    if (intake != nullptr) intake->Wake();
    return;
  }
  const std::int64_t cap = shared ? in.Capacity() : static_cast<std::int64_t>(intake->Capacity());
  if (options.onQueueFull) {
    bool drop = false;
    try {
      drop = options.onQueueFull(*rec, cap);
    } catch (...) {
      ReportError(Error::New(CaughtText()));
    }
    if (drop) return;
  }
  const auto deadline = Clock::now() + options.enqueueTimeout;
  if (shared) {
    if (intake != nullptr) intake->Wake();
    if (in.PutUntil(rec, deadline, false) == RecQueue::PutResult::Ok) {
      if (intake != nullptr) intake->Wake();
      return;
    }
  } else if (intake->PutBoxedUntil(rec, deadline, [this] { return done.IsClosed(); })) {
    return;
  }
  ReportError(Error::New("enqueue timed out for log rec [" + rec->String() + "]"));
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

RecRef Core::newFlushLogRec() {
  RecRef ref(recPool.Acquire());
  RecAccess::logger(*ref) = facade->NewLogger();
  RecAccess::flush(*ref) = std::make_shared<FlushSignal>();
  return ref;
}

// ------------------------------------------------------------ engine worker

bool Core::startWorker() {
  return threads.Spawn([self = shared_from_this()] { self->start(); });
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
  const auto inherited = RecAccess::logger(r).Fields();
  all.clear();
  all.reserve(own.size() + inherited.size());
  all.insert(all.end(), inherited.begin(), inherited.end());
  all.insert(all.end(), own.begin(), own.end());

  auto& frames = RecAccess::frames(r);
  frames.clear();
  RecAccess::caller(r).clear();
  const int n = RecAccess::stackCount(r);
  if (n <= 0) return;
  frames.reserve(static_cast<std::size_t>(n));
  const auto* filter = options.stackFilter ? &*options.stackFilter : nullptr;
  ResolveStack(
      std::span<const std::uintptr_t>(RecAccess::stackPC(r).data(), static_cast<std::size_t>(n)),
      filter, frames);
  if (!frames.empty()) calcCaller(frames, RecAccess::caller(r));
}

void Core::fanout(const RecRef& rec) {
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
    for (const auto& h : workerHosts) {
      current = h.get();
      auto [lvl, ok] = h->IsLevelEnabled(rec->Level());
      if (!ok) continue;
      any = true;
      h->Log(rec, intake != nullptr);
    }
  } catch (...) {
    ReportError(Error::New("fanout failed for target " + current->String() + ", " + CaughtText()));
  }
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
      if (!h->Log(hm)) continue;  // not queued: no completion can come
      hm.reset();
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

Error Core::FlushWithTimeout(const Context& ctx) {
  if (!HasTargets()) return {};
  if (IsShutdown()) return Error::New("Flush called on shut down Orvik");
  RecRef m = newFlushLogRec();
  std::shared_ptr<FlushSignal> sig = RecAccess::flush(*m);
  enqueue(std::move(m));
  if (intake != nullptr) intake->Wake();
  const bool ok =
      WaitFor([&] { return sig->state() == FlushSignal::Completed; }, {&sig->notifier()}, &ctx);
  if (!ok) return Error::Timeout("orvik queue flush timeout");
  return {};
}

Error Core::ShutdownWithTimeout(const Context& ctx, bool force) {
  if (Error fe = FlushWithTimeout(ctx); fe && !force) return fe;
  if (fast.shutdown.exchange(1, std::memory_order_acq_rel) != 0) {
    return Error::New("Shutdown called again after shut down");
  }
  lvlCache->shutdown();
  {
    std::lock_guard lk(attachMu);
    stopMetricsUpdater();
  }
  quit.Close();
  ErrorAggregate agg;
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
  threads.Spawn([self = shared_from_this(), m] { self->startMetricsUpdater(m); });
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
