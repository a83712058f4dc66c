/*
 * Each setter writes straight into one heap-allocated LogRec through RecAccess and returns the
 * builder, so calls can be chained. The constructor fills in a sample time and the Info level,
 * which a test overrides only where they matter. Build moves the record out and leaves the builder
 * empty, so it has to be the last call: a setter after it would dereference null.
 */
#include "record_builder.h"

#include "RecAccess.h"

namespace orvik::testing {

using detail::RecAccess;

ZonedTime SampleTime(std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_days day = year(2021) / June / 30;
  return ZonedTime{day + hours(12) + minutes(5) + seconds(9) + milliseconds(123), offset};
}

RecordBuilder::RecordBuilder() : rec_(std::make_unique<LogRec>()) {
  RecAccess::time(*rec_) = SampleTime();
  RecAccess::level(*rec_) = orvik::Level::Info;
}

RecordBuilder& RecordBuilder::Time(ZonedTime t) {
  RecAccess::time(*rec_) = t;
  return *this;
}

RecordBuilder& RecordBuilder::Level(const orvik::Level& l) {
  RecAccess::level(*rec_) = l;
  return *this;
}

RecordBuilder& RecordBuilder::Msg(std::string_view m) {
  RecAccess::msg(*rec_) = std::string(m);
  return *this;
}

RecordBuilder& RecordBuilder::Fields(std::initializer_list<Field> fs) {
  // The temporary vector lives until the other overload returns, which is long enough because that
  // one copies the fields.
  return Fields(std::vector<Field>(fs));
}

RecordBuilder& RecordBuilder::Fields(const std::vector<Field>& fs) {
  OwnedFields& own = RecAccess::fields(*rec_);
  own.Assign(fs);
  // The list is taken from the owned copies, not from fs, so Assign has to run first.
  auto all = own.Fields();
  RecAccess::fieldsAll(*rec_).assign(all.begin(), all.end());
  return *this;
}

RecordBuilder& RecordBuilder::Frames(std::vector<StackFrame> frames) {
  RecAccess::frames(*rec_) = std::move(frames);
  return *this;
}

RecordBuilder& RecordBuilder::Caller(std::string_view c) {
  RecAccess::caller(*rec_) = std::string(c);
  return *this;
}

RecordBuilder& RecordBuilder::Location(const CallSite& where) {
  RecAccess::where(*rec_) = where;
  return *this;
}

RecordBuilder& RecordBuilder::Logger(const orvik::Logger& l) {
  RecAccess::logger(*rec_) = l;
  return *this;
}

RecordBuilder& RecordBuilder::FlushMarker() {
  // Only the presence of the signal is looked at; the pointer is never
  // followed.
  static char marker;
  // The aliasing constructor with an empty owner gives a pointer that is not null yet owns
  // nothing, so no deleter ever runs on the static char.
  RecAccess::flush(*rec_) = std::shared_ptr<detail::FlushSignal>(
      std::shared_ptr<void>(), reinterpret_cast<detail::FlushSignal*>(&marker));
  return *this;
}

std::unique_ptr<LogRec> RecordBuilder::Build() { return std::move(rec_); }

}  // namespace orvik::testing
