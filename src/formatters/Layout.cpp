/*
 * Turns a log record into one line of text by a pattern such as "{time} {level} {msg}", which is
 * parsed once and then run for each record. NewLayout has Parser turn the pattern into a Program:
 * a list of pieces, a list of time items and one string that holds their literal text. Format then
 * walks the pieces in order, appends each one's text to the buffer, and pads or cuts it if the
 * placeholder asked for that. Time formats go through appendTime, which shares a per-thread cache
 * keyed by the program's id. The Program must be complete before the Layout is made, because
 * rendering relies on the parser's checks and does not repeat them.
 */
#include "orvik/formatters/Layout.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/LogRec.h"
#include "orvik/Text.h"

namespace orvik::formatters {

// The compiled pattern's parts: named, not file-local, because Program (a
// member type of the public class) holds them.
namespace layout {

// Literal has no entry in the placeholders table, so no name in a pattern can select it.
enum class Kind : std::uint8_t {
  Literal,
  Time,
  UTCTime,
  Level,
  Caller,
  File,
  Line,
  Function,
  Msg,
  Fields,
  Logger,
  Thread,
  ThreadName,
};

struct NamedKind {
  std::string_view name;
  Kind kind;
};
constexpr NamedKind placeholders[] = {
    {"time", Kind::Time},         {"utctime", Kind::UTCTime}, {"level", Kind::Level},
    {"caller", Kind::Caller},     {"file", Kind::File},       {"line", Kind::Line},
    {"function", Kind::Function}, {"msg", Kind::Msg},         {"fields", Kind::Fields},
    {"logger", Kind::Logger},     {"thread", Kind::Thread},   {"thread_name", Kind::ThreadName},
};

// Bounds both width and precision, and so the padding one placeholder can add.
constexpr std::uint32_t maxWidth = 1024;
// Lies above maxWidth, so a parsed precision can't be mistaken for it. A precision of 0 is a real
// one and cuts the whole text.
constexpr std::uint32_t noPrecision = 0xFFFFFFFF;

// A text kept in the program's own storage, by offset (the storage grows
// while the pattern is parsed).
struct Span {
  // Offsets stay valid when the string reallocates, where pointers or views would not. NewLayout's
  // limit on the pattern keeps them well inside 32 bits.
  std::uint32_t begin = 0;
  std::uint32_t len = 0;
};

// One item of a time format: a literal run, or a conversion (`conv`, with
// `digits` for fractions).
struct TimeItem {
  // Holds the letter after '%', except that "%:z" is kept as 'Z' and "%L" as 'f' with three
  // digits.
  char conv = 0;  // 0: literal
  std::uint8_t digits = 0;
  Span text;
};

// How a placeholder's text is cut and padded. The fill is one code point, so up to four bytes, and
// fillLen says how many of them count.
struct Shape {
  std::array<char, 4> fill{' '};
  std::uint8_t fillLen = 1;
  char align = 0;  // 0: the placeholder's default
  std::uint32_t width = 0;
  std::uint32_t precision = noPrecision;
  // An alignment alone changes nothing without a width, so {msg:>} counts as plain and Format
  // skips applyShape for it.
  bool Plain() const noexcept { return width == 0 && precision == noPrecision; }
};

// One step of rendering. Only a literal uses `text`, only the time kinds use the item fields, and
// only the other placeholders get a shape from the parser.
struct Piece {
  Kind kind = Kind::Literal;
  Span text;                // a literal
  std::uint32_t items = 0;  // a time format: the first of `count` items
  std::uint32_t count = 0;  // 0: the default time form
  // A time format: how many of its first items change only with the second
  // (the text they make is kept per thread, see appendTime), and whether
  // the items after them need the calendar date.
  std::uint32_t secondItems = 0;
  bool tailNeedsDate = false;
  Shape shape;
};

}  // namespace layout
using namespace layout;

struct Layout::Program {
  // Unique in the process, for the per-thread time cache (an address could
  // be reused by a later layout).
  std::uint64_t id = 0;
  // Holds the literals of the pattern and those inside time formats. Both are reached through
  // spans.
  std::string text;
  std::vector<TimeItem> timeItems;
  std::vector<Piece> pieces;

