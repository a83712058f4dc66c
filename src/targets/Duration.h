// Durations in the targets' JSON configuration objects: the duration text the
// log lines write ("10s", "1m30s", "250ms"), read back and written out, with
// the options' own error messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/Error.h"

namespace orvik::targets::detail {

enum class DurationParse { Ok, BadForm, OutOfRange };

// An optional sign, then "0" or one or more decimal numbers each with a unit
// (ns, us, µs, ms, s, m, h). Digits of a fraction past the 18th are ignored.
DurationParse ParseDuration(std::string_view s, std::int64_t& out);

// The text ParseDuration reads back to the same value.
std::string DurationText(std::chrono::nanoseconds d);

// Reads the option `key` from `text` into `out`; on failure an error that
// starts with `what` ("syslog options") and names the key and the text.
Error ReadDurationOption(std::string_view what, std::string_view key, std::string_view text,
                         std::chrono::nanoseconds& out);

}  // namespace orvik::targets::detail
