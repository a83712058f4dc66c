#include "orvik/DefaultFormatter.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "orvik/LogRec.h"
#include "orvik/Text.h"
#include "orvik/detail/ByteCopy.h"

namespace orvik {

namespace {

// An integer field's value in decimal, written into `num`.
std::string_view integerText(const Field& f, char (&num)[24]) noexcept {
  const bool isSigned = f.Type == Int64Type || f.Type == Int32Type || f.Type == IntType;
  const auto r = isSigned
                     ? std::to_chars(num, num + sizeof num, f.Integer)
                     : std::to_chars(num, num + sizeof num, static_cast<std::uint64_t>(f.Integer));
  return std::string_view(num, static_cast<std::size_t>(r.ptr - num));
}
constexpr bool plainChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// One-byte-per-entry form of plainChar, for shouldQuote's scan.
constexpr auto plainTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] = plainChar(static_cast<unsigned char>(c));
  }
  return t;
}();

// The bytes that may start an escape in the one-line form: the C0 controls,
// DEL, the backslash, the quote (escaped inside quotes only) and 0xC2, the
// first byte of the C1 controls U+0080..U+009F.
constexpr auto escapedTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t[0x7f] = true;
  t['\\'] = true;
  t['"'] = true;
  t[0xC2] = true;
  return t;
}();

void appendHexEscape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const char esc[] = {'\\', 'x', digits[c >> 4], digits[c & 0xf]};
  out.append(esc, sizeof esc);
}

// Appends `s` with every control character escaped, so that it cannot end
// the line; inside quotes also the quote.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  std::size_t raw = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!escapedTable[c]) continue;
    const bool c1 = c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(s[i + 1]) >= 0x80;
    if ((c == 0xC2 && !c1) || (c == '"' && !quoted)) continue;
    out.append(s.data() + raw, i - raw);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        appendHexEscape(out, c);
        if (c1) appendHexEscape(out, static_cast<unsigned char>(s[++i]));
    }
    raw = i + 1;
  }
  out.append(s.data() + raw, s.size() - raw);
}

// A value as writeField would write it, quoted whole when it needs quotes.
void appendOneLineValue(std::string& out, std::string_view v) {
  if (!shouldQuote(v)) {
    out.append(v);
    return;
  }
  out += '"';
  appendEscaped(out, v, true);
  out += '"';
}

// The one-line form: the default line with every text escaped.
Error formatOneLine(const LogRec& rec, const Level& level, Buffer& buf, bool color) {
  std::string& out = buf.Bytes();
  const ZonedTime& t = rec.Time();
  char time[MaxZonedTimeSize];
  out.append(time, FormatZonedTime(time, t.Instant, t.Offset));
  out += ' ';
  if (color && level.Color != NoColor) {
    std::string name;
    appendEscaped(name, level.Name, false);
    // Cannot fail: the buffer takes every byte.
    (void)WriteWithColor(buf, name, level.Color);
  } else {
    appendEscaped(out, level.Name, false);
  }
  out += ' ';
  appendEscaped(out, rec.Msg(), false);
  out += ' ';
  const std::span<const Field> fields = rec.Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (i != 0) out += ' ';
    appendEscaped(out, f.Key, false);
    out += '=';
    switch (f.Type) {
      case StringType:
        appendOneLineValue(out, f.String);
        continue;
      case Int64Type:
      case Int32Type:
      case IntType:
      case Uint64Type:
      case Uint32Type:
      case UintType: {
        char num[24];
        out += integerText(f, num);
        continue;
      }
      default:
        break;
    }
    // Rendered unquoted at the end of the buffer, then put back in its
    // one-line form.
    const std::size_t start = out.size();
    if (Error e = f.ValueString(buf, nullptr)) return e;
    if (shouldQuote(std::string_view(out).substr(start))) {
      const std::string text = out.substr(start);
      out.resize(start);
      appendOneLineValue(out, text);
    }
  }
  if (level.Stacktrace) {
    const std::span<const StackFrame> frames = rec.StackFrames();
    if (!frames.empty()) {
      Buffer trace;
      trace.Append(Newline);
      if (Error e = WriteStacktrace(trace, frames)) return e;
      appendEscaped(out, trace.Unread(), false);
    }
  }
  out += '\n';
  return {};
}

}  // namespace

