// The conveniences on Logger and on the field constructors: level shortcuts,
// With chains, text fields that view the caller's bytes, and that a disabled
// level copies nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Orvik.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

using Fixture = JsonRecordingEngine;

// The calls run from most to least severe, and the whole output is compared as one list, so a
// lost, extra, reordered or wrongly levelled line fails the test.
TEST(LoggerShortcuts, EachStandardLevelLogsAtItsLevelWithItsFields) {
  Fixture fx;
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  // The Debug call has no fields, so its line must end right after the message. The Trace call
  // passes a ready-made vector, which must give the same form as fields written as arguments.
  const std::vector<std::function<void()>> calls = {
      [&] { log.Panic("p", Int("n", 0)); },
      [&] { log.Fatal("f", Int("n", 1)); },
      [&] { log.Error("e", Int("n", 2)); },
      [&] { log.Warn("w", Int("n", 3)); },
      [&] { log.Info("i", Int("n", 4), Bool("two", true)); },
      [&] { log.Debug("d"); },
      [&] { log.Trace("t", std::vector<Field>{Int("n", 6)}); },
  };
  for (const auto& call : calls) call();
  EXPECT_EQ(fx.Lines(), (std::vector<std::string>{
                            R"({"level":"panic","msg":"p","n":0})"
                            "\n",
                            R"({"level":"fatal","msg":"f","n":1})"
                            "\n",
                            R"({"level":"error","msg":"e","n":2})"
                            "\n",
                            R"({"level":"warn","msg":"w","n":3})"
                            "\n",
                            R"({"level":"info","msg":"i","n":4,"two":true})"
                            "\n",
                            R"({"level":"debug","msg":"d"})"
                            "\n",
                            R"({"level":"trace","msg":"t","n":6})"
                            "\n",
                        }));
  EXPECT_TRUE(fx.eng->Shutdown().ok());
}

// Counts copies, so a test can see whether a field value was copied.
struct CopyCounter {
  // The count lives outside the object, so a value and its copies all add to the same int, which
  // must outlive them.
  explicit CopyCounter(int* counter) : copies(counter) {}
  // Declaring this constructor also suppresses the implicit move constructor, so a move would be
  // counted as a copy too.
  CopyCounter(const CopyCounter& o) : copies(o.copies) { ++*copies; }
  CopyCounter& operator=(const CopyCounter&) = delete;
  std::string String() const { return "counted"; }
  int* copies;
};

TEST(LoggerShortcuts, ADisabledLevelCopiesNoFieldAndAnEnabledOneCopiesWhatItKeeps) {
  Fixture fx(Level::Info);
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  int copies = 0;
  const CopyCounter value(&copies);
  // The language evaluates Stringer before Debug is entered, so a zero count shows that neither
  // building the field nor the refused call copied the value.
  log.Debug("hidden", Stringer("v", value));
  log.Log(Level::Trace, "hidden", Stringer("v", value), Int("n", 1));
  EXPECT_EQ(copies, 0);
  log.Info("shown", Stringer("v", value));
  EXPECT_EQ(fx.Lines(), std::vector<std::string>{R"({"level":"info","msg":"shown","v":"counted"})"
                                                 "\n"});
  // A lower bound is enough: the record must own its value, but how many copies that takes is left
  // open.
  EXPECT_GE(copies, 1);
  EXPECT_TRUE(fx.eng->Shutdown().ok());
}

TEST(LoggerShortcuts, WithChainsKeepOrderOwnTheirFieldsAndLeaveTheParentUnchanged) {
  Fixture fx;
  ASSERT_TRUE(fx.ok);
  const Logger root = fx.eng->NewLogger();
  Logger child;
  {
    std::string temporary = "api";
    // The closing With() has no arguments and must neither add a field nor drop the earlier ones.
    child = root.With(String("svc", temporary)).With(Int("a", 1), Int("b", 2)).With();
    // The child is used after this string is overwritten and destroyed, so "api" can appear in its
    // record only if With took its own copy of the text.
    temporary.assign("overwritten and gone");
  }
  child.Info("m", Int("c", 3));
  // Logging through the parent last shows that the chain built new loggers and did not add its
  // fields to root.
  root.Info("m");
  EXPECT_EQ(fx.Lines(), (std::vector<std::string>{
                            R"({"level":"info","msg":"m","svc":"api","a":1,"b":2,"c":3})"
                            "\n",
                            R"({"level":"info","msg":"m"})"
                            "\n",
                        }));
  EXPECT_TRUE(fx.eng->Shutdown().ok());
}

TEST(TextFields, ViewTheCallersBytesWithoutCopying) {
  std::string owned = "from a std::string";
  const std::string_view view = owned;
  const char* none = nullptr;
  // Comparing addresses is what proves the view; comparing the text would also pass for a copy.
  EXPECT_EQ(String("k", owned).String.data(), owned.data());
  EXPECT_EQ(String("k", view).String.data(), owned.data());
  EXPECT_EQ(String("k", "literal").String, "literal");
  // A null C string must become an empty text field that still has the string type.
  EXPECT_EQ(String("k", none).String, "");
  EXPECT_EQ(String("k", none).Type, StringType);
}

TEST(LoggerShortcuts, ADefaultLoggerDoesNothing) {
  const Logger log;
  log.Info("nowhere", Int("n", 1));
  log.Error("nowhere");
  // With on a logger without an engine must give another logger without one, not fail.
  EXPECT_EQ(log.With(Int("n", 1)).Engine(), nullptr);
}

}  // namespace
}  // namespace orvik
