// GoogleTest matchers for captured records (<orvik/testing/Capture.h>), for
// programs that test with GoogleTest and gMock:
//
//   using namespace orvik::testing;
//   EXPECT_THAT(capture->Records(),
//               testing::Contains(AllOf(AtLevel(orvik::Level::Error),
//                                       MessageIs(testing::HasSubstr("refused")),
//                                       HasField("user", "ada"))));
//   EXPECT_THAT(*capture, Logged(orvik::Level::Warn, "retrying"));
//
// A failure prints the records with their level, message and fields.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <string_view>

#include "orvik/testing/Capture.h"

namespace orvik::testing {

// How GoogleTest prints a record in a failure message.
inline void PrintTo(const CapturedRecord& r, std::ostream* os) {
  *os << "{" << r.Level.Name << " \"" << r.Message << "\"";
  for (const CapturedField& f : r.Fields) *os << " " << f.Key << "=" << f.Text;
  if (!r.Caller.empty()) *os << " at " << r.Caller;
  *os << "}";
}

inline void PrintTo(const Capture& c, std::ostream* os) {
  const auto records = c.Records();
  *os << records.size() << " captured record" << (records.size() == 1 ? "" : "s");
  for (const CapturedRecord& r : records) {
    *os << "\n    ";
    PrintTo(r, os);
  }
}

// The record's level has the ID of `level`.
MATCHER_P(AtLevel, level, "is at level " + ::testing::PrintToString(level.Name)) {
  return arg.Level.ID == level.ID;
}

// The record's message matches `m` (a text or a matcher of std::string).
MATCHER_P(MessageIs, m, "") {
  return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(m),
                                       arg.Message, result_listener);
}

// The record has a field named `key`.
MATCHER_P(HasFieldKey, key, "has a field " + ::testing::PrintToString(std::string(key))) {
  return arg.FieldText(key).has_value();
}

// The record has a field named `key` whose text matches `m` (a text or a
// matcher of std::string); the first field of that name counts.
MATCHER_P2(HasField, key, m, "has a field " + ::testing::PrintToString(std::string(key))) {
  const auto text = arg.FieldText(key);
  if (!text) {
    *result_listener << "which has no such field";
    return false;
  }
  *result_listener << "whose value is " << ::testing::PrintToString(std::string(*text)) << " ";
  return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const std::string&>(m),
                                       std::string(*text), result_listener);
}

// A capture that kept a record of `level` with `substring` in its message.
MATCHER_P2(Logged, level, substring,
           "logged a " + ::testing::PrintToString(level.Name) + " record containing " +
               ::testing::PrintToString(std::string(substring))) {
  return arg.Contains(level, substring);
}

}  // namespace orvik::testing
