/*
 * Turns type-erased values into JSON or plain text through the function table each value carries.
 * For JSON, the table's kind picks a case, containers recurse element by element into a tree, and
 * the finished tree is dumped in one go. Errors travel back as return values, and exceptions
 * thrown on the way are converted to errors at the JSON entry point. The remaining helpers supply
 * text for streamed values, type names, floats, durations and times.
 */
#include "orvik/AnyValue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvik/Field.h"
#include "orvik/LogRec.h"
#include "orvik/Text.h"

namespace orvik {

namespace detail {

namespace {

// Builds the JSON value of `v`; the value's own code may throw.
Error buildJSON(const AnyValue& v, nlohmann::json& j) {
  if (!v.HasValue()) {
    j = nullptr;
    return {};
  }
  const AnyVTable* vt = v.vtable();
  JSONScalar s;
  // Filled once up front for the scalar cases below; kinds without this function leave the scalar
  // unused.
  if (vt->jsonScalar != nullptr) vt->jsonScalar(v.get(), s);
  // Captures nothing, so that it converts to a plain function pointer; the array being filled
  // travels through ctx instead.
  auto push = [](void* ctx, const AnyValue& e) -> Error {
    nlohmann::json x;
    if (Error err = buildJSON(e, x)) return err;
    static_cast<nlohmann::json*>(ctx)->push_back(std::move(x));
    return {};
  };
  switch (vt->jsonKind) {
    case JSONKind::Null:
      j = nullptr;
      return {};
    case JSONKind::Bool:
      j = s.b;
      return {};
    case JSONKind::Int:
    // A duration is written as its bare integer count, with no unit.
    case JSONKind::Nanos:
      j = s.i;
      return {};
    case JSONKind::Uint:
      j = s.u;
      return {};
    case JSONKind::Float:
      // JSON has no NaN or infinity: the library writes these as null when the tree is dumped.
      j = s.d;
      return {};
    case JSONKind::Text:
      if (s.null) {
        j = nullptr;
      } else {
        j = std::string(s.s);
      }
      return {};
    case JSONKind::Quoted: {
      // Escaping is left to the dump, so the text goes into the tree raw.
      std::string t;
      vt->text(v.get(), t);
      j = std::move(t);
      return {};
    }
    case JSONKind::List:
      j = nlohmann::json::array();
      return vt->forEach(v.get(), push, &j);
    case JSONKind::Tuple:
      j = nlohmann::json::array();
      return vt->forEachTupleElem(v.get(), push, &j);
    case JSONKind::Map:
      // Only text keys can name JSON members. With other keys the map becomes an array of pairs: 1
      // mapped to true gives [[1,true]], not {"1":true}.
      if (vt->textKeys) {
        j = nlohmann::json::object();
        return vt->forEachEntry(
            v.get(),
            [](void* ctx, const AnyValue& k, const AnyValue& val) -> Error {
              nlohmann::json x;
              if (Error err = buildJSON(val, x)) return err;
              std::string key;
              // A key that holds no value becomes the empty string.
              if (k.HasValue()) k.vtable()->text(k.get(), key);
              // As nlohmann builds an object from a range: the first of equal keys stays.
              static_cast<nlohmann::json*>(ctx)->emplace(std::move(key), std::move(x));
              return {};
            },
            &j);
      }
      j = nlohmann::json::array();
      return vt->forEachEntry(
          v.get(),
          [](void* ctx, const AnyValue& k, const AnyValue& val) -> Error {
            nlohmann::json pair = nlohmann::json::array();
            nlohmann::json x;
            if (Error err = buildJSON(k, x)) return err;
            pair.push_back(std::move(x));
            if (Error err = buildJSON(val, x)) return err;
            pair.push_back(std::move(x));
            static_cast<nlohmann::json*>(ctx)->push_back(std::move(pair));
            return {};
          },
          &j);
    case JSONKind::Native:
      vt->jsonFill(v.get(), j);
      return {};
    case JSONKind::Unsupported:
      break;
  }
  // Nested values come through here too, so one unsupported element makes its own buildJSON call
  // fail, and that error is handed to the container's iteration.
  return Error::New("json: unsupported type: " + std::string(vt->typeName()));
}

}  // namespace

// Appends to out only once the whole tree is built and dumped, so a failure leaves out as it was.
Error JSONText(const AnyValue& v, std::string& out) {
  try {
    nlohmann::json j;
    if (Error e = buildJSON(v, j)) return e;
    // Compact output on one line; invalid UTF-8 is replaced by U+FFFD, where the library's default
    // would throw.
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {};
  } catch (...) {
    return ErrorFromException(std::current_exception());
  }
}

void AppendStreamed(std::string& out, void (*put)(std::ostream&, const void*), const void* p) {
  std::ostringstream os;
  put(os, p);
  out += os.str();
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> s(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  if (status != 0 || !s) return mangled;
  std::string name = s.get();
  // The library's own spelling of the standard text type.
  static constexpr std::string_view longString =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  // Replaces every occurrence, as in a map from string to string. The search resumes at p, which
  // is fine because the replacement doesn't contain the long spelling.
  for (auto p = name.find(longString); p != std::string::npos; p = name.find(longString, p)) {
    name.replace(p, longString.size(), "std::string");
  }
  return name;
}

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(tm.tm_gmtoff);
}

void AppendDefaultFloat(std::string& out, double v) { AppendG(out, v); }

void AppendDurationText(std::string& out, std::int64_t nanos) { AppendDuration(out, nanos); }

void AppendTimeText(std::string& out, std::chrono::system_clock::time_point instant,
                    std::chrono::seconds offset) {
  AppendZonedTime(out, instant, offset);
}

void AppendValueText(std::string& out, const AnyValue& v) {
  if (!v.HasValue()) {
    out += "<nil>";
    return;
  }
  v.vtable()->text(v.get(), out);
}

// Must be given a non-null pointer, since rethrowing a null one is undefined. Rethrowing is how
// the exception's type, and with it the message, is recovered.
Error ErrorFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

}  // namespace detail

// The field borrows t instead of copying it, so t must outlive every use of the field; don't pass
// a temporary that ends before the record is built.
Field Time(std::string_view key, const ZonedTime& t) noexcept {
  return detail::anyField(key, TimeType, AnyValue::Borrow(t));
}

}  // namespace orvik
