/*
 * Turns option texts and integers into JSON values and back without losing bytes that are not
 * UTF-8. IsUTF8 and TextToJSON walk a text with the same sequenceLength, so the array form is used
 * exactly when that walk meets a byte it refuses. TextFromJSON and IntegerFromJSON report failure
 * through their return value and leave their output as it was.
 */
#include "targets/OptionText.h"

#include <cstdint>

namespace orvik::targets::detail {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t sequenceLength(std::string_view s) noexcept {
  // Needs a non-empty `s`, since the first byte is read unchecked.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first, so that b(1) is not read past the end of a sequence cut short: E2
  // 82 alone gives 0, E2 82 AC gives 3.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool IsUTF8(std::string_view s) noexcept {
  while (!s.empty()) {
    const std::size_t n = sequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

nlohmann::ordered_json TextToJSON(std::string_view s) {
  if (IsUTF8(s)) return std::string(s);
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  std::string run;
  while (!s.empty()) {
    const std::size_t n = sequenceLength(s);
    if (n == 0) {
      if (!run.empty()) parts.push_back(std::move(run));
      run.clear();
      // The cast keeps the byte non-negative: 0xE9 is stored as 233, where a signed char would
      // give -23, which TextFromJSON refuses.
      parts.push_back(static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
    } else {
      run.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  if (!run.empty()) parts.push_back(std::move(run));
  return parts;
}

bool TextFromJSON(const nlohmann::json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (!v.is_array()) return false;
  std::string text;
  for (const auto& part : v) {
    if (part.is_string()) {
      text += part.get_ref<const std::string&>();
    } else if (part.is_number_unsigned() && part.get<std::uint64_t>() <= 255) {
      text += static_cast<char>(part.get<std::uint64_t>());
    } else {
      return false;
    }
  }
  out = std::move(text);
  return true;
}

std::string DumpOptions(const nlohmann::ordered_json& j) noexcept {
  try {
    return j.dump();
  } catch (...) {
    return {};
  }
}

Error IntegerFromJSON(std::string_view what, const std::string& key, const nlohmann::json& v,
                      std::int64_t& out) {
  // is_number_integer is true for unsigned values too, so this test must come first: otherwise
  // 2^63 would wrap to a negative number instead of being reported as out of range.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return Error::New(std::string(what) + ": \"" + key + "\" is out of range");
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else {
    return Error::New(std::string(what) + ": \"" + key + "\" must be an integer, got " +
                      v.type_name());
  }
  return {};
}

}  // namespace orvik::targets::detail
