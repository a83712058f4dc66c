// The syslog target against a real rsyslog started for each test: what the
// server received over the local datagram and stream sockets, TCP and TLS,
// certificate checks, and a server that stops and starts again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecAccess.h"
#include "orvik/LogRec.h"
#include "orvik/targets/Syslog.h"
#include "support/syslog_server.h"
#include "targets/SyslogAccess.h"
#include "targets/SyslogConn.h"
#include "targets/SyslogTls.h"

namespace orvik::targets {
namespace {

using testing::SyslogRecord;
using testing::SyslogServer;
using namespace std::chrono_literals;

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

std::shared_ptr<Syslog> target(SyslogOptions o) {
  return NewSyslogTarget(std::make_shared<const SyslogOptions>(std::move(o))).value();
}

// The record whose message contains `text`, or null.
const SyslogRecord* find(const std::vector<SyslogRecord>& got, const std::string& text) {
  for (const auto& r : got) {
    if (r.raw.find(text) != std::string::npos) return &r;
  }
  return nullptr;
}

std::vector<SyslogRecord> waitFor(const SyslogServer& srv, const std::vector<std::string>& texts) {
  return srv.WaitUntil([&](const std::vector<SyslogRecord>& got) {
    for (const auto& t : texts) {
      if (find(got, t) == nullptr) return false;
    }
    return true;
  });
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
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = v << 8 | c;
    bits += 8;
    while (bits >= 6) out += abc[(v >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += abc[(v << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// One server per test; the local socket seam points at its sockets.
class SyslogRsyslog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyslogServer::Available(SyslogServer::Kind::Rsyslog)) GTEST_SKIP() << "no rsyslogd";
    ASSERT_FALSE(testing::TestPki().empty());
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
  }
  void TearDown() override { detail::SetLocalSyslogPaths({}); }

  SyslogOptions tcp() const {
    SyslogOptions o;
    o.IP = "127.0.0.1";
    o.Port = srv.TcpPort();
    o.Tag = tag;
    return o;
  }
  SyslogOptions tls(std::string ip = "127.0.0.1") const {
    SyslogOptions o;
    o.IP = std::move(ip);
    o.Port = srv.TlsPort();
    o.TLS = true;
    o.Cert = testing::TestPki() + "/ca.pem";
    o.Tag = tag;
    return o;
  }

  SyslogServer srv;
};

// The levels and the PRI each must arrive with.
struct LevelCase {
  Level level;
  std::string pri;
};
std::vector<LevelCase> levelCases() {
  Level errorGreen = Level::Error;
  errorGreen.Color = Green;
  return {{Level::Panic, "2"}, {Level::Error, "3"}, {Level::Warn, "4"},
          {Level::Info, "6"},  {Level::Trace, "7"}, {Level{77, "Summary", false, NoColor}, "6"},
          {errorGreen, "6"}};
}

TEST_F(SyslogRsyslog, LocalSocketMessagesArriveWithEveryFieldParsed) {
  const std::string localHeader = "<#>??? ?# ##:##:## " + tag + "[" + pid() + "]: *";
  const struct {
    std::vector<std::string> paths;
    std::string input;
  } sockets[] = {
      {{srv.DgramSocket()}, "imuxsock"},
      // No datagram socket at either path: the stream socket is used.
      {{srv.Dir() + "/missing", srv.StreamSocket()}, "stream"},
  };
  for (const auto& sock : sockets) {
    SCOPED_TRACE(sock.input);
    detail::SetLocalSyslogPaths(sock.paths);
    SyslogOptions o;
    o.Tag = tag;
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    std::vector<std::string> texts;
    for (const auto& c : levelCases()) {
      std::string text = "{\"level\":\"" + c.level.Name +
                         "\",\"n\":" + std::to_string(texts.size()) + ",\"via\":\"" + sock.input +
                         "\"}";
      // With and without the record's own newline.
      if (c.pri != "6") text += "\n";
      IOResult r = s->Write(text, recAt(c.level));
      ASSERT_TRUE(r.err.ok()) << r.err.Message();
      EXPECT_EQ(r.count, text.size());
      texts.push_back(text.substr(0, text.find('\n')));
    }
    auto got = waitFor(srv, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const SyslogRecord* r = find(got, texts[i]);
      ASSERT_NE(r, nullptr) << texts[i] << "\n" << srv.Diagnostics();
      EXPECT_EQ(r->input, sock.input);
      EXPECT_EQ(r->pri, levelCases()[i].pri) << texts[i];
      EXPECT_EQ(r->tag, tag + "[" + pid() + "]:");
      EXPECT_EQ(r->prog, tag);
      EXPECT_EQ(r->pid, pid());
      EXPECT_EQ(r->msg, " " + texts[i]);  // rsyslog keeps the space after the colon
      EXPECT_TRUE(testing::MatchesShape(r->raw, localHeader)) << r->raw;
    }
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

TEST_F(SyslogRsyslog, TcpAndTlsCarryTheNetworkFormByteForByte) {
  // rsyslog does not parse this form's header (the space after the PRI), so
  // the raw bytes are checked; the PRI is the one field it reads.
  const std::string ca = slurp(testing::TestPki() + "/ca.pem");
  SyslogOptions tlsBase64 = tls();
  tlsBase64.Cert = base64(ca);
  const struct {
    std::string name;
    SyslogOptions o;
  } cases[] = {{"tcp", tcp()},
               {"tls by IP", tls()},
               {"tls by name", tls("localhost")},
               {"tls with Base64 roots", tlsBase64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = target(c.o);
    Error err = s->Init();
    ASSERT_TRUE(err.ok()) << err.Message();
    const std::string text = "{\"msg\":\"net form\",\"case\":\"" + c.name + "\"}";
    ASSERT_TRUE(s->Write(text + "\n", recAt(Level::Error)).err.ok());
    auto got = waitFor(srv, {text});
    const SyslogRecord* r = find(got, text);
    ASSERT_NE(r, nullptr) << srv.Diagnostics();
    EXPECT_EQ(r->input, c.o.TLS ? "tls" : "tcp");
    EXPECT_EQ(r->pri, "3");
    const std::string ts = r->raw.substr(4, r->raw.find(' ', 4) - 4);
    EXPECT_TRUE(testing::IsRFC3339(ts, false)) << r->raw;
    EXPECT_EQ(r->raw, "<3> " + ts + " " + hostname() + " " + tag + "[" + pid() + "]: " + text);
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

TEST_F(SyslogRsyslog, RFC5424FormIsParsedFieldByField) {
  for (SyslogOptions o : {tcp(), tls()}) {
    SCOPED_TRACE(o.TLS ? "tls" : "tcp");
    o.Format = "rfc5424";
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    std::vector<std::string> texts;
    for (const auto& c : levelCases()) {
      texts.push_back("{\"level\":\"" + c.level.Name + "\",\"n\":" + std::to_string(texts.size()) +
                      ",\"tls\":" + (o.TLS ? "true" : "false") + ",\"s\":\"a b\"}");
      ASSERT_TRUE(s->Write(texts.back() + "\n", recAt(c.level)).err.ok());
    }
    auto got = waitFor(srv, texts);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const SyslogRecord* r = find(got, texts[i]);
      ASSERT_NE(r, nullptr) << texts[i] << "\n" << srv.Diagnostics();
      EXPECT_EQ(r->pri, levelCases()[i].pri);
      EXPECT_EQ(r->host, hostname());
      EXPECT_EQ(r->prog, tag);
      EXPECT_EQ(r->pid, pid());
      EXPECT_EQ(r->msg, texts[i]);
      // The server took the message's own time, with its fraction.
      EXPECT_TRUE(testing::IsRFC3339(r->time, true)) << r->time;
    }
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

TEST_F(SyslogRsyslog, TlsChecksTheCertificateChainAndTheServerName) {
  // A second server whose certificate comes from the right CA but names
  // another host.
  const testing::ScopedTempDir tmp("pki-wrongname");
  const std::string& wrongPki = tmp.path();
  const std::string& pki = testing::TestPki();
  for (const char* f : {"ca.pem", "wrongname.pem", "wrongname.key"}) {
    std::ofstream(wrongPki + "/" +
                  (std::string(f) == "wrongname.pem"   ? "server.pem"
                   : std::string(f) == "wrongname.key" ? "server.key"
                                                       : f))
        << slurp(pki + "/" + f);
  }
  SyslogServer wrongName(SyslogServer::Kind::Rsyslog, wrongPki);
  std::string why;
  ASSERT_TRUE(wrongName.Start(&why)) << why;

  SyslogOptions otherCA = tls();
  otherCA.Cert = pki + "/otherca.pem";
  SyslogOptions byIP = tls();
  byIP.Port = wrongName.TlsPort();
  SyslogOptions byName = tls("localhost");
  byName.Port = wrongName.TlsPort();
  SyslogOptions insecure = byIP;
  insecure.Insecure = true;
  insecure.Cert.clear();
  const struct {
    std::string name;
    SyslogOptions o;
    std::string error;  // empty: accepted
  } cases[] = {
      {"unknown CA", otherCA,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"wrong IP", byIP, "certificate verify failed: IP address mismatch"},
      {"wrong name", byName, "certificate verify failed: hostname mismatch"},
      {"insecure", insecure, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = target(c.o);
    Error err = s->Init();
    if (!c.error.empty()) {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_TRUE(s->Write("accepted without checks", recAt(Level::Info)).err.ok());
    EXPECT_NE(find(waitFor(wrongName, {"accepted without checks"}), "accepted without checks"),
              nullptr);
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

// The server stops after some messages and starts again on the same port:
// every message sent while it was up arrives, and the first one after the
// restart goes on a new connection instead of into the dead one.
TEST_F(SyslogRsyslog, ServerRestartLosesNothingSentWhileItWasUp) {
  for (SyslogOptions o : {tcp(), tls()}) {
    const std::string kind = o.TLS ? "tls" : "tcp";
    SCOPED_TRACE(kind);
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    std::vector<std::string> before;
    for (int i = 0; i < 5; ++i) {
      before.push_back(kind + "-before-" + std::to_string(i));
      ASSERT_TRUE(s->Write(before.back() + "\n", recAt(Level::Info)).err.ok());
    }
    auto got = waitFor(srv, before);
    for (const auto& t : before) EXPECT_NE(find(got, t), nullptr) << t;

    srv.Stop();
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    const std::string after = kind + "-after-restart";
    IOResult r = s->Write(after + "\n", recAt(Level::Info));
    ASSERT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_NE(find(waitFor(srv, {after}), after), nullptr) << srv.Diagnostics();
    EXPECT_TRUE(detail::SyslogAccess::Connected(*s));
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

TEST_F(SyslogRsyslog, ServerDownEveryWriteFailsAndNothingIsQueued) {
  for (SyslogOptions o : {tcp(), tls()}) {
    const std::string kind = o.TLS ? "tls" : "tcp";
    SCOPED_TRACE(kind);
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    srv.Stop();
    for (int i = 0; i < 3; ++i) {
      IOResult r = s->Write(kind + "-while-down-" + std::to_string(i), recAt(Level::Info));
      EXPECT_EQ(r.count, 0u);
      EXPECT_NE(r.err.Message().find("Connection refused"), std::string::npos) << r.err.Message();
    }
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    const std::string back = kind + "-server-back";
    ASSERT_TRUE(s->Write(back, recAt(Level::Info)).err.ok());
    auto got = waitFor(srv, {back});
    EXPECT_NE(find(got, back), nullptr);
    // Anything kept for later would have been sent before this message.
    EXPECT_EQ(find(got, kind + "-while-down-"), nullptr);
    EXPECT_TRUE(s->Shutdown().ok());
  }
}

// A newline inside a message must not end its record: on every route the
// text below arrives as one record, never as a second one with the priority,
// host and tag it names. On the newline-framed routes the LF is sent as
// "#012"; rsyslog writes a LF it receives in a datagram the same way, and the
// octet-counted form carries it as it is.
TEST_F(SyslogRsyslog, ANewlineInAMessageNeverForgesASecondRecord) {
  const std::string forged = "ok\n<0> 2026-01-01T00:00:00Z host evil[1]: forged";
  const std::string escaped = "ok#012<0> 2026-01-01T00:00:00Z host evil[1]: forged";
  SyslogOptions local;
  local.Tag = tag;
  SyslogOptions tcp5424 = tcp(), tls5424 = tls();
  tcp5424.Format = tls5424.Format = "rfc5424";
  const struct {
    std::string name;
    SyslogOptions o;
    std::vector<std::string> paths;
    bool framedByNewline;
  } routes[] = {
      {"tcp", tcp(), {}, true},
      {"tls", tls(), {}, true},
      {"stream", local, {srv.Dir() + "/missing", srv.StreamSocket()}, true},
      {"datagram", local, {srv.DgramSocket()}, false},
      {"tcp rfc5424", tcp5424, {}, false},
      {"tls rfc5424", tls5424, {}, false},
  };
  std::size_t sent = 0;
  // Every route's connection stays open until all have been checked: with
  // the TLS route's session just closed, this rsyslog has failed the next
  // connection to its local stream socket ("error setting fcntl(O_NONBLOCK)
  // on tcp socket N: Bad file descriptor") and lost what was written on it.
  std::vector<std::shared_ptr<Syslog>> kept;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    ++sent;
    detail::SetLocalSyslogPaths(r.paths);
    auto s = target(r.o);
    kept.push_back(s);
    ASSERT_TRUE(s->Init().ok());
    // What follows on the same connection shows that all before it arrived.
    const std::string after = "after the forgery via " + r.name;
    ASSERT_TRUE(s->Write(forged + "\n", recAt(Level::Info)).err.ok());
    ASSERT_TRUE(s->Write(after, recAt(Level::Info)).err.ok());
    auto got = waitFor(srv, {after});
    ASSERT_NE(find(got, after), nullptr) << srv.Diagnostics();
    std::vector<const SyslogRecord*> withForged;
    for (const auto& rec : got) {
      if (rec.raw.find("forged") != std::string::npos) withForged.push_back(&rec);
    }
    // One record per route so far; this route's is the latest.
    ASSERT_EQ(withForged.size(), sent);
    const SyslogRecord& one = *withForged.back();
    EXPECT_EQ(one.pri, "6");
    EXPECT_NE(one.raw.find(tag), std::string::npos) << one.raw;
    if (r.framedByNewline) {
      EXPECT_EQ(one.raw.substr(one.raw.size() - escaped.size() - 2), ": " + escaped) << one.raw;
    }
    EXPECT_NE(one.raw.find("ok"), std::string::npos) << one.raw;
  }
  for (const auto& s : kept) EXPECT_TRUE(s->Shutdown().ok());
}

// Writes on a TLS connection whose server is gone, made directly (without
// the hang-up check that normally avoids them): they fail with an error and
// never raise SIGPIPE, which by default would end this process.
TEST_F(SyslogRsyslog, TlsWritesAfterTheServerLeftDoNotRaiseSIGPIPE) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  auto pool = GetCertPool(testing::TestPki() + "/ca.pem");
  ASSERT_TRUE(pool.ok());
  auto cfg = detail::NewTlsConfig(false, &*pool);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto conn = detail::DialTLS(**cfg, "127.0.0.1", srv.TlsPort());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_TRUE((*conn)->Write("before stop\n").ok());
  srv.Stop();
  pollfd p{(*conn)->Fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_TRUE((*conn)->PeerClosed());
  Error last;
  for (int i = 0; i < 5 && last.ok(); ++i) last = (*conn)->Write("after stop\n");
  EXPECT_FALSE(last.ok());
  EXPECT_TRUE((*conn)->Close().ok());
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace orvik::targets
