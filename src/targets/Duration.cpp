/*
 * Turns duration text into a signed nanosecond count and back, and words the errors for option
 * values that fail to parse. The parser strips the sign, then adds up number-and-unit terms as an
 * unsigned magnitude, applying the sign only at the end. The option reader passes its text through
 * that parser and maps each outcome to a stored value or a message. Both leave the caller's output
 * untouched on failure.
 */
#include "targets/Duration.h"

#include <climits>
#include <cstdint>

#include "orvik/Text.h"

namespace orvik::targets::detail {

DurationParse ParseDuration(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = 0;
    return DurationParse::Ok;
  }
  if (s.empty()) return DurationParse::BadForm;
  // The magnitude may reach 2^63 when negative, one more than when positive, so INT64_MIN can be
  // read.
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  const auto digit = [&s] { return !s.empty() && s[0] >= '0' && s[0] <= '9'; };
  // "ms" before "m"; U+00B5 and U+03BC are both read as micro.
  static const struct {
    std::string_view name;
    std::uint64_t nanos;
  } units[] = {
      {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},       {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000}};
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0, frac = 0, scale = 1;
    bool any = false;
    for (; digit(); s.remove_prefix(1), any = true) {
      const auto d = static_cast<std::uint64_t>(s[0] - '0');
      if (whole > (UINT64_MAX - d) / 10) return DurationParse::OutOfRange;
      whole = whole * 10 + d;
    }
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (; digit(); s.remove_prefix(1), any = true) {
        // Later digits are still consumed but add nothing, which keeps frac and scale within 64
        // bits.
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
      }
    }
    // A digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!any) return DurationParse::BadForm;
    std::uint64_t unit = 0;
    for (const auto& u : units) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = u.nanos;
        s.remove_prefix(u.name.size());
        break;
      }
    }
    if (unit == 0) return DurationParse::BadForm;
    // Dividing first keeps whole * unit from wrapping.
    if (whole > limit / unit) return DurationParse::OutOfRange;
    // frac / scale < 1, so this part stays below one unit.
    std::uint64_t v = whole * unit + static_cast<std::uint64_t>(static_cast<long double>(frac) *
                                                                static_cast<long double>(unit) /
                                                                static_cast<long double>(scale));
    // total never exceeds limit, so the subtraction cannot wrap.
    if (v > limit - total) return DurationParse::OutOfRange;
    total += v;
  }
  // Negating while unsigned avoids signed overflow at 2^63.
  out = neg ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return DurationParse::Ok;
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d.count());
  return out;
}

Error ReadDurationOption(std::string_view what, std::string_view key, std::string_view text,
                         std::chrono::nanoseconds& out) {
  std::int64_t nanos = 0;
  switch (ParseDuration(text, nanos)) {
    case DurationParse::Ok:
      out = std::chrono::nanoseconds(nanos);
      return {};
    case DurationParse::BadForm:
      return Error::New(std::string(what) + ": \"" + std::string(key) +
                        "\" is not a duration text: \"" + std::string(text) +
                        "\" (want a form such as \"10s\", \"1.5s\", \"250ms\")");
    case DurationParse::OutOfRange:
      break;
  }
  return Error::New(std::string(what) + ": \"" + std::string(key) + "\" is out of range: \"" +
                    std::string(text) + "\"");
}

}  // namespace orvik::targets::detail
