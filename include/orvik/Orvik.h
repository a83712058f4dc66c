// Orvik: the asynchronous structured-logging engine. An application builds
// one engine with New, registers targets with AddTarget, logs through
// Loggers from any number of threads, and ends with Shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Buffer.h"
#include "orvik/Context.h"
#include "orvik/Error.h"
#include "orvik/Field.h"
#include "orvik/Filter.h"
#include "orvik/Formatter.h"
#include "orvik/Level.h"
#include "orvik/LogRec.h"
#include "orvik/Logger.h"
#include "orvik/Metrics.h"
#include "orvik/Target.h"
#include "orvik/Thread.h"
#include "orvik/detail/FastPath.h"

namespace orvik {

inline constexpr std::int64_t DefaultMaxQueueSize = 1000;
inline constexpr std::chrono::nanoseconds DefaultEnqueueTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds DefaultShutdownTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds DefaultFlushTimeout = std::chrono::seconds(30);
inline constexpr std::int64_t DefaultMaxPooledBuffer = 1048576;
inline constexpr std::chrono::nanoseconds DefaultMaxDelay = std::chrono::milliseconds(5);

// Called on the thread that reports. Must not call AddTarget.
using LoggerErrorCallback = std::function<void(const Error&)>;
// Called on the logging thread whose record did not fit; `capacity` is the
// engine queue's. True drops the record, false waits for room.
using QueueFullCallback = std::function<bool(const LogRec& rec, std::int64_t capacity)>;
// Called on the engine worker when a target's queue is full; `capacity` is
// that queue's. True drops the record for that target. Must not call AddTarget.
using TargetQueueFullCallback =
    std::function<bool(Target& target, const LogRec& rec, std::int64_t capacity)>;

// The drop summary: a target that lost records (dropped by a queue-full
// callback, by the rule for records logged from the engine's own threads,
// or left in its queue at shutdown) gets one record of its own, message
// "records dropped", fields dropped (how many since the last summary),
// since and until (the first and last of those drops) and target (its
// name). It is written by the target's worker straight to the target, past
// the target's filter, once the target's queue has room again, at most once
// per `interval` while records flow; a flush and the target's shutdown write
// out what is pending at once. It counts as a logged record of the target.
struct DropSummaryOptions {
  // The level of the summary record, and the least time between two
  // summaries of one target.
  Level level = Level::Warn;
  std::chrono::milliseconds interval = std::chrono::seconds(1);
};

// The engine's settings. Written only while the engine is built.
struct Options {
  // The engine queue's capacity in records.
  std::int64_t maxQueueSize = DefaultMaxQueueSize;
  // Called with errors of the engine and its targets; and when the engine
  // queue, or a target's queue, is full.
  LoggerErrorCallback onLoggerError;
  QueueFullCallback onQueueFull;
  TargetQueueFullCallback onTargetQueueFull;
  // How long a logging call waits for room in a full queue, how long
  // Shutdown waits for the queued records, and how long Flush waits.
  std::chrono::nanoseconds enqueueTimeout = DefaultEnqueueTimeout;
  std::chrono::nanoseconds shutdownTimeout = DefaultShutdownTimeout;
  std::chrono::nanoseconds flushTimeout = DefaultFlushTimeout;
  // The level cache kept in a locked map instead of the per-level table.
  bool useSyncMapLevelCache = false;
  // Formatting buffers larger than this are not kept for reuse; or no
  // buffer is kept at all.
  std::int64_t maxPooledBuffer = DefaultMaxPooledBuffer;
  bool disableBufferPool = false;
  // Where the engine's and the targets' metrics go, and how often the
  // queue sizes are updated (0: the default period).
  std::shared_ptr<MetricsCollector> metricsCollector;
  std::int64_t metricsUpdateFreqMillis = 0;
  // The level list of named loggers (see Orvik::SetLevels); none by default.
  std::optional<std::string> levels;
  // Packages whose frames are left out of captured stacks.
  std::optional<std::set<std::string, std::less<>>> stackFilter;
  // Off (none) by default.
  std::optional<DropSummaryOptions> dropSummary;
  // The longest a record waits before the engine worker hands it to the
  // targets (while the worker keeps up); 0 hands every record over at once.
  std::chrono::nanoseconds maxDelay = DefaultMaxDelay;
  // The ID of the least severe level whose records wake the engine worker
  // at once (Level::Error's by default; records of lower IDs, which are
  // more severe, do too).
  LevelID wakeAt = 2;
};

// A construction step; the first one that fails makes New fail.
using Option = std::function<Error(Options&)>;

// Capacity of the engine queue; below 0 fails with "size cannot be less than zero".
Option MaxQueueSize(std::int64_t size);
// The callbacks are kept (copied) for the engine's life and called as
// described at their types above; exceptions they throw are caught.
Option OnLoggerError(LoggerErrorCallback f);
Option OnQueueFull(QueueFullCallback f);
Option OnTargetQueueFull(TargetQueueFullCallback f);
// Adds package names whose frames are dropped from stacks; empty names are skipped.
Option StackFilter(std::initializer_list<std::string> pkgs);
Option StackFilter(const std::vector<std::string>& pkgs);
// How long a full queue is waited on, and the bounds of Flush and Shutdown
// (all 30 seconds by default).
Option EnqueueTimeout(std::chrono::nanoseconds d);
// The longest a record waits in the engine queue before the engine worker
// hands it to the targets, while the worker keeps up with the load
// (DefaultMaxDelay, 5 ms); 0 hands each record over at once, at the price of
// a wake-up of the worker per record when logging is sparse. Negative fails.
Option MaxDelay(std::chrono::nanoseconds d);
// Records of `level` and of more severe levels (lower IDs) wake the engine
// worker at once, whatever MaxDelay allows (Level::Error by default).
Option WakeAt(const Level& level);
Option ShutdownTimeout(std::chrono::nanoseconds d);
Option FlushTimeout(std::chrono::nanoseconds d);
Option UseSyncMapLevelCache(bool on = true);
// The level list of named loggers (as Orvik::SetLevels takes it), from the
// text, from the environment variable `name` (nothing when it is unset or
// empty) or from a program's `--log-level=LIST` argument (the last one
// given; nothing without one). A list that does not parse makes New fail.
Option Levels(std::string_view list);
Option LevelsFromEnvironment(const char* name);
Option LevelsFromArgs(int argc, const char* const* argv);
// Formatting buffers that grew to `bytes` of capacity are not pooled.
Option MaxPooledBuffer(std::int64_t bytes);
Option DisableBufferPool(bool on = true);
// Turns the drop summary on (see DropSummaryOptions); an interval below
// zero is refused.
Option DropSummary(DropSummaryOptions summary = {});
// Attaches a collector at construction (as SetMetricsCollector does).
Option WithMetricsCollector(std::shared_ptr<MetricsCollector> collector,
                            std::int64_t updateFreqMillis);

// One target's settings, for AddTarget with designated initialisers:
//   engine->AddTarget({.name = "out", .target = orvik::targets::NewWriterTarget(sink)});
// The members not given keep the defaults below.
struct TargetOptions {
  // Every member has an initialiser, so that leaving one out of a designated
  // initialiser draws no missing-initialiser warning.
  std::string name{};                            // empty: the target's type name
  std::shared_ptr<Target> target{};              // required
  std::shared_ptr<Filter> filter{};              // null: a threshold at Info
  std::shared_ptr<Formatter> formatter{};        // null: the plain formatter
  std::int64_t queueSize = DefaultMaxQueueSize;  // the target's own queue, in records
};

namespace detail {
struct Core;
}

// The engine. All operations are safe to call from any thread. Destroying
// an engine that was not shut down shuts it down (bounded by its shutdown
// time-out); threads still stuck in a target after that keep what they use
// alive on their own.
class Orvik {
 public:
  ~Orvik();
  Orvik(const Orvik&) = delete;
  Orvik& operator=(const Orvik&) = delete;

