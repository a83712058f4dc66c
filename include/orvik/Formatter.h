// Formatters turn one prepared record into bytes.
#pragma once

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Level.h"

namespace orvik {

class LogRec;

// One instance may serve several targets, so Format is called from several
// target workers at once, and IsStacktraceNeeded also from logging threads:
// implementations must allow concurrent calls. They must not keep the record
// or the buffer after returning. Format runs on the engine's own threads: a
// record it logs through the same engine never waits for room (it is put
// once, else dropped and counted in Orvik::DroppedOnEngineThreads), and
// Flush or Shutdown called from here fail at once.
class Formatter {
 public:
  virtual ~Formatter() = default;

  // Appends one record to `buf`. `level` is the level record the target's
  // filter returned (its Name is printed, its Stacktrace flag decides the
  // stack trace). On failure the buffer's contents are to be discarded.
  virtual Error Format(const LogRec& rec, const Level& level, Buffer& buf) const = 0;

  // True when every record this formatter writes needs its stack captured.
  virtual bool IsStacktraceNeeded() const = 0;
};

}  // namespace orvik
