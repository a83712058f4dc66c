// Hostile records and configuration: bytes that are not text, huge
// messages, huge field lists, level IDs the cache cannot hold, type codes
// nobody defined, empty values and keys, and configuration objects of the
// wrong shape. Each gets its rendering or a clear error, and nothing
// crashes.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvik/Config.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"
#include "support/reliability_support.h"

namespace orvik {
namespace {

using namespace testing;
using namespace std::string_literals;

std::shared_ptr<formatters::JSON> jsonWithoutTime() {
  auto f = std::make_shared<formatters::JSON>();
  f->DisableTimestamp = true;
  return f;
}

// An engine with one JSON target and one plain target, both taking every
// level, and the errors it reports.
struct TwoFormats {
  TwoFormats(std::vector<Option> opts = {}) {
    opts.push_back(OnLoggerError(errors.Callback()));
    eng = MustNew(std::move(opts));
    auto all = std::make_shared<StdFilter>(Level{MaxLevelID, "max", false, NoColor}, Level{});
    EXPECT_TRUE(eng->AddTarget(json, "json", all, jsonWithoutTime(), 64).ok());
    EXPECT_TRUE(eng->AddTarget(plain, "plain", all, nullptr, 64).ok());
    log = eng->NewLogger();
  }
  ~TwoFormats() { EXPECT_TRUE(eng->Shutdown().ok()); }
  // The plain line after its time stamp (date, time and zone).
  static std::string afterTime(const std::string& line) {
    std::size_t at = 0;
    for (int blanks = 0; blanks < 3 && at != std::string::npos; ++blanks) {
      at = line.find(' ', at == 0 ? 0 : at + 1);
    }
    return at == std::string::npos ? line : line.substr(at + 1);
  }

  ErrorLog errors;
  std::shared_ptr<RecordingTarget> json = std::make_shared<RecordingTarget>();
  std::shared_ptr<RecordingTarget> plain = std::make_shared<RecordingTarget>();
  std::unique_ptr<Orvik> eng;
  Logger log;
};

TEST(BadInput, ControlBytesAndInvalidUtf8PassThroughEscapedOrQuoted) {
  const struct {
    std::string name, msg, key, value;
    std::string json;   // the whole line
    std::string plain;  // after the time stamp
  } cases[] = {
      {"control bytes",
       "a\x01"
       "b\x1b"
       "c\x7f",
       "k\tx", "\b\f\n\r\t\x1f",
       R"({"level":"info","msg":"a\u0001b\u001bc)"
       "\x7f"
       R"(","k\tx":"\b\f\n\r\t\u001f"})"
       "\n",
       "info a\x01"
       "b\x1b"
       "c\x7f k\tx=\"\b\f\n\r\t\x1f\"\n"},
      {"NUL bytes", "a\0b"s, "k\0"s, "v\0w"s,
       "{\"level\":\"info\",\"msg\":\"a\\u0000b\",\"k\\u0000\":\"v\\u0000w\"}\n",
       "info a\0b k\0=\"v\0w\"\n"s},
      // JSON lines stay valid UTF-8: each ill-formed sequence becomes one
      // U+FFFD. Plain lines keep the bytes.
      {"invalid UTF-8", "\xff\xfe", "k\xc3", "\xc3\x28\xe2\x82",
       "{\"level\":\"info\",\"msg\":\"\uFFFD\uFFFD\",\"k\uFFFD\":\"\uFFFD(\uFFFD\"}\n",
       "info \xff\xfe k\xc3=\"\xc3\x28\xe2\x82\"\n"},
      {"quotes and backslashes", "\"\\", "\"", "a\"b\\",
       R"({"level":"info","msg":"\"\\","\"":"a\"b\\"})"
       "\n",
       "info \"\\ \"=\"a\"b\\\"\n"},
      {"empty key, value and message", "", "", "",
       R"({"level":"info","msg":"","":""})"
       "\n",
       "info  =\n"},
  };
  TwoFormats e;
  for (const auto& c : cases) e.log.Log(Level::Info, c.msg, String(c.key, c.value));
  ASSERT_TRUE(e.eng->Flush().ok());
  const auto json = e.json->Lines();
  const auto plain = e.plain->Lines();
  ASSERT_EQ(json.size(), std::size(cases));
  ASSERT_EQ(plain.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(json[i], cases[i].json);
    EXPECT_EQ(TwoFormats::afterTime(plain[i]), cases[i].plain);
  }
  EXPECT_TRUE(e.errors.Messages().empty()) << e.errors.Messages().front();
}

