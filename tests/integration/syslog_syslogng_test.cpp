// The syslog target against a real syslog-ng, the second peer: unlike
// rsyslog it parses the plain network form, so every field of every form is
// checked here. Skipped when syslog-ng is not unpacked (scripts/setup.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RecAccess.h"
#include "orvik/LogRec.h"
#include "orvik/targets/Syslog.h"
#include "support/syslog_server.h"
#include "targets/SyslogConn.h"

namespace orvik::targets {
namespace {

using testing::SyslogRecord;
using testing::SyslogServer;

const std::string tag = "rirodedivire";

std::string pid() { return std::to_string(::getpid()); }

std::string hostname() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

LogRec& recAt(const Level& level) {
  static thread_local LogRec rec;
  orvik::detail::RecAccess::level(rec) = level;
  return rec;
}

const SyslogRecord* find(const std::vector<SyslogRecord>& got, const std::string& text) {
  for (const auto& r : got) {
    if (r.msg == text) return &r;
  }
  return nullptr;
}

class SyslogSyslogNg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyslogServer::Available(SyslogServer::Kind::SyslogNg)) {
      GTEST_SKIP() << "syslog-ng is not unpacked (scripts/setup.sh)";
    }
    ASSERT_FALSE(testing::TestPki().empty());
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
  }
  void TearDown() override { detail::SetLocalSyslogPaths({}); }

  SyslogServer srv{SyslogServer::Kind::SyslogNg};
};

TEST_F(SyslogSyslogNg, ParsesEveryFieldOfEveryForm) {
  auto net = [&](int port, bool tls, std::string format) {
    SyslogOptions o;
    o.IP = "127.0.0.1";
    o.Port = port;
    o.TLS = tls;
    o.Cert = tls ? testing::TestPki() + "/ca.pem" : "";
    o.Tag = tag;
    o.Format = std::move(format);
    return o;
  };
  SyslogOptions local;
  local.Tag = tag;
  const struct {
    std::string name, source;
    SyslogOptions o;
    std::vector<std::string> paths;  // for the local socket
  } cases[] = {
      {"datagram", "s_ux", local, {srv.DgramSocket()}},
      {"stream", "s_stream", local, {srv.Dir() + "/missing", srv.StreamSocket()}},
      {"tcp", "s_tcp", net(srv.TcpPort(), false, ""), {}},
      {"tls", "s_tls", net(srv.TlsPort(), true, ""), {}},
      {"tcp rfc5424", "s_tcp5424", net(srv.Tcp5424Port(), false, "rfc5424"), {}},
      {"tls rfc5424", "s_tls5424", net(srv.Tls5424Port(), true, "rfc5424"), {}},
  };
  const struct {
    Level level;
    std::string pri;
  } levels[] = {{Level::Fatal, "2"}, {Level::Error, "3"},
                {Level::Warn, "4"},  {Level::Info, "6"},
                {Level::Debug, "7"}, {Level{77, "Summary", false, NoColor}, "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::SetLocalSyslogPaths(c.paths);
    auto s = NewSyslogTarget(std::make_shared<const SyslogOptions>(c.o)).value();
    Error err = s->Init();
    ASSERT_TRUE(err.ok()) << err.Message();
    std::vector<std::string> texts;
    for (const auto& l : levels) {
      texts.push_back("{\"level\":\"" + l.level.Name + "\",\"n\":" + std::to_string(texts.size()) +
                      ",\"via\":\"" + c.name + "\"}");
      ASSERT_TRUE(s->Write(texts.back() + "\n", recAt(l.level)).err.ok());
    }
    auto got = srv.WaitUntil([&](const std::vector<SyslogRecord>& g) {
      for (const auto& t : texts) {
        if (find(g, t) == nullptr) return false;
      }
      return true;
    });
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const SyslogRecord* r = find(got, texts[i]);
      ASSERT_NE(r, nullptr) << texts[i] << "\n" << srv.Diagnostics();
      EXPECT_EQ(r->input, c.source);
      EXPECT_EQ(r->pri, levels[i].pri);
      EXPECT_EQ(r->host, hostname());
      EXPECT_EQ(r->prog, tag);
      EXPECT_EQ(r->pid, pid());
      // The server took the message's time: whole seconds, or microseconds
      // in the RFC 5424 form.
      const bool micros = c.o.Format == "rfc5424";
      EXPECT_TRUE(testing::IsRFC3339(r->time, true)) << r->time;
      if (!micros) {
        EXPECT_EQ(r->time.substr(19, 7), ".000000") << r->time;
      }
    }
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

}  // namespace
}  // namespace orvik::targets
