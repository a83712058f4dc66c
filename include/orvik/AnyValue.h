// AnyValue: the type-erased value a field carries for the kinds that are not
// numbers or text, and the compile-time detection of what a user type can do
// (describe itself as text, write itself, write itself as JSON).
//
// How a user type opts in (all members are optional, detected at compile time
// in the translation unit that makes the field):
//   std::string String() const;                          // its text form (Stringer fields, "%v")
//   orvik::Error LogWrite(orvik::ByteSink&) const;       // writes itself (Struct fields)
//   void WriteJSONMembers(orvik::formatters::JSONWriter&) const;   // nested JSON object
//   void WriteJSONElements(orvik::formatters::JSONWriter&) const;  // nested JSON array
//   bool IsNil() const;     // with one of the two above: true writes {} or []
//   to_json(nlohmann::json&, const T&) found by ADL, or nlohmann::adl_serializer<T>:
//                           // general JSON form (Any, Struct, Array and Map fields)
//   std::ostream& operator<<(std::ostream&, const T&);   // "%v" text when nothing above applies,
//                           // and then the JSON form too: the streamed text as a JSON string
// Standard types work without any of this: text, numbers, bools, chrono durations and
// system_clock time points, std::error_code, exceptions, orvik::Error, byte containers,
// ranges and maps of any of these.
//
// A String() member is the one text form of a value ("Stringer"); operator<< only
// serves the default text form, so a type that merely streams is not a Stringer.
//
// Only nlohmann's declarations are needed here (json_fwd.hpp): a to_json of the
// user's takes a `nlohmann::json&`, which this header passes on without looking
// inside; the library builds and prints the JSON value. So the choice of a type's
// JSON form is the same in every translation unit, whatever it includes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "orvik/Buffer.h"
#include "orvik/Error.h"

