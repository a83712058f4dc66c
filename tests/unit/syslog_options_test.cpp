#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "orvik/targets/Syslog.h"
#include "support/syslog_server.h"

namespace orvik::targets {
namespace {

TEST(SyslogOptionsJSON, RoundTripsEveryKeyAndLeavesOutEmptyIP) {
  SyslogOptions o;
  o.IP = "10.0.0.5";
  o.Host = "app1";
  o.Port = 514;
  o.TLS = true;
  o.Cert = "/etc/ssl/ca.pem";
  o.Insecure = true;
  o.Tag = "rirodedivire";
  o.Format = "rfc5424";
  auto j = nlohmann::json::parse(o.ToJSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"ip":"10.0.0.5","host":"app1","port":514,"tls":true,
      "cert":"/etc/ssl/ca.pem","insecure":true,"tag":"rirodedivire","format":"rfc5424"})"));
  auto back = SyslogOptions::FromJSON(o.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);

  SyslogOptions onlyTag;
  onlyTag.Tag = "t";
  j = nlohmann::json::parse(onlyTag.ToJSON());
  EXPECT_FALSE(j.contains("ip"));
  EXPECT_EQ(j.at("port"), 0);
  auto partial = SyslogOptions::FromJSON(R"({"tag":"t"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, onlyTag);
}

TEST(SyslogOptionsJSON, RejectsWrongTypesUnknownKeysAndNonObjects) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port":"514"})", "syslog options: \"port\" must be an integer, got string"},
      {R"({"port":5.5})", "syslog options: \"port\" must be an integer, got number"},
      {R"({"tls":1})", "syslog options: \"tls\" must be a boolean, got number"},
      {R"({"insecure":"yes"})", "syslog options: \"insecure\" must be a boolean, got string"},
      {R"({"ip":null})", "syslog options: \"ip\" must be a string, got null"},
      {R"({"tag":["a"]})", "syslog options: \"tag\" must be a string, got array"},
      {R"({"prot":514})", "syslog options: unknown key \"prot\""},
      {R"([1,2])", "syslog options: want a JSON object, got array"},
      {R"({"port":)", "syslog options: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = SyslogOptions::FromJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(SyslogOptionsCheckValid, AcceptsSoundOptionsAndNamesTheFault) {
  auto opts = [](std::string ip, std::int64_t port, bool tls, bool insecure, std::string tag,
                 std::string format) {
    SyslogOptions o;
    o.IP = std::move(ip);
    o.Port = port;
    o.TLS = tls;
    o.Insecure = insecure;
    o.Tag = std::move(tag);
    o.Format = std::move(format);
    return o;
  };
  const struct {
    SyslogOptions o;
    const char* errorPart;  // empty: valid
  } cases[] = {
      {opts("", 0, false, false, "rirodedivire", ""), ""},
      {opts("10.0.0.5", 514, false, false, "", ""), ""},
      {opts("", 514, false, false, "", ""), ""},
      {opts("", 0, true, false, "", ""), ""},  // local socket: TLS plays no part
      {opts("localhost", 65535, true, false, "", "rfc5424"), ""},
      {opts("", 6514, true, true, "", ""), ""},
      {opts("", 6514, true, false, "", ""), "tls needs ip"},
      {opts("h", 65536, false, false, "", ""), "port 65536 is not within 0..65535"},
      {opts("h", -1, false, false, "", ""), "port -1 is not within 0..65535"},
      {opts("h", 514, false, false, "", "rfc3164"), "unknown format \"rfc3164\""},
      {opts("h", 514, false, false, "my tag", ""), "tag contains a space"},
  };
  for (const auto& c : cases) {
    Error err = c.o.CheckValid();
    if (std::string(c.errorPart).empty()) {
      EXPECT_TRUE(err.ok()) << c.o.ToJSON() << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.errorPart), std::string::npos)
          << c.o.ToJSON() << ": " << err.Message();
    }
  }
}

TEST(SyslogTarget, NewSyslogTargetNeedsOptionsAndDoesNotConnect) {
  auto none = NewSyslogTarget(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "params cannot be nil");

  auto o = std::make_shared<SyslogOptions>();
  o->IP = "127.0.0.1";
  o->Port = 1;  // nothing listens; construction must not notice
  auto t = NewSyslogTarget(o);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Params(), o);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += abc[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// A library built without TLS has no certificate pool to test.
bool tlsBuilt() {
  return GetCertPool("x").error().Message().find("without TLS") == std::string::npos;
}

TEST(SyslogCertPool, ReportsItsThreeErrors) {
  if (!tlsBuilt()) GTEST_SKIP() << "built without TLS";
  const std::string& pki = testing::TestPki();
  ASSERT_FALSE(pki.empty());
  const struct {
    std::string cert;
    const char* error;
  } cases[] = {
      {"", "no cert provided"},
      {pki + "/no-such-file.pem", "cert cannot be read"},
      {"not base64 and not a file", "cert cannot be read"},
      {pki + "/ca.key", "cannot parse cert"},              // readable, PEM, but no certificate
      {base64("just text, no PEM"), "cannot parse cert"},  // valid Base64 of no certificate
      {base64("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "cannot parse cert"},  // a certificate block that does not parse
  };
  for (const auto& c : cases) {
    auto r = GetCertPool(c.cert);
    ASSERT_FALSE(r.ok()) << c.cert;
    EXPECT_EQ(r.error().Message(), c.error) << c.cert;
  }
}

TEST(SyslogCertPool, TakesEveryCertificateFromAFileOrBase64Text) {
  if (!tlsBuilt()) GTEST_SKIP() << "built without TLS";
  const std::string& pki = testing::TestPki();
  ASSERT_FALSE(pki.empty());
  const std::string ca = slurp(pki + "/ca.pem");
  const std::string mixed = slurp(pki + "/server.key") + ca + slurp(pki + "/otherca.pem");
  const struct {
    std::string cert;
    std::size_t size;
  } cases[] = {
      {pki + "/ca.pem", 1}, {base64(ca), 1}, {base64(mixed), 2},  // the key block is skipped
  };
  for (const auto& c : cases) {
    auto r = GetCertPool(c.cert);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Size(), c.size);
  }
}

}  // namespace
}  // namespace orvik::targets
