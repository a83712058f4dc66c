// The to_json of light_headers_json.h, where the full JSON header is included.
#include "unit/light_headers_json.h"

#include <nlohmann/json.hpp>

namespace lighttest {
void to_json(nlohmann::json& j, const Celsius& c) { j = nlohmann::json{{"celsius", c.v}}; }
}  // namespace lighttest

void nlohmann::adl_serializer<lighttest::Kelvin>::to_json(nlohmann::json& j,
                                                          const lighttest::Kelvin& k) {
  j = nlohmann::json{{"kelvin", k.v}};
}
