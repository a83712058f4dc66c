/*
 * Tests the load generator, DoSomeLogging, by its returned counts and by the records that reach a
 * target. A Rig joins an engine to a FieldRecorder, which copies what it is given so the test
 * thread can inspect it later. The count test uses a table of task and loop numbers, while the
 * record test flushes after each call, cuts out that call's records and hands them to checkRun.
 * RandomBelow, the source of bounded random numbers, is checked by itself at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvik/Orvik.h"
#include "orvik/test/LoadGenerator.h"

namespace orvik::test {
namespace {

// Holds its own strings, because a Field's text is only a view of bytes owned elsewhere and these
// copies are read after Write has returned.
struct SeenField {
  std::string key;
  FieldType type;
  std::int64_t integer;
  std::string text;
};

struct SeenRec {
  LevelID level;
  std::string msg;
  std::vector<SeenField> fields;
};

// Keeps what every record carried; its worker is the only writer.
class FieldRecorder final : public Target {
 public:
  Error Init() override { return {}; }
  IOResult Write(std::string_view bytes, const LogRec& rec) override {
    SeenRec s{rec.Level().ID, std::string(rec.Msg()), {}};
    for (const Field& f : rec.Fields()) {
      s.fields.push_back({std::string(f.Key), f.Type, f.Integer, std::string(f.String)});
    }
    // The copy is built before the lock is taken, so the lock covers only the append.
    std::lock_guard lock(mux_);
    recs_.push_back(std::move(s));
    return {bytes.size(), {}};
  }
  Error Shutdown() override { return {}; }
  // Returns a copy made under the lock, so the caller can walk it while the worker keeps
  // appending.
  std::vector<SeenRec> recs() const {
    std::lock_guard lock(mux_);
    return recs_;
  }

 private:
  mutable std::mutex mux_;
  std::vector<SeenRec> recs_;
};

class MsgFormatter final : public Formatter {
 public:
  Error Format(const LogRec& rec, const Level&, Buffer& buf) const override {
    buf.Append(rec.Msg());
    return {};
  }
  bool IsStacktraceNeeded() const override { return false; }
};

// The recorder is shared with the engine, so the test can read it directly while the engine writes
// to it.
struct Rig {
  std::unique_ptr<Orvik> engine;
  std::shared_ptr<FieldRecorder> rec = std::make_shared<FieldRecorder>();
};

// An engine whose one target takes every level up to `threshold`.
Rig makeRig(const Level& threshold) {
  Rig r;
  auto e = New();
  EXPECT_TRUE(e.ok()) << e.error().Message();
  r.engine = std::move(e.value());
  Error err = r.engine->AddTarget(r.rec, "rec", std::make_shared<StdFilter>(threshold, Level{}),
                                  std::make_shared<MsgFormatter>(), 1000);
  EXPECT_FALSE(err) << err.Message();
  return r;
}

// The two tokens must match the texts that checkRun expects in the "good" and "fail" fields.
DoSomeLoggingCfg config(Orvik* o, std::int64_t goroutines, std::int64_t loops, Level lvl) {
  DoSomeLoggingCfg cfg;
  cfg.Orvik = o;
  cfg.Goroutines = goroutines;
  cfg.Loops = loops;
  cfg.GoodToken = "Woot!";
  cfg.BadToken = "XXX!!XXX";
  cfg.Lvl = std::move(lvl);
  return cfg;
}

TEST(DoSomeLogging, CountsPerLevel) {
  const Level summary{77, "Summary", false, NoColor};
  struct Case {
    const char* name;
    std::int64_t goroutines, loops;
    Level lvl;
    std::int32_t logged, filtered;
  };
  // The expected numbers are goroutines times loops, such as 10 * 200 = 2000. They follow from the
  // configured level and not from what the target takes: Debug gives 20 logged although the rig
  // stops at Info. Filtered drops to 0 for Trace and for the custom level 77, and zero or negative
  // tasks give 0 for both.
  const Case cases[] = {
      {"error", 10, 200, Level::Error, 2000, 2000},
      {"debug is still above trace", 2, 10, Level::Debug, 20, 20},
      {"trace filters nothing", 3, 20, Level::Trace, 60, 0},
      {"custom 77 filters nothing", 3, 20, summary, 60, 0},
      {"no tasks", 0, 100, Level::Error, 0, 0},
      {"negative tasks", -3, 100, Level::Error, 0, 0},
      {"no loops", 4, 0, Level::Error, 0, 0},
  };
  // All cases share one engine, so the table also shows that counts do not carry over between
  // calls.
  Rig rig = makeRig(Level::Info);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [logged, filtered] =
        DoSomeLogging(config(rig.engine.get(), tc.goroutines, tc.loops, tc.lvl));
    EXPECT_EQ(logged, tc.logged);
    EXPECT_EQ(filtered, tc.filtered);
  }
  EXPECT_FALSE(rig.engine->Shutdown());
}

// Checks one call's records: fields in order and of the stated kinds, task
// numbers 1..goroutines each with one random draw, counts 1..n exactly once.
void checkRun(const std::vector<SeenRec>& recs, std::int64_t goroutines, std::int64_t loops) {
  std::set<std::int64_t> counts;
  std::map<std::int64_t, std::int64_t> rndOfTask;
  std::map<std::int64_t, std::int64_t> failsOfTask;
  std::map<std::int64_t, bool> lastWasFail;  // each iteration hands in its fail record first
  for (const SeenRec& r : recs) {
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_GE(r.fields.size(), 2u);
    const SeenField& id = r.fields[0];
    const SeenField& rnd = r.fields[1];
    ASSERT_EQ(id.key, "id");
    EXPECT_EQ(id.type, Int32Type);
    ASSERT_EQ(rnd.key, "rnd");
    EXPECT_EQ(rnd.type, IntType);
    EXPECT_GE(id.integer, 1);
    EXPECT_LE(id.integer, goroutines);
    EXPECT_GE(rnd.integer, 0);
    EXPECT_LT(rnd.integer, 100);
    // emplace keeps the first number drawn for a task, so later records of that task are compared
    // with it.
    auto [it, fresh] = rndOfTask.emplace(id.integer, rnd.integer);
    if (!fresh) {
      EXPECT_EQ(it->second, rnd.integer) << "one draw per task";
    }

    if (r.level == Level::Trace.ID) {
      EXPECT_EQ(r.msg, "This should not be output. ");
      ASSERT_EQ(r.fields.size(), 3u);
      EXPECT_EQ(r.fields[2].key, "fail");
      EXPECT_EQ(r.fields[2].type, StringType);
      EXPECT_EQ(r.fields[2].text, "XXX!!XXX");
      ++failsOfTask[id.integer];
      // Records of different tasks may interleave, so the alternation is tracked per task. A task
      // not seen before starts as false, which means its first record must be a fail record.
      EXPECT_FALSE(lastWasFail[id.integer]) << "task " << id.integer;
      lastWasFail[id.integer] = true;
      continue;
    }
    EXPECT_EQ(r.level, Level::Error.ID);
    EXPECT_TRUE(lastWasFail[id.integer]) << "task " << id.integer;
    lastWasFail[id.integer] = false;
    EXPECT_EQ(r.msg, "This is some sample text.");
    ASSERT_EQ(r.fields.size(), 4u);
    EXPECT_EQ(r.fields[2].key, "count");
    EXPECT_EQ(r.fields[2].type, Int32Type);
    EXPECT_EQ(r.fields[3].key, "good");
    EXPECT_EQ(r.fields[3].type, StringType);
    EXPECT_EQ(r.fields[3].text, "Woot!");
    EXPECT_TRUE(counts.insert(r.fields[2].integer).second) << "count " << r.fields[2].integer;
  }
  // Ids were checked to lie in 1..goroutines, so this many distinct ids means that no task is
  // absent.
  EXPECT_EQ(static_cast<std::int64_t>(rndOfTask.size()), goroutines);
  // Distinct values with the right size, minimum and maximum leave no room for a gap: for 4 tasks
  // of 25 loops, 100 different counts from 1 to 100 must be exactly 1..100.
  ASSERT_EQ(static_cast<std::int64_t>(counts.size()), goroutines * loops);
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), goroutines * loops);
  for (const auto& [task, fails] : failsOfTask) EXPECT_EQ(fails, loops) << "task " << task;
}

// With a target that takes Trace too, both kinds of record arrive, and a
// second call numbers its tasks and counts from 1 again.
TEST(DoSomeLogging, RecordsCarryFieldsInOrderAndEachCallStartsAfresh) {
  Rig rig = makeRig(Level::Trace);
  constexpr std::int64_t goroutines = 4, loops = 25;
  auto cfg = config(rig.engine.get(), goroutines, loops, Level::Error);

  for (int call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    auto [logged, filtered] = DoSomeLogging(cfg);
    EXPECT_EQ(logged, goroutines * loops);
    EXPECT_EQ(filtered, goroutines * loops);
    // Without the flush, records could still be queued when the recorder is read.
    ASSERT_FALSE(rig.engine->Flush());
    std::vector<SeenRec> all = rig.rec->recs();
    // The recorder keeps records from both calls, and each call adds 2 * 4 * 25 = 200. The total
    // is therefore 200 and then 400, and the last 200 belong to the current call.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(call * 2 * goroutines * loops));
    checkRun(std::vector<SeenRec>(all.end() - 2 * goroutines * loops, all.end()), goroutines,
             loops);
  }
  EXPECT_FALSE(rig.engine->Shutdown());
}

// A bound of 1 leaves 0 as the only valid result. A bound of 0 has no number below it, and the
// function then returns 0.
TEST(RandomBelow, StaysInRange) {
  for (std::int64_t bound : {1, 2, 100}) {
    for (int i = 0; i < 200; ++i) {
      std::int64_t v = RandomBelow(bound);
      EXPECT_GE(v, 0);
      EXPECT_LT(v, bound);
    }
  }
  EXPECT_EQ(RandomBelow(0), 0);
}

}  // namespace
}  // namespace orvik::test
