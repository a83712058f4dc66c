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

  // Options for one of the server's network listeners.
  static SyslogOptions net(int port, bool tls, std::string format) {
    SyslogOptions o;
    o.IP = "127.0.0.1";
    o.Port = port;
    o.TLS = tls;
    o.Cert = tls ? testing::TestPki() + "/ca.pem" : "";
    o.Tag = tag;
    o.Format = std::move(format);
    return o;
  }

  SyslogServer srv{SyslogServer::Kind::SyslogNg};
};

TEST_F(SyslogSyslogNg, ParsesEveryFieldOfEveryForm) {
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

// A newline inside a message must not end its record. syslog-ng parses the
// header of a forged second record fully (priority, host, program), so this
// is where a forgery would show: on every route the text arrives as one
// record from this program, with the LF sent as "#012" where a newline
// frames the message and kept as it is in a datagram or the counted form.
TEST_F(SyslogSyslogNg, ANewlineInAMessageNeverForgesASecondRecord) {
  const std::string forged = "ok\n<0> 2026-01-01T00:00:00Z host evil[1]: forged";
  const std::string escaped = "ok#012<0> 2026-01-01T00:00:00Z host evil[1]: forged";
  SyslogOptions local;
  local.Tag = tag;
  const struct {
    std::string name, source;
    SyslogOptions o;
    std::vector<std::string> paths;
    std::string msg;  // as syslog-ng parsed it
  } routes[] = {
      {"tcp", "s_tcp", net(srv.TcpPort(), false, ""), {}, escaped},
      {"tls", "s_tls", net(srv.TlsPort(), true, ""), {}, escaped},
      {"stream", "s_stream", local, {srv.Dir() + "/missing", srv.StreamSocket()}, escaped},
      {"datagram", "s_ux", local, {srv.DgramSocket()}, forged},
      {"tcp rfc5424", "s_tcp5424", net(srv.Tcp5424Port(), false, "rfc5424"), {}, forged},
      {"tls rfc5424", "s_tls5424", net(srv.Tls5424Port(), true, "rfc5424"), {}, forged},
  };
  std::size_t sent = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    ++sent;
    detail::SetLocalSyslogPaths(r.paths);
    auto s = NewSyslogTarget(std::make_shared<const SyslogOptions>(r.o)).value();
    ASSERT_TRUE(s->Init().ok());
    // What follows on the same connection shows that all before it arrived.
    const std::string after = "after the forgery via " + r.name;
    ASSERT_TRUE(s->Write(forged + "\n", recAt(Level::Info)).err.ok());
    ASSERT_TRUE(s->Write(after + "\n", recAt(Level::Info)).err.ok());
    auto got = srv.WaitUntil(
        [&](const std::vector<SyslogRecord>& g) { return find(g, after) != nullptr; });
    ASSERT_NE(find(got, after), nullptr) << srv.Diagnostics();
    std::vector<const SyslogRecord*> withForged;
    for (const auto& rec : got) {
      if (rec.raw.find("forged") != std::string::npos) withForged.push_back(&rec);
      EXPECT_NE(rec.prog, "evil") << rec.raw;
      EXPECT_NE(rec.pri, "0") << rec.raw;
    }
    // One record per route so far; this route's is the latest.
    ASSERT_EQ(withForged.size(), sent);
    const SyslogRecord& one = *withForged.back();
    EXPECT_EQ(one.input, r.source);
    EXPECT_EQ(one.pri, "6");
    EXPECT_EQ(one.prog, tag);
    EXPECT_EQ(one.host, hostname());
    EXPECT_EQ(one.msg, r.msg);
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

}  // namespace
}  // namespace orvik::targets
