#include "orvik/formatters/JSONWriter.h"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "orvik/Text.h"
#include "orvik/detail/ByteCopy.h"

namespace orvik::formatters {

namespace {

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence (or
// an invalid byte), checked for valid UTF-8.
constexpr std::array<std::uint8_t, 256> byteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}();

// Length of the valid UTF-8 sequence at the start of `s` (s[0] >= 0x80), or,
// for an invalid one, the negated length of its maximal ill-formed prefix
// (at least one byte), which is replaced by one U+FFFD.
int utf8Sequence(const unsigned char* s, std::size_t n) {
  const unsigned char c = s[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int i = 1;
  if (static_cast<std::size_t>(i) < n && s[i] >= lo && s[i] <= hi) {
    ++i;
    while (i < len && static_cast<std::size_t>(i) < n && s[i] >= 0x80 && s[i] <= 0xBF) ++i;
  }
  return i == len ? len : -i;
}

// Flags, in the high bit of each byte of `v`, the bytes that are not copied
// as they are: high bit set, below 0x20, '"' or '\\'. In each test a borrow
// only runs upwards from a byte that is itself flagged, so the lowest flag
// is exact.
constexpr std::uint64_t escapeFlags(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  const std::uint64_t q = v ^ (ones * '"');
  const std::uint64_t b = v ^ (ones * '\\');
  return (v | ((v - ones * 0x20) & ~v) | ((q - ones) & ~q) | ((b - ones) & ~b)) &
         0x8080808080808080u;
}

// Length of the start of `s` whose bytes are all copied as they are (class
// 0), eight bytes at a time; the last bytes of a text are read as one
// (overlapping) load too, because most keys and values are short.
std::size_t cleanPrefix(const char* s, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    auto firstFlag = [](std::uint64_t m) {
      return static_cast<std::size_t>(std::countr_zero(m) / 8);
    };
    if (n >= 8) {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s + i, 8);
        if (const std::uint64_t m = escapeFlags(v)) return i + firstFlag(m);
      }
      if (i == n) return n;
      // Bytes before i are clean, so the first flag here is at i or later.
      std::uint64_t v;
      std::memcpy(&v, s + n - 8, 8);
      if (const std::uint64_t m = escapeFlags(v)) return n - 8 + firstFlag(m);
      return n;
    }
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, s, 4);
      std::memcpy(&hi, s + n - 4, 4);
      const std::uint64_t m = escapeFlags(lo | std::uint64_t{hi} << 32);
      if (m == 0) return n;
      const std::size_t at = firstFlag(m);
      return at < 4 ? at : n - 8 + at;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (byteClass[static_cast<unsigned char>(s[i])] != 0) return i;
  }
  return n;
}

// Appends `"s"` when `s` needs no escaping and returns true; else appends
// nothing. `head` and `tail` (a comma, a colon) go before and after it, all
// with one resize.
bool appendCleanQuoted(std::string& out, std::string_view head, std::string_view s,
                       std::string_view tail) {
  if (cleanPrefix(s.data(), s.size()) != s.size()) return false;
  const std::size_t at = out.size();
  out.resize(at + head.size() + s.size() + 2 + tail.size());
  char* p = out.data() + at;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  p += head.size();
  *p++ = '"';
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
  return true;
}

// `"s"` followed by `tail` (the colon after a key, or nothing); the usual
// text that needs no escaping goes in with one resize.
void appendQuoted(std::string& out, std::string_view s, std::string_view tail = {}) {
  if (appendCleanQuoted(out, {}, s, tail)) return;
  out += '"';
  AppendJSONEscaped(out, s);
  out += '"';
  out += tail;
}

// `,"k":` (the comma when `comma`) and then `v`, between quotes when `quote`,
// with one resize; false, with nothing written, when `k` or a quoted `v`
// needs escaping.
bool appendCleanMember(std::string& out, bool comma, std::string_view k, std::string_view v,
                       bool quote) {
  if (cleanPrefix(k.data(), k.size()) != k.size()) return false;
  if (quote && cleanPrefix(v.data(), v.size()) != v.size()) return false;
  const std::size_t at = out.size();
  out.resize(at + (comma ? 1 : 0) + k.size() + 3 + v.size() + (quote ? 2 : 0));
  char* p = out.data() + at;
  if (comma) *p++ = ',';
  *p++ = '"';
  p = detail::copyBytes(p, k);
  *p++ = '"';
  *p++ = ':';
  if (quote) *p++ = '"';
  p = detail::copyBytes(p, v);
  if (quote) *p = '"';
  return true;
}

// Broken-down local time of `t` in its own zone, for strftime.
std::tm brokenDown(const ZonedTime& t, char (&zone)[16]) {
  using namespace std::chrono;
  const auto local = floor<seconds>(t.Instant) + t.Offset;
  const auto d = floor<days>(local);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> hms{local - d};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{d}.c_encoding());
  tm.tm_yday = static_cast<int>((d - sys_days{ymd.year() / January / 1}).count());
  tm.tm_isdst = 0;
  tm.tm_gmtoff = static_cast<long>(t.Offset.count());
  // The zone's name is not known; "%Z" gives UTC or the numeric offset.
  const long off = static_cast<long>(t.Offset.count());
  if (off == 0) {
    std::strcpy(zone, "UTC");
  } else {
    const long m = (off < 0 ? -off : off) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", off < 0 ? '-' : '+', m / 60 % 100, m % 60);
  }
  tm.tm_zone = zone;
  return tm;
}

void appendStrftime(std::string& out, const std::string& layout, const std::tm& tm) {
  if (layout.empty()) return;
  for (std::size_t cap = 256; cap <= 65536; cap *= 4) {
    const std::size_t old = out.size();
    out.resize(old + cap);
    // The layout is the owner's setting, a format by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::size_t n = std::strftime(out.data() + old, cap, layout.c_str(), &tm);
#pragma GCC diagnostic pop
    out.resize(old + n);
    if (n != 0) return;
  }
}

