// The plain formatter: one text line per record (time, level, message,
// key=value fields, optionally a stack trace), and the small writing
// routines it is built from, usable on any byte sink.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Field.h"
#include "orvik/Formatter.h"
#include "orvik/Level.h"

namespace orvik {

struct StackFrame;

inline constexpr std::string_view Space = " ";
inline constexpr std::string_view Newline = "\n";
inline constexpr std::string_view Quote = "\"";
inline constexpr std::string_view Colon = ":";
inline constexpr std::string_view Comma = ",";
inline constexpr std::string_view Equals = "=";
inline constexpr std::string_view AnsiColorPrefix = "\x1b[";
inline constexpr std::string_view AnsiColorSuffix = "m";

// The plain formatter's settings.
struct DefaultFormatterOptions {
  // The level's name is wrapped in its terminal colour (as WriteWithColor
  // writes it; a level without a colour stays plain). For a terminal only:
  // targets::StdoutIsTerminal() and StderrIsTerminal() tell.
  bool Color = false;
  // One record is always one line, whatever its texts hold. By default the
  // message, the keys and the values are written raw, so that a multi-line
  // message stays readable; but then text from outside can end a line and
  // forge a record. With OneLine, in the level name, the message, keys,
  // values and stack frames, LF, CR and tab are written as \n, \r and \t,
  // every other control character (0x00-0x1F, 0x7F, and U+0080-U+009F as
  // its two bytes) as \xHH, a backslash as \\, and a double quote inside a
  // quoted value as \". A value that needs quotes is quoted as a whole
  // (the elements of a list or map are not quoted one by one), and a stack
  // trace follows the fields on the same line, its line breaks written as
  // \n. Recommended for files that programs read line by line (or use the
  // JSON formatter).
  bool OneLine = false;
};

// Its settings are fixed at construction, so one instance may serve any
// number of targets and threads.
class DefaultFormatter final : public Formatter {
 public:
  DefaultFormatter() noexcept = default;
  explicit DefaultFormatter(DefaultFormatterOptions options) noexcept : options_(options) {}
  // DefaultFormatter(DefaultFormatterOptions{.Color = color}).
  explicit DefaultFormatter(bool color) noexcept : options_{.Color = color} {}

  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override;
  bool IsStacktraceNeeded() const override { return false; }
  // Whether levels and keys are written in colour.
  bool Colored() const noexcept { return options_.Color; }
  // The options the formatter was made with.
  const DefaultFormatterOptions& Settings() const noexcept { return options_; }

 private:
  DefaultFormatterOptions options_;
};

// Writes key=value pairs separated by `separator` (none before the first).
Error WriteFields(ByteSink& w, std::span<const Field> fields, std::string_view separator,
                  Color color);
Error writeField(ByteSink& ws, const Field& field, std::string_view sep, Color color);
// True when `val` holds any character outside 0-9 a-z A-Z - . _ / @ ^ +.
bool shouldQuote(std::string_view val);
Error WriteStacktrace(ByteSink& w, std::span<const StackFrame> frames);
Error WriteWithColor(ByteSink& w, std::string_view s, Color color);

// Wraps a byte sink and adds Writes. Holds a reference: the sink must
// outlive the Writer.
class Writer final : public ByteSink {
 public:
  // Wraps `out`; Write passes each call on to it unchanged.
  explicit Writer(ByteSink& out) noexcept : out_(&out) {}
  IOResult Write(std::string_view p) override { return out_->Write(p); }
  // Writes each run in order; stops at the first error, returning the sum
  // of the counts (the failing write's included).
  IOResult Writes(std::initializer_list<std::string_view> elems);

 private:
  ByteSink* out_;
};

}  // namespace orvik
