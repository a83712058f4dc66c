// The JSON line of a record, byte for byte, and its validity whatever the
// input; the writer's escaping; configuration of levels and settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/Config.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/JSONWriter.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using formatters::JSON;
using formatters::JSONWriter;
using testing::RecordBuilder;

// The time a RecordBuilder record carries when a test sets none, in the formatter's default
// layout.
constexpr std::string_view ts = R"("timestamp":"2021-06-30 12:05:09.123 Z")";

// Formats one record and checks what holds for every line: no error, a final newline, and valid
// JSON before it. The checks are non-fatal, and an empty output is handled too: size() - 1 wraps
// to npos, substr yields an empty text and accept rejects it.
std::string format(const JSON& f, const LogRec& rec, const Level& level = Level::Info) {
  Buffer b;
  Error e = f.Format(rec, level, b);
  EXPECT_FALSE(e) << e.Message();
  const std::string out(b.Unread());
  EXPECT_TRUE(!out.empty() && out.back() == '\n');
  EXPECT_TRUE(nlohmann::json::accept(out.substr(0, out.size() - 1))) << out;
  return out;
}

struct Pair {  // nests as an object even in a text field
  int a;
  void WriteJSONMembers(JSONWriter& w) const {
    w.Int64Key("a", a);
    w.StringKey("b", "two");
  }
};
struct List {
  bool nil;
  // A nil list must be written as [] without its elements, although WriteJSONElements would
  // produce three.
  bool IsNil() const { return nil; }
  void WriteJSONElements(JSONWriter& w) const {
    w.Int64Elem(1);
    w.StringElem("x");
    w.ObjectElem(Pair{3});
  }
};
struct HalfWriter {  // fails in the middle of its members
  void WriteJSONMembers(JSONWriter& w) const {
    w.Int64Key("first", 1);
    // By now one member is in the output. The expected line has the error text as the field's
    // whole value, so the formatter must drop what was already written.
    throw std::runtime_error("half way");
  }
};
struct Point {
  int x, y;
};
// nlohmann::json finds to_json by argument-dependent lookup, so these overloads must stay in the
// namespace of their types.
void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json{{"x", p.x}, {"y", p.y}}; }
struct BadJSON {
  int v;
};
void to_json(nlohmann::json&, const BadJSON&) { throw std::runtime_error("cannot serialise"); }
// Only streams: its JSON form is the streamed text as a string.
struct Streams {
  int v;
  friend std::ostream& operator<<(std::ostream& os, const Streams& s) {
    return os << "streams \"" << s.v << "\"";
  }
};
enum class Colour : std::uint8_t { Red = 2 };

// Sets the key and type and leaves the payload at its defaults, for fields with no value and for
// type numbers that do not exist.
Field typed(std::string_view key, FieldType t) {
  Field f;
  f.Key = key;
  f.Type = t;
  return f;
}

TEST(JSONFormatter, GoldenObjects) {
  JSON callerOn;
  callerOn.EnableCaller = true;
  const Level summary{77, "Summary", false, NoColor};
  Level traced = Level::Error;
  traced.Stacktrace = true;
  const std::vector<StackFrame> frames = {
      {0x1, "app/store.Pool.Get", "/src/app/store/pool.cc", 42, 0, {}, 0},
      {0x2, "app.main", "/src/app/main.cc", 7, 0, {}, 0},
  };
  JSON grouped;
  grouped.DisableTimestamp = true;
  grouped.KeyGroupFields = "data";

  auto summaryRec =
      RecordBuilder()
          .Msg("Orvik test completed.")
          .Caller("metrics/command.cpp:120")
          .Fields({Uint32("errors", 0), Uint32("queueFull", 0), Uint32("targetFull", 0)})
          .Build();
  EXPECT_EQ(
      format(callerOn, *summaryRec, summary),
      "{" + std::string(ts) +
          R"(,"level":"Summary","msg":"Orvik test completed.","caller":"metrics/command.cpp:120","errors":0,"queueFull":0,"targetFull":0})"
          "\n");

  auto tracedRec = RecordBuilder()
                       .Msg("failed")
                       .Caller("store/pool.cc:42")
                       .Fields({String("msg", "inner"), typed("weird", 42)})
                       .Frames(frames)
                       .Build();
  // The field msg would repeat the message's key, so it becomes _msg. Type 42 does not fail the
  // line: its member carries an error text, and the frames after it are still written. Frames come
  // last, each with function, file and line.
  EXPECT_EQ(
      format(callerOn, *tracedRec, traced),
      "{" + std::string(ts) +
          R"(,"level":"error","msg":"failed","caller":"store/pool.cc:42","_msg":"inner","weird":"<error encoding field: invalid field type: 42>","stacktrace":[{"Function":"app/store.Pool.Get","File":"/src/app/store/pool.cc","Line":42},{"Function":"app.main","File":"/src/app/main.cc","Line":7}]})"
          "\n");

  auto groupedRec =
      RecordBuilder()
          .Msg("m")
          .Fields({String("msg", "x"), Int("n", -5), Bool("ok", false), Float64("ratio", 0.25)})
          .Build();
  // Inside the group the field keeps the key msg, because the group is an object of its own and
  // cannot collide with the top-level members.
  EXPECT_EQ(format(grouped, *groupedRec),
            R"({"level":"info","msg":"m","data":{"msg":"x","n":-5,"ok":false,"ratio":0.25}})"
            "\n");
}

