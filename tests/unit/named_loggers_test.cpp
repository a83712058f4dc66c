// Named loggers, their level list (from code, the environment and a
// program's arguments) and the name in each record.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/Names.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/formatters/Layout.h"
#include "orvik/testing/Capture.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using detail::LevelRules;
using formatters::NewLayout;
using testing::AttachCapture;
using testing::Capture;
using testing::CapturedRecord;
using testing::MustNew;

constexpr std::int64_t offLevel = LevelRules::Off;
// None means that no part of the list covers the name. It differs from Off, where a part does
// cover the name and silences it.
constexpr std::int64_t none = LevelRules::None;

// A bare level is the default for all names, while name=level covers that name and its dotted
// children. In the long list, "net.http.client" gets 6 from net.http, "net.https" falls back to
// net's 5, and "network" gets the default 4, because a match must end at a dot or at the end of
// the name.
TEST(LevelList, Parses) {
  struct Case {
    const char* list;
    const char* name;
    std::int64_t threshold;
  };
  // Thresholds are level numbers: error 2, warn 3, info 4, debug 5, trace 6. Case and surrounding
  // spaces are ignored, "warning" stands for warn, and a plain number such as 40 is taken as it
  // is.
  const Case cases[] = {
      {"", "net", none},
      {"info", "", 4},
      {"info", "net.http", 4},
      {"net=debug", "db", none},
      {"info,net=debug,net.http=trace,db=off", "net", 5},
      {"info,net=debug,net.http=trace,db=off", "net.http", 6},
      {"info,net=debug,net.http=trace,db=off", "net.http.client", 6},
      {"info,net=debug,net.http=trace,db=off", "net.https", 5},
      {"info,net=debug,net.http=trace,db=off", "network", 4},
      {"info,net=debug,net.http=trace,db=off", "db", offLevel},
      {"info,net=debug,net.http=trace,db=off", "db.pool", offLevel},
      {"info,net=debug,net.http=trace,db=off", "", 4},
      // The longest match wins whatever the order of the parts.
      {"net.http=trace,net=warn", "net.http.x", 6},
      {" WARN , net = Error ", "net", 2},
      {"warning", "x", 3},
      {"off", "x", offLevel},
      {"net=40", "net", 40},
  };
  for (const Case& c : cases) {
    auto rules = detail::ParseLevelRules(c.list);
    ASSERT_TRUE(rules.ok()) << c.list << ": " << rules.error().Message();
    EXPECT_EQ(rules.value().For(c.name), c.threshold) << c.list << " for " << c.name;
  }
}

TEST(LevelList, NamesItsBadPart) {
  struct Case {
    const char* list;
    const char* error;
  };
  // Duplicates are refused and not settled by order, both for the default level and for a name.
  // Names with an empty segment are refused too, and so is 65536, although smaller numbers parse.
  const Case cases[] = {
      {"loud", "\"loud\" is not a level"},
      {"info,net=chatty", "\"chatty\" in \"net=chatty\" is not a level"},
      {"info,,net=debug", "an empty part"},
      {"info,", "an empty part"},
      {"=debug", "\"=debug\" has no good logger name"},
      {"net..http=debug", "has no good logger name"},
      {".net=debug", "has no good logger name"},
      {"net=", "\"\" in \"net=\" is not a level"},
      {"info,debug", "a second level for every name (\"debug\")"},
      {"net=info,net=debug", "\"net\" is given twice"},
      {"net=65536", "is not a level"},
  };
  for (const Case& c : cases) {
    auto rules = detail::ParseLevelRules(c.list);
    ASSERT_FALSE(rules.ok()) << c.list;
    EXPECT_NE(rules.error().Message().find(c.error), std::string::npos)
        << c.list << ": " << rules.error().Message();
    // The message must also quote the whole list, so that a user can find the setting the bad part
    // came from.
    EXPECT_NE(rules.error().Message().find(c.list), std::string::npos) << c.list;
  }
}