// Large messages go through whole, and the buffers they grew are not kept
// in the engine's pool afterwards.
TEST(BadInput, HugeMessagesAreWrittenWholeAndTheirBuffersAreNotPooled) {
  TwoFormats e;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    SCOPED_TRACE(size);
    const std::string msg(size, 'm');
    const std::size_t before = e.json->Count();
    e.log.Log(Level::Info, msg, String("after", "msg"));
    ASSERT_TRUE(e.eng->Flush().ok());
    ASSERT_EQ(e.json->Count(), before + 1);
    EXPECT_EQ(e.json->Lines().back(), R"({"level":"info","msg":")" + msg +
                                          R"(","after":"msg"})"
                                          "\n");
    EXPECT_EQ(TwoFormats::afterTime(e.plain->Lines().back()), "info " + msg + " after=msg\n");
  }
  // Every buffer the pool can hand out is a small one.
  std::vector<std::unique_ptr<Buffer>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(e.eng->BorrowBuffer());
    EXPECT_LT(static_cast<std::int64_t>(held.back()->Capacity()), DefaultMaxPooledBuffer);
  }
  for (auto& b : held) e.eng->ReleaseBuffer(std::move(b));
}

// Records that carried huge messages are reused by the engine; the memory
// of their messages must not stay with them. Measured in a child process.
// Disabled while the record pool keeps the capacity of every record it
// takes back: today 24 such records keep about 384 MiB.
TEST(BadInput, RecordsOfHugeMessagesDoNotKeepTheirMemory) {
  if (Sanitized) GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
  const ChildRun run = RunInChild(
      [] {
        auto made = New(EnqueueTimeout(30s));
        if (!made.ok()) return false;
        auto eng = std::move(made).value();
        auto t = std::make_shared<RecordingTarget>();
        t->block = true;
        auto fmt = std::make_shared<TestFormatter>();
        if (!eng->AddTarget(t, "t", nullptr, fmt, 64).ok()) return false;
        Logger log = eng->NewLogger();
        const std::int64_t base = CurrentRssBytes();
        {
          // 24 records of 16 MiB are alive at once behind the held target.
          const std::string big(16u << 20, 'b');
          log.Log(Level::Fatal, "held");
          if (!t->WaitEntered(1)) return false;
          for (int i = 0; i < 24; ++i) log.Log(Level::Fatal, big);
        }
        t->block = false;
        t->Release();
        if (!eng->Flush().ok() || t->Count() != 25) return false;
        // The lines the target kept are the test's own memory.
        const std::int64_t kept = 24ll * (16 << 20);
        const std::int64_t grown = CurrentRssBytes() - base - kept;
        const bool ok = grown < (64ll << 20);
        if (!ok) std::fprintf(stderr, "retained %lld MiB\n", static_cast<long long>(grown >> 20));
        return eng->Shutdown().ok() && ok;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(run.ok) << run.why;
}

TEST(BadInput, ThousandsOfFieldsAreAllWrittenInOrder) {
  constexpr int n = 5000;
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("k" + std::to_string(i));
  std::vector<Field> loggerFields, recFields;
  for (int i = 0; i < n; ++i) (i < n / 2 ? loggerFields : recFields).push_back(Int(keys[i], i));
  TwoFormats e;
  Logger log = e.log.With(std::span<const Field>(loggerFields));
  log.Log(Level::Info, "many", std::span<const Field>(recFields));
  ASSERT_TRUE(e.eng->Flush().ok());
  ASSERT_EQ(e.json->Count(), 1u);
  const nlohmann::json j = nlohmann::json::parse(e.json->Lines()[0]);
  ASSERT_EQ(j.size(), static_cast<std::size_t>(n + 2));
  std::string plainWant = "info many";
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(j.at(keys[i]), i);
    plainWant += " " + keys[i] + "=" + std::to_string(i);
  }
  EXPECT_EQ(TwoFormats::afterTime(e.plain->Lines()[0]), plainWant + "\n");
}

// IDs the level cache cannot hold are never enabled and are reported at
// every check; the largest one it can hold behaves like any other level.
TEST(BadInput, LevelIdsBeyondTheCacheAreReportedAndNeverEnabled) {
  for (bool mapCache : {false, true}) {
    SCOPED_TRACE(mapCache ? "map cache" : "array cache");
    TwoFormats e({UseSyncMapLevelCache(mapCache)});
    const Level top{MaxLevelID, "top", false, NoColor};
    EXPECT_TRUE(e.eng->IsLevelEnabled(top).Enabled);
    EXPECT_TRUE(e.eng->IsLevelEnabled(top).Enabled);
    e.log.Log(top, "at 65535");
    const std::string tooBig = "level id cannot exceed MaxLevelID (65535)";
    int checks = 0;
    for (LevelID id : {MaxLevelID + 1, LevelID{1} << 32, std::numeric_limits<LevelID>::max()}) {
      const Level l{id, "beyond", false, NoColor};
      EXPECT_FALSE(e.eng->IsLevelEnabled(l).Enabled) << id;
      e.log.Log(l, "never written");
      checks += 2;
    }
    ASSERT_TRUE(e.eng->Flush().ok());
    EXPECT_EQ(e.json->Lines(), std::vector<std::string>{R"({"level":"top","msg":"at 65535"})"
                                                        "\n"});
    EXPECT_EQ(e.errors.Messages(),
              std::vector<std::string>(static_cast<std::size_t>(checks), tooBig));
  }
}

// Codes 20 to 255: the JSON formatter writes an error member and the rest
// of the record; the plain formatter fails the record, which is reported.
TEST(BadInput, UndefinedFieldTypeCodesBecomeErrorMembersOrReportedErrors) {
  TwoFormats e;
  for (int code = 20; code <= 255; ++code) {
    Field f = String("k", "v");
    f.Type = static_cast<FieldType>(code);
    e.log.Log(Level::Info, "code", f, Int("n", code));
  }
  ASSERT_TRUE(e.eng->Flush().ok());
  const auto json = e.json->Lines();
  ASSERT_EQ(json.size(), 236u);
  EXPECT_EQ(e.plain->Count(), 0u);
  std::vector<std::string> wantErrors;
  for (int code = 20; code <= 255; ++code) {
    const std::string c = std::to_string(code);
    EXPECT_EQ(json[code - 20],
              R"({"level":"info","msg":"code","k":"<error encoding field: invalid field type: )" +
                  c + R"(>","n":)" + c + "}\n");
    wantErrors.push_back("invalid type " + c);
  }
  EXPECT_EQ(e.errors.Messages(), wantErrors);
}

