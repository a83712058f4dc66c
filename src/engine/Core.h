// The engine's private state (Core) and its target hosts. The public Orvik
// object is a thin handle to a Core; every engine thread keeps the Core
// (and the host it serves) alive through a shared_ptr of its own, so a
// thread still inside user code when the engine is destroyed never touches
// freed memory.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/AfterShutdown.h"
#include "engine/Intake.h"
#include "engine/LevelCache.h"
#include "engine/Names.h"
#include "engine/RecQueue.h"
#include "engine/Sync.h"
#include "orvik/Orvik.h"

namespace orvik::detail {

struct Core;

// Threads started by one engine. Ended threads are joined; threads that
// are still inside user code when the engine goes away are detached (they
// hold what they use). Once retired, new threads are detached at once.
class ThreadGroup {
 public:
  explicit ThreadGroup(const Core* owner) : owner_(owner) {}
  ~ThreadGroup();
  // Starts `body` on a new thread named `name` (at most 15 characters: what
  // top, ps and debuggers show for it); false when no thread could be made.
  bool Spawn(const char* name, std::function<void()> body);
  // Joins every thread that ends before `deadline`, detaches the rest, and
  // detaches every thread spawned afterwards. True when all were joined.
  bool Retire(Clock::time_point deadline);

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Signal> exited;
  };
  void joinExitedLocked();

  const Core* owner_;  // marks every thread started here as this engine's
  std::mutex mu_;
  std::vector<Entry> entries_;
  bool retired_ = false;
};

// The engine whose thread this is (engine worker, host workers, metrics
// updaters), null on every other thread. A record logged on an engine's own
// thread never waits for room in that engine's queue: the threads that
// would make the room may be the ones waiting for this one.
const Core* CurrentEngineThread() noexcept;

// Marks the calling thread as inside a filter call for its lifetime. A
// level check made meanwhile on the same thread (a filter that logs)
// answers "disabled" instead of asking the filters again.
class FilterCallScope {
 public:
  FilterCallScope() noexcept;
  ~FilterCallScope();
  FilterCallScope(const FilterCallScope&) = delete;
  FilterCallScope& operator=(const FilterCallScope&) = delete;
  static bool Active() noexcept;
};

// Pooled formatting buffers.
class BufferPool {
 public:
  std::unique_ptr<Buffer> Get();
  void Put(std::unique_ptr<Buffer> b);

 private:
  static constexpr std::size_t MaxKept = 256;
  std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

// The engine's metric handles; replaced whole, never changed once installed.
struct EngineMetrics {
  std::shared_ptr<MetricsCollector> collector;
  std::int64_t updateFreqMillis = 0;
  std::shared_ptr<Gauge> queueSizeGauge;
  std::shared_ptr<Counter> loggedCounter;
  std::shared_ptr<Counter> errorCounter;
  std::shared_ptr<Signal> done;  // closed once to stop the engine updater
};

// A host's metric handles; set once before the host's threads start.
struct TargetMetrics {
  std::shared_ptr<Gauge> queueSizeGauge;
  std::shared_ptr<Counter> loggedCounter;
  std::shared_ptr<Counter> errorCounter;
  std::shared_ptr<Counter> droppedCounter;
  std::shared_ptr<Counter> blockedCounter;
};

struct Core;
Error forkedError(std::string_view what);

struct TargetHostOptions {
  std::string name;
  std::shared_ptr<Filter> filter;
  std::shared_ptr<Formatter> formatter;
  std::int64_t maxQueueSize = 0;
  std::shared_ptr<const EngineMetrics> metrics;
  bool afterFork = false;  // initialise the target with InitAfterFork
};

// One registered target with its queue and worker. Everything but
// `shutdown` is set during construction and only read afterwards, so the
// worker reaches target, filter and formatter without a lock.
class TargetHost : public std::enable_shared_from_this<TargetHost> {
 public:
  // Builds the host, initialises the target and starts the worker.
  static Result<std::shared_ptr<TargetHost>> New(Core& core, std::shared_ptr<Target> target,
                                                 TargetHostOptions opts);
  ~TargetHost();

