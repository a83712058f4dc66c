// Texts in the targets' JSON configuration objects. A JSON string holds
// Unicode text only, while a path on Linux (and so a tag or a host name taken
// from one) may be any bytes but NUL: a text that is valid UTF-8 is written as
// a plain JSON string, and any other as an array of its valid UTF-8 runs
// (strings) and its remaining bytes (integers 0..255), which reads back to
// the same bytes. "caf\xe9.log" becomes ["caf", 233, ".log"].
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "orvik/Error.h"

namespace orvik::targets::detail {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF): exactly the texts a JSON dump accepts.
bool IsUTF8(std::string_view s) noexcept;

// The JSON form of `s` described above.
nlohmann::ordered_json TextToJSON(std::string_view s);

// Reads either form into `out`; false (with `out` unchanged) when `v` is
// neither a string nor such an array.
bool TextFromJSON(const nlohmann::json& v, std::string& out);

// Serialises a configuration object. Never throws: the texts in it went
// through TextToJSON, and when even memory runs out the result is empty.
std::string DumpOptions(const nlohmann::ordered_json& j) noexcept;

// Reads the integer option `key` into `out`; on failure an error that
// starts with `what` ("file options") and names the key: a value that is
// not an integer, or one above the largest int64.
Error IntegerFromJSON(std::string_view what, const std::string& key, const nlohmann::json& v,
                      std::int64_t& out);

}  // namespace orvik::targets::detail