// A null capture means that the setup failed, so tests assert on it before they use either member.
struct Captured {
  std::unique_ptr<Orvik> engine;
  std::shared_ptr<Capture> capture;
};

// ASSERT macros need a function returning void, so a failure here is reported through null
// members, and the caller does the asserting.
Captured captured(std::vector<Option> opts = {}) {
  Captured c;
  c.engine = MustNew(std::move(opts));
  if (c.engine == nullptr) return c;
  auto made = AttachCapture(*c.engine);
  if (made.ok()) c.capture = made.value();
  return c;
}

// "logger:message" of every record kept.
std::vector<std::string> seen(const Capture& capture) {
  // An unnamed logger leaves nothing before the colon, so its message "c" reads ":c".
  std::vector<std::string> out;
  for (const CapturedRecord& r : capture.Records()) out.push_back(r.Logger + ":" + r.Message);
  return out;
}

TEST(NamedLoggers, NamesAndChildren) {
  auto [engine, capture] = captured();
  ASSERT_NE(capture, nullptr);
  const Logger net = engine->NewLogger("net");
  const Logger http = net.Named("http");
  // Named extends the name the logger already has and must keep the fields added by With before
  // it.
  const Logger tagged = net.With(String("peer", "a")).Named("tls");
  EXPECT_EQ(net.Name(), "net");
  EXPECT_EQ(http.Name(), "net.http");
  EXPECT_EQ(tagged.Name(), "net.tls");
  EXPECT_EQ(engine->NewLogger().Name(), "");
  EXPECT_EQ(engine->NewLogger().Named("db").Name(), "db");
  // An empty name adds no segment and no trailing dot, just as naming an unnamed logger, one line
  // up, adds no leading dot.
  EXPECT_EQ(net.Named("").Name(), "net");
  EXPECT_EQ(Logger().Named("x").Name(), "");
  ASSERT_EQ(tagged.Fields().size(), 1u);
  EXPECT_EQ(tagged.Fields()[0].Key, "peer");

  // One thread switching between loggers of different names (and of no
  // name): each record keeps its own.
  const Logger plain = engine->NewLogger();
  // The second round also covers the step from the last logger back to the first. The logger made
  // inside the loop has the same name as net but is a separate object.
  for (int i = 0; i < 2; ++i) {
    net.Info("a");
    http.Info("b");
    plain.Info("c");
    engine->NewLogger("net").Info("d");
    tagged.Info("e");
  }
  ASSERT_FALSE(engine->Flush());
  const std::vector<std::string> want = {"net:a", "net.http:b", ":c", "net:d", "net.tls:e"};
  std::vector<std::string> twice = want;
  // The range comes from want, not from twice itself, because inserting a vector's own elements
  // into it by iterators is undefined.
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(seen(*capture), twice);
  EXPECT_EQ(capture->Records().back().FieldText("peer"), "a");
}

