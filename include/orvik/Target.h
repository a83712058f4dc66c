// Targets: where formatted records go.
#pragma once

#include <string>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Error.h"

namespace orvik {

class LogRec;

// The engine calls Init once at registration (a failure stops it), Write
// from the target's own worker only (one record at a time, never
// concurrently with another Write), and Shutdown once at the end. When a
// shutdown deadline passes while Write is still running, Shutdown may run
// while that Write is still inside the target: implementations must make
// that overlap safe. Write runs on the engine's own threads: a record it logs
// through the same engine never waits for room (it is put once, else dropped
// and counted in Orvik::DroppedOnEngineThreads), and Flush or Shutdown
// called from here fail at once.
class Target {
 public:
  virtual ~Target() = default;
  // Called once when the target is registered (AddTarget), before any
  // Write; an error refuses the registration.
  virtual Error Init() = 0;
  // Writes `bytes` (one formatted record); `rec` is the record they came
  // from, valid only during the call.
  virtual IOResult Write(std::string_view bytes, const LogRec& rec) = 0;
  // Called from the target's worker when an engine flush has written every
  // record queued before it (and so also before shutdown); an error is
  // reported like a failed Write. Targets that buffer nothing keep this one.
  virtual Error Flush() { return {}; }
  virtual Error Shutdown() = 0;
  // Called instead of Init when Orvik::RestartAfterFork registers the
  // target again in a child process. Whatever the target held in the parent
  // (connections, files, locks) is a copy the parent still uses: drop it
  // without closing anything that would disturb the parent, then set up
  // afresh. The default calls Init again.
  virtual Error InitAfterFork() { return Init(); }
};

// The name of the target's concrete type, as the default host name uses it
// (for example "orvik::targets::Writer").
std::string TypeName(const Target& target);
// A text that identifies the target object: its type name and address.
std::string Describe(const Target& target);

}  // namespace orvik
