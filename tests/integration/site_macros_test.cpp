// ORVIK_SITE_INFO and its kin make the very records the level shortcuts
// make, through every path the engine has for them (a thread's first record,
// a change of logger, a text too long for the ring's write, a level whose
// records capture a stack), evaluate their values only when the level is
// enabled, and keep each thread's records in order.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvik/formatters/JSON.h"

#include "support/engine_doubles.h"

// Outside the engine's namespaces: the engine's stack filter keeps these
// frames.
namespace apptest::sites {
namespace {

using namespace orvik;
using namespace orvik::testing;

// Every member of a record that a formatter can read, one line a record.
class Dump final : public Formatter {
 public:
  explicit Dump(bool needsStack = false) : needsStack_(needsStack) {}
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    std::string s = std::to_string(rec.Level().ID) + " " + rec.Level().Name + " " +
                    std::to_string(rec.Level().Color) + (rec.Level().Stacktrace ? " s " : " - ") +
                    std::string(rec.Msg()) + " @" + rec.Location().File + ":" +
                    std::to_string(rec.Location().Line) + ":" + rec.Location().Function + " [" +
                    std::string(rec.LoggerName()) + "]";
    for (const Field& f : rec.Fields()) {
      s += " " + std::string(f.Key) + "/" + std::to_string(f.Type) + "/" +
           std::to_string(f.Integer) + "/" + std::to_string(std::bit_cast<std::uint64_t>(f.Float)) +
           "/" + std::string(f.String);
    }
    std::lock_guard lk(mu);
    lines.push_back(s);
    firstFunction.emplace_back(rec.StackFrames().empty() ? std::string_view()
                                                         : rec.StackFrames()[0].Function);
    buf.Append("x\n");
    return {};
  }
  bool IsStacktraceNeeded() const override { return needsStack_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu);
    return lines;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> lines, firstFunction;

 private:
  bool needsStack_;
};

// An engine with a Dump target and a JSON target (with the caller), both
// for every level.
struct Engines {
  explicit Engines(std::vector<Option> opts = {}) : eng(MustNew(std::move(opts))) {
    auto json = std::make_shared<formatters::JSON>();
    json->DisableTimestamp = true;
    json->EnableCaller = true;
    auto all = std::make_shared<StdFilter>(Level::Trace, Level{});
    ok = eng != nullptr &&
         eng->AddTarget(std::make_shared<RecordingTarget>(), "dump", all, dump, 1000).ok() &&
         eng->AddTarget(jsonLines, "json", all, json, 1000).ok();
  }
  std::unique_ptr<Orvik> eng;
  std::shared_ptr<Dump> dump = std::make_shared<Dump>();
  std::shared_ptr<RecordingTarget> jsonLines = std::make_shared<RecordingTarget>();
  bool ok = false;
};

// Each line logs one record through a shortcut and the same record through
// the site macro: the two share their line, so the records must be equal
// in every byte. Twice over the loggers `a` and `b` (a change of logger at
// every step).
// clang-format off
void logPairs(const Logger& a, const Logger& b, const std::string& text) {
  const std::string longText(40, 'x');  // longer than the ring's write copies
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  for (const Logger* l : {&a, &b, &a}) {
    const Logger& log = *l;
    log.Info("four", Int32("id", -3), Int("rnd", 42), Int32("count", 7), String("good", "Woot!")); ORVIK_SITE_INFO(log, "four", Int32("id", -3), Int("rnd", 42), Int32("count", 7), String("good", "Woot!"));
    log.Panic("p"); ORVIK_SITE_PANIC(log, "p");
    log.Fatal("f", Bool("yes", true), Bool("no", false)); ORVIK_SITE_FATAL(log, "f", Bool("yes", true), Bool("no", false));
    log.Error("e", Int64("min", big), Uint64("max", huge), Uint("u", 5)); ORVIK_SITE_ERROR(log, "e", Int64("min", big), Uint64("max", huge), Uint("u", 5));
    log.Warn("w", Uint32("u32", 4000000000U), Float64("pi", 3.25), Float32("half", 0.5F)); ORVIK_SITE_WARN(log, "w", Uint32("u32", 4000000000U), Float64("pi", 3.25), Float32("half", 0.5F));
    log.Debug("d", Duration("took", std::chrono::milliseconds(1500)), Millis("at", 1700000000123)); ORVIK_SITE_DEBUG(log, "d", Duration("took", std::chrono::milliseconds(1500)), Millis("at", 1700000000123));
    log.Trace("t", String("text", text), String("long", longText), String("empty", "")); ORVIK_SITE_TRACE(log, "t", String("text", text), String("long", longText), String("empty", ""));
    log.Info("", String("k", std::string_view(longText).substr(0, 32))); ORVIK_SITE_INFO(log, "", String("k", std::string_view(longText).substr(0, 32)));
  }
}
// clang-format on

// Every other line equals the one before it.
void expectPairs(const std::vector<std::string>& lines, std::size_t want) {
  ASSERT_EQ(lines.size(), want);
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) EXPECT_EQ(lines[i], lines[i + 1]) << i;
}

