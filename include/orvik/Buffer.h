// Byte sinks and the growable byte buffer that formatters write into. The
// engine pools buffers (Orvik::BorrowBuffer / ReleaseBuffer).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "orvik/Error.h"

namespace orvik {

// The outcome of a write: bytes written and an error (empty on success).
struct IOResult {
  // The bytes written, and the error (empty on success).
  std::size_t count = 0;
  Error err;
};

// Anything that accepts runs of bytes. Implementations say themselves whether
// they may be called from several threads at once.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes `bytes`, or as many of them as it can; the count says how many.
  virtual IOResult Write(std::string_view bytes) = 0;
};

// A growable byte buffer with a read position; also a ByteSink whose writes
// never fail. Not thread-safe: one owner at a time.
class Buffer final : public ByteSink {
 public:
  Buffer() = default;

  // Appends `bytes`; never fails.
  IOResult Write(std::string_view bytes) override {
    Append(bytes);
    return {bytes.size(), {}};
  }

  // Appends bytes, or one character.
  void Append(std::string_view bytes) { data_.append(bytes.data(), bytes.size()); }
  void Append(char c) { data_.push_back(c); }

  // The bytes not yet read.
  std::string_view Unread() const noexcept { return std::string_view(data_).substr(readPos_); }
  // Marks `n` bytes as read.
  void Consume(std::size_t n) noexcept { readPos_ = (n >= Len()) ? data_.size() : readPos_ + n; }
  // Number of unread bytes.
  std::size_t Len() const noexcept { return data_.size() - readPos_; }
  std::size_t Capacity() const noexcept { return data_.capacity(); }
  void Reserve(std::size_t n) { data_.reserve(n); }
  // Length 0, read position 0; the capacity is kept.
  void Reset() noexcept {
    data_.clear();
    readPos_ = 0;
  }

  // Direct access for writers that append in place.
  std::string& Bytes() noexcept { return data_; }
  const std::string& Bytes() const noexcept { return data_; }

 private:
  std::string data_;
  std::size_t readPos_ = 0;
};

}  // namespace orvik
