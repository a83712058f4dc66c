// The capture target for users' tests and its GoogleTest matchers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvik/Orvik.h"
#include "orvik/testing/Capture.h"
#include "orvik/testing/CaptureMatchers.h"
#include "support/engine_doubles.h"
#include "support/record_builder.h"

namespace orvik::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Capture, KeepsWhatEachRecordCarries) {
  auto engine = MustNew({});
  ASSERT_NE(engine, nullptr);
  auto made = AttachCapture(*engine);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Capture& capture = *made.value();

  const Logger log = engine->NewLogger().With(String("svc", "shop"));
  const std::string user = "ada lovelace";
  // The expected line number is taken as __LINE__ - 2 just after this call. The call must keep its
  // two lines and nothing may come between, or the Caller and Location checks fail.
  log.Debug("looking up", String("user", user), Int("n", -3), Duration("took", 1500ms),
            Bool("hit", true));
  const int line = __LINE__ - 2;
  log.Warn("disk almost full", Float64("ratio", 0.95));
  // Flushed before reading, so that both records have reached the capture.
  ASSERT_FALSE(engine->Flush());

  const std::vector<CapturedRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  const CapturedRecord& r = records[0];
  EXPECT_EQ(r.Level, Level::Debug);
  EXPECT_EQ(r.Message, "looking up");
  // The caller holds just the last folder and the file name, so moving or renaming this file
  // changes the expected text.
  EXPECT_EQ(r.Caller, "unit/capture_test.cpp:" + std::to_string(line));
  EXPECT_EQ(r.Location.Line, static_cast<std::uint_least32_t>(line));
  // The logger's own field from With comes first, then the call's fields in the order they were
  // passed, each as text.
  EXPECT_EQ(r.Fields, (std::vector<CapturedField>{{"svc", "shop"},
                                                  {"user", "ada lovelace"},
                                                  {"n", "-3"},
                                                  {"took", "1.5s"},
                                                  {"hit", "true"}}));
  EXPECT_EQ(r.FieldText("user"), "ada lovelace");
  EXPECT_EQ(r.FieldText("missing"), std::nullopt);
  // An ASSERT, because the next lines dereference the pointer; a missing key gives null.
  ASSERT_NE(r.Value("n"), nullptr);
  EXPECT_EQ(r.Value("n")->Type, IntType);
  EXPECT_EQ(r.Value("n")->Integer, -3);
  // Durations are held in nanoseconds: 1500 ms * 1,000,000 = 1,500,000,000.
  EXPECT_EQ(r.Value("took")->Integer, 1'500'000'000);
  EXPECT_EQ(r.Value("user")->String, "ada lovelace");
  EXPECT_EQ(r.Value("missing"), nullptr);
  // The plain line, as the target's default formatter made it.
  EXPECT_THAT(r.Bytes, HasSubstr(" debug looking up svc=shop user=\"ada lovelace\" n=-3"));
  EXPECT_EQ(capture.Text(), records[0].Bytes + records[1].Bytes);

  struct Query {
    Level level;
    const char* text;
    bool want;
  };
  // Level and text must match in the same record, and the level exactly: "almost" is not found at
  // Debug although the Warn record has it. An empty text matches any message of that level, so
  // Warn finds one and Info, with no record yet, does not.
  const Query queries[] = {
      {Level::Warn, "almost", true},   {Level::Debug, "looking up", true},
      {Level::Debug, "almost", false}, {Level::Error, "disk", false},
      {Level::Warn, "", true},         {Level::Info, "", false},
  };
  for (const Query& q : queries) {
    EXPECT_EQ(capture.Contains(q.level, q.text), q.want) << q.level.Name << " " << q.text;
  }
  // Without a level, records of any level are searched.
  EXPECT_TRUE(capture.Contains("full"));
  EXPECT_FALSE(capture.Contains("empty"));

  // Clearing drops the held records but leaves the target attached, so the next record makes the
  // size 1.
  capture.Clear();
  EXPECT_EQ(capture.Size(), 0u);
  log.Info("after clear");
  ASSERT_FALSE(engine->Flush());
  EXPECT_EQ(capture.Size(), 1u);
  ASSERT_FALSE(engine->Shutdown());
}

// A copy of the records stays valid (typed values included) after the
// capture is cleared and the engine is gone.
TEST(Capture, RecordsAreCopies) {
  // Declared outside the block so that it outlives the engine, the capture, the vector and the
  // long string. A record that only pointed at any of them would dangle in the checks below.
  std::vector<CapturedRecord> kept;
  {
    auto engine = MustNew({});
    auto capture = AttachCapture(*engine, Level::Info).value();
    const std::vector<int> values = {1, 2, 3};
    engine->NewLogger().Info("list", Array("v", values), String("s", std::string(100, 'x')));
    engine->NewLogger().Debug("below the threshold");
    ASSERT_TRUE(capture->WaitFor(1));
    ASSERT_FALSE(engine->Shutdown());
    kept = capture->Records();
    capture->Clear();
  }
  ASSERT_EQ(kept.size(), 1u);
  // The array's text has a comma after each element, the last one included.
  EXPECT_EQ(kept[0].FieldText("v"), "1,2,3,");
  ASSERT_NE(kept[0].Value("v"), nullptr);
  EXPECT_TRUE(kept[0].Value("v")->Interface.HasValue());
  Buffer text;
  // The result is an error value, so false means the stored array could still be formatted from
  // the copy alone.
  ASSERT_FALSE(kept[0].Value("v")->ValueString(text, nullptr));
  EXPECT_EQ(text.Unread(), "1,2,3,");
  EXPECT_EQ(kept[0].Value("s")->String, std::string(100, 'x'));
}

// Records arrive while the test reads; every one is kept.
TEST(Capture, ConcurrentWritersAndReaders) {
  auto engine = MustNew({});
  auto capture = AttachCapture(*engine).value();
  constexpr int threads = 4, each = 200;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it; the references stay valid since the
    // threads are joined before the test ends.
    loggers.emplace_back([&, t] {
      const Logger log = engine->NewLogger();
      for (int i = 0; i < each; ++i) log.Info("rec", Int("t", t), Int("i", i));
    });
  }
  std::size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  // The 1 ms wait keeps returning false until all 4 * 200 = 800 records are in, so the body reads
  // again and again while the loggers write. The deadline ends the loop should records go missing.
  while (!capture->WaitFor(threads * each, 1ms) && std::chrono::steady_clock::now() < deadline) {
    seen = std::max(seen, capture->Records().size());
    (void)capture->Contains(Level::Info, "rec");
  }
  // Joined before any ASSERT that could return early: destroying a thread that is still joinable
  // terminates the program.
  for (auto& th : loggers) th.join();
  EXPECT_EQ(capture->Size(), static_cast<std::size_t>(threads * each));
  EXPECT_LE(seen, capture->Size());
  ASSERT_FALSE(engine->Shutdown());
}