TEST(SiteMacros, RecordsEqualTheShortcutsOnEveryPath) {
  // The ring (the default), the shared queue (MaxQueueSize(1), and a bound
  // above the rings'), the map
  // level cache (no verdict slots: every call asks the engine).
  const std::vector<std::vector<Option>> engines = {
      {}, {MaxQueueSize(1)}, {MaxQueueSize(100000)}, {UseSyncMapLevelCache()}};
  for (std::size_t e = 0; e < engines.size(); ++e) {
    SCOPED_TRACE(e);
    Engines fx(engines[e]);
    ASSERT_TRUE(fx.ok);
    const Logger a = fx.eng->NewLogger();
    const Logger b = a.Named("db").With(String("svc", "pg"), Int("shard", 2));
    // This thread's first records, then its later ones; then another
    // thread's first.
    logPairs(a, b, "some text");
    logPairs(a, b, "");
    std::thread([&] { logPairs(a, b, "from a thread"); }).join();
    ASSERT_TRUE(fx.eng->Flush().ok());
    expectPairs(fx.dump->Lines(), 3 * 3 * 8 * 2);
    expectPairs(fx.jsonLines->Lines(), 3 * 3 * 8 * 2);
    ASSERT_TRUE(fx.eng->Shutdown().ok());
  }
}

int siteLine = 0;

[[gnu::noinline]] void logSiteFromHere(const Logger& log) {
  // clang-format off
  siteLine = __LINE__; ORVIK_SITE_FATAL(log, "here", String("a", "2"));
  // clang-format on
  asm volatile("" ::: "memory");
}

TEST(SiteMacros, ACapturedStackStartsAtTheFunctionOfTheSite) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto dump = std::make_shared<Dump>(true);
  ASSERT_TRUE(eng->AddTarget(std::make_shared<RecordingTarget>(), "t", nullptr, dump, 10).ok());
  ASSERT_TRUE(eng->IsLevelEnabled(Level::Fatal).Stacktrace);
  const Logger log = eng->NewLogger();
  logSiteFromHere(log);  // the level's first verdict
  logSiteFromHere(log);  // the cached one
  ASSERT_TRUE(eng->Flush().ok());
  std::lock_guard lk(dump->mu);
  ASSERT_EQ(dump->firstFunction.size(), 2u);
  for (const std::string& f : dump->firstFunction)
    EXPECT_NE(f.find("logSiteFromHere"), std::string::npos) << f;
  EXPECT_NE(dump->lines[0].find("site_macros_test.cpp:" + std::to_string(siteLine)),
            std::string::npos)
      << dump->lines[0];
  ASSERT_TRUE(eng->Shutdown().ok());
}

TEST(SiteMacros, ValuesAreEvaluatedOnlyAtALevelNotKnownDisabled) {
  JsonRecordingEngine fx(Level::Info);
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  int evaluated = 0;
  const auto next = [&evaluated] { return ++evaluated; };
  // The levels' verdicts cached first: a level's first call evaluates its
  // values while the engine answers it.
  ASSERT_FALSE(log.Enabled(Level::Debug));
  ASSERT_FALSE(log.Enabled(Level::Trace));
  ASSERT_TRUE(log.Enabled(Level::Info));
  ORVIK_SITE_DEBUG(log, "d", Int("n", next()));
  ORVIK_SITE_TRACE(log, "t", Int("n", next()), String("s", std::to_string(next())));
  EXPECT_EQ(evaluated, 0);
  ORVIK_SITE_INFO(log, "i", Int("n", next()));
  EXPECT_EQ(evaluated, 1);
  ORVIK_SITE_INFO(Logger(), "no engine", Int("n", 1));  // logs nothing, and does not fail
  EXPECT_EQ(fx.Lines(), std::vector<std::string>{R"({"level":"info","msg":"i","n":1})"
                                                 "\n"});
}

// Every record arrives, and each thread's in the order it logged them, with
// a bound small enough that the rings fill and the calls wait for room.
TEST(SiteMacros, EachThreadsRecordsArriveInOrder) {
  Engines fx({MaxQueueSize(64)});
  ASSERT_TRUE(fx.ok);
  const Logger log = fx.eng->NewLogger();
  constexpr int threads = 4;
  constexpr int perThread = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&log, t] {
      for (int i = 0; i < perThread; ++i) ORVIK_SITE_INFO(log, "n", Int("t", t), Int("i", i));
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(fx.eng->Flush().ok());
  std::vector<int> next(threads, 0);
  for (const std::string& line : fx.jsonLines->Lines()) {
    const auto j = nlohmann::json::parse(line);
    const int t = j["t"];
    EXPECT_EQ(j["i"], next[t]) << line;
    next[t] = j["i"].get<int>() + 1;
  }
  EXPECT_EQ(next, std::vector<int>(threads, perThread));
  ASSERT_TRUE(fx.eng->Shutdown().ok());
}

}  // namespace
}  // namespace apptest::sites
