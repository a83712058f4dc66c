// Logger: the value application code logs through. It pairs an engine with
// a list of fields added to every record it logs.
//
// An enabled logging call writes its record into the calling thread's ring
// itself, inline, so the compiler makes the write for the call's own message
// and fields: about half the instructions of a call into the library, for
// about 1 KB of code at each call site (GCC 12, -O3, two fields; 0.4 KB
// otherwise) and some 20 ms more compile time per call site. Define
// ORVIK_COMPACT_CALL_SITES (the same way in every translation unit) to make
// each enabled call a call into the library instead. Unoptimised builds
// (no -O) always make that call: there the inline write would only be
// larger, not faster. ORVIK_SITE_INFO and its kin (orvik/Macros.h) need
// neither: their sites are a level check and one call into a writer shared
// by the sites with the same kinds of values, and their enabled calls cost
// fewer instructions still (orvik/detail/Site.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/OwnedFields.h"
#include "orvik/detail/FastPath.h"
#include "orvik/detail/IntakeRing.h"
#include "orvik/detail/Site.h"

// Forced inline where the compiler optimises (the inline write is made for
// each call's arguments); left to the compiler otherwise.
#if defined(__OPTIMIZE__)
#define ORVIK_DETAIL_FORCE_INLINE [[gnu::always_inline]]
#else
#define ORVIK_DETAIL_FORCE_INLINE
#endif
#if defined(ORVIK_COMPACT_CALL_SITES) || !defined(__OPTIMIZE__)
#define ORVIK_DETAIL_WRITE_AT_CALL 0
#else
#define ORVIK_DETAIL_WRITE_AT_CALL 1
#endif

namespace orvik {

class Orvik;
namespace detail {
class Intake;
}

namespace detail {
// A value that is itself a list of fields (a span, a vector, an array).
template <typename T>
concept NotFieldList = !std::is_convertible_v<const T&, std::span<const Field>>;
template <typename... Fs>
inline constexpr bool allFields = (std::is_convertible_v<const Fs&, const Field&> && ...);

template <typename T>
concept DeferredMessage = requires(const T& t) {
  { t.Deferred() } -> std::same_as<DeferredText>;
};
}  // namespace detail

// The message of a logging call and the place of that call. Built
// implicitly from any text (a literal, std::string, std::string_view,
// const char*), so `log.Info("saved")` records the file and line it is
// written on: two constants the compiler puts at the call, no work at run
// time. The text is a view; it is copied only when the level is enabled.
class Message {
 public:
  // `text` as the message of a call at `where`.
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> Message(
      const S& text,  // NOLINT(google-explicit-constructor): built from text on purpose
      CallSite where = CallSite::Current())
  noexcept : text_(text), where_(where) {}
  // A text made only if the level is enabled (orvik::Format); `deferred`
  // must live until the logging call returns, as a temporary of the call
  // does.
  template <detail::DeferredMessage D>
  Message(const D& deferred,  // NOLINT(google-explicit-constructor)
          CallSite where = CallSite::Current()) noexcept
      : deferred_(deferred.Deferred()), where_(where) {}

  // The text; empty for a deferred one, which Render makes.
  std::string_view Text() const noexcept { return text_; }
  bool IsDeferred() const noexcept { return deferred_.render != nullptr; }
  const CallSite& Where() const noexcept { return where_; }

  // The text, a deferred one made into `scratch`. What making it throws
  // becomes the text "<message not formatted: reason>".
  std::string_view Render(std::string& scratch) const noexcept;

 private:
  friend class Logger;
  std::string_view text_;
  detail::DeferredText deferred_;
  CallSite where_;
};

// Copied freely; copies share the (immutable) field list. Safe to use from
// any number of threads at once. A Logger does not own its engine: the
// engine must outlive every use of its loggers. A default-constructed
// Logger has no engine and does nothing.
//
// Fields are given after the message, either one by one
// (`log.Info("saved", orvik::String("file", path), orvik::Int("bytes", n))`)
// or as one list (a span, vector or array of Field). Each record carries
// the file and line of the call that logged it; a wrapper that logs on
// behalf of its own caller passes that caller's location on with the
// `Log(level, where, msg, ...)` form.
class Logger {
 public:
  Logger() = default;

  // Logs one record. At a level no target enables this costs one cache
  // lookup and builds nothing. Never fails and never throws; the fields
  // (views of the caller's data) are copied only when the level is enabled.
  // Every form is inlined at the call, which writes the record into the
  // thread's ring itself: the compiler makes that write for the call's own
  // message and fields.
  ORVIK_DETAIL_FORCE_INLINE void Log(const Level& level, Message msg,
                                     std::span<const Field> fields = {}) const;