  // Engine worker only. Returns true when the record went into the queue.
  // With `quiet`, a record that finds room does not wake the host worker;
  // the engine worker calls WakeWorker after its batch.
  bool Log(RecRef rec, bool quiet = false);
  void WakeWorker() {
    if (unwoken_ > 0) {
      unwoken_ = 0;
      in_.WakeTaker();
    }
  }
  std::pair<Level, bool> IsLevelEnabled(const Level& level) const;
  const std::string& String() const noexcept { return name_; }
  Error Shutdown(const Context& ctx);
  std::int64_t MaxQueueSize() const noexcept { return in_.Capacity(); }
  const std::shared_ptr<Target>& targetPtr() const noexcept { return target_; }
  const std::shared_ptr<Filter>& filterPtr() const noexcept { return filter_; }
  const std::shared_ptr<Formatter>& formatterPtr() const noexcept { return formatter_; }

  bool IsShutdown() const noexcept { return shutdown_.load(std::memory_order_acquire) != 0; }
  Signal& quitSignal() noexcept { return quit_; }
  Filter& filter() const noexcept { return *filter_; }
  Formatter& formatter() const noexcept { return *formatter_; }
  Target& target() const noexcept { return *target_; }
  std::size_t QueueLen() const noexcept { return in_.Len(); }
  // Counts a record this host lost before it reached its queue (any thread);
  // only the drop summary sees it, not the host's dropped counter.
  void TallyDrop() noexcept;

 private:
  TargetHost(Core& core, std::shared_ptr<Target> target, TargetHostOptions& opts);

  void startWorker();
  void start();  // the worker's loop
  Error writeRec(const LogRec& rec);
  // writeRec that moves the logged or the error counter (also when the
  // write throws, before the failure goes on).
  Error writeCounted(const LogRec& rec);
  // What the target reports through when it settles its records later.
  std::shared_ptr<Settlements> settlements() const;
  // A record that was not queued and never will be: dropped for this host.
  void countRefused(const LogRec& rec);
  Error formatAndWrite(const LogRec& rec, const Level& lvl);
  // Worker only: writes the drop summary when drops are pending and it is
  // due (or at once with `now`); returns when the next one may go out
  // (the largest time point when none is pending).
  Clock::time_point summarizeDrops(bool now);
  void flush(FlushSignal& sig);
  // Records still queued when the worker stops are never written: each is
  // counted as dropped (flush markers are failed instead).
  void discardQueued();

  Error initMetrics(const std::shared_ptr<const EngineMetrics>& m);
  void startMetricsUpdater(std::int64_t periodMillis);
  void incLoggedCounter();
  void incErrorCounter();
  void incDroppedCounter();
  void incBlockedCounter();

  Core* core_;  // outlives the host: every host thread also holds the core
  std::shared_ptr<Target> target_;
  std::string name_;
  std::shared_ptr<Filter> filter_;
  bool changingFilter_ = false;  // filter_ is a ChangingFilter
  // The target counts its records through Settlements: a Write that
  // succeeds counts nothing here. Set before the worker starts.
  bool settlesLater_ = false;
  std::shared_ptr<Formatter> formatter_;
  Signal quit_;
  Signal done_;
  RecQueue in_;
  std::unique_ptr<TargetMetrics> targetMetrics_;
  std::atomic<std::int32_t> shutdown_{0};
  // Engine worker only, on a line of its own (it is written per record,
  // and the host worker reads the members around it per record): quiet
  // puts since the last wake, and how many of them call for one before the
  // batch ends (half the queue, so the host starts on what it has while
  // the batch goes on).
  alignas(64) std::int64_t unwoken_ = 0;
  std::int64_t wakeEvery_ = 1;
  // Host worker only: the formatting buffer kept from the previous record
  // (when the engine pools buffers), so a record costs no pool lock.
  alignas(64) std::unique_ptr<Buffer> spare_;
  // Drops not yet summarized, and the wall-clock times (nanoseconds since
  // the epoch) of the first and last of them. Any thread adds; the worker
  // takes the count with an exchange, so every drop is summarized once.
  struct DropTally {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> firstNs{0};
    std::atomic<std::int64_t> lastNs{0};
  } drops_;
  Clock::time_point lastSummary_{};  // worker only
};

struct Core : std::enable_shared_from_this<Core>, LevelCacheOwner {
  // `slots`, when not null, is the level table of an engine this one
  // replaces after a fork (loggers made before keep reading it); it must
  // outlive this core.
  explicit Core(Options opts, std::atomic<std::uint8_t>* slots = nullptr);
  ~Core();

