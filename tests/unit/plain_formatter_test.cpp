// The plain text line of a record and the writing routines it is made of.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvik/DefaultFormatter.h"
#include "orvik/LogRec.h"
#include "orvik/Orvik.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::RecordBuilder;
using testing::SampleTime;

// Uses a default formatter and a fresh buffer for each call. The error check is an EXPECT, so a
// failed Format marks the test as failed but still returns the partial text for the caller to
// compare.
std::string format(const LogRec& rec, const Level& level) {
  Buffer b;
  Error e = DefaultFormatter().Format(rec, level, b);
  EXPECT_FALSE(e) << e.Message();
  return std::string(b.Unread());
}

// Accepts `budget` bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  // A write is all or nothing: a piece larger than the remaining budget adds no byte, reports a
  // count of 0 and leaves the budget as it was. The accepted text thus ends at a border between
  // two pieces, which shows how a routine splits its output.
  IOResult Write(std::string_view p) override {
    if (p.size() > budget_) return {0, Error::New("sink full")};
    budget_ -= p.size();
    written += p;
    return {p.size(), {}};
  }
  std::string written;

 private:
  std::size_t budget_;
};

// Frames are printed in the order stored, with function, file and line; the 0x1 and 0x2 values
// appear in none of the expected texts.
const std::vector<StackFrame> twoFrames = {
    {0x1, "app/store.Pool.Get", "/src/app/store/pool.cc", 42, 0, {}, 0},
    {0x2, "app.main", "/src/app/main.cc", 7, 0, {}, 0},
};