  // Registers `target` behind a new host with its own queue of
  // `maxQueueSize` records and its own worker. A null filter means a
  // threshold at Fatal, a null formatter the plain formatter, an empty name
  // the target's type name. A negative `maxQueueSize` is refused with
  // "size cannot be less than zero"; 0 makes a queue that takes a record
  // only while the target's worker waits for one.
  Error AddTarget(std::shared_ptr<Target> target, std::string name, std::shared_ptr<Filter> filter,
                  std::shared_ptr<Formatter> formatter, std::int64_t maxQueueSize);
  // The same from one set of named settings; a null filter here means a
  // threshold at Info. Errors as above.
  Error AddTarget(TargetOptions opts);
  bool HasTargets() const;
  // The cached verdict for `level`, asking every target's filter on a miss.
  LevelStatus IsLevelEnabled(const Level& level) const;
  bool IsShutdown() const noexcept;
  // Forgets every verdict, for filters whose answers changed.
  void ResetLevelCache();
  // A logger on this engine without fields. It refers to the engine, which
  // must outlive its use.
  Logger NewLogger();
  // A logger named `name` ("net.http": dot-separated parts, a child of
  // "net"), without fields; its levels follow the engine's level list.
  // Each name the engine has handed out keeps a 64 KB table for the
  // engine's life: names are for parts of a program, not for requests.
  Logger NewLogger(std::string_view name);
  // Sets the level list of named loggers, for loggers made before and
  // after: "info,net=debug,net.http=trace,db=off". Each part is LEVEL (for
  // every name no other part covers, unnamed loggers included) or
  // NAME=LEVEL; the longest NAME that is a dot-prefix of a logger's name
  // sets its threshold, in front of the targets' filters. A LEVEL is a
  // level's name (any case), a level ID or "off". An empty list clears
  // every threshold. A list that does not parse changes nothing and the
  // error names its bad part. Safe from any thread.
  Error SetLevels(std::string_view list);

