// Records logged through an engine reach a real systemd-journald through the
// journal target, and come back from journalctl with their fields, their
// priorities and their full size; a missing or vanished journal is an error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/targets/Journal.h"
#include "support/journald.h"

namespace orvik::targets {
namespace {

using testing::JournalValue;
using testing::PrivateJournald;

// Each test starts the private journald itself, because one of them needs it absent at first, and
// then calls Build. Errors met while delivering come back through Reported(), not through the
// logging call, so a test flushes or shuts down the engine before it reads them.
class JournaldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = PrivateJournald::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // An engine with one journal target under `identifier` taking every level.
  Error Build(const std::string& identifier, std::int64_t queueSize = 1000) {
    auto made = New(OnLoggerError([this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      reported_.push_back(e.Message());
    }));
    if (!made.ok()) return made.error();
    // Set before the target is made, so a failed Build still leaves an engine here. Calling Build
    // again destroys that engine, while reported_ keeps what was collected so far.
    eng_ = std::move(made).value();
    auto opts = std::make_shared<JournalOptions>();
    opts->Identifier = identifier;
    auto target = NewJournalTarget(opts);
    if (!target.ok()) return target.error();
    return eng_->AddTarget(*target, "journal", std::make_shared<StdFilter>(Level::Trace, Level{}),
                           nullptr, queueSize);
  }

  std::vector<std::string> Reported() {
    // The copy is made under the lock, so the caller can read it while the callback adds more.
    std::lock_guard<std::mutex> lock(mu_);
    return reported_;
  }

  // The engine goes first, before what its error callback uses.
  PrivateJournald journald_;
  std::mutex mu_;
  std::vector<std::string> reported_;
  std::unique_ptr<Orvik> eng_;
};

TEST_F(JournaldTest, FieldsAndPrioritiesArriveAsJournalFields) {
  std::string why;
  ASSERT_TRUE(journald_.Start(&why)) << why;
  ASSERT_TRUE(Build("orvfields").ok());

  // Custom levels: the priority comes from the whole level value, not its ID.
  const Level summary{3, "summary", false, NoColor};
  Level errorRecoloured = Level::Error;
  // Differs from Level::Error in colour alone, and that is enough to lose its priority: 6 is
  // expected below, not 3.
  errorRecoloured.Color = Yellow;
  const struct {
    Level level;
    const char* priority;
  } levels[] = {
      {Level::Panic, "2"}, {Level::Fatal, "2"}, {Level::Error, "3"},
      {Level::Warn, "4"},  {Level::Info, "6"},  {Level::Debug, "7"},
      {Level::Trace, "7"}, {summary, "6"},      {errorRecoloured, "6"},
  };
  Logger log = eng_->NewLogger().With(orvik::String("service", "billing"));
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    log.Log(levels[i].level, "record " + std::to_string(i), orvik::Int("index", int(i)));
  }
  // Must stay on the line directly above the call, since the CODE_LINE check adds exactly one to
  // this line number.
  const std::source_location here = std::source_location::current();
  log.Log(Level::Warn, "two lines\nof message", orvik::String("user name", "alice smith"),
          orvik::Int("n", -5), orvik::Float64("ratio", 2.5), orvik::Bool("ok", true),
          orvik::Duration("took", std::chrono::milliseconds(1500)), orvik::String("_private", "p"),
          orvik::String("http.status-code", "404"),
          orvik::String("message", "a field, not the message"), orvik::String("2fa", "on"),
          orvik::String("trace", "line one\nline two"));
  // journald would drop an entry with this many fields whole.
  std::vector<std::string> keys;
  std::vector<Field> many;
  for (int i = 0; i < 1500; ++i) keys.push_back("f" + std::to_string(i));
  // keys is complete before the first field is made, so a key's text no longer moves while fields
  // are built from it.
  for (const auto& k : keys) many.push_back(orvik::String(k, "v"));
  log.Log(Level::Info, "many fields", std::span<const Field>(many));
  ASSERT_TRUE(eng_->Shutdown().ok());
  EXPECT_TRUE(Reported().empty()) << Reported().front();