  std::string_view Text(Span s) const noexcept {
    return std::string_view(text).substr(s.begin, s.len);
  }
};

namespace {

// ------------------------------------------------------------------ parsing

class Parser {
 public:
  // Keeps a view of the pattern and a reference to the program, so both must outlive the parser.
  Parser(std::string_view pattern, Layout::Program& prog) : p_(pattern), prog_(prog) {}

  // Goes through the pattern once, left to right, and stops at the first error. Doubled braces are
  // tested before single ones: in "a{{b}" the pair becomes a literal "{", and the last brace is
  // then reported as a lone '}' at offset 4.
  Error Run() {
    std::size_t i = 0;
    while (i < p_.size()) {
      const char c = p_[i];
      if (c == '{' && i + 1 < p_.size() && p_[i + 1] == '{') {
        literal("{");
        i += 2;
      } else if (c == '}' && i + 1 < p_.size() && p_[i + 1] == '}') {
        literal("}");
        i += 2;
      } else if (c == '}') {
        return fail("a lone '}' (write '}}' for a brace)", i);
      } else if (c == '{') {
        // Looks for either brace, so a '{' that comes before the closing '}' is an error. A fill
        // or a time format therefore can't contain a brace.
        const std::size_t end = p_.find_first_of("{}", i + 1);
        if (end == std::string_view::npos || p_[end] == '{') {
          return fail("an unclosed '{'", i);
        }
        // Errors inside a placeholder are reported at the offset of its opening brace.
        if (Error e = placeholder(p_.substr(i + 1, end - i - 1), i)) return e;
        i = end + 1;
      } else {
        // With no brace left the search gives npos, which min turns into the end of the pattern.
        const std::size_t end = std::min(p_.find_first_of("{}", i), p_.size());
        literal(p_.substr(i, end - i));
        i = end;
      }
    }
    return {};
  }

 private:
  Error fail(std::string_view what, std::size_t at) const {
    return Error::New("layout: " + std::string(what) + " at offset " + std::to_string(at) +
                      " of \"" + std::string(p_) + "\"");
  }

  // The offset is the storage size before the append, so the two steps can't be swapped.
  Span store(std::string_view s) {
    const Span sp{static_cast<std::uint32_t>(prog_.text.size()),
                  static_cast<std::uint32_t>(s.size())};
    prog_.text.append(s);
    return sp;
  }

  // Adjacent literal runs become one piece.
  void literal(std::string_view s) {
    // "a{{b" arrives as three runs but ends up as the single piece "a{b". Extending the span is
    // right only while it ends where the storage ends, since the new bytes go there.
    if (!prog_.pieces.empty() && prog_.pieces.back().kind == Kind::Literal &&
        prog_.pieces.back().text.begin + prog_.pieces.back().text.len == prog_.text.size()) {
      prog_.text.append(s);
      prog_.pieces.back().text.len += static_cast<std::uint32_t>(s.size());
      return;
    }
    Piece piece;
    piece.text = store(s);
    prog_.pieces.push_back(piece);
  }

  // Splits at the first colon only, so {time:%H:%M} has the name "time" and the format "%H:%M".
  Error placeholder(std::string_view inner, std::size_t at) {
    const std::size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    const bool hasFormat = colon != std::string_view::npos;
    const std::string_view format = hasFormat ? inner.substr(colon + 1) : std::string_view();
    const auto* found = std::find_if(std::begin(placeholders), std::end(placeholders),
                                     [&](const NamedKind& k) { return k.name == name; });
    if (found == std::end(placeholders)) {
      return fail(name.empty() ? std::string("an empty placeholder {}")
                               : "an unknown placeholder {" + std::string(name) + "}",
                  at);
    }
    Piece piece;
    piece.kind = found->kind;
    if (piece.kind == Kind::Time || piece.kind == Kind::UTCTime) {
      if (hasFormat) {
        // An empty format would leave the item count at 0, which stands for the default time form.
        // The other placeholders do accept one: {msg:} is the same as {msg}.
        if (format.empty()) return fail("an empty time format in {" + std::string(inner) + "}", at);
        if (Error e = timeFormat(format, piece, at)) return e;
      }
    } else if (hasFormat) {
      if (!shapeOf(format, piece.shape)) {
        return fail("a bad format \"" + std::string(format) + "\" in {" + std::string(inner) +
                        "} (want [[fill]align][width][.precision], align one of < > ^)",
                    at);
      }
    }
    prog_.pieces.push_back(piece);
    return {};
  }

