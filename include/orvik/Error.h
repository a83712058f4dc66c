// Errors as values. Every fallible operation of Orvik returns an Error (empty on
// success) or a Result<T>; nothing is thrown across the library's interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvik {

// An immutable, cheaply copyable error value. A default-constructed Error means
// success. Safe to copy and read from any thread.
class Error {
 public:
  // What an error is: a plain error, a time-out, or an aggregate of errors.
  enum class Kind : unsigned char { Plain, Timeout, Aggregate };

  Error() noexcept = default;

  // A plain error whose message is `text`.
  static Error New(std::string text);
  // The engine's time-out kind: an error that carries only its text.
  static Error Timeout(std::string text);

  // True when this value holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // True on success (no error held).
  bool ok() const noexcept { return impl_ == nullptr; }

  // The message; empty on success.
  std::string Message() const;
  // The kind of the error held, and whether it is a time-out.
  Kind kind() const noexcept;
  bool IsTimeout() const noexcept { return kind() == Kind::Timeout; }

  // For an aggregate: the errors it collected, in the order they were added.
  // Empty for any other error.
  const std::vector<Error>& Errors() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  friend class ErrorAggregate;
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// An ordered collection of errors that is itself an error once finished.
// Its message is a heading line, one line per error (nested aggregates
// indented by two more spaces, their errors counted in the total), and
// the line "N errors total.". Not thread-safe while being filled.
class ErrorAggregate {
 public:
  void Add(Error err);  // empty errors are ignored
  // Whether anything was added, and how many errors were.
  bool Empty() const noexcept { return errors_.empty(); }
  std::size_t Size() const noexcept { return errors_.size(); }
  // The aggregate as an Error; success when nothing was added.
  Error ToError() const;

 private:
  std::vector<Error> errors_;
};

// A value or an error. `ok()` tells which one is held.
template <typename T>
class Result {
 public:
  // A result holding a value, or an error.
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  // True when a value is held.
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value held; only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  // The error; an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvik
