// One call of each level macro, each with an argument that calls a function
// of its own, compiled under several ORVIK_ACTIVE_LEVEL settings: the
// objects show which calls left code behind (check_removal.cmake).
#include "orvik/Logger.h"

extern "C" {
int orvik_probe_panic(int);
int orvik_probe_fatal(int);
int orvik_probe_error(int);
int orvik_probe_warn(int);
int orvik_probe_info(int);
int orvik_probe_debug(int);
int orvik_probe_trace(int);

void orvik_probe_calls(const orvik::Logger& log, int v) {
#ifndef ORVIK_PROBE_NO_CALLS
  ORVIK_PANIC(log, "panic", orvik::Int("v", orvik_probe_panic(v)));
  ORVIK_FATAL(log, "fatal", orvik::Int("v", orvik_probe_fatal(v)));
  ORVIK_ERROR(log, "error", orvik::Int("v", orvik_probe_error(v)));
  ORVIK_WARN(log, "warn", orvik::Int("v", orvik_probe_warn(v)));
  ORVIK_INFO(log, "info", orvik::Int("v", orvik_probe_info(v)));
  ORVIK_DEBUG(log, "debug", orvik::Int("v", orvik_probe_debug(v)));
  ORVIK_TRACE(log, "trace", orvik::Int("v", orvik_probe_trace(v)));
#else
  (void)log, (void)v;
#endif
}
}