  // Byte length of the first code point of `s`, which must not be empty. A sequence that is cut
  // short or has a wrong following byte counts as one byte. The result is at most 4, so it fits
  // the fill array.
  static std::size_t codePointLen(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    n = std::min(n, s.size());
    for (std::size_t i = 1; i < n; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
    }
    return n;
  }

  static bool isAlign(char c) { return c == '<' || c == '>' || c == '^'; }

  // Reads a decimal number of at most `maxWidth` with no leading zero.
  static bool number(std::string_view s, std::size_t& i, std::uint32_t& out) {
    // Moves `i` past the digits. On failure `i` may already have moved while `out` is unchanged,
    // so callers must give up the whole format.
    const std::size_t start = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
      // Tested at each digit, so v is at most 1024 before it is multiplied and a long run of
      // digits can't overflow.
      if (v > maxWidth) return false;
      ++i;
    }
    if (i == start) return false;
    // A single "0" passes, which makes ".0" a valid precision, while ".05" is refused.
    if (s[start] == '0' && i - start > 1) return false;
    out = v;
    return true;
  }

  // Reads fill, alignment, width and precision in that order, each optional. "*^10.3" gives fill
  // '*', centred, width 10, precision 3.
  static bool shapeOf(std::string_view s, Shape& shape) {
    std::size_t i = 0;
    if (!s.empty()) {
      const std::size_t fl = codePointLen(s);
      // The fill is tried before a bare alignment, so an alignment character can itself be the
      // fill: "<<5" fills with '<', while in "<5" the '<' is the alignment.
      if (fl < s.size() && isAlign(s[fl])) {
        std::copy_n(s.data(), fl, shape.fill.data());
        shape.fillLen = static_cast<std::uint8_t>(fl);
        shape.align = s[fl];
        i = fl + 1;
      } else if (isAlign(s[0])) {
        shape.align = s[0];
        i = 1;
      }
    }
    // A leading zero would read as {fmt}'s zero padding, which is not
    // offered: a fill says it ({line:0>5}).
    if (i < s.size() && s[i] == '0') return false;
    if (i < s.size() && s[i] >= '1' && s[i] <= '9' && !number(s, i, shape.width)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!number(s, i, shape.precision)) return false;
    }
    // Whatever is left over makes the format invalid, such as the 'x' in "5x".
    return i == s.size();
  }

  // Appends the items of one time format, which stay together in the program, so the piece needs
  // only the first index and a count. "%H:%M:%S.%3f" makes seven items: six change only with the
  // second, and the seventh, the fraction, is the tail.
  Error timeFormat(std::string_view s, Piece& piece, std::size_t at) {
    piece.items = static_cast<std::uint32_t>(prog_.timeItems.size());
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] != '%') {
        const std::size_t end = std::min(s.find('%', i), s.size());
        prog_.timeItems.push_back(TimeItem{0, 0, store(s.substr(i, end - i))});
        i = end;
        continue;
      }
      if (i + 1 >= s.size()) return fail("a time format that ends in a lone '%'", at);
      char c = s[i + 1];
      std::uint8_t digits = 0;
      std::size_t used = 2;
      // The digit is taken only when an 'f' follows it, so "%6f" is a fraction of six digits and
      // "%6H" is an error.
      if (c >= '1' && c <= '9' && i + 2 < s.size() && s[i + 2] == 'f') {
        digits = static_cast<std::uint8_t>(c - '0');
        c = 'f';
        used = 3;
      } else if (c == ':' && i + 2 < s.size() && s[i + 2] == 'z') {
        c = 'Z';  // internal code of %:z
        used = 3;
      } else if (c == 'L') {
        c = 'f';
        // This list has neither 'f' nor 'Z', so a bare "%f" or "%Z" is refused and the two
        // internal codes can't be written directly.
        digits = 3;
      } else if (std::string_view("YCymdejHIMSpaAbBhFTRDsznt%").find(c) == std::string_view::npos) {
        return fail(
            "an unknown time conversion %" + std::string(1, c) + " in \"" + std::string(s) + "\"",
            at);
      }
      prog_.timeItems.push_back(TimeItem{c, digits, {}});
      i += used;
    }
    piece.count = static_cast<std::uint32_t>(prog_.timeItems.size()) - piece.items;
    const TimeItem* first = prog_.timeItems.data() + piece.items;
    const TimeItem* end = first + piece.count;
    const TimeItem* f = std::find_if(first, end, [](const TimeItem& t) { return t.conv == 'f'; });
    // Without a fraction the whole text changes only with the second.
    piece.secondItems = static_cast<std::uint32_t>(f - first);
    // The conversions listed here read only the nanoseconds, the offset and the Unix seconds. One
    // that reads a calendar or clock field must stay out of the list, or appendTime would give it
    // zeroed fields. "%3f %H" needs the date because of its hour.
    piece.tailNeedsDate = std::any_of(f, end, [](const TimeItem& t) {
      return t.conv != 0 && std::string_view("fzZsnt%").find(t.conv) == std::string_view::npos;
    });
    return {};
  }

  std::string_view p_;
  Layout::Program& prog_;
};

