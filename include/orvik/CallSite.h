// CallSite: the place of a logging call, the file and line a record names
// as its caller. Made at the call by default arguments, so capturing it
// costs two constants and no work at run time.
#pragma once

#include <concepts>
#include <cstdint>

namespace orvik {

// `File` is the compiler's static text for the source file (as __FILE__
// spells it) and `Function` that of the enclosing function (as __func__
// spells it), both valid for the life of the program; "", 0 and "" when
// unknown.
// A function that logs on behalf of its caller takes
// `orvik::CallSite where = orvik::CallSite::Current()` (or a
// std::source_location, which converts) and passes it on to Logger::Log.
struct CallSite {
  // The source file, the line and the function of the call ("" and 0 when
  // unknown).
  const char* File = "";
  std::uint_least32_t Line = 0;
  const char* Function = "";

  constexpr CallSite() noexcept = default;
  // A place given by its parts; a null text counts as "".
  constexpr CallSite(const char* file, std::uint_least32_t line, const char* function = "") noexcept
      : File(file != nullptr ? file : ""),
        Line(line),
        Function(function != nullptr ? function : "") {}
  // From a std::source_location (or anything with file_name() and line()),
  // so a wrapper's location passes straight on. A template, because not
  // every standard library a Clang may use provides std::source_location.
  template <typename L>
  requires requires(const L& l) {
    { l.file_name() } -> std::convertible_to<const char*>;
    { l.line() } -> std::convertible_to<std::uint_least32_t>;
  }
  // NOLINTNEXTLINE(google-explicit-constructor): converts implicitly on purpose
  constexpr CallSite(const L& where) noexcept : CallSite(where.file_name(), where.line()) {
    if constexpr (requires {
                    { where.function_name() } -> std::convertible_to<const char*>;
                  }) {
      const char* f = where.function_name();
      Function = f != nullptr ? f : "";
    }
  }

  // As a default argument: the place of the call that left it out (the
  // built-ins behave so in GCC and Clang alike).
  static constexpr CallSite Current(const char* file = __builtin_FILE(),
                                    std::uint_least32_t line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) noexcept {
    return CallSite(file, line, function);
  }

  // True when the file is known.
  constexpr bool Known() const noexcept { return File[0] != '\0'; }
};

}  // namespace orvik
