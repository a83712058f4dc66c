// Test access to a syslog target's client state.
#pragma once

#include <string>

#include "orvik/targets/Syslog.h"

namespace orvik::targets::detail {

struct SyslogAccess {
  // True while the target's client holds a connection not known to be closed.
  static bool Connected(const Syslog& s);
  // The local "address:port" of the target's TCP or TLS connection, empty
  // without one: a different value means the target reconnected.
  static std::string LocalAddress(const Syslog& s);
};

}  // namespace orvik::targets::detail