// ---------------------------------------------------------------- rendering

constexpr std::string_view weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
// Indexed by month - 1. The short names are the first three letters of these.
constexpr std::string_view months[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

// Writes `v` with at least `width` digits, padded with `pad`; returns the
// end. At most 21 bytes.
char* putNumber(char* p, std::int64_t v, int width, char pad = '0') {
  char num[24];
  // The sign is not part of the width: -5 with width 4 gives "-0005". Adding 1 before the negation
  // and again after the cast lets the smallest 64-bit value be negated without overflow.
  const bool neg = v < 0;
  const auto r =
      std::to_chars(num, num + sizeof num,
                    neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v));
  const auto len = static_cast<int>(r.ptr - num);
  if (neg) *p++ = '-';
  for (int i = len; i < width; ++i) *p++ = pad;
  for (int i = 0; i < len; ++i) *p++ = num[i];
  return p;
}

// Two digits of 0..99, the common case, without a conversion.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Returns the end of what it wrote, like the other put functions, so calls chain. No terminating
// zero is written.
char* putText(char* p, std::string_view s) {
  // The separators of a time format are a byte or two: copied here, not by a
  // call.
  if (s.size() <= 4) {
    for (const char c : s) *p++ = c;
    return p;
  }
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The broken-down form of one instant in one zone.
struct Civil {
  // The calendar and clock fields are local to the zone, while unixSecs is not shifted by the
  // offset.
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday, yearDay;
  std::int64_t nanos;       // of the second
  std::int64_t unixSecs;    // of the instant
  std::int64_t offsetSecs;  // east of UTC
};

Civil civil(std::chrono::system_clock::time_point instant, std::chrono::seconds offset) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the fraction non-negative before 1970: a quarter of a
  // second before the epoch becomes second -1 with 750000000 nanoseconds.
  const auto secs = floor<seconds>(instant);
  // The offset is added to the time itself, so the calendar arithmetic below yields local values
  // without a time zone database.
  const sys_seconds local = secs + offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  const sys_days jan1{ymd.year() / January / 1};
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(hms.hours().count());
  c.minute = static_cast<unsigned>(hms.minutes().count());
  c.second = static_cast<unsigned>(hms.seconds().count());
  c.weekday = weekday{day}.c_encoding();
  // Counted from 1, so January 1 is day 1.
  c.yearDay = static_cast<unsigned>((day - jan1).count()) + 1;
  c.nanos = duration_cast<nanoseconds>(instant - secs).count();
  c.unixSecs = secs.time_since_epoch().count();
  c.offsetSecs = offset.count();
  return c;
}

// An offset of 19800 seconds gives "+0530", or "+05:30" with the colon. Seconds beyond the whole
// minute are dropped. The sign is written separately, so -1800 still shows as "-0030".
char* putOffset(char* p, std::int64_t off, bool colon) {
  *p++ = off < 0 ? '-' : '+';
  const std::int64_t a = off < 0 ? -off : off;
  p = putNumber(p, a / 3600, 2);
  if (colon) *p++ = ':';
  return put2(p, static_cast<unsigned>(a / 60 % 60));
}

