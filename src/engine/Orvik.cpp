// The public engine handle, its options, and the out-of-line halves of
// Logger::Log.

#include "orvik/Orvik.h"

#include <cstdlib>

#include "engine/Core.h"
#include "stack/Stack.h"

namespace orvik {

using detail::Core;

// ------------------------------------------------------------------ options

Option MaxQueueSize(std::int64_t size) {
  return [size](Options& o) -> Error {
    if (size < 0) return Error::New("size cannot be less than zero");
    o.maxQueueSize = size;
    return {};
  };
}

Option OnLoggerError(LoggerErrorCallback f) {
  return [f = std::move(f)](Options& o) -> Error {
    o.onLoggerError = f;
    return {};
  };
}

Option OnQueueFull(QueueFullCallback f) {
  return [f = std::move(f)](Options& o) -> Error {
    o.onQueueFull = f;
    return {};
  };
}

Option OnTargetQueueFull(TargetQueueFullCallback f) {
  return [f = std::move(f)](Options& o) -> Error {
    o.onTargetQueueFull = f;
    return {};
  };
}

Option StackFilter(const std::vector<std::string>& pkgs) {
  return [pkgs](Options& o) -> Error {
    if (!o.stackFilter) o.stackFilter.emplace();
    for (const std::string& p : pkgs) {
      if (!p.empty()) o.stackFilter->insert(p);
    }
    return {};
  };
}

Option StackFilter(std::initializer_list<std::string> pkgs) {
  return StackFilter(std::vector<std::string>(pkgs));
}

Option EnqueueTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) -> Error {
    o.enqueueTimeout = d;
    return {};
  };
}

Option MaxDelay(std::chrono::nanoseconds d) {
  return [d](Options& o) -> Error {
    if (d.count() < 0) return Error::New("max delay cannot be negative");
    o.maxDelay = d;
    return {};
  };
}

Option WakeAt(const Level& level) {
  return [id = level.ID](Options& o) -> Error {
    if (id > MaxLevelID) return detail::levelIDError();
    o.wakeAt = id;
    return {};
  };
}

Option ShutdownTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) -> Error {
    o.shutdownTimeout = d;
    return {};
  };
}

Option FlushTimeout(std::chrono::nanoseconds d) {
  return [d](Options& o) -> Error {
    o.flushTimeout = d;
    return {};
  };
}

Option UseSyncMapLevelCache(bool on) {
  return [on](Options& o) -> Error {
    o.useSyncMapLevelCache = on;
    return {};
  };
}

Option Levels(std::string_view list) {
  return [l = std::string(list)](Options& o) -> Error {
    auto rules = detail::ParseLevelRules(l);
    if (!rules.ok()) return rules.error();
    o.levels = l;
    return {};
  };
}

Option LevelsFromEnvironment(const char* name) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  if (v == nullptr || *v == '\0') return [](Options&) -> Error { return {}; };
  return [inner = Levels(v), n = std::string(name)](Options& o) -> Error {
    if (Error e = inner(o)) return Error::New(n + ": " + e.Message());
    return {};
  };
}

Option LevelsFromArgs(int argc, const char* const* argv) {
  static constexpr std::string_view flag = "--log-level=";
  const char* found = nullptr;
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]).starts_with(flag)) found = argv[i];
  }
  if (found == nullptr) return [](Options&) -> Error { return {}; };
  return [inner = Levels(std::string_view(found).substr(flag.size()))](Options& o) -> Error {
    if (Error e = inner(o)) return Error::New("--log-level: " + e.Message());
    return {};
  };
}

Option MaxPooledBuffer(std::int64_t bytes) {
  return [bytes](Options& o) -> Error {
    o.maxPooledBuffer = bytes;
    return {};
  };
}

Option DropSummary(DropSummaryOptions summary) {
  return [summary](Options& o) -> Error {
    if (summary.interval.count() < 0) return Error::New("drop summary interval cannot be negative");
    o.dropSummary = summary;
    return {};
  };
}

Option DisableBufferPool(bool on) {
  return [on](Options& o) -> Error {
    o.disableBufferPool = on;
    return {};
  };
}

Option WithMetricsCollector(std::shared_ptr<MetricsCollector> collector,
                            std::int64_t updateFreqMillis) {
  return [collector = std::move(collector), updateFreqMillis](Options& o) -> Error {
    o.metricsCollector = collector;
    o.metricsUpdateFreqMillis = detail::MetricsPeriod(updateFreqMillis);
    return {};
  };
}

