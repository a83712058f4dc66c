// The bytes of syslog messages, built from explicit parts so that every form
// can be checked byte for byte, and small helpers shared by the transports.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "orvik/Level.h"

namespace orvik::targets::detail {

// A wall-clock instant broken down in some zone: the calendar fields, the
// zone's offset east of UTC in seconds, and the microseconds of the second.
struct Stamp {
  std::tm tm{};
  long offset = 0;
  int micros = 0;
};

// The current time in the process's local zone.
Stamp LocalNow();

// Severity of a record's level, comparing the whole level value with the
// standard ones: Panic and Fatal 2, Error 3, Warn 4, Debug and Trace 7,
// everything else (Info, custom levels) 6.
int SeverityOf(const Level& level) noexcept;

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT", the local socket form. Here and in
// AppendNetForm a newline is added when `text` does not end with one. When
// that newline is what frames the message on a stream (`newlineFramed`: the
// local stream socket; always for AppendNetForm), every other LF and CR in
// TAG and TEXT is written as "#012" and "#015", so that one message is
// always one record; a datagram keeps the bytes as they are.
void AppendLocalForm(std::string& out, int pri, const Stamp& t, std::string_view tag, int pid,
                     std::string_view text, bool newlineFramed);
// "<PRI> YYYY-MM-DDThh:mm:ss(Z|+hh:mm) HOST TAG[PID]: TEXT", the TCP and TLS form.
void AppendNetForm(std::string& out, int pri, const Stamp& t, std::string_view host,
                   std::string_view tag, int pid, std::string_view text);
// "LEN <PRI>1 TIMESTAMP HOST APP PROCID - - TEXT": an RFC 5424 message with
// microseconds and the zone offset, framed by its length in octets. The final
// newline of `text` is not sent (the length ends the frame); HOST and APP are
// cut to their limits with unprintable bytes and spaces replaced by '_', and
// "-" stands for an empty one. The text keeps its bytes (the length, not a
// newline, ends the frame).
void AppendRFC5424Form(std::string& out, int pri, const Stamp& t, std::string_view host,
                       std::string_view tag, int pid, std::string_view text);

// RFC 3339 to whole seconds ("2021-06-15T14:03:07+02:00", "Z" for offset 0),
// with `micros` six fractional digits are added.
void AppendRFC3339(std::string& out, const Stamp& t, bool micros);

// Strict standard Base64 (RFC 4648, padded). Line breaks (CR, LF) are
// skipped; any other byte outside the alphabet, a missing or misplaced pad,
// or non-zero trailing bits make it fail.
bool DecodeBase64(std::string_view in, std::string& out);

// The platform's text for errno value `err`.
std::string ErrnoText(int err);

}  // namespace orvik::targets::detail