// The most bytes one conversion writes (years are those of <chrono>,
// -32767 to 32767).
constexpr std::size_t maxLength(char conv) {
  // Must stay in step with putConversion: output space is reserved from these numbers and the
  // writers do not check it. A conversion that writes more than its entry would run past the
  // buffer.
  switch (conv) {
    case 'Y':
      return 6;
    case 'C':
      return 4;
    case 'j':
    case 'a':
    case 'b':
    case 'h':
      return 3;
    case 'A':
    case 'B':
      return 9;
    case 'F':
      // Up to six bytes of year and six for "-MM-DD".
      return 12;
    case 'T':
    case 'D':
      return 8;
    case 'R':
      return 5;
    case 'z':
    case 'Z':
    case 's':
      return 24;  // any 64-bit number of hours or seconds
    case 'f':
      return 9;
    case 'n':
    case 't':
    case '%':
      return 1;
    default:  // the two-digit ones
      return 2;
  }
}

char* putConversion(char* p, const Civil& c, char conv, unsigned digits) {
  switch (conv) {
    case 'Y':
      // A four-digit year goes out as two pairs, 2024 as 20 and 24. Other years take the slower
      // path, which handles signs and padding.
      return c.year >= 1000 && c.year <= 9999 ? put2(put2(p, static_cast<unsigned>(c.year / 100)),
                                                     static_cast<unsigned>(c.year % 100))
                                              : putNumber(p, c.year, 4);
    case 'C':
      return putNumber(p, c.year / 100, 2);
    case 'y':
      // The remainder of a negative year is negative, so it is shifted into 0..99, the range put2
      // needs: year -1 gives 99.
      return put2(p, static_cast<unsigned>((c.year % 100 + 100) % 100));
    case 'm':
      return put2(p, c.month);
    case 'd':
      return put2(p, c.day);
    case 'e':
      return putNumber(p, c.day, 2, ' ');
    case 'j':
      return putNumber(p, c.yearDay, 3);
    case 'H':
      return put2(p, c.hour);
    case 'I':
      // Hours 0 and 12 both show as 12, and 13 shows as 01.
      return put2(p, c.hour % 12 == 0 ? 12 : c.hour % 12);
    case 'M':
      return put2(p, c.minute);
    case 'S':
      return put2(p, c.second);
    case 'p':
      return putText(p, c.hour < 12 ? "AM" : "PM");
    case 'a':
      return putText(p, weekdays[c.weekday].substr(0, 3));
    case 'A':
      return putText(p, weekdays[c.weekday]);
    case 'b':
    case 'h':
      return putText(p, months[c.month - 1].substr(0, 3));
    case 'B':
      return putText(p, months[c.month - 1]);
    case 'F':
      p = putConversion(p, c, 'Y', 0);
      *p++ = '-';
      p = put2(p, c.month);
      *p++ = '-';
      return put2(p, c.day);
    case 'T':
      p = putConversion(p, c, 'R', 0);
      *p++ = ':';
      return put2(p, c.second);
    case 'R':
      p = put2(p, c.hour);
      *p++ = ':';
      return put2(p, c.minute);
    case 'D':
      p = put2(p, c.month);
      *p++ = '/';
      p = put2(p, c.day);
      *p++ = '/';
      return putConversion(p, c, 'y', 0);
    case 's':
      return putNumber(p, c.unixSecs, 1);
    case 'z':
      return putOffset(p, c.offsetSecs, false);
    case 'Z':  // %:z
      return putOffset(p, c.offsetSecs, true);
    case 'f': {
      std::int64_t v = c.nanos;
      // Drops digits without rounding, so .9999 with three digits stays 999 and can't spill into
      // the next second. 5000000 nanoseconds with three digits becomes 5 and is padded to "005".
      for (unsigned i = digits; i < 9; ++i) v /= 10;
      return putNumber(p, v, static_cast<int>(digits));
    }
    case 'n':
      *p++ = '\n';
      return p;
    case 't':
      *p++ = '\t';
      return p;
    default:  // '%'
      *p++ = '%';
      return p;
  }
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts the text from `start` to `precision` code points, then pads it to
// `width` with the fill, on the side the alignment says.
void applyShape(std::string& out, std::size_t start, const Shape& shape, char defaultAlign) {
  // Width and precision count code points, not bytes or screen columns.
  std::size_t points = 0;
  std::size_t i = start;
  for (; i < out.size(); ++i) {
    // Continuation bytes are passed over before the precision test, so the cut lands between code
    // points: "héllo" with precision 2 is cut after three bytes, leaving "hé".
    if (isContinuation(out[i])) continue;
    if (points == shape.precision) break;
    ++points;
  }
  if (i < out.size()) out.resize(i);
  if (points >= shape.width) return;
  const std::size_t pad = shape.width - points;
  const char align = shape.align != 0 ? shape.align : defaultAlign;
  // When centring, an odd space goes after the text: three letters in width 10 leave 7 to fill, 3
  // before and 4 after.
  const std::size_t before = align == '<' ? 0 : align == '>' ? pad : pad / 2;
  const std::string_view fill(shape.fill.data(), shape.fillLen);
  // The fill before the text is appended, then rotated into its place.
  const std::size_t end = out.size();
  for (std::size_t k = 0; k < before; ++k) out.append(fill);
  std::rotate(out.begin() + static_cast<std::ptrdiff_t>(start),
              out.begin() + static_cast<std::ptrdiff_t>(end), out.end());
  for (std::size_t k = before; k < pad; ++k) out.append(fill);
}

// The fields as the plain line writes them; texts and integers directly.
Error appendFields(std::string& out, Buffer& buf, std::span<const Field> fields) {
  // `out` must be the string inside `buf`, as it is in Format. Some values are appended to `out`
  // and others through `buf`, and they keep their order only because both are the same text.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (i != 0) out.push_back(' ');
    out.append(f.Key);
    out.push_back('=');
    switch (f.Type) {
      case StringType:
        if (shouldQuote(f.String)) {
          out.push_back('"');
          out.append(f.String);
          out.push_back('"');
        } else {
          out.append(f.String);
        }
        break;
      case Int64Type:
      case Int32Type:
      case IntType:
        AppendInt(out, f.Integer);
        break;
      case Uint64Type:
      case Uint32Type:
      case UintType:
        // Unsigned values share the Integer member with signed ones, and the cast makes large ones
        // print without a minus sign.
        AppendUint(out, static_cast<std::uint64_t>(f.Integer));
        break;
      default:
        if (Error e = f.ValueString(buf, &shouldQuote)) return e;
    }
  }
  return {};
}