// The four loggers exist before any list is set, so later rounds show whether a new list reaches
// loggers that have already logged and may have a cached verdict. The digit in each message tells
// which stage it belongs to.
void levelsTakeEffect(bool mapCache) {
  auto [engine, capture] = captured({UseSyncMapLevelCache(mapCache)});
  ASSERT_NE(capture, nullptr);
  const Logger plain = engine->NewLogger();
  const Logger net = engine->NewLogger("net");
  const Logger http = net.Named("http");
  const Logger db = engine->NewLogger("db");
  // The order of loggers and levels here is the order in which the expected list is built below,
  // so change both together.
  auto logAll = [&](const char* round) {
    // Pointers are used because an initializer list of Logger values would copy the loggers, and
    // the test is about these very objects.
    for (const Logger* l : {&plain, &net, &http, &db}) {
      l->Trace(std::string(round) + "-trace");
      l->Debug(std::string(round) + "-debug");
      l->Info(std::string(round) + "-info");
      l->Error(std::string(round) + "-error");
    }
  };
  logAll("1");  // no list: the capture takes everything
  // The list is set on another thread, so the logging thread must notice a change it did not make.
  // The join ensures that the list is in place before round 2 starts.
  std::thread setter(
      [&] { EXPECT_FALSE(engine->SetLevels("info,net=debug,net.http=trace,db=off")); });
  setter.join();
  logAll("2");
  // A bad list changes nothing.
  const Error bad = engine->SetLevels("warn,net=loud");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("\"loud\""), std::string::npos) << bad.Message();
  logAll("3");
  // A logger made after the list follows it too.
  engine->NewLogger("db.pool").Error("4-error");
  engine->NewLogger("net.http.x").Trace("4-trace");
  // An empty list removes the rules, so db, silenced until now, logs even trace again.
  ASSERT_FALSE(engine->SetLevels(""));
  db.Trace("5-trace");
  ASSERT_FALSE(engine->Flush());

  std::vector<std::string> want;
  for (const char* who : {"", "net", "net.http", "db"}) {
    for (const char* l : {"trace", "debug", "info", "error"}) {
      want.push_back(std::string(who) + ":1-" + l);
    }
  }
  // Rounds 2 and 3 must match because the bad list came between them. No db record is expected in
  // either, since "off" stops errors too.
  for (const char* round : {"2", "3"}) {
    want.push_back(std::string(":") + round + "-info");
    want.push_back(std::string(":") + round + "-error");
    want.push_back(std::string("net:") + round + "-debug");
    want.push_back(std::string("net:") + round + "-info");
    want.push_back(std::string("net:") + round + "-error");
    for (const char* l : {"trace", "debug", "info", "error"}) {
      want.push_back(std::string("net.http:") + round + "-" + l);
    }
  }
  want.push_back("net.http.x:4-trace");
  want.push_back("db:5-trace");
  EXPECT_EQ(seen(*capture), want);
}

// With either level cache: the map cache asks the engine on every call.
TEST(NamedLoggers, LevelsTakeEffectOnExistingLoggers) {
  for (const bool map : {false, true}) {
    // Both runs fail at the same source lines, so the trace tells which cache was in use.
    SCOPED_TRACE(map ? "map cache" : "array cache");
    levelsTakeEffect(map);
  }
}

// Lists set while other threads log and make loggers: no half-made verdict
// survives the last list.
TEST(NamedLoggers, ListsSetWhileThreadsLog) {
  auto [engine, capture] = captured();
  ASSERT_NE(capture, nullptr);
  const Logger net = engine->NewLogger("net");
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&, t] {
      // The child is made inside the thread, so loggers are also being created while the lists
      // change.
      const Logger mine = net.Named("t" + std::to_string(t));
      for (int i = 0; i < 2000; ++i) {
        mine.Debug("x");
        (void)net.Enabled(Level::Info);
      }
    });
  }
  // The last of these lists, at i = 199, is "info,net.t1=trace": t1 may log debug and t2 may not.
  // The final list reverses that, so a stale verdict for either would show up in the result.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(engine->SetLevels(i % 2 == 0 ? "off" : "info,net.t1=trace"));
  }
  for (auto& th : loggers) th.join();
  ASSERT_FALSE(engine->SetLevels("error,net.t2=debug"));
  ASSERT_FALSE(engine->Flush());
  // How many records the threads got through is a matter of timing, so they are flushed and then
  // dropped before the checked ones are logged.
  capture->Clear();
  net.Named("t2").Debug("last");
  net.Named("t1").Debug("hidden");
  net.Warn("hidden");
  ASSERT_FALSE(engine->Flush());
  EXPECT_EQ(seen(*capture), (std::vector<std::string>{"net.t2:last"}));
}