  // Declared first: destroyed last, after every queue that holds records.
  RecordPool recPool;
  ThreadGroup threads{this};

  // Set in a child process for every engine that was running in the parent
  // when it forked: the engine's threads do not exist here and any of its
  // locks may be held for ever, so every operation returns at once.
  std::atomic<bool> forkedAway{false};
  bool shutBeforeFork = false;  // set with forkedAway
  // Records logged on this engine's own threads that found the engine
  // queue full (or, while reporting, any such record) and were dropped.
  std::atomic<std::uint64_t> innerDropped{0};
  // The registered hosts again, under a lock that is never held while user
  // code runs, so that a fork (which holds it) sees a whole list.
  std::mutex forkListMu;
  std::vector<std::shared_ptr<TargetHost>> forkList;

  Options options;
  // Records of levels up to this ID wake a napping engine worker at once.
  LevelID wakeAt = 0;
  FastPath fast;
  // Where records go once this engine is shut down, instead of nowhere:
  // set for the default engine only (orvik::SetDefault). With it, shutdown
  // leaves the level slots empty, so that calls reach resolve, which asks
  // it, and logMissed, which hands it the record. Never freed.
  std::atomic<AfterShutdown*> shutdownWriter{nullptr};
  Orvik* facade = nullptr;  // the public handle; see orphan
  Orvik* orphan = nullptr;  // a destroyed handle kept for threads still running

  mutable std::shared_mutex tmux;
  std::vector<std::shared_ptr<TargetHost>> targetHosts;
  // Bumped under tmux after every append to targetHosts. The engine worker
  // fans out over its own copy of the list (workerHosts) and refreshes it
  // only when this moved, so fan-out takes no lock per record.
  std::atomic<std::uint64_t> hostsVersion{0};
  std::vector<std::shared_ptr<TargetHost>> workerHosts;  // engine worker only
  std::uint64_t workerHostsVersion = 0;                  // engine worker only
  // Engine worker only: caller texts of recent call sites (see prep).
  struct CallerText {
    const char* file = nullptr;
    std::uint_least32_t line = 0;
    std::string text;
  };
  std::array<CallerText, 64> callerTexts;

  Signal quit;
  Signal done;
  RecQueue in;
  // The per-thread rings that loggers write into when the engine queue has
  // room for two records or more (null otherwise: capacities 0 and 1, and
  // ones beyond a ring's reach, use `in` alone). With the intake, `in`
  // only carries the records of threads that have no ring. Read by every
  // logging call: on a line of its own, away from the queue's and the
  // buffer pool's counters that workers write.
  alignas(64) std::unique_ptr<Intake> intake;
  std::unique_ptr<LevelCache> lvlCache;
  // Logger names and their levels, behind lvlCache (which clears them with
  // the engine's verdicts).
  std::shared_ptr<NameRegistry> names;
  alignas(64) BufferPool bufferPool;

  mutable std::shared_mutex metricsMux;
  std::shared_ptr<const EngineMetrics> metrics;
  // Bumped under metricsMux whenever `metrics` is replaced; the engine
  // worker counts through its own copy (workerMetrics), refreshed when this
  // moved, so counting a record takes no lock.
  std::atomic<std::uint64_t> metricsVersion{0};
  std::shared_ptr<const EngineMetrics> workerMetrics;  // engine worker only
  std::uint64_t workerMetricsVersion = ~std::uint64_t{0};
  std::mutex attachMu;  // orders attaching a collector against shutdown