namespace orvik {

struct ZonedTime;
class AnyValue;
namespace detail {
class HeldValue;
}
namespace formatters {
class JSONWriter;
}

// A value that writes itself as the members of a JSON object the writer has
// just opened.
template <typename T>
concept JSONObjectValue = requires(const T& v, formatters::JSONWriter& w) {
  v.WriteJSONMembers(w);
};
// A value that writes itself as the elements of a JSON array the writer has
// just opened.
template <typename T>
concept JSONArrayValue = requires(const T& v, formatters::JSONWriter& w) {
  v.WriteJSONElements(w);
};
// A value with a text form of its own.
template <typename T>
concept StringerValue = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
// A value that renders itself onto a byte sink.
template <typename T>
concept LogWriterValue = requires(const T& v, ByteSink& w) {
  { v.LogWrite(w) } -> std::same_as<Error>;
};

namespace detail {

using ElemFn = Error (*)(void* ctx, const AnyValue& elem);
using EntryFn = Error (*)(void* ctx, const AnyValue& key, const AnyValue& value);

// How the library makes the general JSON form of a value (JSONText below).
enum class JSONKind : std::uint8_t {
  Unsupported,  // an error naming the type
  Null,
  Bool,    // from JSONScalar::b
  Int,     // JSONScalar::i
  Uint,    // JSONScalar::u
  Float,   // JSONScalar::d
  Text,    // JSONScalar::s (null when JSONScalar::null)
  Nanos,   // a duration: JSONScalar::i nanoseconds
  Quoted,  // the default text form as a JSON string
  List,    // forEach
  Map,     // forEachEntry: an object when the keys are text, else [key,value] pairs
  Tuple,   // forEachTupleElem: an array
  Native,  // nlohmann's own: jsonFill writes the value into a nlohmann::json
};
struct JSONScalar {
  bool null = false;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;
};

// What one concrete type can do. A null member means the type cannot do it.
// One constant table per type; AnyValue points at it.
struct AnyVTable {
  std::string_view (*typeName)();                   // demangled, for "%T"
  HeldValue (*owned)(const void*);                  // an owning copy
  void (*text)(const void*, std::string& out);      // default text form ("%v")
  bool isText;                                      // a text value (written unchanged as a map key)
  void (*stringer)(const void*, std::string& out);  // the String() form
  Error (*logWrite)(const void*, ByteSink&);
  bool (*jsonNil)(const void*);  // nil test of the JSON object or array form
  void (*jsonObject)(const void*, formatters::JSONWriter&);
  void (*jsonArray)(const void*, formatters::JSONWriter&);
  JSONKind jsonKind;
  bool textKeys;  // a map whose keys are text
  void (*jsonScalar)(const void*, JSONScalar&);
  void (*jsonFill)(const void*, nlohmann::json&);
  Error (*forEachTupleElem)(const void*, ElemFn fn, void* ctx);
  bool (*time)(const void*, std::chrono::system_clock::time_point& instant,
               std::chrono::seconds& offset);
  std::string_view (*bytes)(const void*);  // contiguous bytes
  Error (*forEach)(const void*, ElemFn fn, void* ctx);
  Error (*forEachEntry)(const void*, EntryFn fn, void* ctx);
};

// Defined in the library.
std::string Demangle(const char* mangled);
// The local zone's offset from UTC at `tp`.
std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point tp);
void AppendDefaultFloat(std::string& out, double v);  // "%v" of a float: shortest, %g form
void AppendDurationText(std::string& out, std::int64_t nanos);
void AppendTimeText(std::string& out, std::chrono::system_clock::time_point instant,
                    std::chrono::seconds offset);
void AppendValueText(std::string& out, const AnyValue& v);  // "%v" of any value, "<nil>" for none
Error ErrorFromException(std::exception_ptr e);
// Appends the compact JSON text of `v` ("null" for no value); exceptions from the
// value's own code come back as errors, and then `out` is as it was.
Error JSONText(const AnyValue& v, std::string& out);
// The streamed text of a value (operator<<), through a string stream.
void AppendStreamed(std::string& out, void (*put)(std::ostream&, const void*), const void* p);

template <typename T>
std::string_view typeNameOf() {
  static const std::string name = Demangle(typeid(T).name());
  return name;
}

template <typename T>
struct IsSysTime : std::false_type {};
template <typename D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsSpan : std::false_type {};
template <typename E, std::size_t N>
struct IsSpan<std::span<E, N>> : std::true_type {};

template <typename T>
inline constexpr bool isCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;
template <typename T>
inline constexpr bool isCharPtr =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;
template <typename T>
inline constexpr bool isTextType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || isCharArray<T> ||
    isCharPtr<T>;
template <typename T>
inline constexpr bool isErrorType =
    std::is_same_v<T, std::error_code> || std::is_base_of_v<std::exception, T> ||
    std::is_same_v<T, Error>;
template <typename T>
inline constexpr bool isTimeType = IsSysTime<T>::value || std::is_same_v<T, ZonedTime>;

template <typename T>
concept ByteRange = std::ranges::contiguous_range<const T> && std::ranges::sized_range<const T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<const T>>, std::byte>);
template <typename T>
concept MapLike = std::ranges::input_range<const T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
// A range whose elements are not of its own type (a path iterates over paths).
template <typename T>
concept ListLike = std::ranges::input_range<const T> && !isTextType<T> && !MapLike<T> &&
                   !std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<const T>>, T>;
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};
template <typename T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!ListLike<T>;

// Declared so that the unqualified calls below find to_json by argument-dependent
// lookup only, never a name of an enclosing namespace.
void to_json() = delete;
// A to_json of the user's, next to the type: it needs only a declared nlohmann::json.
template <typename T>
concept ADLToJSON = (std::is_class_v<T> || std::is_enum_v<T>)&&requires(nlohmann::json& j,
                                                                        const T& v) {
  to_json(j, v);
};
// A specialisation of nlohmann::adl_serializer for T.
template <typename T>
concept SerializerToJSON = requires(nlohmann::json& j, const T& v) {
  nlohmann::adl_serializer<T, void>::to_json(j, v);
};

