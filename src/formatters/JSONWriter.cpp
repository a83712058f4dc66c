#include "orvik/formatters/JSONWriter.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "orvik/Text.h"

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

bool needsNoEscaping(std::string_view s) {
  for (const char c : s) {
    if (byteClass[static_cast<unsigned char>(c)] != 0) return false;
  }
  return true;
}

// `"s"` followed by `tail` (the colon after a key, or nothing); the usual
// text that needs no escaping goes in with one resize.
void appendQuoted(std::string& out, std::string_view s, std::string_view tail = {}) {
  if (needsNoEscaping(s)) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2 + tail.size());
    char* p = out.data() + at;
    *p++ = '"';
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (!tail.empty()) std::memcpy(p, tail.data(), tail.size());
    return;
  }
  out += '"';
  AppendJSONEscaped(out, s);
  out += '"';
  out += tail;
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

void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = byteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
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

void JSONWriter::elem() {
  if (comma_) out_ += ',';
  comma_ = true;
}

void JSONWriter::StringKey(std::string_view k, std::string_view v) {
  key(k);
  appendQuoted(out_, v);
}
void JSONWriter::Int64Key(std::string_view k, std::int64_t v) {
  key(k);
  AppendInt(out_, v);
}
void JSONWriter::Uint64Key(std::string_view k, std::uint64_t v) {
  key(k);
  AppendUint(out_, v);
}
void JSONWriter::Float64Key(std::string_view k, double v) {
  key(k);
  AppendJSONFloat(out_, v);
}
void JSONWriter::BoolKey(std::string_view k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
}
void JSONWriter::NullKey(std::string_view k) {
  key(k);
  out_ += "null";
}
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
void JSONWriter::RawKey(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
}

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