  template <detail::NotFieldList F, typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Log(const Level& level, Message msg, const F& first,
                                     const Fs&... rest) const {
    logFields(slot(level), level, msg, first, rest...);
  }

  // The same, with the call site given: the record names `where` as its
  // caller. For wrappers, which take a defaulted
  // `orvik::CallSite where = orvik::CallSite::Current()` (or a
  // std::source_location) and pass it on here.
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Log(const Level& level, CallSite where, std::string_view msg,
                                     const Fs&... fields) const {
    Log(level, Message(msg, where), fields...);
  }

  // Shortcuts for the standard levels: `Info(msg, fields...)` is
  // `Log(Level::Info, msg, fields...)`. Panic and Fatal only log; they
  // neither throw nor end the process. Their level check reads the slot of
  // a constant level ID.
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Panic(Message msg, const Fs&... fields) const {
    logAt(slotAt<0>(), Level::Panic, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Fatal(Message msg, const Fs&... fields) const {
    logAt(slotAt<1>(), Level::Fatal, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Error(Message msg, const Fs&... fields) const {
    logAt(slotAt<2>(), Level::Error, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Warn(Message msg, const Fs&... fields) const {
    logAt(slotAt<3>(), Level::Warn, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Info(Message msg, const Fs&... fields) const {
    logAt(slotAt<4>(), Level::Info, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Debug(Message msg, const Fs&... fields) const {
    logAt(slotAt<5>(), Level::Debug, msg, fields...);
  }
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void Trace(Message msg, const Fs&... fields) const {
    logAt(slotAt<6>(), Level::Trace, msg, fields...);
  }

  // A new Logger on the same engine whose fields are this logger's followed
  // by `fields`, copied into storage the new logger shares with its copies
  // (so the arguments need not outlive the call). This logger is unchanged;
  // calls chain: `log.With(a).With(b)` carries a then b.
  Logger With(std::span<const Field> fields) const;

  // A new logger with this one's fields followed by the given ones (none:
  // a copy of this one).
  Logger With() const { return *this; }
  template <detail::NotFieldList F, typename... Fs>
  Logger With(const F& first, const Fs&... rest) const {
    static_assert(detail::allFields<F, Fs...>,
                  "orvik::Logger::With takes fields; make them with orvik::String, orvik::Int, "
                  "orvik::Bool, ... (orvik::Any for a value of any other type)");
    const Field list[] = {first, rest...};
    return With(std::span<const Field>(list));
  }

  // True when some target takes records of `level`: the logging calls'
  // own check (one load of the engine's cached verdict), for work that only
  // an enabled level needs. ORVIK_LOG below uses it.
  bool Enabled(const Level& level) const { return enabled(level) != 0; }

  // A logger with this one's fields whose name is this one's followed by
  // `child` ("net" then "http" makes "net.http"; a logger without a name
  // makes "http"); its levels follow the engine's level list. An empty
  // `child` returns a copy.
  Logger Named(std::string_view child) const;
  // The name; empty for an unnamed logger.
  std::string_view Name() const noexcept;

  // The engine this logger logs to; null for a default-constructed Logger.
  Orvik* Engine() const noexcept { return orvik_; }
  // The fields added by With, valid while this logger (or a copy) lives.
  std::span<const Field> Fields() const noexcept {
    return fields_ ? fields_->Fields() : std::span<const Field>{};
  }

 private:
  friend class Orvik;
  friend class detail::Intake;       // compares loggers by identity
  friend class detail::IntakeFront;  // sends a logger into a ring
  friend struct detail::SiteCall;    // a constant call site's write
  friend void detail::logMissed(Orvik*, const Logger&, const Level&, detail::DeferredText,
                                const detail::EnabledCall&);  // reads the name's table
  // `slots` is the engine's array level cache (null with the map cache),
  // `intake` its intake (null when the engine queue has none).
  // `key`: see key_.
  Logger(Orvik* o, const std::atomic<std::uint8_t>* slots, detail::IntakeFront* intake,
         std::uint64_t key) noexcept
      : orvik_(o),
        slots_(slots != nullptr ? slots : detail::noVerdicts),
        intake_(intake),
        key_(key) {}

  // The cached verdict bits for `level`, or Miss when there is none here
  // (no verdict yet, the map cache, a level ID past the array, no engine).
  // A disabled level reads exactly FastPath::Filled (the Stack bit is only
  // ever set with Enabled), and after shutdown every slot does: so the
  // common disabled call is this load and one compare. Without a branch
  // (the slot past MaxLevelID always reads Miss, and a logger without an
  // array reads noVerdicts): the disabled case's return is then the first
  // branch of a logging call, and the compiler sets up the frame of the
  // enabled half after it.
  std::uint8_t slot(const Level& level) const {
    const LevelID i = level.ID <= MaxLevelID ? level.ID : MaxLevelID + 1;
    return slots_[i].load(std::memory_order_relaxed);
  }
  // The slot of the standard level `Id` (a constant: no load of the
  // level's ID, no clamp).
  template <LevelID Id>
  std::uint8_t slotAt() const {
    static_assert(Id <= MaxLevelID);
    return slots_[Id].load(std::memory_order_relaxed);
  }
  // Log's body after the slot's read `s`: fields one by one, a list, or none.
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void logAt(std::uint8_t s, const Level& level, const Message& msg,
                                       const Fs&... fields) const {
    if constexpr (sizeof...(Fs) == 0) {
      logSpan(s, level, msg, {});
    } else if constexpr (sizeof...(Fs) == 1 && (!detail::NotFieldList<Fs> && ...)) {
      logSpan(s, level, msg, fields...);
    } else {
      logFields(s, level, msg, fields...);
    }
  }
  ORVIK_DETAIL_FORCE_INLINE void logSpan(std::uint8_t s, const Level& level, const Message& msg,
                                         std::span<const Field> fields) const;
  template <detail::NotFieldList F, typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE void logFields(std::uint8_t s, const Level& level, const Message& msg,
                                           const F& first, const Fs&... rest) const {
    static_assert(detail::allFields<F, Fs...>,
                  "orvik::Logger: the arguments after the message must be fields; make them "
                  "with orvik::String, orvik::Int, orvik::Bool, ... (orvik::Any for a value of "
                  "any other type)");
    if (s == detail::FastPath::Filled) [[likely]]
      return;
    // The in-place write has a list of its own, whose address is never
    // passed to a call: the compiler then knows that the write's stores into
    // the ring leave it alone, keeps it in registers and unrolls the write
    // for it. The engine's entry points get another.
    if (s != detail::FastPath::Miss) [[likely]] {
      if (inPlaceFields(level, msg, s, first, rest...)) [[likely]]
        return;
    }
    const Field list[] = {first, rest...};
    if (s == detail::FastPath::Miss) {
      unresolved(level, msg, std::span<const Field>(list));
    } else {
      emit(level, msg, std::span<const Field>(list), s);
    }
  }

  // The verdict after a Miss: the engine's answer, 0 without an engine.
  std::uint8_t missed(const Level& level) const {
    if (orvik_ == nullptr) [[unlikely]]
      return 0;
    return detail::resolveLoggerLevel(orvik_, slots_, level);
  }
  std::uint8_t status(const Level& level) const {
    const std::uint8_t s = slot(level);
    return s != detail::FastPath::Miss ? s : missed(level);
  }
  // The verdict bits of an enabled level, or 0 for a disabled one. The
  // disabled case is laid out straight (the branch to the enabled path is
  // the one taken): an enabled call costs far more than a jump.
  std::uint8_t enabled(const Level& level) const {
    std::uint8_t s = slot(level);
    if (s == detail::FastPath::Filled) [[likely]]
      return 0;
    if (s == detail::FastPath::Miss) s = missed(level);
    return (s & detail::FastPath::Enabled) != 0 ? s : 0;
  }

  // What the engine is handed for a call: built from the message's members
  // one by one (never by copying the CallSite or taking the Message's
  // address), which lets GCC keep a call's arguments in registers.
  ORVIK_DETAIL_FORCE_INLINE static detail::EnabledCall callOf(const Message& msg,
                                                              std::span<const Field> fields,
                                                              bool stacktrace, bool wake) {
    return {
        msg.text_, msg.where_.File, msg.where_.Line, msg.where_.Function, fields, stacktrace, wake,
        0};
  }

  // A call whose level has no verdict in the array (its first, the map
  // cache, an ID past the array, no engine): the engine's entry point asks
  // for the verdict and logs if it is enabled. Nothing of the call is kept
  // across a call on this path, so that the compiler can save registers and
  // set up the frame after the disabled case's return, not before it.
  ORVIK_DETAIL_FORCE_INLINE void unresolved(const Level& level, const Message& msg,
                                            std::span<const Field> fields) const {
    const detail::EnabledCall call = callOf(msg, fields, false, false);
    // The text's parts, not the Message's member as one piece: a literal's
    // call then knows it has none, and the Message never needs memory.
    detail::logMissed(orvik_, *this, level,
                      msg.IsDeferred() ? msg.deferred_ : detail::DeferredText{}, call);
  }

  // The enabled half of Log, with the verdict bits `s`: first the record's
  // write into this thread's ring, inline, so that it is made for the
  // call's own arguments (inPlace; false when it does not apply or is
  // refused), then the engine's entry point (emit), which takes a deferred
  // message, a record whose stack is to be captured and whatever the write
  // refused. Both inline, as Log is: a stack captured by the engine then
  // starts at the logging call's function.
  // With ORVIK_COMPACT_CALL_SITES defined, or unoptimised, never: every
  // enabled call is a call into the engine (see the top of this file).
  ORVIK_DETAIL_FORCE_INLINE bool inPlace(const Level& level, const Message& msg,
                                         std::span<const Field> fields, std::uint8_t s) const {
#if !ORVIK_DETAIL_WRITE_AT_CALL
    (void)level, (void)msg, (void)fields, (void)s;
    return false;
#else
    if (msg.IsDeferred() || (s & detail::FastPath::Stack) != 0 || intake_ == nullptr) {
      return false;
    }
    const detail::EnabledCall call = callOf(msg, fields, false, (s & detail::FastPath::Wake) != 0);
    return intake_->TryRecord<true>(key_, *this, level, msg.text_, call);
#endif
  }
  // inPlace for fields passed one by one: written from the fields
  // themselves, no list of them made first.
  template <typename... Fs>
  ORVIK_DETAIL_FORCE_INLINE bool inPlaceFields(const Level& level, const Message& msg,
                                               std::uint8_t s, const Fs&... fields) const {
#if !ORVIK_DETAIL_WRITE_AT_CALL
    (void)level, (void)msg, (void)s, ((void)fields, ...);
    return false;
#else
    if (msg.IsDeferred() || (s & detail::FastPath::Stack) != 0 || intake_ == nullptr) {
      return false;
    }
    return intake_->TryFields(key_, level, msg.text_, msg.where_.File, msg.where_.Line,
                              msg.where_.Function, s, fields...);
#endif
  }
  ORVIK_DETAIL_FORCE_INLINE void emit(const Level& level, const Message& msg,
                                      std::span<const Field> fields, std::uint8_t s) const {
    const detail::EnabledCall call =
        callOf(msg, fields, (s & detail::FastPath::Stack) != 0, (s & detail::FastPath::Wake) != 0);
    if (msg.IsDeferred()) [[unlikely]] {
      detail::logDeferred(orvik_, *this, level, msg.deferred_, call);
      return;
    }
    detail::logEnabled(orvik_, *this, level, call);
  }

  Orvik* orvik_ = nullptr;
  const std::atomic<std::uint8_t>* slots_ = detail::noVerdicts;
  detail::IntakeFront* intake_ = nullptr;
  std::shared_ptr<const OwnedFields> fields_;
  // Tells this logger, its copies and every logger with the same engine,
  // level table and field list from every other logger, past or present (a
  // count, never reused): what a logging call compares with the logger its
  // thread's ring carries. A new field list makes a new key; the loggers of
  // a name without fields of their own share the name's.
  std::uint64_t key_ = detail::noLoggerKey;
};

ORVIK_DETAIL_FORCE_INLINE inline void Logger::Log(const Level& level, Message msg,
                                                  std::span<const Field> fields) const {
  logSpan(slot(level), level, msg, fields);
}

ORVIK_DETAIL_FORCE_INLINE inline void Logger::logSpan(std::uint8_t s, const Level& level,
                                                      const Message& msg,
                                                      std::span<const Field> fields) const {
  if (s == detail::FastPath::Filled) [[likely]]
    return;
  if (s == detail::FastPath::Miss) [[unlikely]] {
    unresolved(level, msg, fields);
    return;
  }
  if (inPlace(level, msg, fields, s)) [[likely]]
    return;
  emit(level, msg, fields, s);
}

}  // namespace orvik

// Logs as `logger.Log(level, msg, fields...)` does, but evaluates `msg` and
// the field arguments only when `level` is enabled: at a disabled level the
// cost is one load of the cached verdict and a branch, whatever the
// arguments would cost to build. `logger` and `level` are evaluated once;
// the record names the line of the macro's use as its caller.
//   ORVIK_LOG(log, orvik::Level::Debug, "state", orvik::String("dump", expensiveDump()));
#define ORVIK_LOG(logger, level, msg, ...)                                                \
  do {                                                                                    \
    const ::orvik::Logger& orvikLogger_ = (logger);                                       \
    const ::orvik::Level& orvikLevel_ = (level);                                          \
    if (orvikLogger_.Enabled(orvikLevel_)) {                                              \
      orvikLogger_.Log(orvikLevel_, ::orvik::Message((msg), ::orvik::CallSite::Current()) \
                                        __VA_OPT__(, ) __VA_ARGS__);                      \
    }                                                                                     \
  } while (false)

#include "orvik/Macros.h"           // IWYU pragma: export
#include "orvik/detail/SiteCall.h"  // IWYU pragma: export
