// One log record on its way from a logging call to the targets, and the
// types it carries: a point in time with its zone offset, and resolved
// stack frames.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/CallSite.h"
#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"
#include "orvik/OwnedFields.h"

namespace orvik {

// A point in time together with the offset from UTC of the zone it was
// taken in (east positive).
struct ZonedTime {
  // The instant, and the offset from UTC of its zone.
  std::chrono::system_clock::time_point Instant{};
  std::chrono::seconds Offset{0};
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The current time in the process's local zone.
ZonedTime Now();
// `tp` in the process's local zone.
ZonedTime InLocalZone(std::chrono::system_clock::time_point tp);

// One resolved stack frame. The texts refer to the engine's process-wide
// resolution cache and stay valid for the life of the process.
struct StackFrame {
  // The frame's program counter.
  std::uintptr_t PC = 0;
  std::string_view Function;  // qualified name in path/package.name form
  std::string_view File;      // source path; empty when unknown
  // The source line; 0 when unknown.
  std::int64_t Line = 0;
  std::uintptr_t Entry = 0;  // the function's entry address; 0 when unknown
  // The path of the executable or shared object that holds PC, and PC's
  // offset into it (PC less the object's load bias: what offline tools
  // take), so that a frame without debug information can still be traced.
  std::string_view Module;  // empty when unknown
  std::uintptr_t Offset = 0;
};

inline constexpr int DefaultMaxStackFrames = 30;

namespace detail {
struct RecAccess;
struct FlushSignal;
class RecordPool;
}  // namespace detail

// A record is created on the logging thread, completed once on the engine
// worker and then only read, possibly by several target workers at once.
// The queue hand-offs order every read after the completion, so the
// accessors take no lock. Formatters get records by reference; the engine
// keeps a record alive (and reuses it afterwards) while any queue or worker
// holds it.
class LogRec {
 public:
  LogRec() = default;
  LogRec(const LogRec&) = delete;
  LogRec& operator=(const LogRec&) = delete;

  // When the record was logged, its level, and the logger it was logged
  // through.
  const ZonedTime& Time() const noexcept { return time_; }
  const orvik::Level& Level() const noexcept { return level_; }
  const orvik::Logger& Logger() const noexcept { return logger_; }
  // The name of the logger that logged it; empty for an unnamed one.
  std::string_view LoggerName() const noexcept { return logger_.Name(); }
  // The id (the system's thread id) and name of the thread that logged it;
  // 0 and empty for records not made by a logging call.
  std::int64_t ThreadID() const noexcept { return threadID_; }
  std::string_view ThreadName() const noexcept { return threadName_; }
  // The logger's fields followed by the record's own.
  std::span<const Field> Fields() const noexcept { return fieldsAll_; }
  std::string_view Msg() const noexcept { return msg_; }
  // Kept frames, innermost first.
  std::span<const StackFrame> StackFrames() const noexcept { return frames_; }
  // The logging call's file and line; unknown (empty file, line 0) for
  // records not made by a logging call.
  const CallSite& Location() const noexcept { return where_; }
  // directory/file:line of the logging call, or, for a record without a
  // location, of the first kept frame with a file; may be empty.
  std::string_view Caller() const noexcept { return caller_; }
  bool IsFlushMarker() const noexcept { return flush_ != nullptr; }

  // The record's text form: its plain line without surrounding white space,
  // "[flusher]" for a flush marker.
  std::string String() const;

 private:
  friend struct detail::RecAccess;

  ZonedTime time_;
  orvik::Level level_;
  orvik::Logger logger_;
  std::string msg_;
  CallSite where_;
  bool newline_ = false;
  OwnedFields fields_;
  std::array<std::uintptr_t, DefaultMaxStackFrames> stackPC_{};
  int stackCount_ = 0;
  std::shared_ptr<detail::FlushSignal> flush_;
  std::vector<StackFrame> frames_;
  std::vector<Field> fieldsAll_;
  std::string caller_;
  std::int64_t threadID_ = 0;
  std::string threadName_;

  // Engine bookkeeping: references held by queues and workers, and the
  // pool the record returns to when the last one is dropped.
  std::atomic<int> refs_{0};
  detail::RecordPool* pool_ = nullptr;
};

}  // namespace orvik
