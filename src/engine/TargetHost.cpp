#include <algorithm>
#include <cstdio>

#include "engine/Core.h"
#include "orvik/DefaultFormatter.h"

namespace orvik::detail {

TargetHost::TargetHost(Core& core, std::shared_ptr<Target> target, TargetHostOptions& opts)
    : core_(&core),
      target_(std::move(target)),
      name_(std::move(opts.name)),
      filter_(std::move(opts.filter)),
      formatter_(std::move(opts.formatter)),
      // Fed by the intake's engine worker in batches with one wake-up each,
      // the worker spins only briefly before it parks. A small queue fills
      // within a batch and hands over record by record, where the long spin
      // saves a wake-up per hand-over.
      in_(opts.maxQueueSize, &quit_,
          core.intake != nullptr && opts.maxQueueSize > 64 ? std::chrono::microseconds(2)
                                                           : RecQueue::DefaultTakerSpin) {
  wakeEvery_ = std::max<std::int64_t>(in_.Capacity() / 2, 1);
  if (name_.empty()) name_ = TypeName(*target_);
  if (filter_ == nullptr) filter_ = std::make_shared<StdFilter>(Level::Fatal, Level{});
  changingFilter_ = dynamic_cast<const ChangingFilter*>(filter_.get()) != nullptr;
  if (formatter_ == nullptr) formatter_ = std::make_shared<DefaultFormatter>();
}

TargetHost::~TargetHost() {
  // Nobody puts or takes any more. A record that got in while the queue was
  // being closed (the put had passed its look at the flag) was never
  // written: it is dropped here, so that it too is on a counter.
  RecRef r;
  while (in_.TryTake(r)) {
    if (r->IsFlushMarker()) {
      RecAccess::flush(*r)->Fail();
    } else if (targetMetrics_ != nullptr && targetMetrics_->droppedCounter) {
      targetMetrics_->droppedCounter->Inc();
    }
    r.reset();
  }
}

Result<std::shared_ptr<TargetHost>> TargetHost::New(Core& core, std::shared_ptr<Target> target,
                                                    TargetHostOptions opts) {
  std::shared_ptr<TargetHost> h(new TargetHost(core, std::move(target), opts));
  if (Error e = h->initMetrics(opts.metrics)) return e;
  Error ie;
  try {
    h->settlesLater_ = h->target_->SettlesLater(h->settlements());
    ie = opts.afterFork ? h->target_->InitAfterFork() : h->target_->Init();
  } catch (...) {
    ie = Error::New(CaughtText());
  }
  if (ie) {
    // The host is discarded: closing `done` ends the metrics updater that
    // was already started for it.
    h->done_.Close();
    return ie;
  }
  h->startWorker();
  return h;
}

std::pair<Level, bool> TargetHost::IsLevelEnabled(const Level& level) const {
  FilterCallScope inFilter;
  return filter_->GetEnabledLevel(level);
}

// Every record handed here ends on one of the host's counters: logged or
// errors once the worker wrote it, dropped when it never will be. That
// includes records refused because the host has stopped (the engine worker
// may still be fanning out what was queued before a shutdown deadline) and
// records whose wait for room timed out: those count as blocked when the
// wait began and as dropped when it ended; the time-out itself is an error
// of the engine (reported), not a failed write of the target. Flush markers
// are not records and are never counted.
bool TargetHost::Log(RecRef ref, bool quiet) {
  if (IsShutdown()) {
    countRefused(*ref);
    return false;
  }
  if (quiet) {
    if (in_.TryPutQuiet(ref)) {
      // Counted rather than measured: the queue's length would read the
      // line the host worker writes on every take. The count is at least
      // the length, so a host is never woken later than at half full.
      if (++unwoken_ >= wakeEvery_) WakeWorker();
      return true;
    }
  } else if (in_.TryPut(ref)) {
    return true;
  }
  if (in_.IsClosed()) {  // the worker has stopped: nobody makes room again
    countRefused(*ref);
    return false;
  }
  // Full: every host worker must be running before this one may wait.
  core_->wakeHosts();
  const Options& o = core_->options;
  if (o.onTargetQueueFull) {
    bool drop = false;
    try {
      drop = o.onTargetQueueFull(*target_, *ref, in_.Capacity());
    } catch (...) {
      // The fan-out reports it and goes on without this record here.
      countRefused(*ref);
      throw;
    }
    if (drop) {
      countRefused(*ref);
      return false;
    }
  }
  incBlockedCounter();
  switch (in_.PutUntil(ref, Clock::now() + o.enqueueTimeout, true)) {
    case RecQueue::PutResult::Ok:
      return true;
    case RecQueue::PutResult::Quit:
      countRefused(*ref);  // shut down meanwhile: it will never be written
      return false;
    case RecQueue::PutResult::TimedOut:
      break;
  }
  countRefused(*ref);
  core_->ReportError(Error::New("target enqueue timeout for log rec [" + ref->String() + "]"));
  return false;
}

void TargetHost::countRefused(const LogRec& rec) {
  if (!rec.IsFlushMarker()) incDroppedCounter();
}

Error TargetHost::writeCounted(const LogRec& rec) {
  Error e;
  try {
    e = writeRec(rec);
  } catch (...) {
    // The worker is replaced (see start); the record is lost as a failed
    // write, without a report.
    incErrorCounter();
    throw;
  }
  if (e) {
    incErrorCounter();
  } else if (!settlesLater_) {
    incLoggedCounter();
  }
  return e;
}

namespace {
// A target's settlements: copies of the host's counter handles, so that a
// target may report after its host (and the engine) went away.
class HostSettlements final : public Settlements {
 public:
  HostSettlements(std::shared_ptr<Counter> logged, std::shared_ptr<Counter> errors,
                  std::shared_ptr<Counter> dropped) noexcept
      : logged_(std::move(logged)), errors_(std::move(errors)), dropped_(std::move(dropped)) {}
  void Written(std::uint64_t n) noexcept override { add(logged_, n); }
  void Failed(std::uint64_t n) noexcept override { add(errors_, n); }
  void Dropped(std::uint64_t n) noexcept override { add(dropped_, n); }