  // --- engine operations (Orvik forwards here) ---
  Error AddTarget(std::shared_ptr<Target> target, std::string name, std::shared_ptr<Filter> filter,
                  std::shared_ptr<Formatter> formatter, std::int64_t maxQueueSize,
                  bool afterFork = false);
  bool HasTargets() const;
  bool IsShutdown() const noexcept { return fast.shutdown.load(std::memory_order_acquire) != 0; }
  std::uint8_t resolve(const Level& level);
  // `b` with FastPath::Wake added when it is an enabled level that wakes.
  std::uint8_t withWake(std::uint8_t b, LevelID id) const noexcept {
    return (b & FastPath::Enabled) != 0 && id <= wakeAt
               ? static_cast<std::uint8_t>(b | FastPath::Wake)
               : b;
  }
  // Under the target-list lock: a verdict being computed meanwhile from a
  // filter's earlier answers is stored before the clear, never after it.
  void ResetLevelCache() noexcept override;
  void ReportError(const Error& err);
  // The verdict for a logger that reads `slots`: the engine's, cut at the
  // threshold of the logger's name.
  std::uint8_t resolveFor(const std::atomic<std::uint8_t>* slots, const Level& level);
  // The name class of a logger that reads `slots`.
  NameClass& nameOf(const std::atomic<std::uint8_t>* slots) noexcept;
  // In a child after a fork: takes over the names of the engine this core
  // replaces, so that loggers made before keep their tables.
  void adoptNames(std::shared_ptr<NameRegistry> from);
  std::unique_ptr<Buffer> BorrowBuffer();
  void ReleaseBuffer(std::unique_ptr<Buffer> buf);
  Error SetMetricsCollector(std::shared_ptr<MetricsCollector> c, std::int64_t freq);
  Error FlushWithTimeout(const Context& ctx);
  // With `force`, a failed flush does not stop the shutdown (the engine is
  // going away). A flush whose marker could not even be queued by the
  // context's deadline does not stop it either: the deadline is gone.
  Error ShutdownWithTimeout(const Context& ctx, bool force);
  // `markerLate` (may be null) is set when the marker's put ran into the
  // context's deadline.
  Error flushWith(const Context& ctx, bool* markerLate);

  RecRef NewLogRec(const Level& lvl, const Logger& logger, std::string_view msg, CallSite where,
                   std::span<const Field> fields, bool incStacktrace, int extraFrames = 0);
  enum class Put { Queued, Dropped, Refused, TimedOut, DeadlinePassed };
  // Queues a record by the queue-full policy. `deadline` ends a wait for
  // room earlier than the enqueue time-out (DeadlinePassed, not reported).
  Put enqueue(RecRef rec, Clock::time_point deadline = NoDeadline);
  void dropInner(const RecRef& rec);
  // Records waiting for the engine worker (for the gauge).
  std::size_t QueueLen() const noexcept;
  // A record the engine queue lost: with the drop summary on, every host
  // whose filter takes its level tallies it.
  void tallyEngineDrop(const LogRec& rec) noexcept;

  // Registers this engine for the fork handlers (once, after construction)
  // and leaves the list when the core goes away.
  void registerForFork();
  void unregisterForFork() noexcept;
  void markForkedAway() noexcept;
  // Keeps a core that was left behind in a child reachable for good.
  static void LeakInChild(std::shared_ptr<Core> core);

  // --- engine worker ---
  bool startWorker();
  void start();
  void handle(RecRef& rec);
  // Hands `rec` to every host whose filter takes it; `rec` may be left
  // empty (moved into the last host's queue).
  void fanout(RecRef& rec);
  // Wakes every host worker that was handed records quietly.
  void wakeHosts();
  void flush(const RecRef& marker);
  void prep(LogRec& rec);
  RecRef newFlushLogRec();

  // --- metrics ---
  void initMetrics(std::shared_ptr<MetricsCollector> c, std::int64_t freq);
  void stopMetricsUpdater();
  void startMetricsUpdater(std::shared_ptr<const EngineMetrics> m);
  void setQueueSizeGauge(double v);
  void incLoggedCounter();
  void incLoggedCounterOnWorker();
  void incErrorCounter();
  std::shared_ptr<const EngineMetrics> currentMetrics() const;
};

// The text of a caught failure value.
std::string CaughtText();

// The period rule for metric updaters: 0 is the default period, anything
// below 250 ms is 250 ms.
std::int64_t MetricsPeriod(std::int64_t millis) noexcept;

}  // namespace orvik::detail
