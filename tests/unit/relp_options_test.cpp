// The RELP target's option rules, and a target made without options.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvik/targets/Relp.h"
#include "support/record_builder.h"

namespace orvik::targets {
namespace {

using namespace std::chrono_literals;

TEST(RelpOptions, CheckValidRefusesWhatCannotWork) {
  const struct {
    const char* name;
    std::function<void(RelpOptions&)> change;
    const char* error;  // part of the message; empty: valid
  } cases[] = {
      {"defaults with a port", [](RelpOptions&) {}, ""},
      {"rfc5424", [](RelpOptions& o) { o.Format = "rfc5424"; }, ""},
      {"window 1", [](RelpOptions& o) { o.Window = 1; }, ""},
      {"port 0", [](RelpOptions& o) { o.Port = 0; }, "port 0 is not within 1..65535"},
      {"port 65536", [](RelpOptions& o) { o.Port = 65536; }, "port 65536"},
      {"format", [](RelpOptions& o) { o.Format = "json"; }, "unknown format \"json\""},
      {"tag", [](RelpOptions& o) { o.Tag = "a b"; }, "tag contains a space"},
      {"window 0", [](RelpOptions& o) { o.Window = 0; }, "window 0 is not within"},
      {"window too big", [](RelpOptions& o) { o.Window = 100001; }, "window 100001"},
      {"dial", [](RelpOptions& o) { o.DialTimeout = 0s; }, "dial timeout must be above zero"},
      {"send", [](RelpOptions& o) { o.SendTimeout = -1s; }, "send timeout must be above zero"},
      {"ack", [](RelpOptions& o) { o.AckTimeout = 0s; }, "ack timeout"},
      {"close", [](RelpOptions& o) { o.CloseTimeout = 0s; }, "close timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelpOptions o;
    o.Port = 2514;
    c.change(o);
    Error err = o.CheckValid();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
}

TEST(RelpOptions, TargetNeedsOptionsAndValidOnesAtInit) {
  auto none = NewRelpTarget(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "params cannot be nil");

  auto bad = std::make_shared<RelpOptions>();  // port 0
  auto t = NewRelpTarget(bad);
  ASSERT_TRUE(t.ok());
  Error err = (*t)->Init();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("port 0"), std::string::npos) << err.Message();
  auto rec = testing::RecordBuilder().Msg("x").Build();
  EXPECT_FALSE((*t)->Write("x", *rec).err.ok());  // not initialised: nothing sent
  EXPECT_TRUE((*t)->Shutdown().ok());
}

}  // namespace
}  // namespace orvik::targets