TEST(PlainFormatter, Lines) {
  // A copy gets the flag, so Level::Error itself stays without it; the case that expects no frames
  // from a record that has them relies on that.
  Level traced = Level::Error;
  traced.Stacktrace = true;
  struct Case {
    const char* name;
    std::unique_ptr<LogRec> rec;
    Level level;
    std::string want;
  };
  // The blank after the message is written even when no field follows, hence "hello \n". The zero
  // time is quoted because "Jan  1 00:00:00.000" holds blanks and colons, while an empty string
  // prints as a bare d=. In this default form inner quotes and a newline in the message pass
  // unescaped. With frames the line ends first, each frame adds its own lines, and one more
  // newline closes the record, so the text ends in two.
  Case cases[] = {
      {"no fields, east zone", RecordBuilder().Time(SampleTime(2h)).Msg("hello").Build(),
       Level::Info, "2021-06-30 14:05:09.123 +02:00 info hello \n"},
      {"utc shows Z", RecordBuilder().Msg("hello").Build(), Level::Info,
       "2021-06-30 12:05:09.123 Z info hello \n"},
      {"fields",
       RecordBuilder().Msg("hello").Fields({String("user", "alice"), Int("n", 5)}).Build(),
       Level::Info, "2021-06-30 12:05:09.123 Z info hello user=alice n=5\n"},
      {"quoting",
       RecordBuilder()
           .Msg("m")
           .Fields({String("a", "x y"), String("b", "k=v"), String("c", "é"), String("d", ""),
                    String("e", "say \"hi\""), String("p", "/var/log/app.log"),
                    String("q", "rc-1.2_b+a"), Float64("f", 2.5), Duration("d", 1500ms),
                    Millis("t", 0)})
           .Build(),
       Level::Info,
       "2021-06-30 12:05:09.123 Z info m a=\"x y\" b=\"k=v\" c=\"é\" d= e=\"say \"hi\"\" "
       "p=/var/log/app.log q=rc-1.2_b+a f=2.5 d=1.5s t=\"Jan  1 00:00:00.000\"\n"},
      {"message passes unchanged", RecordBuilder().Msg("two\nlines \"q\"").Build(), Level::Warn,
       "2021-06-30 12:05:09.123 Z warn two\nlines \"q\" \n"},
      {"stack trace", RecordBuilder().Msg("bad").Fields({Int("n", 1)}).Frames(twoFrames).Build(),
       traced,
       "2021-06-30 12:05:09.123 Z error bad n=1\n"
       "  app/store.Pool.Get\n      /src/app/store/pool.cc:42\n"
       "  app.main\n      /src/app/main.cc:7\n\n"},
      {"level without stack flag prints no frames",
       RecordBuilder().Msg("bad").Frames(twoFrames).Build(), Level::Error,
       "2021-06-30 12:05:09.123 Z error bad \n"},
      {"stack flag without frames", RecordBuilder().Msg("bad").Build(), traced,
       "2021-06-30 12:05:09.123 Z error bad \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(*c.rec, c.level), c.want) << c.name;
}

// Colour touches the level's name only, and only for levels that have one;
// without it the line is the plain one byte for byte.
TEST(PlainFormatter, ColoredLevelName) {
  auto rec = RecordBuilder().Msg("m").Fields({Int("n", 1)}).Build();
  const DefaultFormatter colored(true);
  EXPECT_TRUE(colored.Colored());
  EXPECT_FALSE(DefaultFormatter().Colored());
  auto line = [&](const DefaultFormatter& f, const Level& l) {
    Buffer b;
    EXPECT_FALSE(f.Format(*rec, l, b));
    return std::string(b.Unread());
  };
  // Code 31 is red, and \x1b[0m resets it right after the name, before the message starts. Debug
  // gets no codes at all, not even the reset.
  EXPECT_EQ(line(colored, Level::Error), "2021-06-30 12:05:09.123 Z \x1b[31merror\x1b[0m m n=1\n");
  EXPECT_EQ(line(colored, Level::Debug), "2021-06-30 12:05:09.123 Z debug m n=1\n");
  EXPECT_EQ(line(DefaultFormatter(false), Level::Error), format(*rec, Level::Error));
  EXPECT_EQ(format(*rec, Level::Error), "2021-06-30 12:05:09.123 Z error m n=1\n");
}

// Text from outside (a message, a key, a value, a level's name, a frame)
// cannot end the line in the one-line form: each hostile record below is
// exactly one line, with the escapes its documentation names. A record
// without such text is written byte for byte as by default.
TEST(PlainFormatter, OneLineKeepsEveryRecordOnOneLine) {
  Level traced = Level::Error;
  traced.Stacktrace = true;
  const Level oddName{4, "in\nfo", false, NoColor};
  // The list writes a comma after each element, the last one included, so these two words end in
  // "d," within one pair of quotes.
  const std::vector<std::string> words = {"a b", "c\nd"};
  // The function name goes on with a time and a level, so an unescaped newline would yield what
  // looks like a second record.
  const std::vector<StackFrame> hostileFrame = {
      {0x1, "f\n2021-06-30 00:00:00.000 Z error forged", "/src/a.cc", 1, 0, {}, 0}};
  struct Case {
    const char* name;
    std::unique_ptr<LogRec> rec;
    Level level;
    std::string want;  // after the time and a blank
  };
  // Newline, carriage return and tab become \n, \r and \t; the other control characters become \x
  // and two upper-case hex digits. Backslashes are doubled, so a literal backslash before an n
  // stays distinct from an escaped newline. U+0085 (C2 85) is a control and both its bytes are
  // escaped, while U+00A0 (C2 A0) lies just past that range and is kept. Double quotes are escaped
  // inside a quoted value but not in the message, where they delimit nothing.
  Case cases[] = {
      {"forged record in the message",
       RecordBuilder().Msg("ok\n2021-06-30 12:05:09.123 Z error forged\r\n").Build(), Level::Info,
       "info ok\\n2021-06-30 12:05:09.123 Z error forged\\r\\n \n"},
      {"control characters", RecordBuilder().Msg("a\tb"s + '\0' + "c\x1b[31md\x7f\x01").Build(),
       Level::Info, "info a\\tb\\x00c\\x1B[31md\\x7F\\x01 \n"},
      {"C1 controls escaped, other UTF-8 kept",
       RecordBuilder().Msg("x\xc2\x85y\xc2\xa0\xc3\xa9").Build(), Level::Info,
       "info x\\xC2\\x85y\xc2\xa0\xc3\xa9 \n"},
      {"backslashes", RecordBuilder().Msg("C:\\new").Fields({String("p", "C:\\new")}).Build(),
       Level::Info, "info C:\\\\new p=\"C:\\\\new\"\n"},
      {"quotes in a quoted value",
       RecordBuilder().Msg("say \"hi\"").Fields({String("e", "say \"hi\"\nnext=1")}).Build(),
       Level::Info, "info say \"hi\" e=\"say \\\"hi\\\"\\nnext=1\"\n"},
      {"a key", RecordBuilder().Msg("m").Fields({String("k\nx", "v")}).Build(), Level::Info,
       "info m k\\nx=v\n"},
      {"an error value", RecordBuilder().Msg("m").Fields({Err("err", Error::New("a\nb"))}).Build(),
       Level::Info, "info m err=\"a\\nb\"\n"},
      {"a list is quoted whole", RecordBuilder().Msg("m").Fields({Array("l", words)}).Build(),
       Level::Info, "info m l=\"a b,c\\nd,\"\n"},
      {"a level name", RecordBuilder().Msg("m").Build(), oddName, "in\\nfo m \n"},
      {"a stack trace stays on the line",
       RecordBuilder().Msg("bad").Fields({Int("n", 1)}).Frames(twoFrames).Build(), traced,
       "error bad n=1\\n  app/store.Pool.Get\\n      /src/app/store/pool.cc:42\\n"
       "  app.main\\n      /src/app/main.cc:7\\n\n"},
      {"a forged frame", RecordBuilder().Msg("bad").Frames(hostileFrame).Build(), traced,
       "error bad \\n  f\\n2021-06-30 00:00:00.000 Z error forged\\n      /src/a.cc:1\\n\n"},
  };
  const DefaultFormatter oneLine(DefaultFormatterOptions{.OneLine = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    ASSERT_FALSE(oneLine.Format(*c.rec, c.level, b));
    const std::string line(b.Unread());
    EXPECT_EQ(line, "2021-06-30 12:05:09.123 Z " + c.want);
    // The first line break of either kind must be the last character. One in the middle gives a
    // smaller index and a missing one gives npos, so both fail.
    EXPECT_EQ(line.find_first_of("\n\r"), line.size() - 1);
  }

  // Clean records are unchanged, and the colour still applies.
  auto clean = RecordBuilder()
                   .Msg("hello")
                   .Fields({String("user", "alice"), String("a", "x y"), Int("n", 5),
                            Float64("f", 2.5), Duration("d", 1500ms)})
                   .Build();
  Buffer plain, escaped, colored;
  ASSERT_FALSE(DefaultFormatter().Format(*clean, Level::Info, plain));
  ASSERT_FALSE(oneLine.Format(*clean, Level::Info, escaped));
  EXPECT_EQ(escaped.Unread(), plain.Unread());
  const DefaultFormatter both(DefaultFormatterOptions{.Color = true, .OneLine = true});
  EXPECT_TRUE(both.Colored());
  EXPECT_TRUE(both.Settings().OneLine);
  ASSERT_FALSE(both.Format(*RecordBuilder().Msg("a\nb").Build(), Level::Error, colored));
  // The colour codes keep their raw ESC bytes, although an ESC inside a message is escaped as
  // \x1B: the escaping applies to the record's text and not to what the formatter adds.
  EXPECT_EQ(colored.Unread(), "2021-06-30 12:05:09.123 Z \x1b[31merror\x1b[0m a\\nb \n");
}

// The field n=1 is good and comes first, yet the unknown type 42 of the second makes Format return
// an error for the whole record. String() returns plain text and cannot report an error, so it
// falls back to <nil>.
TEST(PlainFormatter, FieldErrorFailsTheRecord) {
  Field bad;
  bad.Key = "x";
  bad.Type = 42;
  auto rec = RecordBuilder().Msg("m").Fields({Int("n", 1), bad}).Build();
  Buffer b;
  EXPECT_EQ(DefaultFormatter().Format(*rec, Level::Info, b).Message(), "invalid type 42");
  EXPECT_EQ(rec->String(), "<nil>");
}

// Letters, digits and the signs - . _ / @ ^ + stay bare. The separators = : and , as well as
// blanks, control characters and bytes outside ASCII need quotes. An empty text does not, which is
// why an empty field prints as d= in Lines.
TEST(PlainFormatter, ShouldQuote) {
  for (std::string_view plain : {"", "abcXYZ019", "-._/@^+", "/var/log/app.log"}) {
    EXPECT_FALSE(shouldQuote(plain)) << plain;
  }
  for (std::string_view quoted : {" ", "a=b", "a:b", "a,b", "\"", "\t", "é", "\xff", "a\x01"}) {
    EXPECT_TRUE(shouldQuote(quoted)) << quoted;
  }
}

TEST(WritingRoutines, Color) {
  Buffer b;
  ASSERT_FALSE(WriteWithColor(b, "k", Cyan));
  EXPECT_EQ(b.Unread(), "\x1b[36mk\x1b[0m");
  b.Reset();
  ASSERT_FALSE(WriteWithColor(b, "k", NoColor));
  EXPECT_EQ(b.Unread(), "k");
  b.Reset();
  // Colour wraps the key alone, and the separator stands between fields, not after the last.
  ASSERT_FALSE(WriteFields(b, std::vector<Field>{Int("a", 1), Bool("b", true)}, ", ", Red));
  EXPECT_EQ(b.Unread(), "\x1b[31ma\x1b[0m=1, \x1b[31mb\x1b[0m=true");
}

TEST(WritingRoutines, StopAtTheFirstSinkError) {
  // WriteWithColor: the prefix and code fit, the text does not; nothing more is written.
  FailingSink colour(4);
  EXPECT_EQ(WriteWithColor(colour, "key", Red).Message(), "sink full");
  EXPECT_EQ(colour.written, "\x1b[31");

  // The budget ends on a border between pieces: "a=1 b" is 5 bytes, so the = after b is the write
  // that fails. If key and = were written as one piece, the text would stop before the b.
  FailingSink fields(5);
  EXPECT_EQ(
      WriteFields(fields, std::vector<Field>{Int("a", 1), Int("b", 2)}, " ", NoColor).Message(),
      "sink full");
  EXPECT_EQ(fields.written, "a=1 b");

  FailingSink frames(20);
  EXPECT_EQ(WriteStacktrace(frames, twoFrames).Message(), "sink full");
  EXPECT_EQ(frames.written, "  app/store.Pool.Get");

  FailingSink w(3);
  Writer writer(w);
  // The count covers the pieces written before the failure: ab and c make 3, and de is refused
  // whole.
  const IOResult r = writer.Writes({"ab", "c", "de"});
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.err.Message(), "sink full");
  Buffer ok;
  EXPECT_EQ(Writer(ok).Writes({"ab", "", "cde"}).count, 5u);
}

// Function and file are independent: an empty one leaves out its own line, with no blank line in
// its place, and the first frame, empty in both, prints nothing.
TEST(WritingRoutines, StacktraceSkipsEmptyParts) {
  Buffer b;
  const std::vector<StackFrame> frames = {{0, "", "", 0, 0, {}, 0},
                                          {0, "only.Function", "", 0, 0, {}, 0},
                                          {0, "", "/only/file.cc", 3, 0, {}, 0}};
  ASSERT_FALSE(WriteStacktrace(b, frames));
  EXPECT_EQ(b.Unread(), "  only.Function\n      /only/file.cc:3\n");
}

TEST(LogRecString, TrimmedLineOrFlusher) {
  auto rec = RecordBuilder().Msg("hello").Fields({String("user", "alice")}).Build();
  EXPECT_EQ(rec->String(), "2021-06-30 12:05:09.123 Z info hello user=alice");
  // The message ends in U+00A0 and U+3000, and the formatter adds a blank and a newline. All four
  // are trimmed, so the trimming has to know Unicode white space and not just the ASCII kind.
  auto bare = RecordBuilder().Msg("hello\u00a0\u3000").Build();
  EXPECT_EQ(bare->String(), "2021-06-30 12:05:09.123 Z info hello");
  EXPECT_EQ(RecordBuilder().FlushMarker().Build()->String(), "[flusher]");

  // With an engine the text is built in one of the engine's buffers.
  auto engine = testing::MustNew({});
  auto withEngine = RecordBuilder().Logger(engine->NewLogger()).Msg("pooled").Build();
  EXPECT_EQ(withEngine->String(), "2021-06-30 12:05:09.123 Z info pooled");
  // The second call must give the same text; leftovers of the first one in a reused buffer would
  // show here.
  EXPECT_EQ(withEngine->String(), "2021-06-30 12:05:09.123 Z info pooled");
  withEngine.reset();
  ASSERT_FALSE(engine->Shutdown());
}

}  // namespace
}  // namespace orvik