// The custom layout: strftime, with "%L" for the milliseconds.
void appendCustomTime(std::string& out, const ZonedTime& t, std::string_view layout) {
  char zone[16];
  const std::tm tm = brokenDown(t, zone);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.Instant).time_since_epoch();
  const auto milli = static_cast<unsigned>(((ms.count() % 1000) + 1000) % 1000);
  std::string seg;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      if (layout[i + 1] == 'L') {
        appendStrftime(out, seg, tm);
        seg.clear();
        out += static_cast<char>('0' + milli / 100);
        out += static_cast<char>('0' + milli / 10 % 10);
        out += static_cast<char>('0' + milli % 10);
      } else {
        seg += layout[i];
        seg += layout[i + 1];
      }
      ++i;
    } else {
      seg += layout[i];
    }
  }
  appendStrftime(out, seg, tm);
}

}  // namespace

void AppendJSONQuotedKey(std::string& out, std::string_view key) { appendQuoted(out, key, ":"); }

void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    i += cleanPrefix(s.data() + i, n - i);
    if (i == n) break;
    const std::uint8_t cls = byteClass[p[i]];
    if (cls == 2) {
      const int len = utf8Sequence(p + i, n - i);
      if (len > 0) {
        i += static_cast<std::size_t>(len);
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

void AppendJSONFloat(std::string& out, double v) {
  if (std::isfinite(v)) {
    AppendFloat(out, v);
    return;
  }
  out += '"';
  AppendFloat(out, v);
  out += '"';
}

void JSONWriter::key(std::string_view k) {
  if (comma_) out_ += ',';
  comma_ = true;
  appendQuoted(out_, k, ":");
}

void JSONWriter::quotedKeyMember(std::string_view quotedKey, std::string_view v, bool quote) {
  if (!quote || cleanPrefix(v.data(), v.size()) == v.size()) {
    const std::size_t at = out_.size();
    out_.resize(at + (comma_ ? 1 : 0) + quotedKey.size() + v.size() + (quote ? 2 : 0));
    char* p = out_.data() + at;
    if (comma_) *p++ = ',';
    p = detail::copyBytes(p, quotedKey);
    if (quote) *p++ = '"';
    p = detail::copyBytes(p, v);
    if (quote) *p = '"';
  } else {
    if (comma_) out_ += ',';
    out_ += quotedKey;
    appendQuoted(out_, v);
  }
  comma_ = true;
}

void JSONWriter::elem() {
  if (comma_) out_ += ',';
  comma_ = true;
}

void JSONWriter::StringKey(std::string_view k, std::string_view v) {
  if (appendCleanMember(out_, comma_, k, v, true)) {
    comma_ = true;
    return;
  }
  key(k);
  appendQuoted(out_, v);
}
void JSONWriter::Int64Key(std::string_view k, std::int64_t v) {
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, v);
  rawMember(k, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
}
void JSONWriter::Uint64Key(std::string_view k, std::uint64_t v) {
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, v);
  rawMember(k, std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
}
void JSONWriter::rawMember(std::string_view k, std::string_view json) {
  if (appendCleanMember(out_, comma_, k, json, false)) {
    comma_ = true;
    return;
  }
  key(k);
  out_ += json;
}
void JSONWriter::Float64Key(std::string_view k, double v) {
  key(k);
  AppendJSONFloat(out_, v);
}
void JSONWriter::BoolKey(std::string_view k, bool v) { rawMember(k, v ? "true" : "false"); }
void JSONWriter::NullKey(std::string_view k) { rawMember(k, "null"); }
void JSONWriter::TimeKey(std::string_view k, const ZonedTime& t, std::string_view layout) {
  key(k);
  out_ += '"';
  if (layout.empty()) {
    AppendZonedTime(out_, t.Instant, t.Offset);
  } else {
    std::string text;
    appendCustomTime(text, t, layout);
    AppendJSONEscaped(out_, text);
  }
  out_ += '"';
}
void JSONWriter::RawKey(std::string_view k, std::string_view json) { rawMember(k, json); }

void JSONWriter::StringElem(std::string_view v) {
  elem();
  appendQuoted(out_, v);
}
void JSONWriter::Int64Elem(std::int64_t v) {
  elem();
  AppendInt(out_, v);
}
void JSONWriter::Uint64Elem(std::uint64_t v) {
  elem();
  AppendUint(out_, v);
}
void JSONWriter::Float64Elem(double v) {
  elem();
  AppendJSONFloat(out_, v);
}
void JSONWriter::BoolElem(bool v) {
  elem();
  out_ += v ? "true" : "false";
}
void JSONWriter::NullElem() {
  elem();
  out_ += "null";
}
void JSONWriter::RawElem(std::string_view json) {
  elem();
  out_ += json;
}

void JSONWriter::BeginObject() {
  elem();
  out_ += '{';
  comma_ = false;
}
void JSONWriter::BeginObjectKey(std::string_view k) {
  key(k);
  out_ += '{';
  comma_ = false;
}
void JSONWriter::BeginArrayKey(std::string_view k) {
  key(k);
  out_ += '[';
  comma_ = false;
}
void JSONWriter::BeginObjectElem() { BeginObject(); }
void JSONWriter::BeginArrayElem() {
  elem();
  out_ += '[';
  comma_ = false;
}
void JSONWriter::EndObject() {
  out_ += '}';
  comma_ = true;
}
void JSONWriter::EndArray() {
  out_ += ']';
  comma_ = true;
}

}  // namespace orvik::formatters
