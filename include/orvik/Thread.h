// The logging thread's identity in records: its id and its name.
#pragma once

#include <string_view>

#include "orvik/Error.h"

namespace orvik {

// Names the calling thread for the operating system (pthread_setname_np,
// which keeps the first 15 bytes) and for Orvik's records, which carry the
// whole name from then on. A thread's name is otherwise read once, when it
// first logs: a rename made with pthread_setname_np later is not seen.
// Records already queued when the thread renames itself may carry the new
// name.
Error SetThreadName(std::string_view name);

}  // namespace orvik