// ------------------------------------------------------------- construction

Orvik::Orvik() = default;
void* Orvik::operator new(std::size_t n) { return ::operator new(n); }
void Orvik::operator delete(void* p) { ::operator delete(p); }
Orvik::~Orvik() = default;

Result<std::unique_ptr<Orvik>> NewFromOptions(const std::vector<Option>& opts) {
  Options o;
  for (const Option& opt : opts) {
    if (!opt) continue;
    Error e;
    try {
      e = opt(o);
    } catch (...) {
      e = Error::New(detail::CaughtText());
    }
    if (e) return e;
  }
  const std::string& pkg = detail::OrvikPackage();
  (void)StackFilter({pkg, pkg + "/targets", pkg + "/formatters"})(o);

  std::shared_ptr<Core> core;
  try {
    core = std::make_shared<Core>(std::move(o));
  } catch (...) {
    return Error::New(detail::CaughtText());
  }
  std::unique_ptr<Orvik> eng(new Orvik());
  eng->core_ = core;
  eng->raw_ = core.get();
  eng->fast_ = &core->fast;
  core->facade = eng.get();
  core->registerForFork();
  core->initMetrics(core->options.metricsCollector, core->options.metricsUpdateFreqMillis);
  if (!core->startWorker()) {
    return Error::New("cannot start the engine worker");
  }
  return eng;
}

void Orvik::operator delete(Orvik* p, std::destroying_delete_t) {
  std::shared_ptr<Core> core = p->core_;
  if (core->forkedAway.load(std::memory_order_acquire)) {
    // A child's copy of a parent's engine: its threads do not exist here
    // and its locks may be held for good. Nothing of it is touched; only
    // the handle goes.
    detail::Core::LeakInChild(std::move(p->core_));
    p->~Orvik();
    ::operator delete(p);
    return;
  }
  if (!core->IsShutdown()) {
    // Bounded by the shutdown time-out; a flush that fails does not stop it.
    (void)core->ShutdownWithTimeout(Context::WithTimeout(core->options.shutdownTimeout), true);
  }
  // Threads that closed their `done` are about to end; a short grace lets
  // them be joined. Threads still inside user code are detached and keep the
  // core alive; the handle itself is then freed by the core's destructor.
  const bool joined = core->threads.Retire(detail::Clock::now() + std::chrono::milliseconds(200));
  if (joined) {
    p->~Orvik();
    ::operator delete(p);
  } else {
    p->core_.reset();
    core->orphan = p;
  }
}

// --------------------------------------------------------------- operations

Error Orvik::AddTarget(std::shared_ptr<Target> target, std::string name,
                       std::shared_ptr<Filter> filter, std::shared_ptr<Formatter> formatter,
                       std::int64_t maxQueueSize) {
  return raw_->AddTarget(std::move(target), std::move(name), std::move(filter),
                         std::move(formatter), maxQueueSize);
}

Error Orvik::AddTarget(TargetOptions opts) {
  if (opts.filter == nullptr) opts.filter = std::make_shared<StdFilter>(Level::Info, Level{});
  return AddTarget(std::move(opts.target), std::move(opts.name), std::move(opts.filter),
                   std::move(opts.formatter), opts.queueSize);
}

bool Orvik::HasTargets() const { return raw_->HasTargets(); }

LevelStatus Orvik::IsLevelEnabled(const Level& level) const {
  std::uint8_t s = fast_->Lookup(level.ID);
  if (s == detail::FastPath::Miss) s = raw_->resolve(level);
  return detail::UnpackStatus(s);
}

bool Orvik::IsShutdown() const noexcept { return raw_->IsShutdown(); }
void Orvik::ResetLevelCache() { raw_->ResetLevelCache(); }
Logger Orvik::NewLogger() {
  // With the array cache, unnamed loggers read the table of the empty name
  // (the engine's verdicts cut at the list's level for every name).
  detail::NameClass& root = raw_->names->Root();
  return Logger(this, fast_->slots != nullptr ? root.table->slots : nullptr, raw_->intake.get(),
                root.key);
}