// Every type code with an any-value that holds nothing (and zero numbers
// and texts): a rendering or an error, never a crash. Where the rendering
// of no value is fixed, it is checked.
TEST(BadInput, EveryTypeCodeWithAnEmptyValueRendersOrFailsCleanly) {
  const DefaultFormatter plain;
  formatters::JSON json;
  json.DisableTimestamp = true;
  const std::map<int, std::pair<std::string, std::string>> fixed = {
      {UnknownType, {"k=<nil>", R"("k":null)"}},
      {StringerType, {"k=", R"("k":"")"}},
      {StructType, {"k=<nil>", R"("k":null)"}},
      {ErrorType, {"k=\"<nil>\"", R"("k":"<nil>")"}},
      {BoolType, {"k=false", R"("k":false)"}},
      {TimestampMillisType, {"k=\"Jan  1 00:00:00.000\"", R"("k":"Jan  1 00:00:00.000")"}},
      {DurationType, {"k=0s", R"("k":"0s")"}},
      {IntType, {"k=0", R"("k":0)"}},
      {Uint64Type, {"k=0", R"("k":0)"}},
      {Float64Type, {"k=0", R"("k":0)"}},
  };
  for (int code = 0; code <= 19; ++code) {
    SCOPED_TRACE(code);
    Field f;
    f.Key = "k";
    f.Type = static_cast<FieldType>(code);
    auto rec = RecordBuilder().Msg("m").Fields({f}).Build();
    Buffer pb, jb;
    const Error pe = plain.Format(*rec, Level::Info, pb);
    const Error je = json.Format(*rec, Level::Info, jb);
    EXPECT_TRUE(je.ok()) << je.Message();
    (void)rec->String();
    if (code == TimeType) {
      EXPECT_EQ(pe.Message(), "invalid time");
      EXPECT_EQ(rec->String(), "<nil>");
      EXPECT_EQ(jb.Unread(), R"({"level":"info","msg":"m","k":""})"
                             "\n");
    }
    if (auto it = fixed.find(code); it != fixed.end()) {
      ASSERT_TRUE(pe.ok()) << pe.Message();
      EXPECT_NE(pb.Unread().find(" info m " + it->second.first + "\n"), std::string::npos)
          << pb.Unread();
      EXPECT_EQ(jb.Unread(), R"({"level":"info","msg":"m",)" + it->second.second + "}\n");
    }
  }
}