// The text of a time format's leading items that change only with the
// second, kept for the last second this thread formatted: records come in
// bursts within one second, so a pattern such as %Y-%m-%dT%H:%M:%S.%6f
// makes its calendar date once a second and copies it otherwise. One entry
// per thread: a target's worker formats with one layout.
struct SecondText {
  // Can't match a real layout while 0, because NewLayout numbers programs from 1.
  std::uint64_t program = 0;  // 0: empty
  // Tells apart the time placeholders of one pattern. With two cacheable ones each replaces the
  // other's entry, so neither finds its text again on the next record.
  std::uint32_t piece = 0;
  std::int64_t secs = 0;
  std::int64_t offset = 0;
  std::uint32_t len = 0;
  // A time format whose bound is larger than this is rendered anew for each record.
  char text[160];
};
thread_local SecondText secondText;

// Renders items [from, to) of a time format at `p` (room for them is the
// caller's concern) and returns the end.
char* putItems(char* p, const Layout::Program& prog, std::uint32_t from, std::uint32_t to,
               const Civil& c) {
  for (std::uint32_t k = from; k < to; ++k) {
    const TimeItem& item = prog.timeItems[k];
    p = item.conv == 0 ? putText(p, prog.Text(item.text))
                       : putConversion(p, c, item.conv, item.digits);
  }
  return p;
}

// The most bytes items [from, to) write.
std::size_t itemsBound(const Layout::Program& prog, std::uint32_t from, std::uint32_t to) {
  // An upper bound, not the exact length: callers reserve this much and shrink to what was
  // written.
  std::size_t n = 0;
  for (std::uint32_t k = from; k < to; ++k) {
    n += prog.timeItems[k].conv == 0 ? prog.timeItems[k].text.len
                                     : maxLength(prog.timeItems[k].conv);
  }
  return n;
}