// The order of the tests is the order of precedence, so some kinds appear
// twice.
// NOLINTBEGIN(bugprone-branch-clone)
template <typename T>
constexpr JSONKind jsonKindOf() {
  if constexpr (isErrorType<T>) {
    return JSONKind::Quoted;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || ADLToJSON<T>) {
    return JSONKind::Native;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return JSONKind::Null;
  } else if constexpr (std::is_same_v<T, bool>) {
    return JSONKind::Bool;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    if constexpr (std::is_enum_v<T>) {
      return std::is_signed_v<std::underlying_type_t<T>> ? JSONKind::Int : JSONKind::Uint;
    } else {
      return std::is_signed_v<T> ? JSONKind::Int : JSONKind::Uint;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return JSONKind::Float;
  } else if constexpr (isTextType<T>) {
    return JSONKind::Text;
  } else if constexpr (MapLike<T>) {
    return JSONKind::Map;
  } else if constexpr (ListLike<T>) {
    return JSONKind::List;
  } else if constexpr (TupleLike<T>) {
    return JSONKind::Tuple;
  } else if constexpr (SerializerToJSON<T>) {
    return JSONKind::Native;
  } else if constexpr (IsDuration<T>::value) {
    return JSONKind::Nanos;
  } else if constexpr (StringerValue<T> || isTimeType<T> || Streamable<T>) {
    return JSONKind::Quoted;
  } else {
    return JSONKind::Unsupported;
  }
}
// NOLINTEND(bugprone-branch-clone)

template <typename T>
void jsonFillOf(const void* p, nlohmann::json& j) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    j = v;
  } else if constexpr (ADLToJSON<T>) {
    to_json(j, v);
  } else {
    nlohmann::adl_serializer<T, void>::to_json(j, v);
  }
}

template <typename T>
std::string_view textOf(const T& v) {
  if constexpr (isCharPtr<T>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else if constexpr (isCharArray<T>) {
    std::string_view s(v, std::extent_v<T>);
    // A literal's terminating zero is not part of the text.
    const auto z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
  } else {
    return std::string_view(v);
  }
}

template <typename T>
AnyValue borrow(const T& v) noexcept;

template <typename T>
void jsonScalarOf(const void* p, JSONScalar& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, bool>) {
    out.b = v;
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      out.i = static_cast<std::int64_t>(v);
    } else {
      out.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out.i = static_cast<std::int64_t>(v);
    } else {
      out.u = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    out.d = static_cast<double>(v);
  } else if constexpr (isTextType<T>) {
    if constexpr (isCharPtr<T>) out.null = v == nullptr;
    out.s = textOf(v);
  } else if constexpr (IsDuration<T>::value) {
    out.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  }
}

template <typename T>
std::string_view errorText(const T& v, std::string& scratch) {
  if constexpr (std::is_same_v<T, std::error_code>) {
    scratch = v.message();
    return scratch;
  } else if constexpr (std::is_same_v<T, Error>) {
    scratch = v.Message();
    return scratch;
  } else {
    return v.what();
  }
}