TEST(BadInput, ConfigurationOfTheWrongShapeIsRefusedAndChangesNothing) {
  const struct {
    const char* json;
    const char* error;
  } levels[] = {
      {R"([1])", "level config: must be an object, not array"},
      {R"({"id":"4","name":"info"})",
       "level config: \"id\" must be a non-negative integer, not string"},
      {R"({"id":-1,"name":"info"})",
       "level config: \"id\" must be a non-negative integer, not number"},
      {R"({"id":1.5,"name":"info"})",
       "level config: \"id\" must be a non-negative integer, not number"},
      {R"({"id":4,"name":7})", "level config: \"name\" must be a string, not number"},
      {R"({"id":4,"name":"x","color":256})",
       "level config: \"color\" must be an integer from 0 to 255, not number"},
      {R"({"id":4,"name":"x","stacktrace":1})",
       "level config: \"stacktrace\" must be a boolean, not number"},
      {R"({"id":4,"name":"x","colour":1})", "level config: unknown key \"colour\""},
      {R"({"name":"x"})", "level config: \"id\" is missing"},
      {R"({"id":18446744073709551615})",
       "level config: \"id\" 18446744073709551615 is above the largest level id, 65535"},
  };
  for (const auto& c : levels) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(LevelFromConfig(nlohmann::json::parse(c.json)).error().Message(), c.error);
  }

  const struct {
    const char* json;
    const char* error;
  } formatters[] = {
      {R"("x")", "json formatter config: must be an object, not string"},
      {R"({"key_msg":"m","disable_level":"yes"})",
       "json formatter config: \"disable_level\" must be a boolean, not string"},
      {R"({"key_msg":null})", "json formatter config: \"key_msg\" must be a string, not null"},
      {R"({"key_msg":"m","key_mesage":"x"})", "json formatter config: unknown key \"key_mesage\""},
  };
  for (const auto& c : formatters) {
    SCOPED_TRACE(c.json);
    formatters::JSON f;
    f.KeyMsg = "kept";
    EXPECT_EQ(ApplyConfig(f, nlohmann::json::parse(c.json)).Message(), c.error);
    EXPECT_EQ(f.KeyMsg, "kept");
    EXPECT_FALSE(f.DisableLevel);
  }

  const struct {
    const char* json;
    const char* error;
  } syslogs[] = {
      {R"({"port":)", "syslog options: not valid JSON"},
      {R"([])", "syslog options: want a JSON object, got array"},
      {R"({"port":"514"})", "syslog options: \"port\" must be"},
      {R"({"tls":"true"})", "syslog options: \"tls\" must be a boolean"},
      {R"({"ip":5})", "syslog options: \"ip\" must be a string"},
      {R"({"address":"x"})", "syslog options: unknown key \"address\""},
  };
  for (const auto& c : syslogs) {
    SCOPED_TRACE(c.json);
    const auto r = targets::SyslogOptions::FromJSON(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  // A port of the right type but out of range is read, and refused by the
  // check that callers reading configuration run.
  const auto wide = targets::SyslogOptions::FromJSON(R"({"port":70000})");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide.value().CheckValid().Message(),
            "syslog options: port 70000 is not within 0..65535");
}

}  // namespace
}  // namespace orvik
