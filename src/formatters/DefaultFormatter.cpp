/*
 * Lays out a log record as text: time, level name, message, key and value pairs, then a stack
 * trace if the level asks for one and frames exist. DefaultFormatter::Format appends to a Buffer
 * and writes text and integer values itself, leaving other types to Field::ValueString.
 * WriteFields does the same job for any ByteSink through writeField. Both paths decide on quotes
 * with shouldQuote, so a change to the field layout must be made in both.
 */
#include "orvik/DefaultFormatter.h"

#include <array>
#include <charconv>
#include <cstring>

#include "orvik/LogRec.h"
#include "orvik/Text.h"
#include "orvik/detail/ByteCopy.h"

namespace orvik {

namespace {
// The characters a value may hold without being quoted. Space, '=' and ':' are not among them, so
// a/b-1 stays bare while "a b" gets quotes.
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

}  // namespace

Error DefaultFormatter::Format(const LogRec& rec, const Level& level, Buffer& buf) const {
  std::string& out = buf.Bytes();
  const ZonedTime& t = rec.Time();
  char time[MaxZonedTimeSize];
  const std::size_t timeLen = FormatZonedTime(time, t.Instant, t.Offset);
  if (color_ && level.Color != NoColor) {
    // buf and out reach the same bytes, so these three steps must run in output order.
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
    // The first field needs no separator because a space already follows the message.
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
        // The tag decides how the stored bits are read: a stored -1 prints as -1 for a signed type
        // and as 18446744073709551615 for an unsigned one.
        const auto r =
            f.Type == Int64Type || f.Type == Int32Type || f.Type == IntType
                ? std::to_chars(num, num + sizeof num, f.Integer)
                : std::to_chars(num, num + sizeof num, static_cast<std::uint64_t>(f.Integer));
        detail::appendPieces(out, sep, f.Key, Equals,
                             std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
        continue;
      }
      default:
        detail::appendPieces(out, sep, f.Key, Equals);
        // On an error the buffer keeps the part of the record written so far, without the final
        // newline.
        if (Error e = f.ValueString(buf, &shouldQuote)) return e;
    }
  }
  if (level.Stacktrace) {
    const std::span<const StackFrame> frames = rec.StackFrames();
    if (!frames.empty()) {
      // Ends the field line so that the trace starts on its own. Trace lines end in newlines
      // themselves, so the one after this block adds an empty line.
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
