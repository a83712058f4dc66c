/*
 * An error is a shared pointer to an Impl that is filled in before it is wrapped; a null pointer
 * stands for no error, and the accessors answer it with empty values. ErrorAggregate collects
 * errors through Add, and ToError turns them into one error whose text is rendered at that moment,
 * nested aggregates included.
 */
#include "orvik/Error.h"

#include <string_view>

namespace orvik {

struct Error::Impl {
  Kind kind = Kind::Plain;
  std::string text;
  std::vector<Error> errors;
};

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Timeout(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->kind = Kind::Timeout;
  impl->text = std::move(text);
  return Error(std::move(impl));
}

std::string Error::Message() const { return impl_ ? impl_->text : std::string(); }

Error::Kind Error::kind() const noexcept { return impl_ ? impl_->kind : Kind::Plain; }

// The static empty list gives a null error something to refer to; otherwise the reference lives
// only as long as the Impl.
const std::vector<Error>& Error::Errors() const noexcept {
  static const std::vector<Error> none;
  return impl_ ? impl_->errors : none;
}

void ErrorAggregate::Add(Error err) {
  if (err) errors_.push_back(std::move(err));
}

namespace {

// Counts leaves, not entries: a plain error beside an aggregate of two gives 3.
std::size_t countErrors(const std::vector<Error>& errs) {
  std::size_t n = 0;
  for (const Error& e : errs) {
    n += e.kind() == Error::Kind::Aggregate ? countErrors(e.Errors()) : 1;
  }
  return n;
}

void appendLine(std::string& out, std::size_t indent, std::string_view line) {
  out.append(indent, ' ');
  out.append(line);
  out.push_back('\n');
}

// Writes the aggregate's lines with `indent` spaces before the heading and
// the total, and two more before each collected error.
void writeAggregate(std::string& out, const std::vector<Error>& errs, std::size_t indent) {
  const std::size_t total = countErrors(errs);
  appendLine(out, indent, std::to_string(total) + " errors occurred:");
  for (const Error& e : errs) {
    if (e.kind() == Error::Kind::Aggregate) {
      // Rendered afresh from its errors, not from its stored text, so each level of nesting sits
      // two spaces deeper.
      writeAggregate(out, e.Errors(), indent + 2);
      continue;
    }
    // A message of several lines keeps every line under the same indent.
    const std::string text = e.Message();
    std::string_view msg = text;
    // Drops one final newline only: "a\n" gives one line, "a\n\n" gives "a" and a blank one.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    for (;;) {
      const std::size_t nl = msg.find('\n');
      appendLine(out, indent + 2, msg.substr(0, nl));
      if (nl == std::string_view::npos) break;
      msg.remove_prefix(nl + 1);
    }
  }
  appendLine(out, indent, std::to_string(total) + " errors total.");
}

}  // namespace

Error ErrorAggregate::ToError() const {
  if (errors_.empty()) return {};
  auto impl = std::make_shared<Error::Impl>();
  impl->kind = Error::Kind::Aggregate;
  // A copy, so errors added later do not reach the error returned here.
  impl->errors = errors_;
  writeAggregate(impl->text, errors_, 0);
  return Error(std::move(impl));
}

}  // namespace orvik
