// JSON configuration of levels and of the JSON formatter's settings: read
// from and written to nlohmann::json objects, errors as values.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "orvik/Error.h"
#include "orvik/Level.h"
#include "orvik/formatters/JSON.h"

namespace orvik {

// {"id":4,"name":"info","color":36}; "stacktrace" only when true, "color"
// only when not 0.
nlohmann::json ToConfig(const Level& level);
// Reads a level; "id" (0..MaxLevelID) and "name" are required, "stacktrace"
// and "color" optional. Unknown keys, wrong types and an id above MaxLevelID
// are errors.
Result<Level> LevelFromConfig(const nlohmann::json& cfg);

// Every setting under its key ("disable_timestamp", ..., "key_caller").
nlohmann::json ToConfig(const formatters::JSON& f);
// Sets the settings named in `cfg` on `f` (others are left as they are).
// Unknown keys and wrong types are errors, and then nothing is changed.
// Must be done before `f` is first used.
Error ApplyConfig(formatters::JSON& f, const nlohmann::json& cfg);
// A new formatter with the defaults and then the settings of `cfg`.
Result<std::shared_ptr<formatters::JSON>> JSONFromConfig(const nlohmann::json& cfg);

}  // namespace orvik
