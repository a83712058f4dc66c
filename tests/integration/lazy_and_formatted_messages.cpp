// The logging forms that do work only for an enabled level: ORVIK_LOG, which
// evaluates its message and fields only then, and orvik::Format, a {fmt}
// message formatted only then; both keep the call's own line as the caller.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/Format.h"
#include "support/engine_doubles.h"

namespace apptest {
namespace {

using namespace orvik;
using namespace orvik::testing;

// Keeps message, caller and fields of every record.
class Keeping final : public Formatter {
 public:
  // Builds one line per record in `lines`, such as "info|state d=dump n=2", which is what the
  // tests compare. The engine's buffer gets only a fixed text, so what the target receives says
  // nothing about the record.
  Error Format(const LogRec& rec, const Level& level, Buffer& buf) const override {
    std::lock_guard lk(mu);
    std::string line = level.Name + "|" + std::string(rec.Msg());
    for (const Field& f : rec.Fields()) {
      Buffer v;
      (void)f.ValueString(v, nullptr);
      line += " " + std::string(f.Key) + "=" + std::string(v.Unread());
    }
    lines.push_back(line);
    // Pushed under the same lock as the line, so `callers[i]` belongs to `lines[i]`.
    callers.emplace_back(rec.Caller());
    buf.Append("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines, callers;
};

}  // namespace
}  // namespace apptest

// Counts how often it is formatted; can be told to throw.
namespace apptest {
struct Counted {
  // A pointer, because the formatter gets a const object and any copy must still add to the test's
  // own counter.
  int* count;
  bool fail = false;
};
}  // namespace apptest

// The specialization has to stand outside `apptest` and come before the first Format call that
// takes a Counted. `parse` is inherited from the string_view formatter.
template <>
struct fmt::formatter<apptest::Counted> : fmt::formatter<std::string_view> {
  auto format(const apptest::Counted& c, format_context& ctx) const {
    // Counted before the throw, so a failed attempt counts too.
    ++*c.count;
    if (c.fail) throw std::runtime_error("no text");
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace apptest {
namespace {

// Compared for equality with the line number appended, so renaming this file or its directory
// breaks the caller checks.
const std::string thisFile = "integration/lazy_and_formatted_messages.cpp:";

struct Fixture : ::testing::Test {
  void SetUp() override {
    eng = MustNew({});
    ASSERT_TRUE(eng);
    ASSERT_TRUE(eng->AddTarget({.target = std::make_shared<RecordingTarget>(),
                                .filter = std::make_shared<LevelFilter>(Level::Info),
                                .formatter = fmt})
                    .ok());
    log = eng->NewLogger();
  }
  // Flushes before taking `mu`: Format needs that mutex, so holding it during the flush would
  // block the very records being waited for. Returns a copy made under the lock.
  std::vector<std::string> Lines() {
    EXPECT_TRUE(eng->Flush().ok());
    std::lock_guard lk(fmt->mu);
    return fmt->lines;
  }
  // Members are destroyed in reverse order, so the logger goes first, then the engine, then this
  // reference to the formatter.
  std::shared_ptr<Keeping> fmt = std::make_shared<Keeping>();
  std::unique_ptr<Orvik> eng;
  Logger log;
};

using LazyLog = Fixture;

TEST_F(LazyLog, ArgumentsAreEvaluatedOnlyWhenTheLevelIsEnabled) {
  int built = 0;
  auto expensive = [&built] {
    ++built;
    return std::string("dump");
  };
  // The logger and level expressions must each run exactly once, even for a disabled level, since
  // both are needed to decide.
  int loggerUses = 0, levelUses = 0;
  auto theLogger = [&]() -> const Logger& {
    ++loggerUses;
    return log;
  };
  auto debug = [&]() -> const Level& {
    ++levelUses;
    return Level::Debug;
  };
  ORVIK_LOG(theLogger(), debug(), expensive(), String("d", expensive()));
  EXPECT_EQ(built, 0);
  EXPECT_EQ(loggerUses, 1);
  EXPECT_EQ(levelUses, 1);

  // clang-format off
  const int line = __LINE__; ORVIK_LOG(log, Level::Info, "state", String("d", expensive()), Int("n", 2));
  // clang-format on
  ORVIK_LOG(log, Level::Warn, expensive());  // no fields
  // One call came from the Info record's field and one from the Warn record's message; the Debug
  // call added none.
  EXPECT_EQ(built, 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info|state d=dump n=2", "warn|dump"}));
  // `Lines()` has already released this non-recursive mutex, so locking it again here cannot
  // deadlock.
  std::lock_guard lk(fmt->mu);
  EXPECT_EQ(fmt->callers[0], thisFile + std::to_string(line));
}

TEST_F(LazyLog, EnabledFollowsTheFiltersAndADefaultLoggerIsNeverEnabled) {
  EXPECT_TRUE(log.Enabled(Level::Info));
  EXPECT_FALSE(log.Enabled(Level::Debug));
  EXPECT_FALSE(Logger().Enabled(Level::Panic));
  ORVIK_LOG(Logger(), Level::Panic, "nowhere");  // no engine: nothing happens
  ASSERT_TRUE(eng->Shutdown().ok());
  EXPECT_FALSE(log.Enabled(Level::Panic));
}

using FormattedMessage = Fixture;

TEST_F(FormattedMessage, FormatsOnlyForAnEnabledLevelAndKeepsFieldsApart) {
  int formatted = 0;
  const Counted c{&formatted};
  log.Debug(Format("{} {}", c, 1), Int("n", 1));
  EXPECT_EQ(formatted, 0);
  // clang-format off
  const int line = __LINE__; log.Info(Format("{} of {} done, {:.1f}%", 3, "five", 60.0), Int("n", 3));
  // clang-format on
  log.Log(Level::Warn, Format("{}", c));
  ORVIK_LOG(log, Level::Error, Format("lazy {}", c), Bool("b", true));
  // The Warn and Error records format `c` once each; the Info message does not use it.
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"info|3 of five done, 60.0% n=3", "warn|counted",
                                               "error|lazy counted b=true"}));
  std::lock_guard lk(fmt->mu);
  EXPECT_EQ(fmt->callers[0], thisFile + std::to_string(line));
}

TEST_F(FormattedMessage, AFormatterThatThrowsLeavesANoteAsTheMessage) {
  int formatted = 0;
  const Counted c{&formatted, true};
  log.Info(Format("before {} after", c), Int("n", 1));
  // The note replaces the whole message, including the "before" already formatted, while the field
  // survives and the exception never reaches the caller.
  EXPECT_EQ(Lines(), std::vector<std::string>{"info|<message not formatted: no text> n=1"});
}

}  // namespace
}  // namespace apptest
