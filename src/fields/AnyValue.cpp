#include "orvik/AnyValue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>

#include "orvik/Field.h"
#include "orvik/LogRec.h"
#include "orvik/Text.h"

namespace orvik {

AnyValue AnyValue::Owned() const {
  if (IsOwned()) return *this;
  return vt_->owned(ptr_);
}

namespace detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> s(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  if (status != 0 || !s) return mangled;
  std::string name = s.get();
  // The library's own spelling of the standard text type.
  static constexpr std::string_view longString =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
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

Field Time(std::string_view key, const ZonedTime& t) noexcept {
  return detail::anyField(key, TimeType, AnyValue::Borrow(t));
}

}  // namespace orvik
