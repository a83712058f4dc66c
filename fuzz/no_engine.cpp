// The fuzz targets run the formatters and the configuration readers without
// an engine: what they reach of the engine's side is answered here as for
// a logger that has no engine (a record's logger then has no name).
#include "orvik/Logger.h"

namespace orvik {

std::string_view Logger::Name() const noexcept { return {}; }

}  // namespace orvik