 private:
  // A collector's counter is user code: what it throws is dropped here, as
  // the host's own counting does.
  static void add(const std::shared_ptr<Counter>& c, std::uint64_t n) noexcept {
    if (c == nullptr || n == 0) return;
    try {
      c->Add(static_cast<double>(n));
    } catch (...) {
    }
  }
  const std::shared_ptr<Counter> logged_, errors_, dropped_;
};
}  // namespace

std::shared_ptr<Settlements> TargetHost::settlements() const {
  const TargetMetrics* m = targetMetrics_.get();
  if (m == nullptr) return std::make_shared<HostSettlements>(nullptr, nullptr, nullptr);
  return std::make_shared<HostSettlements>(m->loggedCounter, m->errorCounter, m->droppedCounter);
}

void TargetHost::startWorker() {
  // The host goes before the core: its queue returns records to the core's pool.
  core_->threads.Spawn("orvik-target",
                       [self = shared_from_this(), core = core_->shared_from_this()]() mutable {
                         self->start();
                         self.reset();
                         core.reset();
                       });
}

void TargetHost::start() {
  RecRef rec;
  std::shared_ptr<FlushSignal> draining;
  Clock::time_point nextSummary = Clock::time_point::max();
  try {
    for (;;) {
      rec.reset();
      const auto took =
          quit_.IsClosed() ? RecQueue::TakeResult::Quit : in_.TakeUntil(rec, nextSummary);
      if (took == RecQueue::TakeResult::TimedOut) {
        nextSummary = summarizeDrops(false);
        continue;
      }
      if (took == RecQueue::TakeResult::Quit) {
        in_.Close();
        discardQueued();
        (void)summarizeDrops(true);
        done_.Close();
        return;
      }
      in_.PrefetchNext();
      if (rec->IsFlushMarker()) {
        draining = RecAccess::flush(*rec);
        flush(*draining);
        draining.reset();
        nextSummary = summarizeDrops(false);
        continue;
      }
      if (Error e = writeCounted(*rec)) core_->ReportError(e);
      nextSummary = summarizeDrops(false);
    }
  } catch (...) {
    // The engine worker may be waiting for this drain: let it go on.
    if (draining != nullptr) draining->Fail();
    rec.reset();
    std::string line = "TargetHost.start --  " + CaughtText() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    startWorker();
  }
}

Error TargetHost::writeRec(const LogRec& rec) {
  // The message and the fields were written on the engine worker's core:
  // their lines are asked for now, to arrive while the filter runs.
  __builtin_prefetch(rec.Msg().data());
  const std::span<const Field> fields = rec.Fields();
  const char* f = reinterpret_cast<const char*>(fields.data());
  for (std::size_t off = 0; off < fields.size_bytes(); off += 64) __builtin_prefetch(f + off);
  auto [lvl, ok] = IsLevelEnabled(rec.Level());
  if (!ok) {
    if (!changingFilter_) {
      return Error::New("level " + rec.Level().Name + " not enabled for target " + name_);
    }
    // The filter enabled the level when the engine worker handed the record
    // here and was changed since: the record was accepted, so it is written,
    // with its own level, and no error is reported.
    lvl = rec.Level();
  }
  return formatAndWrite(rec, lvl);
}

Error TargetHost::formatAndWrite(const LogRec& rec, const Level& lvl) {
  // Released on every way out, after the target is done with the bytes;
  // kept for the next record when the engine's pool would keep it.
  struct Lease {
    TargetHost* host;
    std::unique_ptr<Buffer> buf;
    ~Lease() {
      const Options& o = host->core_->options;
      if (buf != nullptr && !o.disableBufferPool &&
          static_cast<std::int64_t>(buf->Capacity()) < o.maxPooledBuffer) {
        buf->Reset();
        if (host->spare_ == nullptr) {
          host->spare_ = std::move(buf);
          return;
        }
      }
      host->core_->ReleaseBuffer(std::move(buf));
    }
  } lease{this, spare_ != nullptr ? std::move(spare_) : core_->BorrowBuffer()};
  if (Error e = formatter_->Format(rec, lvl, *lease.buf)) return e;
  return target_->Write(lease.buf->Unread(), rec).err;
}

void TargetHost::flush(FlushSignal& sig) {
  RecRef r;
  while (in_.TryTake(r)) {
    if (r->IsFlushMarker()) {
      // Everything queued before it has been written by now.
      RecAccess::flush(*r)->Complete();
    } else if (Error e = writeCounted(*r)) {
      core_->ReportError(e);
    }
    r.reset();
  }
  (void)summarizeDrops(true);
  if (Error e = target_->Flush()) {
    incErrorCounter();
    core_->ReportError(e);
  }
  sig.Complete();
}

Error TargetHost::Shutdown(const Context& ctx) {
  if (shutdown_.exchange(1, std::memory_order_acq_rel) != 0) {
    return Error::New("targetHost shutdown called more than once");
  }
  quit_.Close();
  if (!WaitFor([this] { return done_.IsClosed(); }, {&done_.notifier()}, &ctx)) {
    // The worker is still busy (inside the target): what waits behind it
    // will never be written. It counts them too if it comes back first.
    in_.Close();
    discardQueued();
  }
  try {
    return target_->ShutdownWithin(ctx);
  } catch (...) {
    return Error::New(CaughtText());
  }
}

void TargetHost::discardQueued() {
  RecRef r;
  while (in_.TryTake(r)) {
    if (r->IsFlushMarker()) {
      RecAccess::flush(*r)->Fail();
    } else {
      incDroppedCounter();
    }
    r.reset();
  }
}

// ------------------------------------------------------------- drop summary

namespace {
std::int64_t wallNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::chrono::system_clock::time_point wallTime(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}
}  // namespace

void TargetHost::TallyDrop() noexcept {
  if (!core_->options.dropSummary) return;
  const std::int64_t now = wallNanos();
  std::int64_t unset = 0;
  // The first time is set by the drop that finds none; relaxed is enough:
  // the times only describe the count, which the worker exchanges.
  (void)drops_.firstNs.compare_exchange_strong(unset, now, std::memory_order_relaxed);
  drops_.lastNs.store(now, std::memory_order_relaxed);
  drops_.count.fetch_add(1, std::memory_order_release);
}

Clock::time_point TargetHost::summarizeDrops(bool now) {
  const auto& opts = core_->options.dropSummary;
  if (!opts || drops_.count.load(std::memory_order_acquire) == 0) return Clock::time_point::max();
  const auto at = Clock::now();
  const auto due = lastSummary_ + opts->interval;
  // Never while the queue is still full: the summary waits for room, so it
  // does not report drops that are still going on at full speed.
  const bool full = in_.Capacity() > 0 && in_.Len() >= static_cast<std::size_t>(in_.Capacity());
  if (!now && (at < due || full)) return full ? at + std::chrono::milliseconds(1) : due;

  const std::int64_t since = drops_.firstNs.exchange(0, std::memory_order_relaxed);
  const std::int64_t until = drops_.lastNs.load(std::memory_order_relaxed);
  const std::uint64_t n = drops_.count.exchange(0, std::memory_order_acq_rel);
  if (n == 0) return Clock::time_point::max();
  lastSummary_ = at;
  // Named: a time field refers to its value, which must outlive the record's
  // construction below.
  const auto sinceTime = wallTime(since != 0 ? since : until);
  const auto untilTime = wallTime(until);
  const Field fields[] = {
      orvik::Uint64("dropped", n),
      orvik::Time("since", sinceTime),
      orvik::Time("until", untilTime),
      orvik::String("target", name_),
  };
  try {
    RecRef rec =
        core_->NewLogRec(opts->level, Logger(), "records dropped", CallSite{}, fields, false);
    core_->prep(*rec);
    if (Error e = formatAndWrite(*rec, opts->level)) {
      incErrorCounter();
      core_->ReportError(e);
    } else if (!settlesLater_) {
      incLoggedCounter();
    }
  } catch (...) {
    core_->ReportError(Error::New("drop summary for target " + name_ + ": " + CaughtText()));
  }
  return Clock::time_point::max();
}

// ------------------------------------------------------------------ metrics

Error TargetHost::initMetrics(const std::shared_ptr<const EngineMetrics>& m) {
  if (m == nullptr) return {};
  auto tm = std::make_unique<TargetMetrics>();
  MetricsCollector& c = *m->collector;
  auto take = [](auto&& request, auto& slot) -> Error {
    try {
      auto r = request();
      if (!r.ok()) return r.error();
      slot = std::move(r).value();
      return {};
    } catch (...) {
      return Error::New(CaughtText());
    }
  };
  if (Error e = take([&] { return c.QueueSizeGauge(name_); }, tm->queueSizeGauge)) return e;
  if (Error e = take([&] { return c.LoggedCounter(name_); }, tm->loggedCounter)) return e;
  if (Error e = take([&] { return c.ErrorCounter(name_); }, tm->errorCounter)) return e;
  if (Error e = take([&] { return c.DroppedCounter(name_); }, tm->droppedCounter)) return e;
  if (Error e = take([&] { return c.BlockedCounter(name_); }, tm->blockedCounter)) return e;
  targetMetrics_ = std::move(tm);
  const std::int64_t period = MetricsPeriod(m->updateFreqMillis);
  core_->threads.Spawn("orvik-metrics", [self = shared_from_this(),
                                         core = core_->shared_from_this(), period]() mutable {
    self->startMetricsUpdater(period);
    self.reset();
    core.reset();
  });
  return {};
}

void TargetHost::startMetricsUpdater(std::int64_t periodMillis) {
  const auto period = std::chrono::milliseconds(periodMillis);
  while (!done_.WaitUntil(Clock::now() + period)) {
    try {
      if (targetMetrics_->queueSizeGauge) {
        targetMetrics_->queueSizeGauge->Set(static_cast<double>(in_.Len()));
      }
    } catch (...) {
    }
  }
}

void TargetHost::incLoggedCounter() {
  if (targetMetrics_ != nullptr && targetMetrics_->loggedCounter)
    targetMetrics_->loggedCounter->Inc();
}
void TargetHost::incErrorCounter() {
  if (targetMetrics_ != nullptr && targetMetrics_->errorCounter)
    targetMetrics_->errorCounter->Inc();
}
void TargetHost::incDroppedCounter() {
  TallyDrop();
  if (targetMetrics_ != nullptr && targetMetrics_->droppedCounter)
    targetMetrics_->droppedCounter->Inc();
}
void TargetHost::incBlockedCounter() {
  if (targetMetrics_ != nullptr && targetMetrics_->blockedCounter)
    targetMetrics_->blockedCounter->Inc();
}

}  // namespace orvik::detail