  // Nine level records, the long Warn record and the capped one make 11, expected in the order
  // they were logged.
  auto got = journald_.WaitForEntries("orvfields", std::size(levels) + 2);
  ASSERT_EQ(got.size(), std::size(levels) + 2) << journald_.Diagnostics();
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    SCOPED_TRACE(levels[i].level.Name);
    EXPECT_EQ(JournalValue(got[i], "MESSAGE"), "record " + std::to_string(i));
    EXPECT_EQ(JournalValue(got[i], "PRIORITY"), levels[i].priority);
    EXPECT_EQ(JournalValue(got[i], "INDEX"), std::to_string(i));
    EXPECT_EQ(JournalValue(got[i], "SERVICE"), "billing");
  }
  const auto& e = got[std::size(levels)];
  // Expected names follow from the keys: letters become capitals, a space, dot or hyphen becomes
  // an underscore, and a leading underscore goes, so http.status-code is read as HTTP_STATUS_CODE
  // and _private as PRIVATE. A key that would clash with MESSAGE or start with a digit gets FIELD_
  // in front.
  const struct {
    const char* key;
    const char* value;
  } fields[] = {
      {"MESSAGE", "two lines\nof message"},
      {"PRIORITY", "4"},
      {"SYSLOG_IDENTIFIER", "orvfields"},
      {"SERVICE", "billing"},
      {"USER_NAME", "alice smith"},
      {"N", "-5"},
      {"RATIO", "2.5"},
      {"OK", "true"},
      {"TOOK", "1.5s"},
      {"PRIVATE", "p"},
      {"HTTP_STATUS_CODE", "404"},
      {"FIELD_MESSAGE", "a field, not the message"},
      {"FIELD_2FA", "on"},
      {"TRACE", "line one\nline two"},
  };
  for (const auto& f : fields) EXPECT_EQ(JournalValue(e, f.key), f.value) << f.key;
  // The logging call's own location, one line below `here`.
  EXPECT_EQ(JournalValue(e, "CODE_FILE"), here.file_name());
  EXPECT_EQ(JournalValue(e, "CODE_LINE"), std::to_string(here.line() + 1));
  EXPECT_EQ(JournalValue(e, "CODE_FUNC"), std::string(__func__));  // as __func__ spells it
  // The journal adds its trusted fields; the record's own come from us.
  EXPECT_EQ(JournalValue(e, "_TRANSPORT"), "journal");
  EXPECT_EQ(JournalValue(e, "_PID"), std::to_string(::getpid()));

  const auto& capped = got.back();
  EXPECT_EQ(JournalValue(capped, "MESSAGE"), "many fields");
  EXPECT_EQ(JournalValue(capped, "F0"), "v");
  EXPECT_EQ(JournalValue(capped, "F988"), "v");  // the 990th: the logger's field came first
  EXPECT_EQ(JournalValue(capped, "F989"), "<missing>");
  // The record has 1501 fields: service from the logger and f0 to f1499. Service and f0 to f988
  // make the 990 that are kept, so 1501 - 990 = 511 are reported as left out.
  EXPECT_EQ(JournalValue(capped, "ORVIK_FIELDS_LEFT_OUT"), "511");
}