  // The error reporter: counts the error, then calls OnLoggerError or writes
  // the message and a newline to standard error. Runs on the calling thread.
  void ReportError(const Error& err);

  // The engine's pool of formatting buffers; a borrowed buffer is empty and
  // belongs to the caller until it is released.
  std::unique_ptr<Buffer> BorrowBuffer();
  void ReleaseBuffer(std::unique_ptr<Buffer> buf);

  // Attaches (or, with null, detaches) a metrics collector. The period is
  // corrected as for target updaters (0 becomes DefMetricsUpdateFreqMillis,
  // anything below 250 becomes 250). Refused after shutdown began with
  // "SetMetricsCollector called after Orvik shut down".
  Error SetMetricsCollector(std::shared_ptr<MetricsCollector> collector,
                            std::int64_t updateFreqMillis);

  // Waits until every record logged before the call has been handed to
  // every target, or until the flush time-out (or `ctx`) ends: then
  // "orvik queue flush timeout". Must not be called from a target, filter,
  // formatter or callback, which run on the threads a flush waits for.
  Error Flush();
  Error FlushWithTimeout(const Context& ctx);
  // Flushes, then stops the engine worker and every target in registration
  // order, bounded by the shutdown time-out (or `ctx`); the errors met come
  // back as one. A failed flush is returned as it is and stops nothing.
  // Later logging calls do nothing. Same caller rule as Flush.
  Error Shutdown();
  Error ShutdownWithTimeout(const Context& ctx);

  // Records logged on the engine's own threads (from a target, filter,
  // formatter or callback) are never waited for: one that finds the engine
  // queue full is dropped, reported once through the error reporter, and
  // counted here.
  std::uint64_t DroppedOnEngineThreads() const noexcept;

  // After fork() the child holds a copy of the engine without its threads.
  // There every call returns at once: logging does nothing, and Flush,
  // Shutdown, AddTarget and SetMetricsCollector fail with an error that
  // says the engine belongs to the parent; destroying it frees nothing of
  // what the parent's threads held. RestartAfterFork, called in the child
  // before it starts threads of its own that log, starts the engine afresh
  // there: new queues and workers, the same options and metrics collector,
  // and every target registered again (same name, filter, formatter and
  // queue size) through its InitAfterFork. Loggers made before the fork log
  // to the new engine. Records still queued at the fork stay the parent's.
  // Targets that fail to initialise are left out and their errors returned.
  Error RestartAfterFork();

  // The settings the engine was built with, and its core (for the
  // library's own code).
  const Options& options() const noexcept;
  detail::Core& core() const noexcept { return *raw_; }

  // Deleting an engine shuts it down first (see above). When threads of the
  // engine are still running afterwards, the object itself is kept until the
  // last of them ends, so that a record's Logger().Engine() stays valid.
  static void operator delete(Orvik* p, std::destroying_delete_t);

 private:
  friend Result<std::unique_ptr<Orvik>> NewFromOptions(const std::vector<Option>& opts);
  friend struct detail::Core;
  Orvik();
  // Paired with the destroying delete above.
  static void* operator new(std::size_t n);
  static void operator delete(void* p);  // only if the constructor throws
  std::shared_ptr<detail::Core> core_;
  detail::Core* raw_ = nullptr;       // valid while any engine thread runs
  detail::FastPath* fast_ = nullptr;  // lives in the core
};

// Builds and starts an engine: applies the options in order (the first
// failing one is returned), then starts the engine worker. The caller owns
// the engine.
Result<std::unique_ptr<Orvik>> NewFromOptions(const std::vector<Option>& opts);

template <typename... Opts>
Result<std::unique_ptr<Orvik>> New(Opts&&... opts) {
  return NewFromOptions(std::vector<Option>{Option(std::forward<Opts>(opts))...});
}

}  // namespace orvik
