// Ends a server process a test started: SIGTERM, then, after `limit`
// without an exit, SIGKILL; always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace orvik::testing {

void EndChildProcess(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace orvik::testing
