#include "orvik/Text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvik {

namespace {

bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void append3(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 100 % 10);
  append2(out, v % 100);
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, milli;
};

// Calendar fields of a millisecond count since 1970-01-01 00:00:00 UTC. The
// whole int64 range is valid input (millisecond stamps come straight from
// callers), so this is plain 64-bit arithmetic without overflow rather than
// the chrono calendar types, whose years end at 32767.
Civil civilOf(std::int64_t ms) {
  constexpr std::int64_t msPerDay = 86400000;
  std::int64_t days = ms / msPerDay;
  std::int64_t rest = ms % msPerDay;
  if (rest < 0) {
    rest += msPerDay;
    --days;
  }
  // Days to proleptic Gregorian year, month and day, by 400-year eras
  // counted from 0000-03-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year,
               month,
               day,
               static_cast<unsigned>(rest / 3600000),
               static_cast<unsigned>(rest / 60000 % 60),
               static_cast<unsigned>(rest / 1000 % 60),
               static_cast<unsigned>(rest % 1000)};
}

void appendClock(std::string& out, const Civil& c) {
  append2(out, c.hour);
  out += ':';
  append2(out, c.minute);
  out += ':';
  append2(out, c.second);
  out += '.';
  append3(out, c.milli);
}

// Writes the fraction digits of v / 10^prec from the end of the buffer,
// leaving out trailing zeros (and the dot when nothing remains).
char* fracDigits(char* w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* intDigits(char* w, std::uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The fewest significant digits that read back as `v` at its own precision
// (the shortest scientific form), placed without an exponent: zeros fill up
// to the decimal point, or lead after "0.". Fixed notation would instead
// spell large values out in their exact binary expansion (1e23 as
// 99999999999999991611392).
template <typename T>
void appendPositional(std::string& out, T v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e', i);
  // The digits without their point: d[0] d[1..]; the value is d[0].d[1..] x 10^exp.
  char digits[24];
  std::size_t n = 0;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const auto count = static_cast<int>(n);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (exp >= count - 1) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(exp - (count - 1)), '0');
  } else {
    const auto whole = static_cast<std::size_t>(exp) + 1;
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, n - whole);
  }
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  appendPositional(out, v);
}

void AppendFloat32(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  const auto f = static_cast<float>(v);
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  appendPositional(out, f);
}

void AppendG(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string FormatG(double v) {
  std::string s;
  AppendG(s, v);
  return s;
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDuration(std::string& out, std::int64_t nanos) {
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool neg = nanos < 0;
  std::uint64_t u = static_cast<std::uint64_t>(nanos);
  if (neg) u = 0 - u;
  if (u < 1000000000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 MICRO SIGN
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = fracDigits(w, u, prec);
    w = intDigits(w, u);
  } else {
    *--w = 's';
    w = fracDigits(w, u, 9);
    w = intDigits(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = intDigits(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = intDigits(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  out.append(w, end);
}

namespace {

// The text of one local second ("2021-06-30 12:05:09"), kept per thread: a
// worker formats many records within the same second, and the calendar
// arithmetic is most of the cost of the time text.
struct SecondCache {
  std::int64_t second = 0;
  bool valid = false;
  char text[19] = {};
};
thread_local constinit SecondCache secondCache;

void put2(char* b, unsigned v) {
  b[0] = static_cast<char>('0' + v / 10 % 10);
  b[1] = static_cast<char>('0' + v % 10);
}

// Writes "-MM-DD HH:MM:SS" (15 bytes): everything after the year.
void putMonthToSecond(char* q, const Civil& c) {
  q[0] = '-';
  put2(q + 1, c.month);
  q[3] = '-';
  put2(q + 4, c.day);
  q[6] = ' ';
  put2(q + 7, c.hour);
  q[9] = ':';
  put2(q + 10, c.minute);
  q[12] = ':';
  put2(q + 13, c.second);
}

}  // namespace

std::size_t FormatZonedTime(char* out, std::chrono::system_clock::time_point instant,
                            std::chrono::seconds offset) {
  using namespace std::chrono;
  const std::int64_t ms = (floor<milliseconds>(instant) + offset).time_since_epoch().count();
  std::int64_t second = ms / 1000;
  auto milli = static_cast<unsigned>(ms % 1000);
  if (ms % 1000 < 0) {
    --second;
    milli = static_cast<unsigned>(ms % 1000 + 1000);
  }
  char* p = out;
  SecondCache& cache = secondCache;
  if (cache.valid && cache.second == second) {
    std::memcpy(p, cache.text, sizeof cache.text);
    p += sizeof cache.text;
  } else {
    const Civil c = civilOf(ms);
    if (c.year < 0 || c.year >= 10000) {  // outside the four-digit years: not cached
      std::string slow;
      if (c.year < 0) slow += '-';
      const std::uint64_t ay =
          c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
      if (ay >= 10000) {
        AppendUint(slow, ay);
      } else {
        append2(slow, static_cast<unsigned>(ay / 100));
        append2(slow, static_cast<unsigned>(ay % 100));
      }
      std::memcpy(p, slow.data(), slow.size());
      p += slow.size();
      putMonthToSecond(p, c);
      p += 15;
    } else {
      char* b = cache.text;
      const auto y = static_cast<unsigned>(c.year);
      put2(b, y / 100);
      put2(b + 2, y % 100);
      putMonthToSecond(b + 4, c);
      cache.second = second;
      cache.valid = true;
      std::memcpy(p, b, sizeof cache.text);
      p += sizeof cache.text;
    }
  }
  p[0] = '.';
  p[1] = static_cast<char>('0' + milli / 100);
  put2(p + 2, milli % 100);
  p[4] = ' ';
  p += 5;
  if (offset.count() == 0) {
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
  }
  const auto mins = static_cast<unsigned>(std::abs(offset.count()) / 60);
  p[0] = offset.count() < 0 ? '-' : '+';
  put2(p + 1, mins / 60);
  p[3] = ':';
  put2(p + 4, mins % 60);
  return static_cast<std::size_t>(p + 6 - out);
}

void AppendZonedTime(std::string& out, std::chrono::system_clock::time_point instant,
                     std::chrono::seconds offset) {
  char b[MaxZonedTimeSize];
  out.append(b, FormatZonedTime(b, instant, offset));
}

void AppendTimestampMillis(std::string& out, std::int64_t millis) {
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civilOf(millis);
  out += months[(c.month + 11) % 12];
  out += ' ';
  out += c.day < 10 ? ' ' : static_cast<char>('0' + c.day / 10);
  out += static_cast<char>('0' + c.day % 10);
  out += ' ';
  appendClock(out, c);
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

}  // namespace orvik
