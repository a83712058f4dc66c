// Targets: where formatted records go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Context.h"
#include "orvik/Error.h"

namespace orvik {

class LogRec;

// How a target that learns only later whether its records were written (from
// a peer that acknowledges them) tells the engine: each call counts records
// on the target's own counters (the metrics' logged, errors and dropped).
// The engine hands one to the target through Target::SettlesLater. Its calls
// may come from any thread, never block, never fail, and stay safe for as
// long as the target holds the reference, also after the engine has gone
// (they then count nothing).
class Settlements {
 public:
  virtual ~Settlements() = default;
  // `records` reached their destination: counted as logged.
  virtual void Written(std::uint64_t records) noexcept = 0;
  // `records` were refused or failed after their Write had succeeded:
  // counted as errors. The target reports why through its own results (a
  // later Write, Flush or Shutdown error).
  virtual void Failed(std::uint64_t records) noexcept = 0;
  // `records` were given up with their fate unknown (still unanswered when
  // the target closed): counted as dropped, never as written.
  virtual void Dropped(std::uint64_t records) noexcept = 0;
};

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
  // What the engine's shutdown calls, with the context that bounds the whole
  // shutdown: a target whose orderly end waits for its peer (the server's end
  // of a session) waits no longer than `ctx`. The default calls Shutdown().
  virtual Error ShutdownWithin(const Context& ctx) {
    (void)ctx;
    return Shutdown();
  }
  // Called instead of Init when Orvik::RestartAfterFork registers the
  // target again in a child process. Whatever the target held in the parent
  // (connections, files, locks) is a copy the parent still uses: drop it
  // without closing anything that would disturb the parent, then set up
  // afresh. The default calls Init again.
  virtual Error InitAfterFork() { return Init(); }
  // A target that settles its records later keeps `settlements` and answers
  // true: a Write that succeeds then counts nothing, and the target reports
  // every record whose Write succeeded exactly once through `settlements`
  // (a Write that fails still counts its record as an error at once). Asked
  // once, before Init or InitAfterFork. The default answers false: a
  // successful Write counts its record as logged.
  virtual bool SettlesLater(std::shared_ptr<Settlements> settlements) {
    (void)settlements;
    return false;
  }
};

// The name of the target's concrete type, as the default host name uses it
// (for example "orvik::targets::Writer").
std::string TypeName(const Target& target);
// A text that identifies the target object: its type name and address.
std::string Describe(const Target& target);

}  // namespace orvik