TEST(JSONFormatter, MembersAndTheirConditions) {
  Level traced = Level::Error;
  traced.Stacktrace = true;
  const std::vector<StackFrame> frames = {{0x1, "f", "a.cc", 1, 0, {}, 0}};
  auto settings = [](auto set) {
    auto f = std::make_unique<JSON>();
    set(*f);
    return f;
  };
  // Leaves the caller and the group alone: the caller is off unless EnableCaller is set, and a
  // group exists only once it has a key.
  auto allOff = [](JSON& f) {
    f.DisableTimestamp = f.DisableLevel = f.DisableMsg = f.DisableFields = true;
    f.DisableStacktrace = true;
  };
  struct Case {
    const char* name;
    std::unique_ptr<JSON> f;
    std::unique_ptr<LogRec> rec;
    Level level;
    std::string want;
  };
  Case cases[] = {
      {"everything off", settings(allOff),
       RecordBuilder().Msg("m").Fields({Int("n", 1)}).Frames(frames).Build(), traced, "{}"},
      {"caller without a caller", settings([&](JSON& f) { allOff(f), f.EnableCaller = true; }),
       RecordBuilder().Build(), Level::Info, R"({"caller":""})"},
      {"reserved keys prefixed, caller and _msg not", settings([&](JSON& f) {
         // Timestamp, level, message and stack trace are all off in this row, yet fields with
         // their keys still get the prefix. Fields named caller and _msg are left as they are, so
         // both keys appear twice in the object, as does dup: repeated keys are written, not
         // merged.
         allOff(f);
         f.DisableFields = false;
         f.EnableCaller = true;
       }),
       RecordBuilder()
           .Caller("c.cc:1")
           .Fields({Int("timestamp", 1), Int("level", 2), Int("msg", 3), Int("stacktrace", 4),
                    Int("caller", 5), Int("_msg", 6), Int("dup", 7), Int("dup", 8)})
           .Build(),
       Level::Info,
       R"({"caller":"c.cc:1","_timestamp":1,"_level":2,"_msg":3,"_stacktrace":4,"caller":5,"_msg":6,"dup":7,"dup":8})"},
      {"prefix repeats while it collides", settings([&](JSON& f) {
         allOff(f);
         f.DisableFields = false;
         // The field level collides and becomes _level, which is now the message's key, so a
         // second underscore is added and __level is written.
         f.KeyMsg = "_level";
       }),
       RecordBuilder().Fields({Int("level", 1)}).Build(), Level::Info, R"({"__level":1})"},
      {"empty group still written", settings([&](JSON& f) {
         // With a group key the object is written even when the record has no fields; the next row
         // shows that without one nothing appears.
         allOff(f);
         f.DisableFields = false;
         f.KeyGroupFields = "data";
       }),
       RecordBuilder().Build(), Level::Info, R"({"data":{}})"},
      {"no group, no fields: nothing", settings([&](JSON& f) {
         allOff(f);
         f.DisableFields = false;
       }),
       RecordBuilder().Build(), Level::Info, "{}"},
      {"stack needs the level's flag", settings([](JSON& f) { f.DisableTimestamp = true; }),
       RecordBuilder().Msg("m").Frames(frames).Build(), Level::Error,
       R"({"level":"error","msg":"m"})"},
      {"stack needs frames", settings([](JSON& f) { f.DisableTimestamp = true; }),
       RecordBuilder().Msg("m").Build(), traced, R"({"level":"error","msg":"m"})"},
      {"stack can be disabled", settings([](JSON& f) {
         f.DisableTimestamp = true;
         f.DisableStacktrace = true;
       }),
       RecordBuilder().Msg("m").Frames(frames).Build(), traced, R"({"level":"error","msg":"m"})"},
      {"custom keys", settings([](JSON& f) {
         f.DisableTimestamp = true;
         f.KeyLevel = "lvl";
         f.KeyMsg = "message";
         f.KeyStacktrace = "st";
       }),
       RecordBuilder().Msg("m").Frames(frames).Build(), traced,
       R"({"lvl":"error","message":"m","st":[{"Function":"f","File":"a.cc","Line":1}]})"},
      {"sorter decides order", settings([&](JSON& f) {
         allOff(f);
         f.DisableFields = false;
         f.FieldSorter = [](std::span<const Field> in) {
           return std::vector<Field>(in.rbegin(), in.rend());
         };
       }),
       RecordBuilder().Fields({Int("a", 1), Int("b", 2)}).Build(), Level::Info, R"({"b":2,"a":1})"},
  };
  for (Case& c : cases) EXPECT_EQ(format(*c.f, *c.rec, c.level), c.want + "\n") << c.name;
}

