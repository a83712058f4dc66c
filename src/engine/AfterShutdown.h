// What a record logged after its engine shut down can still reach. Only
// the default engine has one (a writer to standard error); it is reached on
// the engine's slow path alone, so a logging call pays nothing for it.
#pragma once

#include <span>
#include <string_view>

#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"

namespace orvik {
class Logger;
}

namespace orvik::detail {

// Called from any thread, at any time after shutdown (also from static
// destructors): implementations keep everything they use alive for good.
class AfterShutdown {
 public:
  virtual ~AfterShutdown() = default;
  virtual bool Enabled(const Level& level) const noexcept = 0;
  virtual void Write(const Logger& logger, const Level& level, std::string_view msg,
                     const CallSite& where, std::span<const Field> fields) noexcept = 0;
};

}  // namespace orvik::detail
