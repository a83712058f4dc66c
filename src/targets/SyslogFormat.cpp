/*
 * Builds syslog messages by appending to a string the caller owns, and holds the Base64 and errno
 * helpers. The two traditional forms write their own header, then share appendTagPidText, which
 * ends the message with a newline. The RFC 5424 form is assembled apart, because its length has to
 * come first. LocalNow supplies the Stamp that the forms print, so they never read the clock
 * themselves. No function keeps state between calls.
 */
#include "targets/SyslogFormat.h"

#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orvik::targets::detail {

namespace {

constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendInt(std::string& out, long long v) { out += std::to_string(v); }

void appendPadded(std::string& out, int v, int width, char pad) {
  char buf[16];
  // The width is a minimum: 7 with width 2 becomes "07" or " 7", while a longer number is written
  // in full.
  std::snprintf(buf, sizeof buf, pad == '0' ? "%0*d" : "%*d", width, v);
  out += buf;
}

// Keeps a header field well-formed: at most `max` bytes, each a printable
// ASCII character other than space.
void appendHeaderField(std::string& out, std::string_view v, std::size_t max) {
  // An empty field would leave two spaces in a row and make the header ambiguous to split, so a
  // dash holds its place.
  if (v.empty()) {
    out += '-';
    return;
  }
  if (v.size() > max) v = v.substr(0, max);
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Bytes are judged one at a time, so a letter that takes two bytes in UTF-8 turns into two
    // underscores.
    out += (u >= 33 && u <= 126) ? c : '_';
  }
}

// "hh:mm:ss", shared by every timestamp form.
void appendClock(std::string& out, const std::tm& tm) {
  appendPadded(out, tm.tm_hour, 2, '0');
  out += ':';
  appendPadded(out, tm.tm_min, 2, '0');
  out += ':';
  appendPadded(out, tm.tm_sec, 2, '0');
}

// `v` with each LF written as "#012" and each CR as "#015" when `escape` is
// set, else as it is. memchr keeps the usual case (neither byte) one pass.
void appendFramed(std::string& out, std::string_view v, bool escape) {
  const char* p = v.data();
  const char* const end = p + v.size();
  auto next = [&end](const char* from, char c) {
    return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
  };
  const char* lf = escape ? next(p, '\n') : nullptr;
  const char* cr = escape ? next(p, '\r') : nullptr;
  while (lf != nullptr || cr != nullptr) {
    // The nearer of the two hits goes first. Only the kind just consumed is searched for again, as
    // the other hit still lies ahead of `p`. For "a\r\nb" the CR is written, then the LF, giving
    // "a#015#012b".
    const bool isLf = cr == nullptr || (lf != nullptr && lf < cr);
    const char* hit = isLf ? lf : cr;
    out.append(p, static_cast<std::size_t>(hit - p));
    out += isLf ? "#012" : "#015";
    p = hit + 1;
    if (isLf) {
      lf = next(p, '\n');
    } else {
      cr = next(p, '\r');
    }
  }
  out.append(p, static_cast<std::size_t>(end - p));
}

// The end both traditional forms share: "tag[pid]: text", with exactly one
// final newline. When the newline frames the message, no other LF or CR is
// left in it.
void appendTagPidText(std::string& out, std::string_view tag, int pid, std::string_view text,
                      bool escape) {
  appendFramed(out, tag, escape);
  out += '[';
  appendInt(out, pid);
  out += "]: ";
  // Just one final newline is taken off before the framing one is added: "x\n\n" becomes "x#012"
  // plus a newline when escaping, and stays "x\n\n" when not.
  const bool ends = !text.empty() && text.back() == '\n';
  appendFramed(out, ends ? text.substr(0, text.size() - 1) : text, escape);
  out += '\n';
}

}  // namespace

Stamp LocalNow() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // For -1 microsecond, 0 and -1 become second -1 and 999999 microseconds.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  Stamp s;
  localtime_r(&secs, &s.tm);
  // The offset belongs to this very instant, so it includes daylight saving time when that is in
  // force.
  s.offset = s.tm.tm_gmtoff;
  s.micros = static_cast<int>(frac);
  return s;
}

int SeverityOf(const Level& level) noexcept {
  if (level == Level::Panic || level == Level::Fatal) return 2;
  if (level == Level::Error) return 3;
  if (level == Level::Warn) return 4;
  if (level == Level::Debug || level == Level::Trace) return 7;
  return 6;
}

