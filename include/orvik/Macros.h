// Logging macros: calls that a build removes below a chosen level, and
// calls limited per call site (every Nth, the first N, at most once per
// interval). Included by orvik/Logger.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>

#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"

// The IDs of the standard levels, for ORVIK_ACTIVE_LEVEL (a smaller ID is
// more severe). ORVIK_LEVEL_OFF removes every macro call below.
#define ORVIK_LEVEL_PANIC 0
#define ORVIK_LEVEL_FATAL 1
#define ORVIK_LEVEL_ERROR 2
#define ORVIK_LEVEL_WARN 3
#define ORVIK_LEVEL_INFO 4
#define ORVIK_LEVEL_DEBUG 5
#define ORVIK_LEVEL_TRACE 6
#define ORVIK_LEVEL_OFF (-1)

// The least severe level whose ORVIK_<LEVEL> calls are compiled in: a call
// of a less severe level (a larger ID) compiles to nothing at all, its
// arguments not evaluated and no code emitted for it, though they are
// still checked by the compiler (so a variable used only in such a call
// draws no "unused" warning). Define it before including any Orvik header,
// for example -DORVIK_ACTIVE_LEVEL=ORVIK_LEVEL_INFO for a release build
// without debug and trace calls. By default every call is compiled in.
#ifndef ORVIK_ACTIVE_LEVEL
#define ORVIK_ACTIVE_LEVEL ORVIK_LEVEL_TRACE
#endif

