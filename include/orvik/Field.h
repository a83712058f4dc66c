// Typed key/value fields attached to log records, and their constructors.
// AnyValue, the type-erased value held by the kinds that are not numbers or
// text, lives in AnyValue.h.
//
// A Field is a view at the call site: its Key and String members refer to
// the caller's bytes, and its AnyValue borrows the caller's object. That keeps a call at a disabled
// level free of copies. Whatever keeps a field beyond the logging call (a record, Logger::With)
// copies it into storage of its own first (see OwnedFields). So a field made
// from a temporary is valid until the end of the full expression that holds
// the logging call, and no longer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>

#include "orvik/AnyValue.h"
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

// The predicate that decides whether a rendered text is put in quotes.
using QuotePredicate = bool (*)(std::string_view);

// One typed key/value pair. Only the member named by Type is meaningful.
struct Field {
  // The key, the type, and the member that holds the value for that type
  // (Integer for integers, durations, times and booleans; Float; String;
  // Interface for any other value).
  std::string_view Key;
  FieldType Type = UnknownType;
  std::int64_t Integer = 0;
  double Float = 0;
  std::string_view String;
  AnyValue Interface;

  // Writes the rendering of the value (never the key) to `w`. A null
  // predicate quotes nothing. Exceptions from the value's own code
  // (String, LogWrite, operator<<) come back as errors.
  Error ValueString(ByteSink& w, QuotePredicate shouldQuote) const;
};
// A field owns nothing, so building one for a call at a disabled level, and
// dropping it, costs no more than the stores the optimiser may leave out.
static_assert(std::is_trivially_destructible_v<Field> && std::is_trivially_copyable_v<Field>);

// Writes `s`, between double quotes when `shouldQuote(s)`; nothing inside is
// escaped.
Error quoteString(ByteSink& w, std::string_view s, QuotePredicate shouldQuote);

namespace detail {
// Every member is named, none left to its default: GCC then keeps a
// field argument in registers up to the logging call's level check, so a
// disabled call builds nothing (with members left to their defaults it
// clears the rest of the struct in memory first, before the check).
inline Field intField(std::string_view key, FieldType t, std::int64_t v) noexcept {
  return Field{key, t, v, 0.0, std::string_view(), AnyValue()};
}
inline Field textField(std::string_view key, FieldType t, std::string_view v) noexcept {
  return Field{key, t, 0, 0.0, v, AnyValue()};
}
inline Field anyField(std::string_view key, FieldType t, AnyValue v) noexcept {
  return Field{key, t, 0, 0.0, std::string_view(), v};
}

// Values the constructors below refuse, so that a wrong type stops the build
// with a message instead of being converted silently (a double truncated
// into an Int) or failing in a long list of candidates.
template <typename>
inline constexpr bool alwaysFalse = false;
template <typename T>
concept NotText =
    !std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, std::nullptr_t>;
template <typename T>
concept NotInteger = !std::is_convertible_v<const T&, std::int64_t> ||
                     std::is_floating_point_v<T> || std::is_same_v<T, bool>;
template <typename T>
concept NotFloat = !std::is_convertible_v<const T&, double> || std::is_same_v<T, bool>;
template <typename T>
concept NotError =
    !std::is_base_of_v<std::exception, T> && !std::is_convertible_v<const T&, const Error&> &&
    !std::is_convertible_v<const T&, std::error_code>;
template <typename T>
concept NotMillis = NotInteger<T> && !IsSysTime<T>::value;
template <typename T>
concept NotTime = !std::is_same_v<T, ZonedTime> && !IsSysTime<T>::value;
template <typename T>
concept NotDuration = !IsDuration<T>::value;
}  // namespace detail

// A text field: a string literal, std::string or std::string_view, held as
// a view (no copy). A null C string is the empty text.
inline Field String(std::string_view key, std::string_view val) noexcept {
  return detail::textField(key, StringType, val);
}
inline Field String(std::string_view key, const char* val) noexcept {
  return String(key, val == nullptr ? std::string_view() : std::string_view(val));
}
template <detail::NotText T>
Field String(std::string_view, const T&) noexcept {
  static_assert(detail::alwaysFalse<T>,
                "orvik::String takes text (a string literal, std::string or std::string_view); "
                "use the field of the value's kind, or orvik::Any, for anything else");
  return {};
}

// A value rendered through its `String() const` member.
template <typename T>
Field Stringer(std::string_view key, const T& v) noexcept {
  static_assert(StringerValue<T>,
                "orvik::Stringer needs a value with a `String() const` member returning text");
  return detail::anyField(key, StringerType, AnyValue::Borrow(v));
}

// A record-like value: written by its LogWrite member when it has one, else
// in its default text form; in JSON through its JSON form.
template <typename T>
Field Struct(std::string_view key, const T& v) noexcept {
  return detail::anyField(key, StructType, AnyValue::Borrow(v));
}

// Errors: std::error_code, any std::exception, orvik::Error. A success
// value (an empty orvik::Error, a zero error_code) is no value ("<nil>").
inline Field Err(std::string_view key, const Error& err) noexcept {
  return detail::anyField(key, ErrorType, err ? AnyValue::Borrow(err) : AnyValue());
}
inline Field Err(std::string_view key, const std::error_code& ec) noexcept {
  return detail::anyField(key, ErrorType, ec ? AnyValue::Borrow(ec) : AnyValue());
}
template <typename E>
requires std::is_base_of_v<std::exception, E> Field Err(std::string_view key, const E& e)
noexcept { return detail::anyField(key, ErrorType, AnyValue::Borrow(e)); }
template <detail::NotError T>
Field Err(std::string_view, const T&) noexcept {
  static_assert(detail::alwaysFalse<T>,
                "orvik::Err takes an orvik::Error, a std::error_code or a std::exception");
  return {};
}