// A record has to pass both the level list and the target's own filter. The list can narrow what a
// target takes but cannot widen it.
TEST(NamedLoggers, ListInFrontOfTheTargetsFilters) {
  auto engine = MustNew({Levels("trace")});
  ASSERT_NE(engine, nullptr);
  auto made = AttachCapture(*engine, Level::Info);
  ASSERT_TRUE(made.ok());
  const Logger net = engine->NewLogger("net");
  EXPECT_FALSE(net.Enabled(Level::Debug));  // the target's filter still says no
  EXPECT_TRUE(net.Enabled(Level::Info));
  // The new list replaces "trace" entirely. It has no default, so "other" matches no rule and is
  // left to the target's filter alone.
  ASSERT_FALSE(engine->SetLevels("net=error"));
  EXPECT_FALSE(net.Enabled(Level::Info));
  EXPECT_TRUE(engine->NewLogger("other").Enabled(Level::Info));
  EXPECT_TRUE(net.Enabled(Level::Error));
}

TEST(NamedLoggers, ListFromOptions) {
  ::setenv("ORVIK_NAMES_TEST_LEVEL", "error,net=debug", 1);
  {
    auto [engine, capture] = captured({LevelsFromEnvironment("ORVIK_NAMES_TEST_LEVEL")});
    ASSERT_NE(capture, nullptr);
    engine->NewLogger("net").Debug("a");
    engine->NewLogger("db").Warn("b");
    engine->NewLogger("db").Error("c");
    ASSERT_FALSE(engine->Flush());
    // "b" is missing because db falls under the default, error, and a warning is below that.
    EXPECT_EQ(seen(*capture), (std::vector<std::string>{"net:a", "db:c"}));
  }
  ::setenv("ORVIK_NAMES_TEST_LEVEL", "error,net=much", 1);
  // A bad list makes building the engine fail, and the message starts with the variable's name.
  auto bad = New(LevelsFromEnvironment("ORVIK_NAMES_TEST_LEVEL"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("ORVIK_NAMES_TEST_LEVEL: level list \"error,net=much\""),
            std::string::npos)
      << bad.error().Message();
  ::unsetenv("ORVIK_NAMES_TEST_LEVEL");
  // An unset variable counts as no list, not as an error.
  EXPECT_TRUE(New(LevelsFromEnvironment("ORVIK_NAMES_TEST_LEVEL")).ok());

  // When the option is repeated, the last one wins as a whole: were trace still in force, net's
  // info record "b" would be kept. Other arguments, such as "file", are passed over.
  const char* argv[] = {"prog", "--log-level=trace", "file", "--log-level=warn,db=debug"};
  {
    // The array has no closing null pointer, so the count must match its four entries.
    auto [engine, capture] = captured({LevelsFromArgs(4, argv)});
    ASSERT_NE(capture, nullptr);
    engine->NewLogger("db").Debug("a");
    engine->NewLogger("net").Info("b");
    engine->NewLogger("net").Warn("c");
    ASSERT_FALSE(engine->Flush());
    EXPECT_EQ(seen(*capture), (std::vector<std::string>{"db:a", "net:c"}));
  }
  const char* badArgv[] = {"prog", "--log-level=info,"};
  auto badArgs = New(LevelsFromArgs(2, badArgv));
  ASSERT_FALSE(badArgs.ok());
  EXPECT_NE(badArgs.error().Message().find("--log-level: level list \"info,\": an empty part"),
            std::string::npos)
      << badArgs.error().Message();
  EXPECT_TRUE(New(LevelsFromArgs(1, argv)).ok());
}

TEST(NamedLoggers, NameInJSONAndLayout) {
  auto engine = MustNew({});
  ASSERT_NE(engine, nullptr);
  auto json = std::make_shared<formatters::JSON>();
  json->DisableTimestamp = true;
  json->EnableLoggerName = true;
  // The name is right-aligned in eight columns. "net.http" is exactly eight characters and gets no
  // padding, while an empty name becomes eight spaces.
  auto layout = NewLayout("{logger:>8}|{msg}");
  ASSERT_TRUE(layout.ok()) << layout.error().Message();
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  ASSERT_FALSE(engine->AddTarget({.name = "json", .target = a, .formatter = json}));
  ASSERT_FALSE(engine->AddTarget({.name = "layout", .target = b, .formatter = layout.value()}));
  engine->NewLogger("net.http").Info("hi");
  engine->NewLogger().Info("anon");
  ASSERT_FALSE(engine->Flush());
  ASSERT_EQ(a->Records().size(), 2u);
  EXPECT_EQ(a->Records()[0].Bytes, "{\"level\":\"info\",\"msg\":\"hi\",\"logger\":\"net.http\"}\n");
  // With the name enabled, an unnamed logger still writes the key, with an empty string as its
  // value.
  EXPECT_EQ(a->Records()[1].Bytes, "{\"level\":\"info\",\"msg\":\"anon\",\"logger\":\"\"}\n");
  ASSERT_EQ(b->Records().size(), 2u);
  EXPECT_EQ(b->Records()[0].Bytes, "net.http|hi\n");
  EXPECT_EQ(b->Records()[1].Bytes, "        |anon\n");

  // The logger's key now equals the message's key, and CheckValid must report that clash as an
  // error.
  json->KeyLogger = "msg";
  EXPECT_TRUE(json->CheckValid());
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

TEST(ThreadIdentity, InRecordsBuiltInPlaceAndOnTheCaller) {
  auto engine = MustNew({});
  ASSERT_NE(engine, nullptr);
  auto json = std::make_shared<formatters::JSON>();
  json->DisableTimestamp = true;
  json->DisableLevel = true;
  json->EnableThread = true;
  auto layout = NewLayout("{thread}|{thread_name:<6}|{msg}");
  ASSERT_TRUE(layout.ok()) << layout.error().Message();
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  ASSERT_FALSE(engine->AddTarget({.name = "json", .target = a, .formatter = json}));
  ASSERT_FALSE(engine->AddTarget({.name = "layout", .target = b, .formatter = layout.value()}));
  const Logger log = engine->NewLogger();
  // A level that captures the stack: its records are built on the caller.
  const Level stacked{Level::Info.ID, "info", true, NoColor};
  // Written by the worker and read here only after the join, so a plain integer is enough.
  std::int64_t tid = 0;
  // A failed ASSERT in this lambda returns from the lambda alone; the join below still runs.
  std::thread worker([&] {
    tid = static_cast<std::int64_t>(::gettid());
    ASSERT_EQ(pthread_setname_np(pthread_self(), "first"), 0);
    log.Info("a");
    log.Log(stacked, "b");
    // Seen only when renamed through Orvik.
    ASSERT_EQ(pthread_setname_np(pthread_self(), "ignored"), 0);
    log.Info("c");
    ASSERT_FALSE(engine->Flush());  // "a" to "c" carry the first name
    ASSERT_FALSE(SetThreadName("second-of-many-names"));
    char os[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), os, sizeof os), 0);
    // Linux limits a thread name to 15 characters and a terminating null, so the system sees a
    // shortened name, while the records below must carry all 20 characters.
    EXPECT_STREQ(os, "second-of-many-");
    log.Info("d");
    log.Log(stacked, "e");
  });
  worker.join();
  log.Info("main");
  ASSERT_FALSE(engine->Flush());

  const std::vector<CapturedRecord> records = a->Records();
  ASSERT_EQ(records.size(), 6u);
  const char* names[] = {"first", "first", "first", "second-of-many-names", "second-of-many-names"};
  // Records 0 to 4 come from the worker, on both build paths and under both names. The sixth is
  // logged on the test's own thread and checked by its id alone.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i].ThreadID, tid) << records[i].Message;
    EXPECT_EQ(records[i].ThreadName, names[i]) << records[i].Message;
    EXPECT_EQ(records[i].Bytes, "{\"msg\":\"" + records[i].Message +
                                    "\",\"thread\":" + std::to_string(tid) + ",\"thread_name\":\"" +
                                    names[i] + "\"}\n");
  }
  EXPECT_EQ(records[5].ThreadID, static_cast<std::int64_t>(::gettid()));
  ASSERT_EQ(b->Records().size(), 6u);
  // The layout pads the name to six columns on the right, so "first" is followed by one space.
  EXPECT_EQ(b->Records()[0].Bytes, std::to_string(tid) + "|first |a\n");
}

}  // namespace
}  // namespace orvik
