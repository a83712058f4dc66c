// A library that logs through constant call sites and is then unloaded:
// its records' descriptors, message and keys are its own static data. It
// uses the host program's engine (the host exports its symbols), and it is
// built without unique symbols, so that dlclose really unmaps it.

#include "orvik/Logger.h"

extern "C" [[gnu::visibility("default")]] void orvik_site_plugin_log(const orvik::Logger* log,
                                                                     int n) {
  ORVIK_SITE_INFO(*log, "from the plugin", Int("n", n), String("where", "plugin text"));
}
