// Typed key/value fields attached to log records, and AnyValue, the
// type-erased value held by the kinds that are not numbers or text.
//
// A Field is a view at the call site: its Key and String members refer to
// the caller's bytes, and an AnyValue made by a field constructor borrows
// the caller's object. That keeps a call at a disabled level free of copies.
// Whatever keeps a field beyond the logging call (a record, Logger::With)
// copies it into storage of its own first (see OwnedFields).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Error.h"

namespace orvik {

using FieldType = std::uint8_t;

inline constexpr FieldType UnknownType = 0;
inline constexpr FieldType StringType = 1;
inline constexpr FieldType StringerType = 2;
inline constexpr FieldType StructType = 3;
inline constexpr FieldType ErrorType = 4;
inline constexpr FieldType BoolType = 5;
inline constexpr FieldType TimestampMillisType = 6;
inline constexpr FieldType TimeType = 7;
inline constexpr FieldType DurationType = 8;
inline constexpr FieldType Int64Type = 9;
inline constexpr FieldType Int32Type = 10;
inline constexpr FieldType IntType = 11;
inline constexpr FieldType Uint64Type = 12;
inline constexpr FieldType Uint32Type = 13;
inline constexpr FieldType UintType = 14;
inline constexpr FieldType Float64Type = 15;
inline constexpr FieldType Float32Type = 16;
inline constexpr FieldType BinaryType = 17;
inline constexpr FieldType ArrayType = 18;
inline constexpr FieldType MapType = 19;

namespace detail {
struct AnyVTable;  // capabilities of one concrete type; see AnyValue.h
}

// A dynamically typed value, possibly empty. Either borrows an object of the
// caller (valid only while that object lives) or owns an immutable copy
// shared by all copies of the AnyValue. Copying is cheap and thread-safe;
// the held value is never changed.
class AnyValue {
 public:
  AnyValue() noexcept = default;

  bool HasValue() const noexcept { return ptr_ != nullptr; }
  bool IsOwned() const noexcept { return owner_ != nullptr || ptr_ == nullptr; }
  // An AnyValue that owns its value: itself when already owned, else a
  // copy of the borrowed object.
  AnyValue Owned() const;

  const void* get() const noexcept { return ptr_; }
  const detail::AnyVTable* vtable() const noexcept { return vt_; }

  // Used by the constructors in AnyValue.h.
  AnyValue(const void* p, const detail::AnyVTable* vt, std::shared_ptr<const void> owner) noexcept
      : ptr_(p), vt_(vt), owner_(std::move(owner)) {}

 private:
  const void* ptr_ = nullptr;
  const detail::AnyVTable* vt_ = nullptr;
  std::shared_ptr<const void> owner_;
};

// The predicate that decides whether a rendered text is put in quotes.
using QuotePredicate = bool (*)(std::string_view);

// One typed key/value pair. Only the member named by Type is meaningful.
struct Field {
  std::string_view Key;
  FieldType Type = UnknownType;
  std::int64_t Integer = 0;
  double Float = 0;
  std::string_view String;
  AnyValue Interface;

  // Writes the rendering of the value (never the key) to `w`. A null
  // predicate quotes nothing.
  Error ValueString(ByteSink& w, QuotePredicate shouldQuote) const;
};

// A text field.
inline Field String(std::string_view key, std::string_view val) noexcept {
  Field f;
  f.Key = key;
  f.Type = StringType;
  f.String = val;
  return f;
}

}  // namespace orvik