TEST_F(JournaldTest, OneMebibyteMessageArrivesWhole) {
  std::string why;
  ASSERT_TRUE(journald_.Start(&why)) << why;
  ASSERT_TRUE(Build("orvlarge").ok());
  // Lines of varying text, so that a lost or reordered piece shows.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  // The loop ends on a whole line and may overshoot, so this trims the text to exactly 1048576
  // bytes.
  big.resize(1u << 20);
  eng_->NewLogger().Info(big, orvik::String("kind", "large"));
  // A second record shows that the large one does not disturb what follows it.
  eng_->NewLogger().Info("small after large");
  ASSERT_TRUE(eng_->Shutdown().ok());
  EXPECT_TRUE(Reported().empty()) << Reported().front();

  auto got = journald_.WaitForEntries("orvlarge", 2);
  ASSERT_EQ(got.size(), 2u) << journald_.Diagnostics();
  const std::string msg = JournalValue(got[0], "MESSAGE");
  EXPECT_EQ(msg.size(), big.size());
  // Compared as a bool, because EXPECT_EQ would print both 1 MiB strings on a mismatch.
  EXPECT_TRUE(msg == big) << "the 1 MiB message came back changed";
  EXPECT_EQ(JournalValue(got[0], "KIND"), "large");
  EXPECT_EQ(JournalValue(got[1], "MESSAGE"), "small after large");
}

TEST_F(JournaldTest, BurstOfTenThousandRecordsAllArrive) {
  std::string why;
  ASSERT_TRUE(journald_.Start(&why)) << why;
  // The queue holds 100 records against 10000 logged, so the burst can fill it, and the test still
  // expects none to be dropped.
  ASSERT_TRUE(Build("orvburst", 100).ok());
  constexpr int total = 10000;
  Logger log = eng_->NewLogger();
  for (int i = 0; i < total; ++i) log.Info("burst", orvik::Int("seq", i));
  ASSERT_TRUE(eng_->Shutdown().ok());
  EXPECT_TRUE(Reported().empty()) << Reported().front();

  auto got = journald_.WaitForEntries("orvburst", total, std::chrono::seconds(60));
  ASSERT_EQ(got.size(), std::size_t{total}) << journald_.Diagnostics();
  std::set<std::string> seqs;
  for (const auto& e : got) seqs.insert(JournalValue(e, "SEQ"));
  // A set drops repeats, so with 10000 entries a full-sized set means that no number came twice.
  EXPECT_EQ(seqs.size(), std::size_t{total});
  // In order, as the one host worker sent them.
  for (int i = 0; i < total; ++i) {
    // ASSERT stops at the first wrong entry instead of reporting each later one as well.
    ASSERT_EQ(JournalValue(got[static_cast<std::size_t>(i)], "SEQ"), std::to_string(i));
  }
}

TEST_F(JournaldTest, MissingJournalFailsAtAddTargetAndAVanishedOneOnWrite) {
  // No journald yet: the socket does not exist.
  Error err = Build("orvabsent");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(),
            "journal: cannot reach /run/systemd/journal/socket: No such file or directory");

  std::string why;
  ASSERT_TRUE(journald_.Start(&why)) << why;
  ASSERT_TRUE(Build("orvabsent").ok());
  eng_->NewLogger().Info("before the journal went away");
  // Flushed before the stop, so this record is sent while the journal still runs.
  ASSERT_TRUE(eng_->Flush().ok());
  journald_.Stop();
  eng_->NewLogger().Info("after the journal went away");
  // Flush succeeds although the write fails; the failure shows only in the reported errors.
  ASSERT_TRUE(eng_->Flush().ok());
  auto reported = Reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("journal: cannot send to /run/systemd/journal/socket: "
                             "Connection refused"),
            std::string::npos)
      << reported[0];

  // A journal that comes back is reached again without a new target.
  ASSERT_TRUE(journald_.Start(&why)) << why;
  eng_->NewLogger().Info("after the journal came back");
  ASSERT_TRUE(eng_->Shutdown().ok());
  // Two entries, not three: the record logged during the outage is lost, not kept for the restart,
  // and the one from before the stop is still readable.
  auto got = journald_.WaitForEntries("orvabsent", 2);
  ASSERT_EQ(got.size(), 2u) << journald_.Diagnostics();
  EXPECT_EQ(JournalValue(got[0], "MESSAGE"), "before the journal went away");
  EXPECT_EQ(JournalValue(got[1], "MESSAGE"), "after the journal came back");
}

}  // namespace
}  // namespace orvik::targets
