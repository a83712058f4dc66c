// The default logger: a process-wide engine made on first use, for programs
// that log without setting anything up.
//   orvik::Info("started", orvik::Int("port", port));
#pragma once

#include <memory>

#include "orvik/Error.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"
#include "orvik/Orvik.h"

namespace orvik {

// A logger on the default engine. The first call (from any number of
// threads at once) makes that engine: one console target on standard error
// with the plain formatter (its colours when standard error is a terminal)
// and the level list of the environment variable ORVIK_LEVEL, as
// Orvik::SetLevels takes it ("debug", "warn,net=debug"); info when it is
// unset or empty. A list that does not parse draws one line on standard
// error and gives info.
//
// At exit the default engine is flushed and shut down (from a handler
// registered when it is made, so it runs before the destructors of static
// objects made earlier). A record logged after that, from a static
// destructor for example, through Default(), the free functions below or
// a Logger copied from Default() earlier, is written straight to standard
// error on the calling thread, in the same plain form, if the threshold
// keeps its level. The engine object itself is never destroyed.
Logger Default() noexcept;

// Makes `engine` the default engine (it is kept until the process ends and
// never destroyed). The engine it replaces is flushed and shut down; loggers
// taken from it earlier then write straight to standard error as after
// exit. The new engine is shut down at exit like the first, and from then
// on its own loggers also write to standard error (threshold as above). A
// null engine, or a call after the exit-time shutdown, is refused (the
// engine is then shut down and kept). Must not be called from a target,
// filter, formatter or callback of the engine it replaces.
Error SetDefault(std::unique_ptr<Orvik> engine);

namespace detail {
// The default engine's logger itself (made on first use; never destroyed).
const Logger& DefaultLogger() noexcept;
}  // namespace detail

// Log through the default logger as Logger's shortcuts do: the record names
// the caller's file and line. The error level's function is LogError,
// since orvik::Error names the error type; Log takes any level.
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Log(const Level& level, Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(level, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Panic(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Panic, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Fatal(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Fatal, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void LogError(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Error, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Warn(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Warn, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Info(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Info, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Debug(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Debug, msg, fields...);
}
template <typename... Fs>
ORVIK_DETAIL_FORCE_INLINE inline void Trace(Message msg, const Fs&... fields) {
  detail::DefaultLogger().Log(Level::Trace, msg, fields...);
}

}  // namespace orvik
