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
    // Applied to options that are otherwise valid, so that a row's error can come only from the
    // value it changes.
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
      {"nul in ip", [](RelpOptions& o) { o.IP = std::string("::1\0x", 5); }, "ip contains a NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelpOptions o;
    // The port is 0 by default, which CheckValid refuses; without this line the valid rows would
    // fail and others could stop at the port error.
    o.Port = 2514;
    c.change(o);
    Error err = o.CheckValid();
    // The content is compared, not the pointer. An empty text marks a valid row and must not reach
    // the find below, which would match it in any message.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
}

TEST(RelpOptions, JSONReadsBackWhatItWrites) {
  RelpOptions o;
  o.IP = "caf\xe9.example";  // not UTF-8: written as runs and byte numbers
  o.Port = 20514;
  o.Tag = "app";
  o.Format = FormatRFC5424;
  o.Window = 7;
  o.DialTimeout = 1500ms;
  o.SendTimeout = 90s;
  o.AckTimeout = 250ms;
  o.CloseTimeout = 3s;
  const std::string json = o.ToJSON();
  // Compared as text, so the key order and the spelling of durations are fixed too: 1500ms gives
  // 1.5s and 90s gives 1m30s. The byte E9 is 233 and splits ip into an array of the run before it,
  // the number and the run after it.
  EXPECT_EQ(json, R"({"ip":["caf",233,".example"],"port":20514,"tag":"app","format":"rfc5424",)"
                  R"("window":7,"dialTimeout":"1.5s","sendTimeout":"1m30s","ackTimeout":"250ms",)"
                  R"("closeTimeout":"3s"})");
  auto back = RelpOptions::FromJSON(json);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);

  // Missing keys keep their defaults; empty ip and format are left out.
  auto partial = RelpOptions::FromJSON(R"({"port":2514})");
  ASSERT_TRUE(partial.ok()) << partial.error().Message();
  RelpOptions want;
  want.Port = 2514;
  EXPECT_EQ(*partial, want);
  EXPECT_EQ(want.ToJSON().find("\"ip\""), std::string::npos);
}

// A missing key keeps its default, but an unknown one is an error, so a misspelt key does not pass
// silently. The port 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer holds; it
// is reported as out of range and not wrapped to a negative number. Nor is 1.5 rounded to a window
// or a bare 10 taken as a duration.
TEST(RelpOptions, JSONRefusesWhatItCannotRead) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"{", "relp options: not valid JSON"},
      {"[]", "relp options: want a JSON object, got array"},
      {R"({"port":"2514"})", "relp options: \"port\" must be an integer, got string"},
      {R"({"window":1.5})", "relp options: \"window\" must be an integer, got number"},
      {R"({"port":18446744073709551615})", "relp options: \"port\" is out of range"},
      {R"({"tag":7})", "relp options: \"tag\" must be a string, got number"},
      {R"({"ackTimeout":10})", "relp options: \"ackTimeout\" must be a duration text"},
      {R"({"closeTimeout":"soon"})", "closeTimeout"},
      {R"({"ip":"::1\u0000x"})", "relp options: ip contains a NUL byte"},
      {R"({"tls":true})", "relp options: unknown key \"tls\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = RelpOptions::FromJSON(c.json);
    // An ASSERT, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

// Two stages refuse different things: a null pointer fails in NewRelpTarget, while options with
// bad values are accepted there and refused by Init.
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
  // Shutdown succeeds even though Init failed, so a caller can shut a target down without tracking
  // whether it ever started.
  EXPECT_TRUE((*t)->Shutdown().ok());
}

}  // namespace
}  // namespace orvik::targets
