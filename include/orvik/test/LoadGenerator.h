// A burst of concurrent logging for load tests: tasks that each log records
// the targets should write (with a "good" marker) and, where the level
// allows it, records at Trace they should filter out (a "fail" marker).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "orvik/CallSite.h"
#include "orvik/Level.h"

namespace orvik {
class Orvik;
}

namespace orvik::test {

// Settings of DoSomeLogging.
struct DoSomeLoggingCfg {
  // The engine to log through; required, and it must outlive the call.
  ::orvik::Orvik* Orvik = nullptr;
  std::int64_t Goroutines = 0;        // tasks to start; 0 or less starts none
  std::int64_t Loops = 0;             // iterations per task
  std::string GoodToken;              // carried by every record meant to be written
  std::string BadToken;               // carried by every record meant to be filtered out
  Level Lvl;                          // level of the records meant to be written
  std::chrono::nanoseconds Delay{0};  // pause after each iteration; 0 or less: none
};

// Starts the tasks, waits for all of them and returns (logged, filtered):
// the numbers of Log calls made for each kind of record, counted afresh for
// every call. Goroutines times Loops must stay below 2^31. The records name
// `caller` (by default the place of this call) as their caller, not the
// generator's own loop.
std::pair<std::int32_t, std::int32_t> DoSomeLogging(const DoSomeLoggingCfg& cfg,
                                                    CallSite caller = CallSite::Current());

// Draws a uniform integer in [0, bound) from the process-wide source the
// load generator uses; safe to call from any number of threads.
std::int64_t RandomBelow(std::int64_t bound);

}  // namespace orvik::test
