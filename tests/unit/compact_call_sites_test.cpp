// Call sites built with ORVIK_COMPACT_CALL_SITES, which hand every enabled
// call to the engine instead of writing the record inline, log the same
// records: every call form, a change of logger.
#define ORVIK_COMPACT_CALL_SITES 1

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "support/engine_doubles.h"

namespace orvik {
namespace {

using namespace testing;

TEST(CompactCallSites, EveryCallFormLogsItsRecord) {
  auto eng = MustNew({});
  ASSERT_TRUE(eng);
  auto json = std::make_shared<formatters::JSON>();
  json->DisableTimestamp = true;
  auto target = std::make_shared<RecordingTarget>();
  ASSERT_TRUE(
      eng->AddTarget(target, "rec", std::make_shared<StdFilter>(Level::Trace, Level{}), json, 100)
          .ok());
  const Logger log = eng->NewLogger();
  const Logger child = log.With(String("svc", "db"));
  const std::vector<Field> list = {Int("n", 2)};
  log.Info("a", Int("n", 1));
  child.Warn("b");
  log.Log(Level::Debug, "c", list);
  log.Log(Level::Error, CallSite("f.cpp", 7), "d", Bool("ok", true));
  ASSERT_TRUE(eng->Flush().ok());
  EXPECT_EQ(target->Lines(), (std::vector<std::string>{R"({"level":"info","msg":"a","n":1})"
                                                       "\n",
                                                       R"({"level":"warn","msg":"b","svc":"db"})"
                                                       "\n",
                                                       R"({"level":"debug","msg":"c","n":2})"
                                                       "\n",
                                                       R"({"level":"error","msg":"d","ok":true})"
                                                       "\n"}));
  ASSERT_TRUE(eng->Shutdown().ok());
}

}  // namespace
}  // namespace orvik
