// The backtrace target: what it keeps, when it writes the kept records to
// its inner target, what it counts, and how failures come back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/Layout.h"
#include "orvik/targets/Backtrace.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"

namespace orvik::targets {
namespace {

using orvik::testing::RecordBuilder;
using orvik::testing::RecordingTarget;
using Lines = std::vector<std::string>;

class FlushCountingTarget final : public RecordingTarget {
 public:
  Error Flush() override {
    ++flushes;
    return {};
  }
  int flushes = 0;
};

std::shared_ptr<Formatter> layout(std::string_view pattern = "{level} {msg} {fields}") {
  auto made = formatters::NewLayout(pattern);
  EXPECT_TRUE(made.ok()) << made.error().Message();
  return made.ok() ? std::shared_ptr<Formatter>(made.value()) : nullptr;
}

// Writes a record the way the engine would, with `bytes` as its formatted
// form; the record is gone when this returns.
IOResult write(Backtrace& bt, const Level& level, std::string_view msg,
               std::initializer_list<Field> fields = {}) {
  auto rec = RecordBuilder().Level(level).Msg(msg).Fields(fields).Build();
  return bt.Write("direct " + std::string(msg) + "\n", *rec);
}

void expectCounters(const Backtrace& bt, BacktraceCounters want) {
  const BacktraceCounters c = bt.Counters();
  EXPECT_EQ(c.stored, want.stored);
  EXPECT_EQ(c.written, want.written);
  EXPECT_EQ(c.overwritten, want.overwritten);
  EXPECT_EQ(c.kept, want.kept);
  EXPECT_EQ(c.triggers, want.triggers);
  EXPECT_EQ(c.stored, c.written + c.overwritten + c.kept);
}

TEST(BacktraceTarget, KeepsTheLastRecordsUntilATrigger) {
  auto inner = std::make_shared<RecordingTarget>();
  Backtrace bt(inner, {.capacity = 3, .trigger = Level::Error, .formatter = layout()});
  ASSERT_FALSE(bt.Init());
  EXPECT_EQ(inner->inits.load(), 1);
  for (int i = 1; i <= 5; ++i) {
    const IOResult r =
        write(bt, i % 2 == 0 ? Level::Info : Level::Debug, "d" + std::to_string(i), {Int("i", i)});
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.count, std::string("direct d1\n").size());
  }
  EXPECT_EQ(inner->Count(), 0u);
  expectCounters(bt, {.stored = 5, .written = 0, .overwritten = 2, .kept = 3, .triggers = 0});

  // The three newest, oldest first and marked, then the trigger as the
  // engine formatted it; a fatal record (more severe) triggers as well.
  EXPECT_FALSE(write(bt, Level::Error, "e1").err);
  EXPECT_EQ(inner->Lines(), (Lines{"debug d3 i=3 backtrace=true\n", "info d4 i=4 backtrace=true\n",
                                   "debug d5 i=5 backtrace=true\n", "direct e1\n"}));
  EXPECT_FALSE(write(bt, Level::Fatal, "f1").err);
  EXPECT_EQ(inner->Lines().back(), "direct f1\n");
  expectCounters(bt, {.stored = 5, .written = 3, .overwritten = 2, .kept = 0, .triggers = 2});