TEST(JSONFormatter, FieldValues) {
  // Named locals rather than temporaries, because fields borrow these objects and the formatter
  // reads them later, in the loop at the end.
  const Pair pair{1};
  const List list{false};
  const List nilList{true};
  const Point point{1, 2};
  const BadJSON bad{0};
  const HalfWriter half;
  const std::vector<int> ints{1, 2};
  const std::map<std::string, int> byName{{"a", 1}};
  const std::map<int, std::string> byNumber{{1, "one"}, {2, "two"}};
  // Streams has no JSON conversion, so this shows the fallback to streamed text two containers
  // deep.
  const std::map<std::string, std::vector<Streams>> nested{{"s", {{1}, {2}}}};
  const std::pair<int, std::string_view> twoKinds{7, "seven"};
  const Streams streams{7};
  const std::vector<double> floats{0.5, 1e21};
  const char* nullText = nullptr;
  const Colour red = Colour::Red;
  const nlohmann::json given{{"k", {1, true}}};
  const std::runtime_error boom("boom \"quoted\"");
  const int number = 3;
  const ZonedTime west = testing::SampleTime(-5h);
  const std::vector<std::uint8_t> oneByte{0xAB};
  // A string field whose object can write JSON members: the object wins and the text "ignored"
  // must not appear.
  Field textButObject = String("p", "ignored");
  textButObject.Interface = AnyValue::Borrow(pair);
  // A time field holding an int. The formatter must check the type before using the value, and the
  // result is an empty text, not an error.
  Field notATime = typed("t", TimeType);
  notATime.Interface = AnyValue::Borrow(number);

  // Floats get the shortest digits that read back as the same number, padded with zeros: 2^60 is
  // 1152921504606846976 but is written 1152921504606847000. A Float64 field writes 1e21 in full,
  // while inside a vector it is 1e+21. NaN and the infinities become strings, since JSON has no
  // such numbers. A map with integer keys becomes a list of pairs, because JSON keys must be
  // strings.
  struct Case {
    Field f;
    std::string want;  // the member
  } cases[] = {
      {typed("b", BoolType), R"("b":false)"},
      {[] {
         Field f = typed("b", BoolType);
         // Any non-zero integer counts as true, not 1 alone.
         f.Integer = 5;
         return f;
       }(),
       R"("b":true)"},
      {Uint64("u", std::numeric_limits<std::uint64_t>::max()), R"("u":18446744073709551615)"},
      {Int64("i", std::numeric_limits<std::int64_t>::min()), R"("i":-9223372036854775808)"},
      {Float32("f", 0.1f), R"("f":0.10000000149011612)"},
      {Float64("f", 1e21), R"("f":1000000000000000000000)"},
      {Float64("f", -1e23), R"("f":-100000000000000000000000)"},
      {Float64("f", 1152921504606846976.0), R"("f":1152921504606847000)"},
      {Float64("f", -0.0), R"("f":-0)"},
      {Float64("f", std::nan("")), R"("f":"NaN")"},
      {Float64("f", std::numeric_limits<double>::infinity()), R"("f":"+Inf")"},
      {Float64("f", -std::numeric_limits<double>::infinity()), R"("f":"-Inf")"},
      {String("s", "tab\tnl\n\x01"), R"("s":"tab\tnl\n\u0001")"},
      {textButObject, R"("p":{"a":1,"b":"two"})"},
      {Any("l", list), R"("l":[1,"x",{"a":3,"b":"two"}])"},
      {Any("l", nilList), R"("l":[])"},
      {typed("u", UnknownType), R"("u":null)"},
      {Struct("p", point), R"("p":{"x":1,"y":2})"},
      {Array("a", ints), R"("a":[1,2])"},
      {Map("m", byName), R"("m":{"a":1})"},
      {Struct("bad", bad), R"("bad":"<error encoding field: cannot serialise>")"},
      {Any("s", streams), R"("s":"streams \"7\"")"},
      {Any("n", nested), R"("n":{"s":["streams \"1\"","streams \"2\""]})"},
      {Map("m", byNumber), R"("m":[[1,"one"],[2,"two"]])"},
      {Any("p", twoKinds), R"("p":[7,"seven"])"},
      {Any("c", red), R"("c":2)"},
      {Any("f", floats), R"("f":[0.5,1e+21])"},
      {Any("z", nullText), R"("z":null)"},
      {Any("j", given), R"("j":{"k":[1,true]})"},
      {Any("half", half), R"("half":"<error encoding field: half way>")"},
      {typed("x", 200), R"("x":"<error encoding field: invalid field type: 200>")"},
      {notATime, R"("t":"")"},
      {Time("t", west), R"("t":"2021-06-30 07:05:09.123 -05:00")"},
      {Duration("d", 1500ms), R"("d":"1.5s")"},
      {Millis("ms", 0), R"("ms":"Jan  1 00:00:00.000")"},
      {Binary("bin", oneByte), R"("bin":"[AB]")"},
      {Err("e", boom), R"("e":"boom \"quoted\"")"},
      {Err("e", Error()), R"("e":"<nil>")"},
  };
  JSON f;
  f.DisableTimestamp = f.DisableLevel = f.DisableMsg = true;
  for (const Case& c : cases) {
    // The field "after" shows that each value, a failed one included, leaves the object in a state
    // where the next member can follow.
    auto rec = RecordBuilder().Fields({c.f, Int("after", 1)}).Build();
    EXPECT_EQ(format(f, *rec), "{" + c.want + R"(,"after":1})" + "\n") << c.want;
  }
}