// Writes a time format in two parts: the items up to the first fraction, copied from the thread's
// cache when they match, and the tail, which is rendered each time. For "%T.%3f" the cache
// supplies "12:30:05." and only the three digits are made anew.
void appendTime(std::string& out, const Layout::Program& prog, const Piece& piece,
                std::uint32_t pieceIndex, std::chrono::system_clock::time_point instant,
                std::chrono::seconds offset) {
  const std::uint32_t begin = piece.items;
  const std::uint32_t mid = piece.items + piece.secondItems;
  const std::uint32_t end = piece.items + piece.count;
  const std::int64_t secs =
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  SecondText& cached = secondText;
  // The offset is part of the key because the same second reads differently in another zone. With
  // no second items there is nothing to copy, so that is not a hit.
  const bool hit = piece.secondItems != 0 && cached.program == prog.id &&
                   cached.piece == pieceIndex && cached.secs == secs &&
                   cached.offset == offset.count();
  Civil c{};
  // Skips the calendar work on a hit. The other fields of `c` stay zero here, and month 0 would
  // index before the month table, so this depends on the parser's tailNeedsDate.
  if (hit && !piece.tailNeedsDate) {
    // The tail needs only the fraction, the offset and the instant.
    c.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  instant - std::chrono::floor<std::chrono::seconds>(instant))
                  .count();
    c.unixSecs = secs;
    c.offsetSecs = offset.count();
  } else {
    c = civil(instant, offset);
  }
  if (hit) {
    out.append(cached.text, cached.len);
  } else if (mid != begin) {
    const std::size_t bound = itemsBound(prog, begin, mid);
    // The bound is tested before anything is written, since putItems does not check for room.
    if (bound <= sizeof cached.text) {
      const char* e = putItems(cached.text, prog, begin, mid, c);
      // The entry is complete before the append below, so an append that throws leaves a cache
      // that still matches its text.
      cached.program = prog.id;
      cached.piece = pieceIndex;
      cached.secs = secs;
      cached.offset = offset.count();
      cached.len = static_cast<std::uint32_t>(e - cached.text);
      out.append(cached.text, cached.len);
    } else {
      // Too long to keep: written in place.
      const std::size_t at = out.size();
      out.resize(at + bound);
      char* e = putItems(out.data() + at, prog, begin, mid, c);
      out.resize(static_cast<std::size_t>(e - out.data()));
    }
  }
  if (mid == end) return;
  const std::size_t at = out.size();
  out.resize(at + itemsBound(prog, mid, end));
  char* e = putItems(out.data() + at, prog, mid, end, c);
  out.resize(static_cast<std::size_t>(e - out.data()));
}

}  // namespace

Layout::Layout(std::string pattern, LayoutOptions options, std::unique_ptr<const Program> program)
    : pattern_(std::move(pattern)), options_(options), program_(std::move(program)) {}

// Defined here because destroying the unique_ptr needs the full definition of Program.
Layout::~Layout() = default;

