// Messages with arguments: orvik::Format("{} of {} done", n, total) is a
// message text formatted with {fmt}, its format string checked at compile
// time, and formatted only when the level is enabled. The fields stay apart:
//   log.Info(orvik::Format("saved {} in {:.1f} ms", path, ms), orvik::Int("bytes", n));
// Needs {fmt} (the fmt package) in the program's own build as well.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <tuple>

#include "orvik/Logger.h"

namespace orvik {

// A format string and references to its arguments, turned into text only
// when a logging call's level is enabled. It refers to the arguments, so it
// lives no longer than the logging call it is made for (a temporary of that
// call, as in the example above).
template <typename... Args>
class Formatted {
 public:
  // Keeps the format string and references to the arguments.
  Formatted(fmt::format_string<Args...> f, const Args&... args) noexcept : f_(f), args_(args...) {}

  // The text to make when the level is enabled (read by Message).
  detail::DeferredText Deferred() const noexcept { return {&render, this}; }

 private:
  static void render(const void* self, std::string& out) {
    const auto& me = *static_cast<const Formatted*>(self);
    // The format string was checked against Args where it was made.
    std::apply(
        [&](const Args&... a) {
          fmt::vformat_to(std::back_inserter(out), fmt::string_view(me.f_),
                          fmt::make_format_args(a...));
        },
        me.args_);
  }

  fmt::format_string<Args...> f_;
  std::tuple<const Args&...> args_;
};

// A message formatted from `f` and `args` ({fmt} syntax); a format string
// that does not fit the arguments stops the build.
template <typename... Args>
Formatted<Args...> Format(fmt::format_string<Args...> f, const Args&... args) noexcept {
  return Formatted<Args...>(f, args...);
}

}  // namespace orvik
