// A user type whose JSON form is defined in a file of its own; its header
// needs only nlohmann's forward declarations.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace lighttest {
struct Celsius {
  double v;
};
void to_json(nlohmann::json& j, const Celsius& c);
}  // namespace lighttest