template <typename T>
void textForm(const void* p, std::string& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (Error e = JSONText(borrow(v), out)) throw std::runtime_error(e.Message());
  } else if constexpr (isErrorType<T>) {
    std::string scratch;
    if constexpr (std::is_same_v<T, Error>) {
      if (v.ok()) {
        out += "<nil>";
        return;
      }
    }
    out += errorText(v, scratch);
  } else if constexpr (StringerValue<T>) {
    const auto& s = v.String();
    out += std::string_view(s);
  } else if constexpr (isTextType<T>) {
    if constexpr (isCharPtr<T>) {
      if (v == nullptr) {
        out += "<nil>";
        return;
      }
    }
    out += textOf(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_enum_v<T> && !Streamable<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDefaultFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, ZonedTime>) {
    AppendTimeText(out, v.Instant, v.Offset);
  } else if constexpr (IsSysTime<T>::value) {
    const auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(v);
    AppendTimeText(out, tp, LocalOffset(tp));
  } else if constexpr (IsDuration<T>::value) {
    AppendDurationText(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (MapLike<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      AppendValueText(out, borrow(k));
      out += ':';
      AppendValueText(out, borrow(val));
    }
    out += ']';
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (auto&& e : v) {
      if (!first) out += ' ';
      first = false;
      using E = std::remove_cvref_t<decltype(e)>;
      const E& ref = e;
      AppendValueText(out, borrow(ref));
    }
    out += ']';
  } else if constexpr (Streamable<T>) {
    AppendStreamed(
        out, [](std::ostream& os, const void* q) { os << *static_cast<const T*>(q); }, p);
  } else if constexpr (jsonKindOf<T>() == JSONKind::Native || TupleLike<T> ||
                       std::is_same_v<T, std::nullptr_t>) {
    // Without a text form of its own, a value that has a JSON form shows that.
    // The callers of the text form catch what the value's code throws.
    if (Error e = JSONText(borrow(v), out)) throw std::runtime_error(e.Message());
  } else {
    out += '{';
    out += typeNameOf<T>();
    out += '}';
  }
}

template <typename T>
HeldValue ownedCopy(const void* p);

template <typename T>
bool jsonNilOf(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (requires {
                  { v.IsNil() } -> std::convertible_to<bool>;
                }) {
    return static_cast<bool>(v.IsNil());
  } else {
    return false;
  }
}

template <typename T>
constexpr AnyVTable makeVTable() {
  AnyVTable vt{};
  vt.typeName = &typeNameOf<T>;
  vt.owned = &ownedCopy<T>;
  vt.text = &textForm<T>;
  vt.isText = isTextType<T>;
  if constexpr (StringerValue<T>) {
    vt.stringer = [](const void* p, std::string& out) {
      const auto& s = static_cast<const T*>(p)->String();
      out += std::string_view(s);
    };
  }
  if constexpr (LogWriterValue<T>) {
    vt.logWrite = [](const void* p, ByteSink& w) { return static_cast<const T*>(p)->LogWrite(w); };
  }
  if constexpr (JSONObjectValue<T> || JSONArrayValue<T>) vt.jsonNil = &jsonNilOf<T>;
  if constexpr (JSONObjectValue<T>) {
    vt.jsonObject = [](const void* p, formatters::JSONWriter& w) {
      static_cast<const T*>(p)->WriteJSONMembers(w);
    };
  } else if constexpr (JSONArrayValue<T>) {
    vt.jsonArray = [](const void* p, formatters::JSONWriter& w) {
      static_cast<const T*>(p)->WriteJSONElements(w);
    };
  }
  constexpr JSONKind kind = jsonKindOf<T>();
  vt.jsonKind = kind;
  if constexpr (MapLike<T>) vt.textKeys = isTextType<std::remove_cv_t<typename T::key_type>>;
  if constexpr (kind == JSONKind::Native) vt.jsonFill = &jsonFillOf<T>;
  if constexpr (kind == JSONKind::Bool || kind == JSONKind::Int || kind == JSONKind::Uint ||
                kind == JSONKind::Float || kind == JSONKind::Text || kind == JSONKind::Nanos) {
    vt.jsonScalar = &jsonScalarOf<T>;
  }
  if constexpr (kind == JSONKind::Tuple) {
    vt.forEachTupleElem = [](const void* p, ElemFn fn, void* ctx) -> Error {
      return std::apply(
          [&](const auto&... e) {
            Error err;
            ((err = err ? err : fn(ctx, borrow(e))), ...);
            return err;
          },
          *static_cast<const T*>(p));
    };
  }
  if constexpr (isTimeType<T>) {
    vt.time = [](const void* p, std::chrono::system_clock::time_point& instant,
                 std::chrono::seconds& offset) {
      const T& v = *static_cast<const T*>(p);
      if constexpr (std::is_same_v<T, ZonedTime>) {
        instant = v.Instant;
        offset = v.Offset;
      } else {
        instant = std::chrono::time_point_cast<std::chrono::system_clock::duration>(v);
        offset = LocalOffset(instant);
      }
      return true;
    };
  }
  if constexpr (ByteRange<T>) {
    vt.bytes = [](const void* p) {
      const T& v = *static_cast<const T*>(p);
      return std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)),
                              std::ranges::size(v));
    };
  }
  if constexpr (MapLike<T>) {
    vt.forEachEntry = [](const void* p, EntryFn fn, void* ctx) -> Error {
      for (const auto& [k, val] : *static_cast<const T*>(p)) {
        if (Error e = fn(ctx, borrow(k), borrow(val))) return e;
      }
      return {};
    };
  } else if constexpr (ListLike<T>) {
    vt.forEach = [](const void* p, ElemFn fn, void* ctx) -> Error {
      for (auto&& e : *static_cast<const T*>(p)) {
        using E = std::remove_cvref_t<decltype(e)>;
        const E& ref = e;
        if (Error err = fn(ctx, borrow(ref))) return err;
      }
      return {};
    };
  }
  return vt;
}

