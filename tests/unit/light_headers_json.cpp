// The to_json of light_headers_json.h, where the full JSON header is included.
#include "unit/light_headers_json.h"

#include <nlohmann/json.hpp>

namespace lighttest {
void to_json(nlohmann::json& j, const Celsius& c) { j = nlohmann::json{{"celsius", c.v}}; }
}  // namespace lighttest