Logger Orvik::NewLogger(std::string_view name) {
  if (name.empty()) return NewLogger();
  detail::NameClass& k = raw_->names->Get(name);
  Logger l(this, k.table->slots, raw_->intake.get(), k.key);
  l.fields_ = k.noFields;
  return l;
}

Error Orvik::SetLevels(std::string_view list) {
  auto rules = detail::ParseLevelRules(list);
  if (!rules.ok()) return rules.error();
  try {
    raw_->names->Set(std::move(rules).value());
  } catch (...) {
    return Error::New(detail::CaughtText());
  }
  return {};
}
void Orvik::ReportError(const Error& err) { raw_->ReportError(err); }
std::unique_ptr<Buffer> Orvik::BorrowBuffer() { return raw_->BorrowBuffer(); }
void Orvik::ReleaseBuffer(std::unique_ptr<Buffer> buf) { raw_->ReleaseBuffer(std::move(buf)); }

Error Orvik::SetMetricsCollector(std::shared_ptr<MetricsCollector> collector,
                                 std::int64_t updateFreqMillis) {
  return raw_->SetMetricsCollector(std::move(collector), updateFreqMillis);
}

Error Orvik::Flush() { return FlushWithTimeout(Context::WithTimeout(raw_->options.flushTimeout)); }
Error Orvik::FlushWithTimeout(const Context& ctx) { return raw_->FlushWithTimeout(ctx); }
Error Orvik::Shutdown() {
  return ShutdownWithTimeout(Context::WithTimeout(raw_->options.shutdownTimeout));
}
Error Orvik::ShutdownWithTimeout(const Context& ctx) {
  return raw_->ShutdownWithTimeout(ctx, false);
}

const Options& Orvik::options() const noexcept { return raw_->options; }

std::uint64_t Orvik::DroppedOnEngineThreads() const noexcept {
  return raw_->innerDropped.load(std::memory_order_relaxed);
}

Error Orvik::RestartAfterFork() {
  Core& old = *raw_;
  if (!old.forkedAway.load(std::memory_order_acquire)) {
    return Error::New("RestartAfterFork called outside a child forked from the engine's process");
  }
  if (old.shutBeforeFork)
    return Error::New("RestartAfterFork: the engine was shut down before the fork");
  std::shared_ptr<Core> fresh;
  try {
    // Loggers made before the fork read the old level table: the new core
    // fills that one (the old core, which owns it, is never freed).
    fresh = std::make_shared<Core>(old.options, old.fast.slots);
    fresh->adoptNames(old.names);
  } catch (...) {
    return Error::New(detail::CaughtText());
  }
  fresh->facade = this;
  fresh->shutdownWriter.store(old.shutdownWriter.load(std::memory_order_acquire),
                              std::memory_order_release);
  fresh->registerForFork();
  // Read without their locks: this is the child's only thread, and the
  // fork handlers held forkListMu across the fork.
  std::shared_ptr<MetricsCollector> collector;
  std::int64_t freq = 0;
  if (old.metrics != nullptr) {
    collector = old.metrics->collector;
    freq = old.metrics->updateFreqMillis;
  }
  fresh->initMetrics(collector, freq);
  if (!fresh->startWorker()) return Error::New("cannot start the engine worker");
  ErrorAggregate agg;
  for (const auto& h : old.forkList) {
    agg.Add(fresh->AddTarget(h->targetPtr(), h->String(), h->filterPtr(), h->formatterPtr(),
                             h->MaxQueueSize(), true));
  }
  detail::Core::LeakInChild(std::move(core_));
  core_ = fresh;
  raw_ = fresh.get();
  fast_ = &fresh->fast;
  return agg.ToError();
}

// ------------------------------------------------------------------ loggers

Logger Logger::With(std::span<const Field> fields) const {
  Logger l = *this;
  auto own = std::make_shared<OwnedFields>();
  own->Assign(Fields(), fields);
  l.fields_ = std::move(own);
  l.key_ = detail::NewLoggerKey();
  return l;
}

Logger Logger::Named(std::string_view child) const {
  if (orvik_ == nullptr || child.empty()) return *this;
  const std::string_view parent = Name();
  std::string full;
  full.reserve(parent.size() + 1 + child.size());
  if (!parent.empty()) full.append(parent).append(".");
  full.append(child);
  detail::NameClass& k = orvik_->core().names->Get(full);
  Logger l = *this;
  l.slots_ = k.table->slots;
  if (fields_ != nullptr) {
    // A list of its own: loggers are told apart by their field lists.
    l.fields_ = std::make_shared<const OwnedFields>(*fields_);
    l.key_ = detail::NewLoggerKey();
  } else {
    l.fields_ = k.noFields;
    l.key_ = k.key;
  }
  return l;
}