template <typename T>
inline constexpr AnyVTable anyVTable = makeVTable<T>();

}  // namespace detail

// A dynamically typed value, possibly empty, that borrows an object of the
// caller: valid only while that object lives. It owns nothing, so it is
// trivially copyable and destructible and a field costs nothing to build or
// drop; what keeps a value beyond the logging call (OwnedFields) copies it
// into a HeldValue of its own.
class AnyValue {
 public:
  constexpr AnyValue() noexcept = default;
  // A value at `p` handled by the operations of `vt`.
  constexpr AnyValue(const void* p, const detail::AnyVTable* vt) noexcept : ptr_(p), vt_(vt) {}

  // Whether a value is held, the address of the value, and its operations.
  bool HasValue() const noexcept { return ptr_ != nullptr; }
  const void* get() const noexcept { return ptr_; }
  const detail::AnyVTable* vtable() const noexcept { return vt_; }

  // A value borrowing `v`: it must outlive every use of this AnyValue.
  template <typename T>
  static AnyValue Borrow(const T& v) noexcept {
    return detail::borrow(v);
  }

 private:
  const void* ptr_ = nullptr;
  const detail::AnyVTable* vt_ = nullptr;
};

namespace detail {

// An owning copy of a value, made by the value's vtable; move-only. The copy
// is immutable, so views of it (AnyValue) may be read from any thread.
class HeldValue {
 public:
  HeldValue() noexcept = default;
  HeldValue(void* p, const AnyVTable* vt, void (*destroy)(void*)) noexcept
      : p_(p), vt_(vt), destroy_(destroy) {}
  HeldValue(HeldValue&& o) noexcept : p_(o.p_), vt_(o.vt_), destroy_(o.destroy_) { o.p_ = nullptr; }
  HeldValue& operator=(HeldValue&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      vt_ = o.vt_;
      destroy_ = o.destroy_;
    }
    return *this;
  }
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;
  ~HeldValue() { reset(); }

  AnyValue view() const noexcept { return p_ == nullptr ? AnyValue() : AnyValue(p_, vt_); }

 private:
  void reset() noexcept {
    if (p_ != nullptr) destroy_(p_);
    p_ = nullptr;
  }
  void* p_ = nullptr;
  const AnyVTable* vt_ = nullptr;
  void (*destroy_)(void*) = nullptr;
};

template <typename C>
HeldValue hold(C* copy) noexcept {
  return HeldValue(copy, &anyVTable<C>, [](void* q) { delete static_cast<C*>(q); });
}

}  // namespace detail

namespace detail {

template <typename T>
AnyValue borrow(const T& v) noexcept {
  using U = std::remove_cv_t<T>;
  static_assert(!std::is_same_v<U, AnyValue>, "an AnyValue cannot be wrapped in another one");
  return AnyValue(static_cast<const void*>(std::addressof(v)), &anyVTable<U>);
}

template <typename T>
HeldValue ownedCopy(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (isCharPtr<T>) {
    if (v == nullptr) return {};
    return hold(new std::string(v));
  } else if constexpr (isCharArray<T> || std::is_same_v<T, std::string_view>) {
    return hold(new std::string(textOf(v)));
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    // A copy through a base class reference would lose the message.
    return hold(new Error(Error::New(v.what())));
  } else if constexpr (IsSpan<T>::value) {
    using E = std::remove_cv_t<typename T::element_type>;
    return hold(new std::vector<E>(v.begin(), v.end()));
  } else if constexpr (std::is_array_v<T>) {
    using E = std::remove_cv_t<std::remove_extent_t<T>>;
    return hold(new std::vector<E>(std::begin(v), std::end(v)));
  } else {
    static_assert(std::is_copy_constructible_v<T>,
                  "orvik: a field value must be copy constructible (it is copied when the "
                  "level is enabled)");
    return hold(new T(v));
  }
}

}  // namespace detail
}  // namespace orvik
