/*
 * Checks what the engine has prepared in a record by the time a formatter sees it: the caller's
 * file and line, the stack frames and the merged fields. A formatter double copies these under its
 * mutex; each test logs, flushes so that the records have been formatted, then compares the copies
 * with line numbers taken by __LINE__ on the logging line itself. One test runs with a stack
 * captured, the other without.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif
#include <string>
#include <vector>

#include "orvik/formatters/JSON.h"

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
  explicit Inspecting(bool needsStack = true) : needsStack_(needsStack) {}
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    std::lock_guard lk(mu);
    // Owned strings are kept, so the copies stay valid after Format returns and whatever then
    // becomes of the record.
    callers.emplace_back(rec.Caller());
    // Without a captured stack there is no frame 0 to read, so an empty name is stored and the
    // lists stay the same length.
    firstFunction.emplace_back(rec.StackFrames().empty() ? std::string_view()
                                                         : rec.StackFrames()[0].Function);
    frameCounts.push_back(rec.StackFrames().size());
    std::string keys;
    // Only the String member is read, so a number shows as a key without a value: Int("wrapped",
    // 1) becomes "wrapped=;".
    for (const Field& f : rec.Fields())
      keys += std::string(f.Key) + "=" + std::string(f.String) + ";";
    fields.push_back(keys);
    buf.Append("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return needsStack_; }
  // Mutable because Format is const. The tests take the same mutex before they read the lists.
  mutable std::mutex mu;
  mutable std::vector<std::string> callers, firstFunction, fields;
  mutable std::vector<std::size_t> frameCounts;

 private:
  bool needsStack_;
};

// The caller is expected to hold just the last directory and the file name, followed by the line;
// renaming or moving the file breaks these comparisons.
const std::string thisFile = "integration/record_captures_the_logging_call_site.cpp:";

int logLine = 0;

// Inlined, this function might have no frame of its own, and the search for its name in the first
// frame could fail. The assignment and the call must share one source line, or logLine would no
// longer be the line the record names.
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
  // A fresh logger: the a=1 bound to the other one must not show up here.
  eng->NewLogger().Log(Level::Fatal, "no fields");
  ASSERT_TRUE(eng->Flush().ok());
  std::lock_guard lk(fmt->mu);
  ASSERT_EQ(fmt->callers.size(), 2u);
  EXPECT_EQ(fmt->callers[0], thisFile + std::to_string(logLine));
  EXPECT_NE(fmt->firstFunction[0].find("logFromHere"), std::string::npos) << fmt->firstFunction[0];
  // The logger's own field comes first, then those of the call, and the repeated key is kept: a=1
  // plus a=2 and b=3 gives three entries.
  EXPECT_EQ(fmt->fields[0], "a=1;a=2;b=3;");
  EXPECT_EQ(fmt->fields[1], "");
  ASSERT_TRUE(eng->Shutdown().ok());
}

// A wrapper that names its own caller in the records it logs.
void appLog(const Logger& log, std::string_view msg, CallSite where = CallSite::Current()) {
  // The default argument is evaluated where appLog is called, so passing it on makes the record
  // name that line instead of this one.
  log.Log(Level::Info, where, msg, Int("wrapped", 1));
}

// Every form of logging call names its own line, and no stack is captured
// for it: neither a formatter that prints no stack nor the JSON caller
// member asks for one.
TEST(RecordPreparation, CallerComesFromTheCallSiteWithoutAStack) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto fmt = std::make_shared<Inspecting>(false);
  auto json = std::make_shared<formatters::JSON>();
  json->DisableTimestamp = true;
  json->EnableCaller = true;
  auto lines = std::make_shared<RecordingTarget>();
  auto all = std::make_shared<StdFilter>(Level::Trace, Level{});
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t", all, fmt, 10).ok());
  ASSERT_TRUE(eng->AddTarget(lines, "json", all, json, 10).ok());
  EXPECT_TRUE(eng->IsLevelEnabled(Level::Info).Enabled);
  EXPECT_FALSE(eng->IsLevelEnabled(Level::Info).Stacktrace);

  const Logger log = eng->NewLogger();
  const std::string text = "b";
  const std::vector<Field> list{Int("n", 2)};
  // Holds one line number per call in logging order, so index i picks the same call in want, in
  // the formatter's lists and in the JSON lines.
  std::vector<int> want;
  // clang-format off
  want.push_back(__LINE__); log.Info("a");
  want.push_back(__LINE__); log.Log(Level::Warn, text, Int("n", 1));
  want.push_back(__LINE__); log.Error(std::string_view("c"), list);
#ifdef __cpp_lib_source_location  // absent from some standard libraries Clang uses
  want.push_back(__LINE__); log.Log(Level::Info, std::source_location::current(), "d");
#else
  want.push_back(__LINE__); log.Log(Level::Info, CallSite::Current(), "d");
#endif
  want.push_back(__LINE__); appLog(log, "e");
  // clang-format on
  ASSERT_TRUE(eng->Flush().ok());

  std::lock_guard lk(fmt->mu);
  ASSERT_EQ(fmt->callers.size(), want.size());
  const std::vector<std::string> jsonLines = lines->Lines();
  ASSERT_EQ(jsonLines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string caller = thisFile + std::to_string(want[i]);
    EXPECT_EQ(fmt->callers[i], caller) << i;
    EXPECT_EQ(fmt->frameCounts[i], 0u) << i;
    EXPECT_NE(jsonLines[i].find(R"("caller":")" + caller + '"'), std::string::npos) << jsonLines[i];
  }
  EXPECT_EQ(fmt->fields[4], "wrapped=;");
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace apptest