// Appends to the buffer without clearing it. When a field or the stack trace returns an error, the
// text written so far stays there for the caller to deal with. The layout itself is not changed.
Error Layout::Format(const LogRec& rec, const Level& level, Buffer& buf) const {
  std::string& out = buf.Bytes();
  const Program& prog = *program_;
  for (const Piece& piece : prog.pieces) {
    if (piece.kind == Kind::Literal) {
      out.append(prog.Text(piece.text));
      continue;
    }
    const bool colored = piece.kind == Kind::Level && options_.Color && level.Color != NoColor;
    if (colored) {
      out.append(AnsiColorPrefix);
      AppendUint(out, level.Color);
      out.append(AnsiColorSuffix);
    }
    // Taken after the colour prefix, so the escape bytes are neither counted in the width nor cut
    // by the precision.
    const std::size_t start = out.size();
    char defaultAlign = '<';
    switch (piece.kind) {
      case Kind::Time:
      case Kind::UTCTime: {
        const ZonedTime& t = rec.Time();
        const auto offset = piece.kind == Kind::Time ? t.Offset : std::chrono::seconds(0);
        // A bare {time} or {utctime} skips the item list and the cache.
        if (piece.count == 0) {
          char text[MaxZonedTimeSize];
          out.append(text, FormatZonedTime(text, t.Instant, offset));
          break;
        }
        // The index comes from the piece's address in the vector, so the loop must go by
        // reference. A copy would give a meaningless number.
        appendTime(out, prog, piece, static_cast<std::uint32_t>(&piece - prog.pieces.data()),
                   t.Instant, offset);
        break;
      }
      case Kind::Level:
        out.append(level.Name);
        break;
      case Kind::Caller:
        out.append(rec.Caller());
        break;
      case Kind::File:
        out.append(rec.Location().File);
        break;
      case Kind::Line:
        defaultAlign = '>';
        if (rec.Location().Line != 0) AppendUint(out, rec.Location().Line);
        break;
      case Kind::Function:
        out.append(rec.Location().Function);
        break;
      case Kind::Msg:
        out.append(rec.Msg());
        break;
      case Kind::Logger:
        out.append(rec.LoggerName());
        break;
      case Kind::Thread:
        defaultAlign = '>';
        AppendUint(out, static_cast<std::uint64_t>(rec.ThreadID()));
        break;
      case Kind::ThreadName:
        out.append(rec.ThreadName());
        break;
      case Kind::Fields:
        if (Error e = appendFields(out, buf, rec.Fields())) return e;
        break;
      // Handled at the top of the loop.
      case Kind::Literal:
        break;
    }
    if (!piece.shape.Plain()) applyShape(out, start, piece.shape, defaultAlign);
    // The reset comes after the padding, so the fill of a coloured level is coloured too.
    if (colored) {
      out.append(AnsiColorPrefix);
      out.push_back('0');
      out.append(AnsiColorSuffix);
    }
  }
  if (level.Stacktrace) {
    const std::span<const StackFrame> frames = rec.StackFrames();
    // The line break before the trace is written only when there are frames, so a record without
    // them does not get an empty line.
    if (!frames.empty()) {
      out.append(Newline);
      if (Error e = WriteStacktrace(buf, frames)) return e;
    }
  }
  out.append(Newline);
  return {};
}

// The way a Layout gets built: number the program, parse into it, then hand it over as const. A
// bad pattern comes back as an error and no layout is made.
Result<std::shared_ptr<Layout>> NewLayout(std::string_view pattern, LayoutOptions options) {
  try {
    auto prog = std::make_unique<Layout::Program>();
    static std::atomic<std::uint64_t> programs{0};
    // Only uniqueness matters, so relaxed order is enough. Adding 1 keeps 0 free for the empty
    // cache entry. A pattern that fails to parse uses up a number, which does no harm.
    prog->id = programs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (pattern.size() > 0xFFFF) return Error::New("layout: a pattern longer than 65535 bytes");
    if (Error e = Parser(pattern, *prog).Run()) return e;
    return std::shared_ptr<Layout>(new Layout(std::string(pattern), options, std::move(prog)));
  } catch (...) {
    // Exceptions from the allocations above end here, so callers see them as an error result.
    return Error::New("layout: out of memory");
  }
}

}  // namespace orvik::formatters

namespace orvik {

// Writes the same two keys that LayoutFromConfig reads, so the result can be fed back to it.
nlohmann::json ToConfig(const formatters::Layout& layout) {
  return nlohmann::json{{"pattern", layout.Pattern()}, {"color", layout.Options().Color}};
}

// Both keys are optional, and a missing one keeps its default. Unknown keys are refused, so a
// misspelt "colour" is reported and not silently ignored.
Result<std::shared_ptr<formatters::Layout>> LayoutFromConfig(const nlohmann::json& cfg) {
  if (!cfg.is_object()) {
    return Error::New("layout config: must be an object, not " + std::string(cfg.type_name()));
  }
  std::string pattern(formatters::DefaultLayoutPattern);
  formatters::LayoutOptions options;
  for (const auto& [key, v] : cfg.items()) {
    if (key == "pattern") {
      if (!v.is_string()) {
        return Error::New("layout config: \"pattern\" must be a string, not " +
                          std::string(v.type_name()));
      }
      pattern = v.get<std::string>();
    } else if (key == "color") {
      if (!v.is_boolean()) {
        return Error::New("layout config: \"color\" must be a boolean, not " +
                          std::string(v.type_name()));
      }
      options.Color = v.get<bool>();
    } else {
      return Error::New("layout config: unknown key \"" + key + "\"");
    }
  }
  // The pattern's own syntax is checked here, and its errors carry the offset within the pattern.
  return formatters::NewLayout(pattern, options);
}

}  // namespace orvik