TEST(JSONFormatter, Timestamps) {
  using namespace std::chrono;
  ZonedTime late = testing::SampleTime();
  // Cutting rather than rounding matters at this value: rounded, 999.9 ms would carry into the
  // next second and show 12:05:10.000.
  late.Instant += 876ms + 900us;  // .123 + .8769: 999.9 ms, shown as .999
  JSON def;
  def.DisableLevel = def.DisableMsg = true;
  EXPECT_EQ(format(def, *RecordBuilder().Time(late).Build()),
            R"({"timestamp":"2021-06-30 12:05:09.999 Z"})"
            "\n");
  // An offset of zero is written Z, another one as hours and minutes, and the clock time moves
  // with it from 12 to 14.
  EXPECT_EQ(format(def, *RecordBuilder().Time(testing::SampleTime(2h)).Build()),
            R"({"timestamp":"2021-06-30 14:05:09.123 +02:00"})"
            "\n");

  struct Case {
    // %L stands for the milliseconds and the rest follows strftime. A doubled percent is taken
    // first, so %%L gives the text %L, not a percent and 123. June 30 is day 181 of 2021. Quotes
    // and backslashes from the layout are escaped in the output like any other text.
    std::string layout;
    std::string want;
  } cases[] = {
      {"%Y/%m/%d %H:%M:%S.%L %z", "2021/06/30 14:05:09.123 +0200"},
      {"%L%%L%j %a", "123%L181 Wed"},
      {"say \"%H\"\\", R"(say \"14\"\\)"},
  };
  for (const Case& c : cases) {
    JSON f;
    f.DisableLevel = f.DisableMsg = true;
    f.TimestampFormat = c.layout;
    EXPECT_EQ(format(f, *RecordBuilder().Time(testing::SampleTime(2h)).Build()),
              R"({"timestamp":")" + c.want + "\"}\n")
        << c.layout;
  }
}