namespace orvik::detail {

// Names its arguments in an unevaluated operand only: never defined, never
// called.
template <typename... A>
int removedCall(const A&...) noexcept;

// The state of one rate-limited call site: a static of the macro's block,
// made at compile time (no guard, no lock), updated with atomics alone.
// Take answers whether this call writes its record and, if so, how many
// calls at the site were suppressed since the last record it wrote.
struct RateTicket {
  bool write = false;
  std::uint64_t suppressed = 0;
};

// Writes calls 0, n, 2n, ... of the site (counted from the first enabled
// call); n below 1 counts as 1.
class EveryN {
 public:
  constexpr EveryN() noexcept = default;
  RateTicket Take(std::int64_t n) noexcept {
    const std::uint64_t every = n < 1 ? 1 : static_cast<std::uint64_t>(n);
    const std::uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
    if (c % every != 0) return {};
    return {true, c == 0 ? 0 : every - 1};
  }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

// Writes the first n calls of the site and no more. Once they are written
// a call only reads the counter.
class FirstN {
 public:
  constexpr FirstN() noexcept = default;
  RateTicket Take(std::int64_t n) noexcept {
    if (n < 1) return {};
    const auto limit = static_cast<std::uint64_t>(n);
    if (calls_.load(std::memory_order_relaxed) >= limit) return {};
    return {calls_.fetch_add(1, std::memory_order_relaxed) < limit, 0};
  }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

// Writes at most one call per interval: the first call at or after the
// time the site's last written record allows (steady clock). A call that
// loses the race for the same moment counts as suppressed, and so does
// every call before that moment; the next written record carries them. An
// interval of zero or less writes every call.
class EveryInterval {
 public:
  constexpr EveryInterval() noexcept = default;
  RateTicket Take(std::chrono::nanoseconds interval) noexcept {
    return TakeAt(interval, std::chrono::steady_clock::now().time_since_epoch());
  }
  // The same at the time `now` (a steady clock's time since its epoch).
  RateTicket TakeAt(std::chrono::nanoseconds interval, std::chrono::nanoseconds now) noexcept {
    if (interval.count() <= 0) return {true, suppressed_.exchange(0, std::memory_order_relaxed)};
    const std::int64_t t = now.count();
    // Acquire, paired with the release below: a call that sees the new
    // interval counts itself after the written call took the count, so it
    // goes to the next record, never to the one being written.
    std::int64_t next = next_.load(std::memory_order_acquire);
    while (t >= next) {
      const std::uint64_t suppressed = suppressed_.exchange(0, std::memory_order_relaxed);
      if (next_.compare_exchange_weak(next, t + interval.count(), std::memory_order_release,
                                      std::memory_order_acquire)) {
        return {true, suppressed};
      }
      // Another call moved the interval on: the count stays for a record.
      if (suppressed != 0) suppressed_.fetch_add(suppressed, std::memory_order_relaxed);
    }
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

 private:
  std::atomic<std::int64_t> next_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<std::uint64_t> suppressed_{0};
};

// Logs a rate-limited call's record: its own fields followed, when calls
// were suppressed before it, by suppressed=N. One full expression with the
// caller's arguments, so the fields' temporaries live through it.
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void logLimited(const Logger& logger, const Level& level,
                                                 Message msg, std::uint64_t suppressed,
                                                 const Fs&... fields) {
  const Field list[] = {fields..., Uint("suppressed", suppressed)};
  logger.Log(level, msg, std::span<const Field>(list, sizeof...(Fs) + (suppressed != 0 ? 1 : 0)));
}

}  // namespace orvik::detail

// ORVIK_TRACE(logger, msg, fields...) ... ORVIK_PANIC: ORVIK_LOG at the
// level of the name when ORVIK_ACTIVE_LEVEL keeps it, nothing otherwise.
#define ORVIK_DETAIL_REMOVED(logger, msg, ...) \
  static_cast<void>(sizeof(::orvik::detail::removedCall((logger), (msg)__VA_OPT__(, ) __VA_ARGS__)))

#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_PANIC
#define ORVIK_PANIC(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Panic, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_PANIC(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_FATAL
#define ORVIK_FATAL(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Fatal, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_FATAL(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_ERROR
#define ORVIK_ERROR(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Error, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_ERROR(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_WARN
#define ORVIK_WARN(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Warn, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_WARN(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_INFO
#define ORVIK_INFO(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Info, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_INFO(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_DEBUG
#define ORVIK_DEBUG(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Debug, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_DEBUG(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_TRACE
#define ORVIK_TRACE(logger, msg, ...) \
  ORVIK_LOG(logger, ::orvik::Level::Trace, msg __VA_OPT__(, ) __VA_ARGS__)
#else
#define ORVIK_TRACE(logger, msg, ...) ORVIK_DETAIL_REMOVED(logger, msg __VA_OPT__(, ) __VA_ARGS__)
#endif

// ORVIK_SITE_INFO(logger, "msg", fields...) and the same for the other
// standard levels: the fastest call, for a message that is a string literal
// and fields written with the constructors' names alone, each key a string
// literal: `ORVIK_SITE_INFO(log, "saved", Int("bytes", n), String("file", path))`
// (String, Bool, Millis, Duration, Int, Int32, Int64, Uint, Uint32, Uint64,
// Float64, Float32). The record is the one `log.Info("saved",
// orvik::Int("bytes", n), orvik::String("file", path))` makes, byte for byte;
// the call passes the engine only the values (see orvik/detail/Site.h).
// `logger` is evaluated once, the field values only when the level is
// enabled. ORVIK_ACTIVE_LEVEL removes them as it removes ORVIK_INFO.
#define ORVIK_DETAIL_SITE_REMOVED(logger, msg, ...)      \
  static_cast<void>(sizeof(::orvik::detail::removedCall( \
      (logger), "" msg ORVIK_DETAIL_SITE_EACH(ORVIK_DETAIL_SITE_VAL, __VA_ARGS__))))
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_PANIC
#define ORVIK_SITE_PANIC(logger, msg, ...) ORVIK_DETAIL_SITE(logger, PANIC, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_PANIC(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_FATAL
#define ORVIK_SITE_FATAL(logger, msg, ...) ORVIK_DETAIL_SITE(logger, FATAL, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_FATAL(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_ERROR
#define ORVIK_SITE_ERROR(logger, msg, ...) ORVIK_DETAIL_SITE(logger, ERROR, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_ERROR(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_WARN
#define ORVIK_SITE_WARN(logger, msg, ...) ORVIK_DETAIL_SITE(logger, WARN, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_WARN(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_INFO
#define ORVIK_SITE_INFO(logger, msg, ...) ORVIK_DETAIL_SITE(logger, INFO, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_INFO(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_DEBUG
#define ORVIK_SITE_DEBUG(logger, msg, ...) ORVIK_DETAIL_SITE(logger, DEBUG, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_DEBUG(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif
#if ORVIK_ACTIVE_LEVEL >= ORVIK_LEVEL_TRACE
#define ORVIK_SITE_TRACE(logger, msg, ...) ORVIK_DETAIL_SITE(logger, TRACE, msg, __VA_ARGS__)
#else
#define ORVIK_SITE_TRACE(logger, msg, ...) ORVIK_DETAIL_SITE_REMOVED(logger, msg, __VA_ARGS__)
#endif

// Rate limits, per call site (each use of a macro is one site, with its own
// counter shared by every thread and every logger that passes through it).
// Only calls whose level is enabled count; `logger` and `level` are
// evaluated once, `n` or `interval` and the message and fields only when
// the level is enabled, the message and fields only when the call writes.
// A record written after suppressed calls carries suppressed=N, the number
// of calls the site suppressed since its previous record.
//   ORVIK_LOG_EVERY_N(log, orvik::Level::Warn, 100, "slow reply", orvik::Int("ms", ms));
//   ORVIK_LOG_FIRST_N(log, orvik::Level::Info, 3, "cache miss");
//   ORVIK_LOG_EVERY(log, orvik::Level::Error, std::chrono::seconds(5), "peer unreachable");
#define ORVIK_DETAIL_LOG_LIMITED(State, limit, logger, level, msg, ...)                    \
  do {                                                                                     \
    static State orvikSite_;                                                               \
    const auto& orvikLogger_ = (logger);                                                   \
    const ::orvik::Level& orvikLevel_ = (level);                                           \
    if (orvikLogger_.Enabled(orvikLevel_)) {                                               \
      if (const ::orvik::detail::RateTicket orvikTicket_ = orvikSite_.Take(limit);         \
          orvikTicket_.write) {                                                            \
        ::orvik::detail::logLimited(orvikLogger_, orvikLevel_,                             \
                                    ::orvik::Message((msg), ::orvik::CallSite::Current()), \
                                    orvikTicket_.suppressed __VA_OPT__(, ) __VA_ARGS__);   \
      }                                                                                    \
    }                                                                                      \
  } while (false)

#define ORVIK_LOG_EVERY_N(logger, level, n, msg, ...)                   \
  ORVIK_DETAIL_LOG_LIMITED(::orvik::detail::EveryN, (n), logger, level, \
                           msg __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_FIRST_N(logger, level, n, msg, ...)                   \
  ORVIK_DETAIL_LOG_LIMITED(::orvik::detail::FirstN, (n), logger, level, \
                           msg __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_EVERY(logger, level, interval, msg, ...)                                       \
  ORVIK_DETAIL_LOG_LIMITED(::orvik::detail::EveryInterval, ::std::chrono::nanoseconds(interval), \
                           logger, level, msg __VA_OPT__(, ) __VA_ARGS__)