// Write is called directly, without an engine. Type 42 can't be turned into text, so the error
// comes back and the record is not kept even in part.
TEST(Capture, AFieldThatCannotBeWrittenIsAnError) {
  Capture capture;
  Field bad;
  bad.Key = "x";
  bad.Type = 42;
  auto rec = RecordBuilder().Msg("m").Fields({bad}).Build();
  EXPECT_EQ(capture.Write("m\n", *rec).err.Message(), "invalid type 42");
  EXPECT_EQ(capture.Size(), 0u);
}

TEST(CaptureMatchers, MatchAndExplain) {
  Capture capture;
  auto warn = RecordBuilder()
                  .Level(Level::Warn)
                  .Msg("retrying the upload")
                  .Fields({String("user", "ada"), Int("try", 2)})
                  .Caller("app/up.cc:9")
                  .Build();
  ASSERT_FALSE(capture.Write("w\n", *warn).err);
  // The built record is a temporary that ends with this statement, so the checks below depend on
  // the capture's own copy.
  ASSERT_FALSE(capture.Write("i\n", *RecordBuilder().Msg("started").Build()).err);

  // AllOf sits inside Contains, so one single record must meet all the conditions. HasField
  // compares text, which is why the integer 2 is matched as "2".
  EXPECT_THAT(capture.Records(),
              ::testing::Contains(AllOf(AtLevel(Level::Warn), MessageIs(HasSubstr("upload")),
                                        HasField("user", "ada"), HasField("try", "2"),
                                        HasFieldKey("try"))));
  // ElementsAre wants exactly these two records in this order. The second never set a level, so
  // this also shows the builder's default, Info.
  EXPECT_THAT(capture.Records(),
              ::testing::ElementsAre(MessageIs("retrying the upload"),
                                     AllOf(AtLevel(Level::Info), Not(HasFieldKey("user")))));
  EXPECT_THAT(capture, Logged(Level::Warn, "retrying"));
  EXPECT_THAT(capture, Not(Logged(Level::Error, "retrying")));

  // What a failure says.
  const CapturedRecord r = capture.Records()[0];
  ::testing::StringMatchResultListener why;
  // ExplainMatchResult runs the matcher without failing the test and collects its explanation in
  // the listener. The space at the end of the expected text is part of it.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasField("user", "bob"), r, &why));
  EXPECT_EQ(why.str(), "whose value is \"ada\" ");
  ::testing::StringMatchResultListener missing;
  EXPECT_FALSE(::testing::ExplainMatchResult(HasField("group", "x"), r, &missing));
  EXPECT_EQ(missing.str(), "which has no such field");
  EXPECT_EQ(::testing::PrintToString(r),
            "{warn \"retrying the upload\" user=ada try=2 at app/up.cc:9}");
  // The second record has neither fields nor a caller, so both parts are left out of its printed
  // form.
  EXPECT_EQ(::testing::PrintToString(capture),
            "2 captured records\n    {warn \"retrying the upload\" user=ada try=2 at "
            "app/up.cc:9}\n    {info \"started\"}");
  EXPECT_EQ(::testing::DescribeMatcher<const Capture&>(Logged(Level::Warn, "retrying")),
            "logged a \"warn\" record containing \"retrying\"");
}

}  // namespace
}  // namespace orvik::testing
