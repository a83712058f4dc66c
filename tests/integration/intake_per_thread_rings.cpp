#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/Core.h"
#include "engine/Intake.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

// "<msg>|<ns since the epoch>|<offset>|k=v,k=v" with the merged fields.
class FieldsFormatter final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    std::string s(rec.Msg());
    s += "|" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  rec.Time().Instant.time_since_epoch())
                                  .count());
    s += "|" + std::to_string(rec.Time().Offset.count()) + "|";
    for (const Field& f : rec.Fields()) {
      s += std::string(f.Key) + "=";
      buf.Reset();
      if (Error e = f.ValueString(buf, nullptr)) return e;
      s += std::string(buf.Unread()) + ",";
    }
    buf.Reset();
    buf.Write(s + "\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
};

std::string msgOf(const std::string& line) { return line.substr(0, line.find('|')); }
std::string fieldsOf(const std::string& line) {
  return line.substr(line.rfind('|') + 1, line.size() - line.rfind('|') - 2);
}

TEST(IntakeRings, LoggerChangesLargeRecordsAndOtherValuesKeepOrderAndFields) {
  auto eng = MustNew({MaxQueueSize(64)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<FieldsFormatter>(), 1000).ok());
  const Logger plain = eng->NewLogger();
  const Logger a = plain.With(String("who", "a"));
  const Logger b = a.With(Int("n", 2));
  const std::string big(4000, 'x');  // beyond an in-place slot: goes boxed
  struct Step {
    const Logger* log;
    std::string msg;
    std::string fields;
  };
  const std::vector<Step> steps = {
      {&a, "1", "who=a,"},     {&a, "2", "who=a,k=v,"}, {&b, "3", "who=a,n=2,"},
      {&plain, "4", ""},       {&a, big, "who=a,"},     {&b, "6", "who=a,n=2,k=v,"},
      {&b, "7", "who=a,n=2,"}, {&plain, "8", "k=v,"},   {&a, "9", "who=a,"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.fields.find("k=v") != std::string::npos) {
      s.log->Log(Level::Fatal, s.msg, String("k", "v"));
    } else {
      s.log->Log(Level::Fatal, s.msg);
    }
  }
  ASSERT_TRUE(eng->Flush().ok());
  const auto lines = t->Lines();
  ASSERT_EQ(lines.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(msgOf(lines[i]), steps[i].msg) << i;
    EXPECT_EQ(fieldsOf(lines[i]), steps[i].fields) << i;
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Keeps a copy of every record's level, call site and fields.
class CapturingFormatter final : public Formatter {
 public:
  struct Seen {
    Level level;
    std::string file, function;
    std::uint_least32_t line = 0;
    std::vector<Field> fields;
    std::vector<std::string> texts;  // keys and strings the fields refer to
  };
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    Seen s;
    s.level = rec.Level();
    s.file = rec.Location().File;
    s.function = rec.Location().Function;
    s.line = rec.Location().Line;
    s.texts.reserve(2 * rec.Fields().size());
    for (Field f : rec.Fields()) {
      f.Key = s.texts.emplace_back(f.Key);
      f.String = s.texts.emplace_back(f.String);
      s.fields.push_back(f);
    }
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
    buf.Write("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
  mutable std::mutex mu;
  mutable std::vector<Seen> seen;
};

// A record written into the logging thread's ring comes out with every
// value as it was logged: the extremes of each integer type, floats whose
// bits matter (negative zero, a NaN payload, the smallest subnormal), empty
// keys and texts, and a text that just fits the ring's slot; and its level,
// standard ones (which the ring carries as such) and a custom one that has
// a standard level's ID.
TEST(IntakeRings, EveryScalarValueComesOutAsItWasLogged) {
  auto eng = MustNew({MaxQueueSize(64)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  auto fmt = std::make_shared<CapturingFormatter>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, fmt, 100).ok());
  const Logger log = eng->NewLogger();
  const Level notice{1, "notice", false, Magenta};
  const double nanPayload = std::bit_cast<double>(std::uint64_t{0x7ff8000000c0ffee});
  const std::string longText(180, 'y');  // a field refers to it, so it outlives the records
  const std::vector<std::vector<Field>> records = {
      {Int64("min", std::numeric_limits<std::int64_t>::min()),
       Int64("max", std::numeric_limits<std::int64_t>::max()),
       Int32("i32", std::numeric_limits<std::int32_t>::min()), Int("int", -1),
       Uint64("u64", std::numeric_limits<std::uint64_t>::max()),
       Uint32("u32", std::numeric_limits<std::uint32_t>::max()), Uint("uint", 7), Millis("ms", -5),
       Bool("yes", true), Bool("no", false)},
      {Float64("negzero", -0.0), Float64("nan", nanPayload),
       Float64("tiny", std::numeric_limits<double>::denorm_min()), Float32("f32", 0.1f),
       Float64("inf", -std::numeric_limits<double>::infinity())},
      {String("", ""), String("empty", ""), String("", "no key")},
      {String("k", longText)},
  };
  const Level* const levels[] = {&notice, &Level::Fatal, &Level::Panic, &notice};
  static_assert(std::size(levels) == 4);
  const CallSite here("some/file.cpp", 4242, "fn()");
  for (std::size_t r = 0; r < records.size(); ++r) {
    log.Log(*levels[r], Message("m", here), records[r]);
  }
  ASSERT_TRUE(eng->Flush().ok());
  std::lock_guard lk(fmt->mu);
  ASSERT_EQ(fmt->seen.size(), records.size());
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& seen = fmt->seen[r];
    EXPECT_EQ(seen.level, *levels[r]) << r;
    EXPECT_EQ(seen.file, "some/file.cpp") << r;
    EXPECT_EQ(seen.function, "fn()") << r;
    EXPECT_EQ(seen.line, 4242u) << r;
    ASSERT_EQ(seen.fields.size(), records[r].size()) << r;
    for (std::size_t i = 0; i < records[r].size(); ++i) {
      const Field& want = records[r][i];
      const Field& got = seen.fields[i];
      EXPECT_EQ(got.Key, want.Key) << r << "/" << i;
      EXPECT_EQ(got.Type, want.Type) << r << "/" << i;
      EXPECT_EQ(got.Integer, want.Integer) << r << "/" << i;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.Float), std::bit_cast<std::uint64_t>(want.Float))
          << r << "/" << i;
      EXPECT_EQ(got.String, want.String) << r << "/" << i;
    }
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

// Any record up to the in-place limit is written into the ring, also the
// first one of a thread, which needs a logger change before it; one byte
// more and it is built on the caller. Sizes are the whole entry: heads,
// level name ("error", a level of the program's own: a standard level's
// name is not carried), message ("m"), key ("k") and text.
TEST(IntakeRings, RecordsUpToTheLimitAreWrittenInPlaceWithTheirLoggerChange) {
  constexpr std::size_t fixed = sizeof(detail::EntryHeader) + sizeof(detail::RecordHead) +
                                sizeof(detail::FieldHead) + 5 + 1 + 1;
  struct Case {
    std::size_t textLen;
    bool inPlace;
  };
  const Case cases[] = {{0, true},
                        {detail::maxRecordBytes - fixed - 8, true},
                        {detail::maxRecordBytes - fixed, true},
                        {detail::maxRecordBytes - fixed + 1, false}};
  const Logger log;
  const Level error{2, "error", false, Red};
  for (const Case& c : cases) {
    detail::RecordPool pool;
    detail::Intake intake(100, pool, nullptr);
    const std::string text(c.textLen, 't');
    const Field fields[] = {String("k", text)};
    const detail::EnabledCall call{"m", "f.cpp", 1, "fn", fields, false, false};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(intake.TryRecord(log, error, "m", call), c.inPlace) << c.textLen << " call " << i;
    }
    std::size_t taken = 0;
    intake.Pass([&](detail::RecRef& r) {
      EXPECT_EQ(r->Fields()[0].String, text);
      ++taken;
    });
    EXPECT_EQ(taken, c.inPlace ? 3u : 0u) << c.textLen;
  }
}

// Loggers of one engine, level table and field list are one logger to the
// rings, whichever call made them: switching between them sends no logger
// change (a record takes the same bytes in the thread's ring) and the
// inline writes, which compare the logger the ring carries, take either; a
// logger with fields of its own, or of another name, is another.
TEST(IntakeRings, LoggersWithTheSameTableAndFieldsShareTheRingsLogger) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t",
                             std::make_shared<StdFilter>(Level::Trace, Level{}),
                             std::make_shared<TestFormatter>(), 100)
                  .ok());
  auto& intake = *eng->core().intake;
  const Logger plain = eng->NewLogger();
  const Logger db = eng->NewLogger("db");
  struct Case {
    const char* name;
    Logger first;
    Logger second;
    bool same;
  };
  const Case cases[] = {
      {"two unnamed", plain, eng->NewLogger(), true},
      {"two of a name", db, eng->NewLogger("db"), true},
      {"named from a logger and from the engine", plain.Named("db"), db, true},
      {"a copy", plain, Logger(plain), true},
      {"fields of its own", plain, plain.With(Int("k", 1)), false},
      {"another name", plain, db, false},
  };
  const detail::EnabledCall call{"m", "f.cpp", 1, "fn", {}, false, false};
  // The bytes one record takes after `log`'s, then the head after it.
  const auto bytesOf = [&](const Logger& log) {
    const std::uint64_t before = detail::tlsCache.p->head_.load();
    EXPECT_TRUE(intake.TryRecord(log, Level::Info, "m", call));
    return detail::tlsCache.p->head_.load() - before;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(intake.TryRecord(c.first, Level::Info, "m", call));
    const std::uint64_t again = bytesOf(c.first);
    EXPECT_EQ(bytesOf(c.second) == again, c.same);
    EXPECT_TRUE(intake.CarriesLogger(c.second));
    EXPECT_EQ(intake.CarriesLogger(c.first), c.same);
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(IntakeRings, TimeStampsFollowTheSystemClockInTheLocalZone) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<FieldsFormatter>(), 100).ok());
  const Logger log = eng->NewLogger();
  std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (int i = 0; i < 5; ++i) {
    const std::int64_t before = nowNs();
    log.Log(Level::Fatal, std::to_string(i));
    bounds.emplace_back(before, nowNs());
    std::this_thread::sleep_for(30ms);  // spans a refresh of the clock's anchor
  }
  ASSERT_TRUE(eng->Flush().ok());
  const auto lines = t->Lines();
  ASSERT_EQ(lines.size(), bounds.size());
  constexpr std::int64_t slack = 2'000'000;  // 2 ms for the stamp's conversion
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::size_t p1 = l.find('|');
    const std::size_t p2 = l.find('|', p1 + 1);
    const std::int64_t ns = std::stoll(l.substr(p1 + 1, p2 - p1 - 1));
    EXPECT_GE(ns, bounds[i].first - slack) << i;
    EXPECT_LE(ns, bounds[i].second + slack) << i;
    const std::int64_t offset = std::stoll(l.substr(p2 + 1));
    const auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
    EXPECT_EQ(offset, InLocalZone(tp).Offset.count()) << i;
  }
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(IntakeRings, ThreadsThatEndLeaveNoRecordAndNoRingBehind) {
  auto eng = MustNew({MaxQueueSize(16), EnqueueTimeout(30s)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<FieldsFormatter>(), 16).ok());
  constexpr int threads = 6;
  constexpr int each = 200;  // more than a ring holds: the threads also wait for room
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&, i] {
      const Logger log = eng->NewLogger().With(Int("t", i));
      for (int n = 0; n < each; ++n) log.Log(Level::Fatal, std::to_string(n));
    });
  }
  for (auto& th : ts) th.join();
  // Every thread has ended; what they logged is still delivered.
  ASSERT_TRUE(t->WaitForCount(threads * each));
  std::vector<int> next(threads, 0);
  for (const std::string& l : t->Lines()) {
    const int who = std::stoi(fieldsOf(l).substr(2));
    EXPECT_EQ(std::stoi(msgOf(l)), next[static_cast<std::size_t>(who)]++) << l;
  }
  // The engine worker collects the rings of ended threads on its own.
  auto& intake = *eng->core().intake;
  const auto until = std::chrono::steady_clock::now() + WaitLimit;
  while (intake.Producers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(intake.Producers(), 0u);
  EXPECT_EQ(eng->core().QueueLen(), 0u);
  ASSERT_TRUE(eng->Shutdown().ok());
}

