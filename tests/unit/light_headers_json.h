// A user type whose JSON form is defined in a file of its own; its header
// needs only nlohmann's forward declarations.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace lighttest {
struct Celsius {
  double v;
};
void to_json(nlohmann::json& j, const Celsius& c);
// Made JSON by a specialisation of nlohmann's serialiser instead.
struct Kelvin {
  double v;
};
}  // namespace lighttest

template <>
struct nlohmann::adl_serializer<lighttest::Kelvin> {
  static void to_json(nlohmann::json& j, const lighttest::Kelvin& k);
};
