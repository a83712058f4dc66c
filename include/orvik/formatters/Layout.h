// The text layout: one line per record, shaped by a pattern of literal text
// and placeholders, such as
//
//   "{time:%Y-%m-%dT%H:%M:%S.%6f%z} {level:<5} {caller}: {msg} {fields}"
//
// Placeholders:
//   {time}       the record's time in the zone it was taken in (the local
//                zone); without a format as the plain line writes it
//                (2021-06-30 14:05:09.123 +02:00)
//   {utctime}    the same instant in UTC (2021-06-30 12:05:09.123 Z)
//   {level}      the level's name (in its colour when LayoutOptions::Color)
//   {caller}     directory/file:line of the logging call
//   {file}       the logging call's source file as the compiler named it
//   {line}       its line (nothing when unknown)
//   {function}   its function (nothing when unknown)
//   {msg}        the message
//   {fields}     the fields as key=value, separated by spaces, quoted as
//                the plain line quotes them
// `{{` and `}}` write one brace. After {time: or {utctime: comes a time
// format, its conversions:
//   %Y %C %y %m %d %e %j %H %I %M %S %p %a %A %b %B %h %F %T %R %D %s %z
//   %:z %n %t %%, and %1f ... %9f for that many digits of the fraction of the
//   second (truncated; %L is %3f).
// After the name of any other placeholder comes an optional format,
// [[fill]align][width][.precision]: align is < (the default; > for {line}),
// > or ^; the width and the precision count characters (UTF-8 code points),
// the precision cutting the text to that many. Widths and precisions up to
// 1024.
//
// A record whose level asks for a stack trace gets it below its line, as
// the plain line does. Every line ends in a newline.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "orvik/Error.h"
#include "orvik/Formatter.h"

namespace orvik::formatters {

inline constexpr std::string_view DefaultLayoutPattern = "{time} {level} {msg} {fields}";

struct LayoutOptions {
  // Wrap the level's name (with its padding) in the level's terminal colour;
  // a level without a colour stays plain. For a terminal only:
  // targets::StdoutIsTerminal() and StderrIsTerminal() tell.
  bool Color = false;
};

// Parsed once, by NewLayout; then immutable, so one instance may serve any
// number of targets and threads. Format appends to the buffer and allocates
// nothing else (a field of a user type may, for its own text, as in the
// plain line).
class Layout final : public Formatter {
 public:
  ~Layout() override;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override;
  // False: the caller, file, line and function come from the logging call's
  // location, not from a captured stack.
  bool IsStacktraceNeeded() const override { return false; }

  const std::string& Pattern() const noexcept { return pattern_; }
  const LayoutOptions& Options() const noexcept { return options_; }

  struct Program;

 private:
  friend Result<std::shared_ptr<Layout>> NewLayout(std::string_view pattern, LayoutOptions options);
  Layout(std::string pattern, LayoutOptions options, std::unique_ptr<const Program> program);

  std::string pattern_;
  LayoutOptions options_;
  std::unique_ptr<const Program> program_;
};

// Parses `pattern`. An unknown placeholder, a bad format or time format, an
// unclosed `{` or a lone `}` is an error naming it and its offset.
Result<std::shared_ptr<Layout>> NewLayout(std::string_view pattern = DefaultLayoutPattern,
                                          LayoutOptions options = {});

}  // namespace orvik::formatters

namespace orvik {

// The configuration form: {"pattern": "...", "color": false}. Both keys are
// optional (the default pattern, no colour); unknown keys, wrong types and a
// pattern NewLayout refuses are errors. Declared here and not in Config.h so
// that using a layout needs nlohmann's declarations only; calling these
// needs <nlohmann/json.hpp>.
nlohmann::json ToConfig(const formatters::Layout& layout);
Result<std::shared_ptr<formatters::Layout>> LayoutFromConfig(const nlohmann::json& cfg);

}  // namespace orvik
