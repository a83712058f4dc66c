#include <gtest/gtest.h>

#include <mutex>

#include "support/engine_doubles.h"

// Outside the engine's namespaces: the engine's stack filter keeps these
// frames.
namespace apptest {
namespace {

using namespace orvik;
using namespace orvik::testing;

// Keeps what the engine prepared for each record.
class Inspecting final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    std::lock_guard lk(mu);
    callers.emplace_back(rec.Caller());
    firstFunction.emplace_back(rec.StackFrames().empty() ? std::string_view()
                                                         : rec.StackFrames()[0].Function);
    std::string keys;
    for (const Field& f : rec.Fields())
      keys += std::string(f.Key) + "=" + std::string(f.String) + ";";
    fields.push_back(keys);
    buf.Append("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return true; }
  mutable std::mutex mu;
  mutable std::vector<std::string> callers, firstFunction, fields;
};

int logLine = 0;

[[gnu::noinline]] void logFromHere(const Logger& log) {
  // clang-format off
  logLine = __LINE__; log.Log(Level::Fatal, "here", String("a", "2"), String("b", "3"));
  // clang-format on
}

TEST(RecordPreparation, StackStartsAtTheLoggingCallerAndFieldsAreMerged) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<Inspecting>();
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t", nullptr, fmt, 10).ok());
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Fatal).Stacktrace);
  Logger log = eng->NewLogger().With(String("a", "1"));
  logFromHere(log);
  eng->NewLogger().Log(Level::Fatal, "no fields");
  ASSERT_TRUE(eng->Flush().ok());
  std::lock_guard lk(fmt->mu);
  ASSERT_EQ(fmt->callers.size(), 2u);
  EXPECT_EQ(fmt->callers[0],
            "integration/record_captures_the_logging_call_site.cpp:" + std::to_string(logLine));
  EXPECT_NE(fmt->firstFunction[0].find("logFromHere"), std::string::npos) << fmt->firstFunction[0];
  EXPECT_EQ(fmt->fields[0], "a=1;a=2;b=3;");
  EXPECT_EQ(fmt->fields[1], "");
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace apptest
