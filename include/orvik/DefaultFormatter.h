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

// Its one setting is fixed at construction, so one instance may serve any
// number of targets and threads.
class DefaultFormatter final : public Formatter {
 public:
  DefaultFormatter() noexcept = default;
  // With `color`, the level's name is wrapped in its terminal colour (as
  // WriteWithColor writes it; a level without a colour stays plain). For a
  // terminal only: targets::StdoutIsTerminal() and StderrIsTerminal() tell.
  explicit DefaultFormatter(bool color) noexcept : color_(color) {}

  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override;
  bool IsStacktraceNeeded() const override { return false; }
  // Whether levels and keys are written in colour.
  bool Colored() const noexcept { return color_; }

 private:
  bool color_ = false;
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
