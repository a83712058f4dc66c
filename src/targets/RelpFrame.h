// The frames of the reliable event logging protocol (RELP) as the RELP target
// writes and reads them: "TXNR SP COMMAND SP DATALEN [SP DATA] LF", and the
// status line that opens the data of an "rsp" frame. Kept apart from the
// target so that every good and bad form can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::targets::detail {

// Transaction numbers run from 1 to MaxRelpTxnr and then start again at 1; 0
// belongs to frames the server sends on its own ("serverclose").
inline constexpr std::uint64_t MaxRelpTxnr = 999999999;
inline constexpr std::uint64_t NextRelpTxnr(std::uint64_t t) {
  return t >= MaxRelpTxnr ? 1 : t + 1;
}

// Appends one frame. `command` must be a command word (letters only); the
// data are sent as they are, the length in front of them frames them.
void AppendRelpFrame(std::string& out, std::uint64_t txnr, std::string_view command,
                     std::string_view data);

// One frame read from the wire. `command` and `data` point into the bytes
// given to ParseRelpFrame and live as long as they do.
struct RelpFrame {
  std::uint64_t txnr = 0;
  std::string_view command;
  std::string_view data;
};

enum class RelpParse { Frame, NeedMore, Malformed };

// Reads the frame at the front of `in`. Frame: `out` is set and `used` is its
// size in bytes. NeedMore: `in` is the start of a frame that may still be
// well formed. Malformed: the bytes cannot start a frame (a number that is
// not a number or is too long, a command of other than 1 to 32 letters, a
// missing separator, data longer than `maxData`, or a frame not ended by
// LF); `why` says which.
RelpParse ParseRelpFrame(std::string_view in, std::size_t maxData, RelpFrame& out,
                         std::size_t& used, std::string& why);

// The status at the front of an "rsp" frame's data: three digits, then the
// end of the data, a space and a text, or a LF and further lines ("200 OK",
// "500 command not supported", "200 OK\nrelp_version=0\n..."). False when
// the data do not start that way.
bool ParseRelpStatus(std::string_view data, int& code, std::string_view& text);

}  // namespace orvik::targets::detail
