// Engine-side access to a record's private members. Only the engine (and
// tests that build records by hand) use it.
#pragma once

#include "orvik/LogRec.h"

namespace orvik::detail {

// Static functions that return references straight into the record passed in, so callers read and
// assign its members in place. Nothing is copied, locked or checked here, and a reference must not
// be used after its record is gone.
struct RecAccess {
  static ZonedTime& time(LogRec& r) { return r.time_; }
  static Level& level(LogRec& r) { return r.level_; }
  static Logger& logger(LogRec& r) { return r.logger_; }
  static std::string& msg(LogRec& r) { return r.msg_; }
  static CallSite& where(LogRec& r) { return r.where_; }
  static OwnedFields& fields(LogRec& r) { return r.fields_; }
  static std::array<std::uintptr_t, DefaultMaxStackFrames>& stackPC(LogRec& r) {
    return r.stackPC_;
  }
  static int& stackCount(LogRec& r) { return r.stackCount_; }
  static std::shared_ptr<FlushSignal>& flush(LogRec& r) { return r.flush_; }
  // For a const record: the pointer cannot be replaced through this reference, though the signal
  // it points to stays mutable.
  static const std::shared_ptr<FlushSignal>& flush(const LogRec& r) { return r.flush_; }
  static std::vector<StackFrame>& frames(LogRec& r) { return r.frames_; }
  static std::vector<Field>& fieldsAll(LogRec& r) { return r.fieldsAll_; }
  static std::string& caller(LogRec& r) { return r.caller_; }
  static std::int64_t& threadID(LogRec& r) { return r.threadID_; }
  static std::string& threadName(LogRec& r) { return r.threadName_; }
  // Hands out the atomic itself, which cannot be copied, so operations through the reference stay
  // atomic.
  static std::atomic<int>& refs(LogRec& r) { return r.refs_; }
  // A reference to the pointer, so assigning through it changes which pool the record points to.
  static RecordPool*& pool(LogRec& r) { return r.pool_; }
};

}  // namespace orvik::detail