template <typename B>
Field Bool(std::string_view key, B v) noexcept {
  static_assert(std::is_same_v<B, bool>, "orvik::Bool takes a bool");
  return detail::intField(key, BoolType, v ? 1 : 0);
}

// Milliseconds since 1970-01-01 00:00:00 UTC.
inline Field Millis(std::string_view key, std::int64_t ms) noexcept {
  return detail::intField(key, TimestampMillisType, ms);
}
template <typename D>
Field Millis(std::string_view key,
             std::chrono::time_point<std::chrono::system_clock, D> tp) noexcept {
  return Millis(key, std::chrono::floor<std::chrono::milliseconds>(tp).time_since_epoch().count());
}
template <detail::NotMillis T>
Field Millis(std::string_view, const T&) noexcept {
  static_assert(detail::alwaysFalse<T>,
                "orvik::Millis takes integer milliseconds since 1970 or a "
                "std::chrono::system_clock::time_point");
  return {};
}

// A point in time with its zone offset.
Field Time(std::string_view key, const ZonedTime& t) noexcept;
// A system clock time, shown in the process's local zone.
template <typename D>
Field Time(std::string_view key,
           const std::chrono::time_point<std::chrono::system_clock, D>& tp) noexcept {
  return detail::anyField(key, TimeType, AnyValue::Borrow(tp));
}
template <detail::NotTime T>
Field Time(std::string_view, const T&) noexcept {
  static_assert(detail::alwaysFalse<T>,
                "orvik::Time takes a std::chrono::system_clock::time_point or an orvik::ZonedTime");
  return {};
}

template <typename R, typename P>
Field Duration(std::string_view key, std::chrono::duration<R, P> d) noexcept {
  return detail::intField(key, DurationType,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
template <detail::NotDuration T>
Field Duration(std::string_view, const T&) noexcept {
  static_assert(detail::alwaysFalse<T>,
                "orvik::Duration takes a std::chrono::duration (250ms, std::chrono::seconds(3))");
  return {};
}

inline Field Int64(std::string_view key, std::int64_t v) noexcept {
  return detail::intField(key, Int64Type, v);
}
inline Field Int32(std::string_view key, std::int32_t v) noexcept {
  return detail::intField(key, Int32Type, v);
}
inline Field Int(std::string_view key, std::int64_t v) noexcept {
  return detail::intField(key, IntType, v);
}
inline Field Uint64(std::string_view key, std::uint64_t v) noexcept {
  return detail::intField(key, Uint64Type, static_cast<std::int64_t>(v));
}
inline Field Uint32(std::string_view key, std::uint32_t v) noexcept {
  return detail::intField(key, Uint32Type, static_cast<std::int64_t>(v));
}
inline Field Uint(std::string_view key, std::uint64_t v) noexcept {
  return detail::intField(key, UintType, static_cast<std::int64_t>(v));
}
inline Field Float64(std::string_view key, double v) noexcept {
  return Field{key, Float64Type, 0, v, std::string_view(), AnyValue()};
}
inline Field Float32(std::string_view key, float v) noexcept {
  return Field{key, Float32Type, 0, static_cast<double>(v), std::string_view(), AnyValue()};
}

// Refused values of the number fields: text, floating-point values given to
// an integer field (they would be truncated), bools (use Bool) and anything
// else that does not convert to a number.
#define ORVIK_REFUSE_NUMBER(name, concept_, what)                          \
  template <detail::concept_ T>                                            \
  Field name(std::string_view, const T&) noexcept {                        \
    static_assert(detail::alwaysFalse<T>, "orvik::" #name " takes " what); \
    return {};                                                             \
  }
ORVIK_REFUSE_NUMBER(Int64, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Int32, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Int, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Uint64, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Uint32, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Uint, NotInteger, "an integer (not a bool, a float or text)")
ORVIK_REFUSE_NUMBER(Float64, NotFloat, "a number (not a bool or text)")
ORVIK_REFUSE_NUMBER(Float32, NotFloat, "a number (not a bool or text)")
#undef ORVIK_REFUSE_NUMBER

// Bytes: a contiguous range of std::uint8_t or std::byte (vector, array,
// span) or a std::string_view of bytes. The bytes are held as a view in the
// field's String member; any other value goes into Interface ("[%v]").
template <typename T>
Field Binary(std::string_view key, const T& v) noexcept {
  if constexpr (detail::ByteRange<T>) {
    return detail::textField(key, BinaryType,
                             std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)),
                                              std::ranges::size(v)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return detail::textField(key, BinaryType, std::string_view(v));
  } else {
    return detail::anyField(key, BinaryType, AnyValue::Borrow(v));
  }
}

// A list: any range that is not text and not a map.
template <typename R>
Field Array(std::string_view key, const R& r) noexcept {
  static_assert(detail::ListLike<std::remove_cv_t<R>>,
                "orvik::Array takes a range (not text, not a map)");
  return detail::anyField(key, ArrayType, AnyValue::Borrow(r));
}

// A map: a range with key_type and mapped_type (std::map, std::unordered_map, ...).
template <typename M>
Field Map(std::string_view key, const M& m) noexcept {
  static_assert(detail::MapLike<std::remove_cv_t<M>>,
                "orvik::Map takes a map-like range (with key_type and mapped_type)");
  return detail::anyField(key, MapType, AnyValue::Borrow(m));
}

// Any value, rendered in its default text form and in JSON by its JSON form.
template <typename T>
Field Any(std::string_view key, const T& v) noexcept {
  return detail::anyField(key, UnknownType, AnyValue::Borrow(v));
}

}  // namespace orvik
