// Texts in the targets' JSON configuration: any bytes a Linux path may hold
// survive ToJSON and FromJSON unchanged, and a NUL in a path is refused
// before anything is opened.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "orvik/targets/File.h"
#include "orvik/targets/Journal.h"
#include "orvik/targets/Syslog.h"

namespace orvik::targets {
namespace {

using namespace std::string_literals;

// Writes `o` and reads it back; the text must also be a JSON object.
template <typename Options>
void expectRoundTrip(const Options& o, const std::string& text) {
  std::string json;
  ASSERT_NO_THROW(json = o.ToJSON());
  ASSERT_TRUE(nlohmann::json::accept(json)) << json;
  auto back = Options::FromJSON(json);
  ASSERT_TRUE(back.ok()) << back.error().Message() << " in " << json;
  EXPECT_EQ(*back, o) << json << " for " << ::testing::PrintToString(text);
}

TEST(OptionTextJSON, EveryPathByteSurvivesTheRoundTrip) {
  const std::string texts[] = {
      "/var/log/app.log",
      "/var/log/caf\xe9.log",      // Latin-1
      "/var/log/caf\xc3\xa9.log",  // UTF-8, stays a plain string
      "\xff\xfe",                  // no UTF-8 at all
      "log\xc3",                   // a sequence cut short at the end
      "\xc0\xaf/\xe0\x80\xaf",     // overlong forms
      "\xed\xa0\x80.log",          // a surrogate
      "\xf4\x90\x80\x80",          // above U+10FFFF
      "x\xf0\x9f\x98\x80\x80y",    // a valid four-byte sequence, then a stray byte
      "[\"a\",233]",               // text that looks like the array form
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    FileOptions f;
    f.Path = t;
    expectRoundTrip(f, t);
    SyslogOptions s;
    s.IP = t;
    s.Host = t;
    s.Cert = t;
    s.Tag = t;
    expectRoundTrip(s, t);
    JournalOptions j;
    j.Identifier = t;
    j.Socket = t;
    expectRoundTrip(j, t);
  }

  // The documented form: valid runs as strings, other bytes as numbers.
  FileOptions latin1;
  latin1.Path = "caf\xe9.log";
  EXPECT_EQ(nlohmann::json::parse(latin1.ToJSON()).at("path"),
            nlohmann::json::parse(R"(["caf",233,".log"])"));
  SyslogOptions tag;
  tag.Tag = "\xff";
  EXPECT_EQ(nlohmann::json::parse(tag.ToJSON()).at("tag"), nlohmann::json::parse("[255]"));
}

TEST(OptionTextJSON, ANulInAPathIsRefused) {
  const std::string nul = "/tmp/app.log\0.old"s;
  auto file = [&] {
    FileOptions o;
    o.Path = nul;
    return o;
  };
  auto syslog = [](std::string ip, std::string cert) {
    SyslogOptions o;
    o.IP = std::move(ip);
    o.Port = 514;
    o.Cert = std::move(cert);
    o.TLS = !o.Cert.empty();
    return o;
  };
  const SyslogOptions badCert = syslog("127.0.0.1", nul), badIP = syslog("127.0.0.1\0.2"s, "");
  auto journal = [&] {
    JournalOptions o;
    o.Socket = nul;
    return o;
  };
  // The error of a result, none when it succeeded.
  auto failure = [](const auto& r) { return r.ok() ? Error() : r.error(); };
  auto init = [](auto target) { return target.ok() ? (*target)->Init() : target.error(); };
  const struct {
    const char* what;
    Error err;
    const char* want;
  } cases[] = {
      {"file FromJSON", failure(FileOptions::FromJSON(R"({"path":"/tmp/app.log\u0000.old"})")),
       "file options: path contains a NUL byte"},
      {"file CheckValid", file().CheckValid(), "file options: path contains a NUL byte"},
      {"file Init", init(NewFileTarget(std::make_shared<const FileOptions>(file()))),
       "file options: path contains a NUL byte"},
      {"syslog FromJSON cert", failure(SyslogOptions::FromJSON(R"({"cert":"/etc/ca.pem\u0000x"})")),
       "syslog options: cert path contains a NUL byte"},
      {"syslog FromJSON ip", failure(SyslogOptions::FromJSON(R"({"ip":"::1\u0000"})")),
       "syslog options: ip contains a NUL byte"},
      {"syslog CheckValid cert", badCert.CheckValid(),
       "syslog options: cert path contains a NUL byte"},
      {"syslog CheckValid ip", badIP.CheckValid(), "syslog options: ip contains a NUL byte"},
      {"syslog Init cert", init(NewSyslogTarget(std::make_shared<const SyslogOptions>(badCert))),
       "syslog: cert path contains a NUL byte"},
      {"syslog Init ip", init(NewSyslogTarget(std::make_shared<const SyslogOptions>(badIP))),
       "syslog: ip contains a NUL byte"},
      {"journal FromJSON", failure(JournalOptions::FromJSON(R"({"socket":"/run/j\u0000"})")),
       "journal options: socket path contains a NUL byte"},
      {"journal CheckValid", journal().CheckValid(),
       "journal options: socket path contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want) << c.what;
}

}  // namespace
}  // namespace orvik::targets