  // The ring is filled again from its start after a dump.
  EXPECT_FALSE(write(bt, Level::Trace, "t1").err);
  EXPECT_FALSE(write(bt, Level::Warn, "w1").err);
  EXPECT_FALSE(write(bt, Level::Error, "e2").err);
  EXPECT_EQ(inner->Lines(),
            (Lines{"debug d3 i=3 backtrace=true\n", "info d4 i=4 backtrace=true\n",
                   "debug d5 i=5 backtrace=true\n", "direct e1\n", "direct f1\n",
                   "trace t1 backtrace=true\n", "warn w1 backtrace=true\n", "direct e2\n"}));
  expectCounters(bt, {.stored = 7, .written = 5, .overwritten = 2, .kept = 0, .triggers = 3});
  ASSERT_FALSE(bt.Shutdown());
  EXPECT_EQ(inner->shutdowns.load(), 1);
}

TEST(BacktraceTarget, FlushWritesTheRingOnlyWhenAsked) {
  for (const bool dump : {false, true}) {
    auto inner = std::make_shared<FlushCountingTarget>();
    Backtrace bt(inner, {.capacity = 4, .dumpOnFlush = dump, .formatter = layout()});
    ASSERT_FALSE(bt.Init());
    EXPECT_FALSE(write(bt, Level::Debug, "a").err);
    EXPECT_FALSE(write(bt, Level::Debug, "b").err);
    ASSERT_FALSE(bt.Flush());
    EXPECT_EQ(inner->flushes, 1);
    if (dump) {
      EXPECT_EQ(inner->Lines(), (Lines{"debug a backtrace=true\n", "debug b backtrace=true\n"}));
      expectCounters(bt, {.stored = 2, .written = 2, .overwritten = 0, .kept = 0, .triggers = 0});
    } else {
      EXPECT_EQ(inner->Count(), 0u);
      expectCounters(bt, {.stored = 2, .written = 0, .overwritten = 0, .kept = 2, .triggers = 0});
    }
  }
}

TEST(BacktraceTarget, OptionsThatKeepNothingOrMarkNothing) {
  auto inner = std::make_shared<RecordingTarget>();
  Backtrace none(inner, {.capacity = 0, .formatter = layout()});
  EXPECT_FALSE(write(none, Level::Debug, "lost").err);
  EXPECT_FALSE(write(none, Level::Error, "e").err);
  EXPECT_EQ(inner->Lines(), (Lines{"direct e\n"}));
  expectCounters(none, {.stored = 1, .written = 0, .overwritten = 1, .kept = 0, .triggers = 1});

  // No mark, a trigger of Warn, and the plain formatter when none is given.
  auto plain = std::make_shared<RecordingTarget>();
  Backtrace unmarked(plain, {.capacity = 2, .trigger = Level::Warn, .markKey = ""});
  EXPECT_FALSE(write(unmarked, Level::Info, "i", {String("k", "v")}).err);
  EXPECT_FALSE(write(unmarked, Level::Warn, "w").err);
  EXPECT_EQ(plain->Lines(), (Lines{"2021-06-30 12:05:09.123 Z info i k=v\n", "direct w\n"}));

  Backtrace missing(nullptr);
  EXPECT_EQ(missing.Init().Message(), "backtrace: no inner target");
}

// A failure while the ring is written out does not stop it: every kept
// record is offered, then the trigger, and the first error comes back.
TEST(BacktraceTarget, FailuresComeBackAfterEveryRecordWasOffered) {
  auto inner = std::make_shared<RecordingTarget>();
  Backtrace bt(inner, {.capacity = 8, .formatter = layout()});
  Field bad;
  bad.Key = "x";
  bad.Type = 42;
  EXPECT_FALSE(write(bt, Level::Debug, "a").err);
  EXPECT_FALSE(write(bt, Level::Debug, "unformattable", {bad}).err);
  EXPECT_FALSE(write(bt, Level::Debug, "c").err);
  EXPECT_FALSE(write(bt, Level::Debug, "d").err);
  inner->failWrites = 1;
  const IOResult r = write(bt, Level::Error, "e");
  EXPECT_EQ(r.err.Message(), "write failed");
  EXPECT_EQ(inner->Lines(),
            (Lines{"debug c backtrace=true\n", "debug d backtrace=true\n", "direct e\n"}));
  expectCounters(bt, {.stored = 4, .written = 4, .overwritten = 0, .kept = 0, .triggers = 1});

  // The trigger's own failure wins; a throwing inner target is an error.
  EXPECT_FALSE(write(bt, Level::Debug, "f").err);
  inner->throwWrites = 2;
  EXPECT_EQ(write(bt, Level::Error, "g").err.Message(), "boom");
  EXPECT_EQ(inner->Count(), 3u);
}

TEST(BacktraceTarget, AForkedChildStartsEmpty) {
  auto inner = std::make_shared<RecordingTarget>();
  Backtrace bt(inner, {.capacity = 2, .formatter = layout()});
  EXPECT_FALSE(write(bt, Level::Debug, "parent's").err);
  ASSERT_FALSE(bt.InitAfterFork());
  EXPECT_EQ(inner->inits.load(), 1);  // InitAfterFork's default calls Init
  expectCounters(bt, {});
  EXPECT_FALSE(write(bt, Level::Error, "child's").err);
  EXPECT_EQ(inner->Lines(), (Lines{"direct child's\n"}));
}

// Behind an engine: the target's filter decides what reaches the ring, and
// the inner target's lines look alike when both use the same formatter.
TEST(BacktraceTarget, BehindAnEngine) {
  auto engine = orvik::testing::MustNew({});
  ASSERT_NE(engine, nullptr);
  auto inner = std::make_shared<RecordingTarget>();
  const auto fmt = layout("{level:<5} {msg} {fields}");
  auto bt = std::make_shared<Backtrace>(inner, BacktraceOptions{.capacity = 2, .formatter = fmt});
  ASSERT_FALSE(engine->AddTarget({.name = "bt",
                                  .target = bt,
                                  .filter = std::make_shared<StdFilter>(Level::Debug, Level{}),
                                  .formatter = fmt}));
  const Logger log = engine->NewLogger().With(String("req", "r1"));
  log.Trace("not seen");
  log.Debug("one");
  log.Debug("two");
  log.Info("three");
  log.Error("failed", Int("code", 7));
  ASSERT_FALSE(engine->Flush());
  EXPECT_EQ(inner->Lines(),
            (Lines{"debug two req=r1 backtrace=true\n", "info  three req=r1 backtrace=true\n",
                   "error failed req=r1 code=7\n"}));
  expectCounters(*bt, {.stored = 3, .written = 2, .overwritten = 1, .kept = 0, .triggers = 1});
  ASSERT_FALSE(engine->Shutdown());
}

}  // namespace
}  // namespace orvik::targets