Error DefaultFormatter::Format(const LogRec& rec, const Level& level, Buffer& buf) const {
  if (options_.OneLine) return formatOneLine(rec, level, buf, options_.Color);
  std::string& out = buf.Bytes();
  const ZonedTime& t = rec.Time();
  char time[MaxZonedTimeSize];
  const std::size_t timeLen = FormatZonedTime(time, t.Instant, t.Offset);
  if (options_.Color && level.Color != NoColor) {
    detail::appendPieces(out, std::string_view(time, timeLen), Space);
    // Cannot fail: the buffer takes every byte.
    (void)WriteWithColor(buf, level.Name, level.Color);
    detail::appendPieces(out, Space, rec.Msg(), Space);
  } else {
    detail::appendPieces(out, std::string_view(time, timeLen), Space, level.Name, Space, rec.Msg(),
                         Space);
  }
  const std::span<const Field> fields = rec.Fields();
  // WriteFields(buf, fields, Space, NoColor), without the detours through
  // the sink interface for the parts that cannot fail; text and integer
  // values are written here directly, as valueString would write them.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const std::string_view sep = i != 0 ? Space : std::string_view();
    switch (f.Type) {
      case StringType:
        if (shouldQuote(f.String)) {
          detail::appendPieces(out, sep, f.Key, Equals, Quote, f.String, Quote);
        } else {
          detail::appendPieces(out, sep, f.Key, Equals, f.String);
        }
        continue;
      case Int64Type:
      case Int32Type:
      case IntType:
      case Uint64Type:
      case Uint32Type:
      case UintType: {
        char num[24];
        detail::appendPieces(out, sep, f.Key, Equals, integerText(f, num));
        continue;
      }
      default:
        detail::appendPieces(out, sep, f.Key, Equals);
        if (Error e = f.ValueString(buf, &shouldQuote)) return e;
    }
  }
  if (level.Stacktrace) {
    const std::span<const StackFrame> frames = rec.StackFrames();
    if (!frames.empty()) {
      buf.Append(Newline);
      if (Error e = WriteStacktrace(buf, frames)) return e;
    }
  }
  buf.Append(Newline);
  return {};
}

Error WriteFields(ByteSink& w, std::span<const Field> fields, std::string_view separator,
                  Color color) {
  // Empty for the first field only, so three fields get two separators.
  std::string_view sep;
  for (const Field& f : fields) {
    if (Error e = writeField(w, f, sep, color)) return e;
    sep = separator;
  }
  return {};
}

Error writeField(ByteSink& ws, const Field& field, std::string_view sep, Color color) {
  if (!sep.empty()) {
    if (Error e = ws.Write(sep).err) return e;
  }
  // Only the key is colored; the equals sign and the value are written plain.
  if (Error e = WriteWithColor(ws, field.Key, color)) return e;
  Writer w(ws);
  if (Error e = w.Write(Equals).err) return e;
  return field.ValueString(w, &shouldQuote);
}

bool shouldQuote(std::string_view val) {
  // Every byte of a multi-byte or invalid UTF-8 sequence is at least 0x80,
  // and every such character forces quotes, so a byte scan decides as a
  // character scan would.
  for (const char c : val) {
    if (!plainTable[static_cast<unsigned char>(c)]) return true;
  }
  // Empty text also gets here, so an empty value is written without quotes.
  return false;
}

// Writes up to two lines per frame, the function and then the deeper indented file and line
// number. A part that is empty is skipped.
Error WriteStacktrace(ByteSink& w, std::span<const StackFrame> frames) {
  Writer out(w);
  char num[24];
  for (const StackFrame& f : frames) {
    if (!f.Function.empty()) {
      if (Error e = out.Writes({Space, Space, f.Function, Newline}).err) return e;
    }
    if (!f.File.empty()) {
      const auto r = std::to_chars(num, num + sizeof num, f.Line);
      const std::string_view line(num, static_cast<std::size_t>(r.ptr - num));
      if (Error e = out.Writes({"      ", f.File, Colon, line, Newline}).err) return e;
    }
  }
  return {};
}

Error WriteWithColor(ByteSink& w, std::string_view s, Color color) {
  if (color == NoColor) return w.Write(s).err;
  char num[4];
  const auto r = std::to_chars(num, num + sizeof num, static_cast<unsigned>(color));
  const std::string_view code(num, static_cast<std::size_t>(r.ptr - num));
  // The second escape sequence, with code 0, resets the terminal so that the color ends with the
  // text.
  for (std::string_view part : {AnsiColorPrefix, code, AnsiColorSuffix, s, AnsiColorPrefix,
                                std::string_view("0"), AnsiColorSuffix}) {
    if (Error e = w.Write(part).err) return e;
  }
  return {};
}

// Stops at the first failing piece. The count still includes the bytes that piece reported, so it
// covers everything the sink said it took.
IOResult Writer::Writes(std::initializer_list<std::string_view> elems) {
  IOResult total;
  for (std::string_view p : elems) {
    IOResult r = out_->Write(p);
    total.count += r.count;
    if (r.err) {
      total.err = std::move(r.err);
      return total;
    }
  }
  return total;
}

}  // namespace orvik
