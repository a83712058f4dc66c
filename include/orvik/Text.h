// Text conversions shared by the formatters and the commands: numbers,
// durations and points in time in the forms the log lines use.
// Each call appends to the caller's string and touches nothing else, so
// calls on different strings may run on any threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

// The fewest significant digits that read back as the same value, placed
// without an exponent: zeros up to the decimal point (1e23 gives a 1 and 23
// zeros, not its exact binary expansion), or after "0."; "NaN", "+Inf",
// "-Inf".
void AppendFloat(std::string& out, double v);
// The same at 32-bit precision: `v` is rounded to float first and its
// fewest digits as a float are used.
void AppendFloat32(std::string& out, double v);

// "%g" form: the shortest round-trip digits, in exponent form when the
// decimal exponent is below -4 or at least 6 (250, 0.5, 1e+06, 1.5e+06,
// 1e-05); the exponent has a sign and at least two digits.
void AppendG(std::string& out, double v);
std::string FormatG(double v);

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);

// Duration text of `nanos`: 0s, 1.5s, 1m30s, 1h0m0s, 1.5ms, 250µs, 800ns.
void AppendDuration(std::string& out, std::int64_t nanos);

// 2021-06-30 14:05:09.123 +02:00 ("Z" for a zero offset); milliseconds
// truncated. `offset` is east of UTC.
void AppendZonedTime(std::string& out, std::chrono::system_clock::time_point instant,
                     std::chrono::seconds offset);
// The same text written to `out`, which has room for MaxZonedTimeSize bytes;
// returns its length.
inline constexpr std::size_t MaxZonedTimeSize = 64;
std::size_t FormatZonedTime(char* out, std::chrono::system_clock::time_point instant,
                            std::chrono::seconds offset);
// The short UTC form of a millisecond time stamp: Jun 30 12:25:09.123.
void AppendTimestampMillis(std::string& out, std::int64_t millis);

// Upper-case hexadecimal of every byte, nothing between them.
void AppendHex(std::string& out, std::string_view bytes);

}  // namespace orvik