void AppendRFC3339(std::string& out, const Stamp& t, bool micros) {
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 5 print as 2021-06.
  appendPadded(out, t.tm.tm_year + 1900, 4, '0');
  out += '-';
  appendPadded(out, t.tm.tm_mon + 1, 2, '0');
  out += '-';
  appendPadded(out, t.tm.tm_mday, 2, '0');
  out += 'T';
  appendClock(out, t.tm);
  if (micros) {
    out += '.';
    appendPadded(out, t.micros, 6, '0');
  }
  if (t.offset == 0) {
    out += 'Z';
    return;
  }
  long off = t.offset;
  out += off < 0 ? '-' : '+';
  // The sign is already written, so the division works on the magnitude: -12600 prints "-03:30". A
  // negative remainder would put a second minus sign before the minutes.
  if (off < 0) off = -off;
  appendPadded(out, static_cast<int>(off / 3600), 2, '0');
  out += ':';
  appendPadded(out, static_cast<int>(off % 3600 / 60), 2, '0');
}

void AppendLocalForm(std::string& out, int pri, const Stamp& t, std::string_view tag, int pid,
                     std::string_view text, bool newlineFramed) {
  out += '<';
  appendInt(out, pri);
  out += '>';
  int mon = t.tm.tm_mon;
  // A month outside 0 to 11 is printed as "Jan" instead of indexing past the table.
  out += months[static_cast<std::size_t>(mon >= 0 && mon < 12 ? mon : 0)];
  out += ' ';
  appendPadded(out, t.tm.tm_mday, 2, ' ');
  out += ' ';
  appendClock(out, t.tm);
  out += ' ';
  appendTagPidText(out, tag, pid, text, newlineFramed);
}

void AppendNetForm(std::string& out, int pri, const Stamp& t, std::string_view host,
                   std::string_view tag, int pid, std::string_view text) {
  out += '<';
  appendInt(out, pri);
  out += "> ";
  AppendRFC3339(out, t, false);
  out += ' ';
  out += host;
  out += ' ';
  appendTagPidText(out, tag, pid, text, true);
}

void AppendRFC5424Form(std::string& out, int pri, const Stamp& t, std::string_view host,
                       std::string_view tag, int pid, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The length prefix counts the octets from '<' to the end of the text, not itself or the space
  // after it, so the message must be complete before it can be measured.
  std::string msg;
  msg.reserve(text.size() + 96);
  msg += '<';
  appendInt(msg, pri);
  msg += ">1 ";
  AppendRFC3339(msg, t, true);
  msg += ' ';
  appendHeaderField(msg, host, 255);
  msg += ' ';
  appendHeaderField(msg, tag, 48);
  msg += ' ';
  appendInt(msg, pid);
  msg += " - - ";
  msg += text;
  appendInt(out, static_cast<long long>(msg.size()));
  out += ' ';
  out += msg;
}

// Collects four characters at a time and packs their 6-bit values into three bytes: "TWFu" has 19,
// 22, 5 and 46, which give "Man". `out` is emptied first, and after a failure it may hold the
// bytes decoded so far. Empty input succeeds.
bool DecodeBase64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  char quad[4];
  int n = 0;
  bool ended = false;  // a padded quad was seen: only line breaks may follow
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return false;
    quad[n++] = c;
    if (n < 4) continue;
    n = 0;
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = value(quad[i]);
    // '=' has no value either, so a pad in the first two places is refused here.
    if (v[0] < 0 || v[1] < 0) return false;
    if (quad[2] == '=') {
      // One byte uses only the top two bits of the second value. "TQ==" gives "M", while "TR=="
      // has a leftover bit set and fails.
      if (quad[3] != '=' || (v[1] & 0x0f) != 0) return false;
      out += static_cast<char>(v[0] << 2 | v[1] >> 4);
      ended = true;
      continue;
    }
    if (v[2] < 0) return false;
    if (quad[3] == '=') {
      // Two bytes leave the low two bits of the third value over, and these must be zero: "TWE="
      // gives "Ma".
      if ((v[2] & 0x03) != 0) return false;
      out += static_cast<char>(v[0] << 2 | v[1] >> 4);
      out += static_cast<char>((v[1] & 0x0f) << 4 | v[2] >> 2);
      ended = true;
      continue;
    }
    if (v[3] < 0) return false;
    out += static_cast<char>(v[0] << 2 | v[1] >> 4);
    out += static_cast<char>((v[1] & 0x0f) << 4 | v[2] >> 2);
    out += static_cast<char>((v[2] & 0x03) << 6 | v[3]);
  }
  // Characters left over from an unfinished group of four mean the input was cut short.
  return n == 0;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave `buf` untouched, so the returned pointer is
  // what must be used.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace orvik::targets::detail