std::string_view Logger::Name() const noexcept {
  if (orvik_ == nullptr) return {};
  return orvik_->core().nameOf(slots_).name;
}

namespace detail {

std::uint8_t resolveLoggerLevel(Orvik* engine, const std::atomic<std::uint8_t>* slots,
                                const Level& level) {
  try {
    return engine->core().resolveFor(slots, level);
  } catch (...) {
    return FastPath::Filled;
  }
}

std::uint8_t resolveLevel(Orvik* engine, const Level& level) {
  try {
    return engine->core().resolve(level);
  } catch (...) {
    return FastPath::Filled;
  }
}

namespace {

// The half of a logging call that builds the record on this thread: a
// stack to capture, values to own, no room in the ring or no ring. Out of
// line, so that the entry points' fast path saves few registers, and never
// a tail call (see logCall): exactly three frames (an entry point, this and
// Core::NewLogRec) lie between a stack capture and the application.
[[gnu::noinline]] void logBuilt(Core& c, const Logger& logger, const Level& level,
                                std::string_view msg, const EnabledCall& call) {
  try {
    const CallSite where(call.file, call.line, call.function);
    (void)c.enqueue(
        c.NewLogRec(level, logger, msg, where, call.fields, call.stacktrace, call.frames));
  } catch (...) {
    try {
      c.ReportError(Error::New(CaughtText()));
    } catch (...) {
    }
  }
}

// The body of both entry points below, inlined into each. The in-place
// write throws nothing.
[[gnu::always_inline]] inline void logCall(Orvik* engine, const Logger& logger, const Level& level,
                                           std::string_view msg, const EnabledCall& call) {
  Core& c = engine->core();
  if (c.forkedAway.load(std::memory_order_relaxed)) return;
  if (!call.stacktrace && c.intake != nullptr && c.intake->TryRecord(logger, level, msg, call))
      [[likely]] {
    return;
  }
  logBuilt(c, logger, level, msg, call);
  // Keeps the call above from becoming a jump that would drop the entry
  // point's frame.
  asm volatile("" ::: "memory");
}

}  // namespace

// noinline, like logBuilt and Core::NewLogRec: the stack capture's skip
// count relies on exactly these frames.
[[gnu::noinline]] void logEnabled(Orvik* engine, const Logger& logger, const Level& level,
                                  const EnabledCall& call) {
  logCall(engine, logger, level, call.msg, call);
}

[[gnu::noinline]] void logDeferred(Orvik* engine, const Logger& logger, const Level& level,
                                   DeferredText text, const EnabledCall& call) {
  std::string scratch;
  logCall(engine, logger, level, RenderDeferred(text, scratch), call);
}

[[gnu::noinline]] void logMissed(Orvik* engine, const Logger& logger, const Level& level,
                                 DeferredText text, const EnabledCall& call) {
  if (engine == nullptr) return;
  const std::uint8_t s = resolveLoggerLevel(engine, logger.slots_, level);
  if ((s & FastPath::Enabled) == 0) return;
  Core& c = engine->core();
  if (c.IsShutdown()) [[unlikely]] {
    // Enabled after shutdown only by the engine's after-shutdown writer.
    if (AfterShutdown* after = c.shutdownWriter.load(std::memory_order_acquire)) {
      std::string scratch;
      const std::string_view msg =
          text.render != nullptr ? RenderDeferred(text, scratch) : call.msg;
      after->Write(logger, level, msg, CallSite(call.file, call.line, call.function), call.fields);
    }
    return;
  }
  EnabledCall resolved = call;
  resolved.stacktrace = (s & FastPath::Stack) != 0;
  resolved.wake = (s & FastPath::Wake) != 0;
  if (text.render != nullptr) {
    std::string scratch;
    logCall(engine, logger, level, RenderDeferred(text, scratch), resolved);
    return;
  }
  logCall(engine, logger, level, call.msg, resolved);
}

}  // namespace detail
}  // namespace orvik