TEST(JSONWriterEscaping, Bytes) {
  struct Case {
    // Only quotes, backslashes and control bytes below 0x20 are escaped; 0x7f, slashes and angle
    // brackets pass through. Invalid UTF-8 gives U+FFFD: one for a sequence cut short, as for
    // \xe2\x82, but one per byte where no valid sequence begins that way, as for \xc0\xaf. The
    // a\xff literal is split because the hex escape would otherwise swallow the b.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\x00\x1b\x1f", 3), R"(\u0000\u001b\u001f)"},
      {"\x7f/<>&", "\x7f/<>&"},
      {"é€😀", "é€😀"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xc3", "\uFFFD"},      // truncated two-byte sequence
      {"\xe2\x82", "\uFFFD"},  // truncated three-byte: one replacement
      {"\xe2\x82(", "\uFFFD("},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong: each byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},                      // stray continuation bytes
  };
  for (const Case& c : cases) {
    std::string out;
    formatters::AppendJSONEscaped(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONFormatter, EveryLineParsesAndGivesBackTheValues) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::vector<std::string> texts = {"",
                                          "quote \" backslash \\ slash /",
                                          std::string("nul\0byte", 8),
                                          "\x1b[31mred\x1b[0m",
                                          "é中😀",
                                          "bad \xff\xfe utf8",
                                          allBytes};
  const std::vector<double> floats = {0.1,          -0.0,
                                      1e300,        5e-324,
                                      1e21,         123456789.987654321,
                                      std::nan(""), -std::numeric_limits<double>::infinity()};
  JSON f;
  f.EnableCaller = true;
  // The layout too carries a quote, a backslash, a control byte and an invalid byte, so an
  // unescaped timestamp would break the line.
  f.TimestampFormat = "\"%Y\\%L\x01\xff";
  for (const std::string& t : texts) {
    for (double d : floats) {
      auto rec = RecordBuilder()
                     .Msg(t)
                     .Caller(t)
                     .Fields({String(t, t), Float64("f", d), Int64("i", -1), Uint64("u", ~0ull)})
                     .Build();
      const std::string line = format(f, *rec);
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      // The library's own replacement of invalid bytes serves as the reference: dump with the
      // replace handler and parsing back give the text with U+FFFD where it belongs, and the
      // formatter must agree with it byte for byte.
      const std::string expected =
          nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      const std::string clean = nlohmann::json::parse(expected).get<std::string>();
      EXPECT_EQ(j["msg"], clean);
      EXPECT_EQ(j["caller"], clean);
      const std::string key = t == "msg" ? "_msg" : clean;
      EXPECT_EQ(j[key], clean);
      if (std::isfinite(d)) {
        // Equality is exact, so the written digits must read back as the same double, from 5e-324
        // to 1e300. It cannot tell -0.0 from 0.0; the table in FieldValues covers the sign.
        EXPECT_EQ(j["f"].get<double>(), d);
      } else {
        EXPECT_TRUE(j["f"].is_string());
      }
      EXPECT_EQ(j["i"], -1);
      EXPECT_EQ(j["u"].get<std::uint64_t>(), ~0ull);
    }
  }
}

TEST(JSONFormatter, DefaultsAppliedOnceAndSharedAcrossThreads) {
  JSON f;
  f.KeyLevel = "lvl";
  // Default keys are filled in by the first Format, not by the constructor; before that an unset
  // key is empty. A key set beforehand, such as lvl, is kept.
  EXPECT_TRUE(f.KeyMsg.empty());
  EXPECT_FALSE(f.IsStacktraceNeeded());
  f.EnableCaller = true;  // the caller comes from the call site, not from a stack
  EXPECT_FALSE(f.IsStacktraceNeeded());
  f.DisableStacktrace = true;

  auto rec = RecordBuilder().Msg("m").Fields({Int("n", 1)}).Build();
  // One slot per thread, allocated before any thread starts: each writes only its own element, so
  // the vector needs no lock.
  std::vector<std::string> lines(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // No Format call has been made yet, so the threads compete to fill in the defaults, and each
    // line must show them complete.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        Buffer b;
        if (!f.Format(*rec, Level::Info, b)) lines[i] = std::string(b.Unread());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& l : lines) {
    EXPECT_EQ(l, "{" + std::string(ts) + R"(,"lvl":"info","msg":"m","caller":"","n":1})" + "\n");
  }
  EXPECT_EQ(f.KeyMsg, "msg");
  EXPECT_EQ(f.KeyLevel, "lvl");
  // Emptied after the first call: stays empty.
  f.KeyMsg.clear();
  EXPECT_EQ(format(f, *rec).find(R"("":"m")") != std::string::npos, true);
}

// The engine copies borrowed values once the level is enabled: the line is
// right although every object the fields pointed at is gone by then.
TEST(JSONFormatter, ThroughTheEngineWithOwnedCopies) {
  auto engine = testing::MustNew({});
  auto target = std::make_shared<testing::RecordingTarget>();
  auto json = std::make_shared<JSON>();
  json->DisableTimestamp = true;
  json->EnableCaller = true;
  ASSERT_FALSE(engine->AddTarget(target, "rec",
                                 std::make_shared<StdFilter>(Level::Info, Level::Error), json, 10));
  // Declared outside the blocks so that it outlives the objects its fields were made from.
  Logger logger;
  {
    // Gone before Log is called, so With must have copied the tags.
    const std::vector<std::string> tags{"a", "b"};
    logger = engine->NewLogger().With(Array("tags", tags), Uint64("id", ~0ull));
  }
  {
    std::string text = "temporary \"text\"";
    const std::map<std::string, int> counts{{"x", 1}};
    const Point point{3, 4};
    logger.Log(Level::Warn, "hello", String("s", text), Map("counts", counts),
               Struct("point", point), Any("view", std::string_view(text)),
               Duration("took", std::chrono::milliseconds(1500)));
    // Overwritten in place after the call: a view kept by the engine would now show X characters
    // in s and view.
    text.assign(text.size(), 'X');
  }
  ASSERT_FALSE(engine->Flush());
  ASSERT_TRUE(target->WaitForCount(1));
  const std::string line = target->Lines().at(0);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_TRUE(j["caller"].is_string());
  EXPECT_EQ(j["tags"], nlohmann::json::parse(R"(["a","b"])"));
  EXPECT_EQ(j["id"].get<std::uint64_t>(), ~0ull);
  EXPECT_EQ(j["s"], "temporary \"text\"");
  EXPECT_EQ(j["counts"], nlohmann::json::parse(R"({"x":1})"));
  EXPECT_EQ(j["point"], nlohmann::json::parse(R"({"x":3,"y":4})"));
  EXPECT_EQ(j["view"], "temporary \"text\"");
  EXPECT_EQ(j["took"], "1.5s");
  ASSERT_FALSE(engine->Shutdown());
}

TEST(JSONConfig, LevelRoundTripAndErrors) {
  Level custom{77, "Summary", true, Magenta};
  EXPECT_EQ(ToConfig(Level::Info).dump(), R"({"color":36,"id":4,"name":"info"})");
  EXPECT_EQ(ToConfig(Level::Debug).dump(), R"({"id":5,"name":"debug"})");
  EXPECT_EQ(ToConfig(custom).dump(), R"({"color":35,"id":77,"name":"Summary","stacktrace":true})");
  const Level highest{MaxLevelID, "highest", false, NoColor};
  for (const Level& l : {Level::Info, Level::Debug, custom, highest}) {
    auto back = LevelFromConfig(ToConfig(l));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, l);
  }
  struct Case {
    const char* cfg;
    const char* err;
  } cases[] = {
      {R"({"id":"4","name":"x"})",
       "level config: \"id\" must be a non-negative integer, not string"},
      {R"({"id":-1,"name":"x"})",
       "level config: \"id\" must be a non-negative integer, not number"},
      {R"({"id":1,"name":2})", "level config: \"name\" must be a string, not number"},
      {R"({"id":1,"name":"x","color":256})",
       "level config: \"color\" must be an integer from 0 to 255, not number"},
      {R"({"id":1,"name":"x","stacktrace":1})",
       "level config: \"stacktrace\" must be a boolean, not number"},
      {R"({"id":1,"name":"x","colour":1})", "level config: unknown key \"colour\""},
      {R"({"name":"x"})", "level config: \"id\" is missing"},
      {R"([1])", "level config: must be an object, not array"},
      // The level-status cache has a slot per id up to MaxLevelID only.
      {R"({"id":65536,"name":"x"})",
       "level config: \"id\" 65536 is above the largest level id, 65535"},
      {R"({"id":70000,"name":"x"})",
       "level config: \"id\" 70000 is above the largest level id, 65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevelFromConfig(nlohmann::json::parse(c.cfg)).error().Message(), c.err) << c.cfg;
  }
}

TEST(JSONConfig, SettingsRoundTripAndErrors) {
  auto read = JSONFromConfig(nlohmann::json::parse(
      R"({"disable_timestamp":true,"enable_caller":true,"enable_logger_name":true,"key_logger":"name","key_group_fields":"data","key_msg":"message","timestamp_format":"%H"})"));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  JSON& f = **read;
  EXPECT_TRUE(f.DisableTimestamp);
  EXPECT_TRUE(f.EnableCaller);
  EXPECT_TRUE(f.EnableLoggerName);
  EXPECT_EQ(f.KeyLogger, "name");
  EXPECT_FALSE(f.DisableLevel);
  EXPECT_EQ(f.KeyGroupFields, "data");
  EXPECT_EQ(f.KeyMsg, "message");
  const nlohmann::json written = ToConfig(f);
  EXPECT_EQ(written.size(), 18u);
  JSON again;
  ASSERT_FALSE(ApplyConfig(again, written));
  EXPECT_EQ(ToConfig(again), written);

  JSON untouched;
  EXPECT_EQ(ApplyConfig(untouched, nlohmann::json::parse(R"({"key_msg":"m","disable_msg":"yes"})"))
                .Message(),
            "json formatter config: \"disable_msg\" must be a boolean, not string");
  EXPECT_TRUE(untouched.KeyMsg.empty());
  EXPECT_EQ(ApplyConfig(untouched, nlohmann::json::parse(R"({"key_message":"m"})")).Message(),
            "json formatter config: unknown key \"key_message\"");
  EXPECT_EQ(ApplyConfig(untouched, nlohmann::json::parse(R"({"key_msg":1})")).Message(),
            "json formatter config: \"key_msg\" must be a string, not number");
}

TEST(JSONConfig, CheckValid) {
  struct Case {
    std::function<void(JSON&)> set;
    // An empty text means that the settings are valid. Unset keys are compared by their defaults,
    // so setting key_msg to level clashes with the level's key although the row never sets that
    // one.
    std::string err;
  } cases[] = {
      {[](JSON&) {}, ""},
      {[](JSON& f) { f.KeyMsg = "level"; }, "key_level and key_msg are both \"level\""},
      {[](JSON& f) {
         f.KeyMsg = "level";
         // Keys of disabled members are left out of the comparison, unlike the prefixing of
         // fields, which reserves them even then.
         f.DisableLevel = true;
       },
       ""},
      {[](JSON& f) { f.KeyGroupFields = "caller"; }, ""},  // caller is off
      {[](JSON& f) {
         f.KeyGroupFields = "caller";
         f.EnableCaller = true;
       },
       "key_caller and key_group_fields are both \"caller\""},
      {[](JSON& f) { f.KeyStacktrace = "timestamp"; },
       "key_timestamp and key_stacktrace are both \"timestamp\""},
      {[](JSON& f) { f.TimestampFormat = "%H%"; }, "timestamp_format ends with a lone %"},
      {[](JSON& f) { f.TimestampFormat = "%H%%"; }, ""},
  };
  for (const Case& c : cases) {
    JSON f;
    c.set(f);
    EXPECT_EQ(f.CheckValid().Message(), c.err);
  }
}

}  // namespace
}  // namespace orvik