// The engine worker finds records by itself under every load, with no
// flush to wake it: a burst, a trickle (its naps grow towards their
// longest), a silence long enough for it to park, and a lone record after
// it. Each phase must reach the target within a few of the longest naps
// (MaxDelay); a worker whose naps outgrew that would stall the trickle.
TEST(IntakeRings, EveryLoadReachesItsTargetWithoutAFlush) {
  auto eng = MustNew({MaxQueueSize(1000)});
  ASSERT_TRUE(eng);
  auto t = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(eng->AddTarget(t, "t", nullptr, std::make_shared<FieldsFormatter>(), 1000).ok());
  const Logger log = eng->NewLogger();
  std::size_t sent = 0;
  auto logSome = [&](int n, std::chrono::milliseconds gap) {
    for (int i = 0; i < n; ++i) {
      log.Log(Level::Fatal, std::to_string(sent++));
      std::this_thread::sleep_for(gap);
    }
  };
  logSome(500, 0ms);
  EXPECT_TRUE(t->WaitForCount(sent, 1s)) << "burst";
  logSome(100, 10ms);
  EXPECT_TRUE(t->WaitForCount(sent, 1s)) << "trickle";
  std::this_thread::sleep_for(400ms);
  logSome(1, 0ms);
  EXPECT_TRUE(t->WaitForCount(sent, 1s)) << "after a silence";
  const auto lines = t->Lines();
  ASSERT_EQ(lines.size(), sent);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(msgOf(lines[i]), std::to_string(i));
  ASSERT_TRUE(eng->Shutdown().ok());
}

