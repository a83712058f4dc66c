/*
 * Builds and parses RELP frames in memory, keeping no state between calls. The parser moves one
 * cursor over the front of the buffer, through number, command, length, data and newline, and
 * stops at the first part that is wrong or cut off. Each call starts again at the first byte, so
 * after NeedMore the caller passes the same bytes with more appended. The status reader works on
 * the data of a frame already parsed.
 */
#include "targets/RelpFrame.h"

namespace orvik::targets::detail {

namespace {

constexpr std::size_t MaxTxnrDigits = 9;
constexpr std::size_t MaxLenDigits = 9;
constexpr std::size_t MaxCommand = 32;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a decimal number of 1 to `maxDigits` digits at `pos`, ended by a
// space (or, when `lfEnds`, by a LF). Returns false on a malformed number;
// `more` is set when the bytes end before the number does.
bool readNumber(std::string_view in, std::size_t& pos, std::size_t maxDigits, bool lfEnds,
                std::uint64_t& value, bool& more, std::string& why, const char* what) {
  value = 0;
  const std::size_t start = pos;
  while (pos < in.size() && isDigit(in[pos])) {
    // Tested before the next digit is added, so with a limit of 9 the value stays at or below
    // 999999999 and cannot overflow. Leading zeros count as digits too.
    if (pos - start == maxDigits) {
      why = std::string(what) + " has more than " + std::to_string(maxDigits) + " digits";
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(in[pos] - '0');
    ++pos;
  }
  // Comes before the check for no digits, so empty input asks for more instead of failing. `pos`
  // is then past the last byte, and callers must look at `more` before they read in[pos].
  if (pos == in.size()) {
    more = true;
    return true;
  }
  if (pos == start) {
    why = std::string(what) + " is not a number";
    return false;
  }
  if (in[pos] != ' ' && !(lfEnds && in[pos] == '\n')) {
    why = std::string(what) + " is not followed by a space";
    return false;
  }
  return true;
}

}  // namespace

void AppendRelpFrame(std::string& out, std::uint64_t txnr, std::string_view command,
                     std::string_view data) {
  out += std::to_string(txnr);
  out += ' ';
  out += command;
  out += ' ';
  out += std::to_string(data.size());
  if (!data.empty()) {
    out += ' ';
    out += data;
  }
  out += '\n';
}

RelpParse ParseRelpFrame(std::string_view in, std::size_t maxData, RelpFrame& out,
                         std::size_t& used, std::string& why) {
  std::size_t pos = 0;
  bool more = false;
  std::uint64_t txnr = 0;
  if (!readNumber(in, pos, MaxTxnrDigits, false, txnr, more, why, "transaction number")) {
    return RelpParse::Malformed;
  }
  if (more) return RelpParse::NeedMore;
  ++pos;  // the space
  const std::size_t cmdStart = pos;
  while (pos < in.size() && isLetter(in[pos])) {
    if (pos - cmdStart == MaxCommand) {
      why = "command is longer than 32 letters";
      return RelpParse::Malformed;
    }
    ++pos;
  }
  if (pos == in.size()) return RelpParse::NeedMore;
  if (pos == cmdStart) {
    why = "command is not a word";
    return RelpParse::Malformed;
  }
  if (in[pos] != ' ') {
    why = "command is not followed by a space";
    return RelpParse::Malformed;
  }
  const std::string_view command = in.substr(cmdStart, pos - cmdStart);
  ++pos;
  std::uint64_t len = 0;
  if (!readNumber(in, pos, MaxLenDigits, true, len, more, why, "data length")) {
    return RelpParse::Malformed;
  }
  // Checked before `more` because further digits cannot make the number smaller: with a limit of
  // 1000, a buffer ending in "2000" is refused at once.
  if (len > maxData) {
    why =
        "data length " + std::to_string(len) + " is above the limit of " + std::to_string(maxData);
    return RelpParse::Malformed;
  }
  if (more) return RelpParse::NeedMore;
  std::string_view data;
  if (len > 0) {
    if (in[pos] != ' ') {
      why = "data length is not followed by a space";
      return RelpParse::Malformed;
    }
    ++pos;
    // `pos` is at most in.size() here, so the subtraction cannot wrap.
    if (in.size() - pos < len) return RelpParse::NeedMore;
    data = in.substr(pos, len);
    pos += len;
  } else if (in[pos] == ' ') {
    // Some peers write a space after a zero length as well.
    ++pos;
  }
  if (pos == in.size()) return RelpParse::NeedMore;
  if (in[pos] != '\n') {
    why = "frame is not ended by a newline";
    return RelpParse::Malformed;
  }
  // `out` and `used` are written only for a whole frame; `used` counts the LF.
  out.txnr = txnr;
  out.command = command;
  out.data = data;
  used = pos + 1;
  return RelpParse::Frame;
}

bool ParseRelpStatus(std::string_view data, int& code, std::string_view& text) {
  if (data.size() < 3 || !isDigit(data[0]) || !isDigit(data[1]) || !isDigit(data[2])) {
    return false;
  }
  // Set before the separator is checked: "200x" returns false with `code` already 200.
  code = (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
  std::string_view rest = data.substr(3);
  if (rest.empty()) {
    text = {};
    return true;
  }
  if (rest[0] == '\n') {
    text = {};
    return true;
  }
  if (rest[0] != ' ') return false;
  rest.remove_prefix(1);
  // Without a LF, find gives npos and substr takes everything left.
  text = rest.substr(0, rest.find('\n'));
  return true;
}

}  // namespace orvik::targets::detail
