// Builds log records by hand, as the engine would after preparing them, so
// formatters and targets can be tested without an engine.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/LogRec.h"

namespace orvik::testing {

// 2021-06-30 12:05:09.123 UTC.
ZonedTime SampleTime(std::chrono::seconds offset = std::chrono::seconds(0));

// Fields given to the builder are copied into the record (its OwnedFields),
// so their views may die after Fields() returns. Frame texts must outlive the
// record (literals are fine).
class RecordBuilder {
 public:
  RecordBuilder();

  RecordBuilder& Time(ZonedTime t);
  RecordBuilder& Level(const orvik::Level& l);
  RecordBuilder& Msg(std::string_view m);
  RecordBuilder& Fields(std::initializer_list<Field> fs);
  RecordBuilder& Fields(const std::vector<Field>& fs);
  RecordBuilder& Frames(std::vector<StackFrame> frames);
  RecordBuilder& Caller(std::string_view c);
  // Sets only the location; Caller stays what it was (the engine derives it).
  RecordBuilder& Location(const CallSite& where);
  RecordBuilder& Logger(const orvik::Logger& l);
  // Makes the record a flush marker.
  RecordBuilder& FlushMarker();

  std::unique_ptr<LogRec> Build();

 private:
  std::unique_ptr<LogRec> rec_;
};

}  // namespace orvik::testing