// The engine holds QueueSize records in all, however many threads log: once
// one thread's records fill it, another thread is asked about dropping from
// its first record on; the gauge and the budget agree.
TEST(IntakeRings, AllThreadsShareRoomForQueueSizeRecords) {
  Event entered;
  Event release;
  std::mutex mu;
  std::vector<std::string> full;
  auto eng =
      MustNew({MaxQueueSize(4), OnTargetQueueFull([&](Target&, const LogRec& rec, std::int64_t) {
                 if (rec.Msg() != "hold") return false;
                 entered.Set();
                 release.Wait();
                 return true;
               }),
               OnQueueFull([&](const LogRec& rec, std::int64_t cap) {
                 if (rec.IsFlushMarker()) return false;
                 std::lock_guard lk(mu);
                 full.push_back(std::string(rec.Msg()) + "/" + std::to_string(cap));
                 return true;
               })});
  ASSERT_TRUE(eng);
  auto gate = std::make_shared<RecordingTarget>();
  gate->block = true;
  ASSERT_TRUE(eng->AddTarget(gate, "gate", nullptr, std::make_shared<TestFormatter>(), 0).ok());
  const Logger log = eng->NewLogger();
  log.Log(Level::Fatal, "in write");
  ASSERT_TRUE(gate->WaitEntered(1));
  log.Log(Level::Fatal, "hold");  // holds the engine worker in the callback
  ASSERT_TRUE(entered.Wait());
  for (int i = 0; i < 5; ++i) log.Log(Level::Fatal, "main" + std::to_string(i));
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) log.Log(Level::Fatal, "other" + std::to_string(i));
  });
  other.join();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(full, (std::vector<std::string>{"main4/4", "other0/4", "other1/4", "other2/4",
                                              "other3/4", "other4/4"}));
  }
  EXPECT_EQ(eng->core().QueueLen(), 4u);
  EXPECT_EQ(eng->core().intake->Charged(), 4);  // the ended thread kept no credit
  gate->Release();
  release.Set();
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(gate->Lines().size(), 5u);  // "in write" and the four that fitted
  EXPECT_EQ(eng->core().intake->Charged(), 0);
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
