/*
 * Checks the syslog target's configuration without a server: options to and from JSON, duration
 * texts, the validity check, building a target and loading certificates. The larger tests walk
 * tables that pair an input with an expected value, a whole error text or a fragment of one, so
 * rewording a library message fails here. Parsing and validity are separate stages: FromJSON may
 * return options that CheckValid then refuses. The certificate tests make their inputs from the
 * test PKI directory with slurp and base64, and skip themselves when the library was built without
 * TLS.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
  o.DialTimeout = std::chrono::milliseconds(1500);
  o.SendTimeout = std::chrono::minutes(2);
  // Both sides are compared as parsed JSON, so key order and spacing in the output do not matter,
  // but a missing or extra key does.
  auto j = nlohmann::json::parse(o.ToJSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"ip":"10.0.0.5","host":"app1","port":514,"tls":true,
      "cert":"/etc/ssl/ca.pem","insecure":true,"tag":"rirodedivire","format":"rfc5424",
      "dialTimeout":"1.5s","sendTimeout":"2m0s"})"));
  auto back = SyslogOptions::FromJSON(o.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, o);

  SyslogOptions onlyTag;
  onlyTag.Tag = "t";
  j = nlohmann::json::parse(onlyTag.ToJSON());
  // An empty IP is left out, while a zero port and the default time-outs are still written.
  EXPECT_FALSE(j.contains("ip"));
  EXPECT_EQ(j.at("port"), 0);
  EXPECT_EQ(j.at("dialTimeout"), "10s");
  EXPECT_EQ(j.at("sendTimeout"), "10s");
  // Keys absent from the text keep their defaults: the result must equal a default object with
  // only Tag set.
  auto partial = SyslogOptions::FromJSON(R"({"tag":"t"})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, onlyTag);
}

TEST(SyslogOptionsJSON, RejectsWrongTypesUnknownKeysAndNonObjects) {
  // The whole message is compared. A misspelt key such as "prot" is an error rather than being
  // ignored, and 5.5 is refused for a port although it is a JSON number.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"port":"514"})", "syslog options: \"port\" must be an integer, got string"},
      {R"({"port":5.5})", "syslog options: \"port\" must be an integer, got number"},
      {R"({"tls":1})", "syslog options: \"tls\" must be a boolean, got number"},
      {R"({"insecure":"yes"})", "syslog options: \"insecure\" must be a boolean, got string"},
      {R"({"ip":null})", "syslog options: \"ip\" must be a string, got null"},
      {R"({"tag":["a",256]})", "syslog options: \"tag\" must be a string, got array"},
      {R"({"prot":514})", "syslog options: unknown key \"prot\""},
      {R"([1,2])", "syslog options: want a JSON object, got array"},
      {R"({"port":)", "syslog options: not valid JSON"},
      {R"({"dialTimeout":10})",
       "syslog options: \"dialTimeout\" must be a duration text such as \"10s\", got number"},
      {R"({"sendTimeout":"10"})",
       "syslog options: \"sendTimeout\" is not a duration text: \"10\" (want a form such as "
       "\"10s\", \"1.5s\", \"250ms\")"},
      {R"({"dialTimeout":"9999999h"})",
       "syslog options: \"dialTimeout\" is out of range: "
       "\"9999999h\""},
  };
  for (const auto& c : cases) {
    auto r = SyslogOptions::FromJSON(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// The time-outs read the duration text the log lines write, so that what
// ToJSON writes reads back as the same value.
TEST(SyslogOptionsJSON, ReadsTimeOutsAsDurationTexts) {
  using std::chrono::nanoseconds;
  // The two longest rows sit on either side of the 64-bit limit: 2562047h47m16.854775807s is
  // 9223372036854775807 ns, which is INT64_MAX, and one nanosecond more must be refused instead of
  // wrapping. A bare "0" is the one number accepted without a unit; "10" and "1.5" are not.
  const struct {
    const char* text;
    // The marker takes the value of minus one nanosecond, so that duration cannot be a row here;
    // "-1s" is -1000000000 and does not clash with it.
    std::int64_t nanos;  // -1: refused
  } cases[] = {
      {"10s", 10'000'000'000},
      {"1.5s", 1'500'000'000},
      {"250ms", 250'000'000},
      {"1m30s", 90'000'000'000},
      {"1h0m0s", 3'600'000'000'000},
      {"250\xC2\xB5s", 250'000},  // as the log lines write it
      {"250us", 250'000},
      {"800ns", 800},
      {".5s", 500'000'000},
      {"0", 0},
      {"0s", 0},
      {"-1s", -1'000'000'000},  // read, then refused by CheckValid
      {"2562047h47m16.854775807s", INT64_MAX},
      {"", -1},
      {"s", -1},
      {"10", -1},
      {"10 s", -1},
      {"1.5", -1},
      {"1d", -1},
      {"1s2", -1},
      {".s", -1},
      {"2562047h47m16.854775808s", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The JSON library does the quoting, so any text in the table, the two-byte micro sign
    // included, arrives as a valid JSON string.
    auto r = SyslogOptions::FromJSON(nlohmann::json{{"dialTimeout", c.text}}.dump());
    if (c.nanos == -1) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Message().find("\"dialTimeout\""), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->DialTimeout, nanoseconds(c.nanos));
    EXPECT_EQ(r->SendTimeout, DefaultSyslogSendTimeout);
    // Values are compared, not texts, because several spellings share one value: "0" and "0s" are
    // both zero and cannot both be written back as they were read.
    auto back = SyslogOptions::FromJSON(r->ToJSON());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, *r);
  }
}

TEST(SyslogOptionsCheckValid, AcceptsSoundOptionsAndNamesTheFault) {
  // Port is 64 bits wide here so that 65536 and -1 reach CheckValid unchanged. The time-outs stay
  // at their defaults, so they cannot be what fails such a row.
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
  auto timeouts = [](std::chrono::nanoseconds dial, std::chrono::nanoseconds send) {
    SyslogOptions o;
    o.DialTimeout = dial;
    o.SendTimeout = send;
    return o;
  };
  // An empty IP with TLS is judged by the port: with port 0 it passes, with 6514 it fails as "tls
  // needs ip", and with 6514 and insecure set it passes again.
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
      {timeouts(std::chrono::milliseconds(1), std::chrono::hours(1)), ""},
      {timeouts(std::chrono::seconds(0), std::chrono::seconds(1)),
       "dial timeout must be above zero, got 0s"},
      {timeouts(std::chrono::seconds(1), std::chrono::milliseconds(-5)),
       "send timeout must be above zero, got -5ms"},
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
  // This compares pointers, so the target must hand back the very object it was given, not an
  // equal copy.
  EXPECT_EQ((*t)->Params(), o);
}

// A file that cannot be opened yields an empty string, not an error; the caller notices only
// through a later check, such as the certificate count.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Encodes to padded Base64 without line breaks. "hello" gives "aGVs" for its first three bytes,
// then "bG8=" for the remaining two; empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap to a huge unsigned number for inputs
  // under two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended, which would set the bits of
    // their neighbours.
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    // Takes the 24 bits six at a time from the top: "hel" is 0x68656C, whose first six bits are
    // 26, the letter 'a'.
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  // One byte left makes two characters and "==", two bytes make three and "="; the unused low bits
  // are zero.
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
  // The probe text "x" has to fail in either kind of build, since error() is read without checking
  // the result; only the message tells the builds apart.
  return GetCertPool("x").error().Message().find("without TLS") == std::string::npos;
}

TEST(SyslogCertPool, ReportsItsThreeErrors) {
  if (!tlsBuilt()) GTEST_SKIP() << "built without TLS";
  const std::string& pki = testing::TestPki();
  // With an empty directory the rows below would name files in the file system root, so the test
  // stops here.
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
  // The key comes first and the second authority last, so the loader must pass over a block that
  // is no certificate and go on after the first one it finds: three files, two certificates.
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
