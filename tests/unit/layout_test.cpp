// The text layout: patterns of placeholders, their formats, the errors of bad
// patterns, and the configuration form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/LogRec.h"
#include "orvik/formatters/Layout.h"
#include "support/record_builder.h"

namespace orvik::formatters {
namespace {

using namespace std::chrono_literals;
using testing::RecordBuilder;
using testing::SampleTime;

// Returns what the layout wrote as an owned string, since the buffer is a local that ends with the
// call. A format error is reported without stopping the test, so the caller still gets the text
// written so far and its comparison can fail as well.
std::string format(const Layout& layout, const LogRec& rec, const Level& level) {
  Buffer b;
  Error e = layout.Format(rec, level, b);
  EXPECT_FALSE(e) << e.Message();
  return std::string(b.Unread());
}

// Records a test failure and returns null when the pattern is rejected, so callers check for null
// before they dereference the result. The message reads made.error() only when the check fails,
// because gtest evaluates the streamed text only then.
std::shared_ptr<Layout> mustLayout(std::string_view pattern, LayoutOptions options = {}) {
  auto made = NewLayout(pattern, options);
  EXPECT_TRUE(made.ok()) << pattern << ": " << made.error().Message();
  return made.ok() ? made.value() : nullptr;
}

// 2021-06-30 12:05:09.123456789 UTC, shown in a zone `offset` east of UTC.
ZonedTime preciseTime(std::chrono::seconds offset) {
  ZonedTime t = SampleTime(offset);
  // The sample time already carries .123 seconds. Adding 456789ns makes the fraction .123456789,
  // so %6f and %9f show digits that a millisecond value would leave as zeros.
  t.Instant += 456789ns;
  return t;
}

// With the default pattern a layout writes the plain line byte for byte.
TEST(Layout, DefaultPatternIsThePlainLine) {
  // A changed copy of the error level: with Stacktrace set, the third case also compares how the
  // record's frames are written.
  Level traced = Level::Error;
  traced.Stacktrace = true;
  const std::vector<StackFrame> frames = {{0x1, "app.main", "/src/app/main.cc", 7, 0, {}, 0}};
  const auto layout = mustLayout(DefaultLayoutPattern);
  ASSERT_NE(layout, nullptr);
  struct Case {
    std::unique_ptr<LogRec> rec;
    Level level;
  };
  Case cases[] = {
      {RecordBuilder().Time(SampleTime(2h)).Msg("hello").Build(), Level::Info},
      {RecordBuilder()
           .Msg("m")
           .Fields({String("a", "x y"), String("b", ""), Int("n", -5), Uint64("u", 7),
                    Float64("f", 2.5), Duration("d", 1500ms), Bool("ok", true)})
           .Build(),
       Level::Warn},
      {RecordBuilder().Msg("bad").Fields({Int("n", 1)}).Frames(frames).Build(), traced},
  };
  for (const Case& c : cases) {
    Buffer plain;
    // The expected text comes from DefaultFormatter at run time, not from a literal, so a change
    // to only one of the two formatters makes this test fail.
    ASSERT_FALSE(DefaultFormatter().Format(*c.rec, c.level, plain));
    EXPECT_EQ(format(*layout, *c.rec, c.level), plain.Unread());
  }
}

TEST(Layout, Patterns) {
  // Builds a new record on each call, because every case owns its record through a unique_ptr. The
  // two-byte é in the message shows whether widths and cuts count characters or bytes.
  const auto located = [] {
    return RecordBuilder()
        .Time(preciseTime(2h))
        .Msg("héllo")
        .Fields({String("user", "ada"), Int("n", 5)})
        .Location(CallSite("src/app/main.cc", 42, "run"))
        .Caller("app/main.cc:42")
        .Build();
  };
  struct Case {
    const char* pattern;
    std::unique_ptr<LogRec> rec;
    std::string want;  // without the final newline
  };
  // Precision cuts before width pads: {msg:6.2} turns héllo into hé and then adds four spaces.
  // Centring puts the odd space on the right, so info in ^7 gets one before and two after. The
  // offset of -19800s is -05:30, which turns 12:05 into 06:35. A record without a location gives
  // an empty {line}, not 0, and {line:3} still pads that to three spaces.
  Case cases[] = {
      {"{time:%Y-%m-%dT%H:%M:%S.%6f%z} {level:<5} {caller}: {msg} {fields}", located(),
       "2021-06-30T14:05:09.123456+0200 info  app/main.cc:42: héllo user=ada n=5"},
      {"{utctime:%F %T.%9f %:z}|{utctime}|{time}", located(),
       "2021-06-30 12:05:09.123456789 +00:00|2021-06-30 12:05:09.123 Z|"
       "2021-06-30 14:05:09.123 +02:00"},
      {"{utctime:%a %A %b %h %B %d %e %j %I %p %y %C %D %R %s %L %1f %%}", located(),
       "Wed Wednesday Jun Jun June 30 30 181 12 PM 21 20 06/30/21 12:05 1625054709 123 1 %"},
      {"{time:%H:%M %:z %z}", RecordBuilder().Time(preciseTime(-19800s)).Build(),
       "06:35 -05:30 -0530"},
      {"{time:%e %I%p %j}",
       RecordBuilder()
           .Time(
               ZonedTime{std::chrono::sys_days(std::chrono::year(2024) / std::chrono::January / 5)})
           .Build(),
       " 5 12AM 005"},
      {"{time:%n%t}", located(), "\n\t"},
      {"[{level:<7}] [{level:>7}] [{level:^7}] [{level:*^8}] [{level:.2}]", located(),
       "[info   ] [   info] [ info  ] [**info**] [in]"},
      {"{msg:.3}|{msg:6.2}|{msg:·>7}|{msg:3}", located(), "hél|hé    |··héllo|héllo"},
      {"{file}|{line}|{line:0>5}|{line:<4}|{function}|{caller}", located(),
       "src/app/main.cc|42|00042|42  |run|app/main.cc:42"},
      {"{file}|{line}|{line:3}|{function}|{caller}", RecordBuilder().Build(), "||   ||"},
      {"{{{msg}}} }} {{", RecordBuilder().Msg("hello").Build(), "{hello} } {"},
      {"{fields:>12}|{fields}", RecordBuilder().Fields({Int("n", 1)}).Build(), "         n=1|n=1"},
      {"", RecordBuilder().Build(), ""},
      {"plain text", RecordBuilder().Build(), "plain text"},
  };
  for (const Case& c : cases) {
    const auto layout = mustLayout(c.pattern);
    // mustLayout has already recorded the failure, so skipping here lets the remaining patterns
    // run.
    if (layout == nullptr) continue;
    EXPECT_EQ(layout->Pattern(), c.pattern);
    // The newline is added by the layout and not by the pattern, so even the empty pattern yields
    // "\n".
    EXPECT_EQ(format(*layout, *c.rec, c.rec->Level()), c.want + "\n") << c.pattern;
  }
}

// The date part of a time format is kept per thread for the last second it
// was made for: records in the same second, in other seconds, in another
// zone, of other pieces and of other layouts each get their own text.
TEST(Layout, TimeTextsKeptPerSecond) {
  const auto a = mustLayout("{time:%F %T.%6f %:z}|{utctime:%H:%M:%S.%3f}");
  const auto b = mustLayout("{time:%Y %H:%M:%S}|{time:%j.%9f}");
  // Puts 200 dashes between the hour and the seconds, so the text made for one second is long and
  // must come out whole both times, with only 09 changing to 10.
  const std::string longLiteral(200, '-');
  const auto c = mustLayout("{time:%H" + longLiteral + "%S.%1f}");
  ASSERT_TRUE(a && b && c);
  // Shifts the sample time by a signed amount, so a case can also go back in time.
  const auto at = [](std::chrono::nanoseconds after, std::chrono::seconds offset) {
    ZonedTime t = SampleTime(offset);
    t.Instant += after;
    return RecordBuilder().Time(t).Build();
  };
  struct Case {
    const Layout* layout;
    std::unique_ptr<LogRec> rec;
    std::string want;
  };
  // The order matters: all cases run on one thread, so each meets what the earlier ones left
  // behind. The second stays in the first one's second, yet its fraction must move from .123000 to
  // .124005. The fourth has the same instant as the third but another offset, so 14:05:10 becomes
  // 12:05:10. The extra 1ns in the sixth is cut off by %6f, and -1h returns to an earlier second.
  Case cases[] = {
      {a.get(), at(0ns, 2h), "2021-06-30 14:05:09.123000 +02:00|12:05:09.123"},
      {a.get(), at(1ms + 5us, 2h), "2021-06-30 14:05:09.124005 +02:00|12:05:09.124"},
      {a.get(), at(1s, 2h), "2021-06-30 14:05:10.123000 +02:00|12:05:10.123"},
      {a.get(), at(1s, 0s), "2021-06-30 12:05:10.123000 +00:00|12:05:10.123"},
      {b.get(), at(1s, 0s), "2021 12:05:10|181.123000000"},
      {a.get(), at(1s + 1ns, 0s), "2021-06-30 12:05:10.123000 +00:00|12:05:10.123"},
      {b.get(), at(-1h, 0s), "2021 11:05:09|181.123000000"},
      {c.get(), at(0ns, 0s), "12" + longLiteral + "09.1"},
      {c.get(), at(1s, 0s), "12" + longLiteral + "10.1"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(format(*k.layout, *k.rec, Level::Info), k.want + "\n") << k.layout->Pattern();
  }
}

// One layout serves several threads at once, each with records of its own
// seconds.
TEST(Layout, SharedByThreads) {
  const auto layout = mustLayout("{utctime:%T.%3f} {msg}");
  ASSERT_NE(layout, nullptr);
  // One list per thread, so the workers need no lock. The lists are read only after the joins.
  std::vector<std::string> failures[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ZonedTime when = SampleTime();
        // Ten records in a row share a second and differ only in milliseconds, then the second
        // moves on. Threads are 1000 seconds apart, so text leaking from one to another would
        // show.
        when.Instant += std::chrono::seconds(t * 1000 + i / 10) + std::chrono::milliseconds(i % 10);
        auto rec = RecordBuilder().Time(when).Msg("m").Build();
        // Seconds counted from 12:05:00, as the sample time is at 12:05:09. The largest value, 9 +
        // 3000 + 19 = 3028, gives 12:55:28, so the hour in the expected text can stay fixed at 12.
        const std::int64_t secs = 9 + t * 1000 + i / 10;
        char want[32];
        std::snprintf(want, sizeof want, "12:%02d:%02d.%03d m\n",
                      static_cast<int>((5 + secs / 60) % 60), static_cast<int>(secs % 60),
                      123 + i % 10);
        Buffer b;
        if (layout->Format(*rec, Level::Info, b) || b.Unread() != want) {
          failures[t].emplace_back(b.Unread());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

// The colour wraps the padded name, for levels that have a colour.
TEST(Layout, ColoredLevel) {
  const auto colored = mustLayout("{level:<6}|{msg}", {.Color = true});
  const auto plain = mustLayout("{level:<6}|{msg}");
  ASSERT_TRUE(colored && plain);
  EXPECT_TRUE(colored->Options().Color);
  auto rec = RecordBuilder().Msg("m").Build();
  // The padding space comes before the reset code, so the escape bytes do not count towards the
  // width of 6. Debug has no colour and gets no escapes even with the option on.
  EXPECT_EQ(format(*colored, *rec, Level::Error), "\x1b[31merror \x1b[0m|m\n");
  EXPECT_EQ(format(*colored, *rec, Level::Debug), "debug |m\n");
  EXPECT_EQ(format(*plain, *rec, Level::Error), "error |m\n");
}

TEST(Layout, FieldErrorFailsTheRecord) {
  Field bad;
  bad.Key = "x";
  // No field type has this number. The pattern itself is valid, so the error can only appear when
  // a record is formatted.
  bad.Type = 42;
  auto rec = RecordBuilder().Fields({bad}).Build();
  const auto layout = mustLayout("{msg} {fields}");
  ASSERT_NE(layout, nullptr);
  Buffer b;
  EXPECT_EQ(layout->Format(*rec, Level::Info, b).Message(), "invalid type 42");
}

TEST(Layout, BadPatterns) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  // Each text need only occur somewhere in the message; the first case shows the full form with
  // offset and pattern. Names are case-sensitive, a second '{' inside a placeholder counts as
  // unclosed, and 1025 is one past the limit for both width and precision. A leading 0 is no
  // shorthand for zero padding: 05 is refused, while 0>5 is accepted in the test above.
  const Case cases[] = {
      {"{threads}", "layout: an unknown placeholder {threads} at offset 0 of \"{threads}\""},
      {"x {loggr}", "an unknown placeholder {loggr} at offset 2"},
      {"{Level}", "an unknown placeholder {Level}"},
      {"{}", "an empty placeholder {} at offset 0"},
      {"{:<5}", "an empty placeholder"},
      {"{msg", "an unclosed '{' at offset 0"},
      {"{msg {level}}", "an unclosed '{' at offset 0"},
      {"a } b", "a lone '}' (write '}}' for a brace) at offset 2"},
      {"{level:<5<}", "a bad format \"<5<\" in {level:<5<}"},
      {"{level:05}", "a bad format \"05\""},
      {"{level:.}", "a bad format \".\""},
      {"{level:1025}", "a bad format \"1025\""},
      {"{level:.1025}", "a bad format \".1025\""},
      {"{level:+5}", "a bad format \"+5\""},
      {"{level:<5x}", "a bad format \"<5x\""},
      {"{time:%Q}", "an unknown time conversion %Q in \"%Q\""},
      {"{utctime:%Z}", "an unknown time conversion %Z"},
      {"{time:%:y}", "an unknown time conversion %:"},
      {"{time:%0f}", "an unknown time conversion %0"},
      {"{time:%Y %}", "a time format that ends in a lone '%'"},
      {"{time:}", "an empty time format in {time:}"},
  };
  for (const Case& c : cases) {
    auto made = NewLayout(c.pattern);
    // Stops the test here, because the next check reads error(), which needs a failed result.
    ASSERT_FALSE(made.ok()) << c.pattern;
    EXPECT_NE(made.error().Message().find(c.error), std::string::npos)
        << c.pattern << ": " << made.error().Message();
  }
  // The widest format that is taken.
  EXPECT_TRUE(NewLayout("{msg:1024.1024}").ok());
}

TEST(Layout, Config) {
  auto made =
      LayoutFromConfig(nlohmann::json::parse(R"({"pattern":"{level} {msg}","color":true})"));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made.value()->Pattern(), "{level} {msg}");
  EXPECT_TRUE(made.value()->Options().Color);
  // Writing the configuration back gives the same object that was read, so both keys survive the
  // round trip.
  EXPECT_EQ(ToConfig(*made.value()),
            nlohmann::json::parse(R"({"pattern":"{level} {msg}","color":true})"));

  // Both keys are optional: an empty object gives the default pattern without colour.
  auto defaults = LayoutFromConfig(nlohmann::json::object());
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value()->Pattern(), DefaultLayoutPattern);
  EXPECT_FALSE(defaults.value()->Options().Color);

  struct Case {
    const char* json;
    const char* error;
  };
  // All of these are well-formed JSON, so parsing succeeds and the error comes from
  // LayoutFromConfig. The last has a valid shape but a bad pattern, and its message keeps the
  // "layout:" prefix of the pattern errors instead of "layout config:".
  const Case bad[] = {
      {"[]", "layout config: must be an object, not array"},
      {R"({"pattern":1})", "layout config: \"pattern\" must be a string, not number"},
      {R"({"color":"yes"})", "layout config: \"color\" must be a boolean, not string"},
      {R"({"colour":true})", "layout config: unknown key \"colour\""},
      {R"({"pattern":"{threads}"})", "layout: an unknown placeholder {threads}"},
  };
  for (const Case& c : bad) {
    auto r = LayoutFromConfig(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace orvik::formatters
