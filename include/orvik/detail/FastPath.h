// The part of the engine that a logging call reads inline: the shutdown flag
// and the array level cache's slots. Everything else stays behind the
// engine's private state.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"

namespace orvik {
class Orvik;
class Logger;

namespace detail {

// One byte per level ID. Written by the slow path and by cache clears;
// read by every logging call. Reads never write shared memory, so a
// disabled level costs the same on any number of threads.
struct FastPath {
  static constexpr std::uint8_t Filled = 1;   // the slot holds a verdict
  static constexpr std::uint8_t Enabled = 2;  // LevelStatus::Enabled
  static constexpr std::uint8_t Stack = 4;    // LevelStatus::Stacktrace
  // An enabled level whose records wake a napping engine worker at once
  // (the WakeAt option); set only with Enabled.
  static constexpr std::uint8_t Wake = 8;
  // Enabled without Stack: a constant call site may write its record in
  // place (one bit to test instead of two).
  static constexpr std::uint8_t InPlace = 16;
  static constexpr std::uint8_t Miss = 0;  // no verdict: ask the engine

  std::atomic<std::int32_t> shutdown{0};  // 0 running, 1 once shutdown began
  // The array cache's slots (one per level ID, and one past MaxLevelID that
  // always reads Miss), or null when the map cache is in use.
  // Once shutdown has begun every slot reads Filled (disabled), so loggers
  // read the slots alone; the default engine's read Miss instead, so that
  // its calls reach the engine's writer to standard error.
  std::atomic<std::uint8_t>* slots = nullptr;

  // The cached verdict for `id`, Filled alone (disabled) after shutdown,
  // or Miss. Relaxed loads are enough: a verdict publishes no other data,
  // and a stale answer is one the engine could have given a moment earlier.
  std::uint8_t Lookup(LevelID id) const noexcept {
    if (shutdown.load(std::memory_order_relaxed) != 0) return Filled;
    if (slots == nullptr || id > MaxLevelID) return Miss;
    return slots[id].load(std::memory_order_relaxed);
  }
};

// The slots of a logger whose engine has no array cache, or that has no
// engine: all of them read Miss, so every call asks the engine (or finds
// none). Never written, so any copy of it serves (a library that hides its
// symbols may have its own); zero-filled storage costs no file size, and a
// page of it is touched only when a level ID on it is looked up.
inline std::atomic<std::uint8_t> noVerdicts[MaxLevelID + 2]{};

// A message text made only when its level is enabled (orvik::Format, in
// orvik/Format.h): `render` appends the text of `self` to `out`.
struct DeferredText {
  void (*render)(const void* self, std::string& out) = nullptr;
  const void* self = nullptr;
};

// What an enabled logging call hands to the engine. Logger::Log builds it
// inside the enabled branch from scalars (never by copying a CallSite or
// Message object, never by taking their address), which lets GCC keep a
// call's arguments in registers until the level check: a disabled call
// then stores nothing.
struct EnabledCall {
  std::string_view msg;
  const char* file;
  std::uint_least32_t line;
  const char* function;
  std::span<const Field> fields;
  bool stacktrace;
  bool wake;  // the level's verdict has FastPath::Wake
  // Frames of the library's own between the logging call's function and
  // the entry point (a captured stack skips them too).
  std::uint8_t frames = 0;
};

// A new logger key (Logger::key_): never 0 (a thread without a ring's key
// holds 0) and never noLoggerKey (a default-constructed Logger's).
std::uint64_t NewLoggerKey() noexcept;
inline constexpr std::uint64_t noLoggerKey = ~std::uint64_t{0};

// Out-of-line halves of Logger::Log (defined in the engine). logDeferred
// first makes the text of a deferred message (call.msg is ignored).
std::uint8_t resolveLevel(Orvik* engine, const Level& level);
// The verdict for a logger that reads `slots` (its name's threshold applied).
std::uint8_t resolveLoggerLevel(Orvik* engine, const std::atomic<std::uint8_t>* slots,
                                const Level& level);
void logEnabled(Orvik* engine, const Logger& logger, const Level& level, const EnabledCall& call);
void logDeferred(Orvik* engine, const Logger& logger, const Level& level, DeferredText text,
                 const EnabledCall& call);
// For a level without a cached verdict: resolves it (nothing without an
// engine) and, if it is enabled, logs as the two above do (a null
// `text.render` means call.msg is the text); call.stacktrace is ignored.
void logMissed(Orvik* engine, const Logger& logger, const Level& level, DeferredText text,
               const EnabledCall& call);
// The text of a deferred message, made into `scratch`; what making it
// throws becomes the text "<message not formatted: reason>".
std::string_view RenderDeferred(DeferredText text, std::string& scratch) noexcept;

}  // namespace detail
}  // namespace orvik
