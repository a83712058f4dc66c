// Test access to a syslog target's client state.
#pragma once

#include "orvik/targets/Syslog.h"

namespace orvik::targets::detail {

struct SyslogAccess {
  // True while the target's client holds a connection not known to be closed.
  static bool Connected(const Syslog& s);
};

}  // namespace orvik::targets::detail
