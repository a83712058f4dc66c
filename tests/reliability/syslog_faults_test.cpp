// The syslog target behind a running engine, against a real rsyslog that
// goes away and comes back while the engine keeps logging over TCP and TLS,
// and TLS servers whose certificate must not be trusted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "support/engine_doubles.h"
#include "support/syslog_server.h"
#include "targets/SyslogAccess.h"
#include "targets/SyslogConn.h"

namespace orvik {
namespace {

using namespace testing;

std::size_t countWith(const std::vector<SyslogRecord>& got, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : got) n += r.raw.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class SyslogFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SyslogServer::Available(SyslogServer::Kind::Rsyslog)) GTEST_SKIP() << "no rsyslogd";
    ASSERT_FALSE(TestPki().empty());
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    // A write into a connection the server dropped must fail as an error,
    // never end the process: keep SIGPIPE's default action (termination)
    // so that a single raised SIGPIPE fails the whole suite.
    previous_ = ::signal(SIGPIPE, SIG_DFL);
  }
  void TearDown() override { ::signal(SIGPIPE, previous_); }

  targets::SyslogOptions options(bool tls, int port = 0) const {
    targets::SyslogOptions o;
    o.IP = "127.0.0.1";
    o.Port = port != 0 ? port : tls ? srv.TlsPort() : srv.TcpPort();
    o.TLS = tls;
    if (tls) o.Cert = TestPki() + "/ca.pem";
    o.Tag = "reliability";
    return o;
  }
  static Result<std::shared_ptr<targets::Syslog>> target(targets::SyslogOptions o) {
    return targets::NewSyslogTarget(std::make_shared<const targets::SyslogOptions>(std::move(o)));
  }

  SyslogServer srv;

 private:
  void (*previous_)(int) = SIG_DFL;
};

// One engine keeps logging while the server stops and starts again. Every
// message sent while the server is down fails on its own single connection
// attempt (one error each, nothing kept for later); everything sent while
// it is up arrives, before the stop and after the restart alike.
TEST_F(SyslogFaults, ServerStoppedAndStartedMidStreamLosesOnlyWhatWasSentWhileDown) {
  for (bool tls : {false, true}) {
    const std::string kind = tls ? "tls" : "tcp";
    SCOPED_TRACE(kind);
    ErrorLog errors;
    auto eng = MustNew({OnLoggerError(errors.Callback())});
    ASSERT_TRUE(eng);
    auto t = target(options(tls));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(eng->AddTarget(t.value(), kind, std::make_shared<StdFilter>(Level::Trace, Level{}),
                               std::make_shared<formatters::JSON>(), 100)
                    .ok());
    Logger log = eng->NewLogger().With(String("kind", kind));
    auto logPhase = [&](const std::string& phase, int n) {
      for (int i = 0; i < n; ++i) log.Log(Level::Info, phase, Int("i", i));
      return eng->Flush();
    };
    auto arrived = [&](const std::string& phase, std::size_t n) {
      const std::string needle = "\"msg\":\"" + phase + "\"";
      return countWith(srv.WaitUntil([&](const auto& got) { return countWith(got, needle) >= n; },
                                     std::chrono::seconds(20)),
                       needle);
    };

    const std::string up1 = kind + "-up-before";
    ASSERT_TRUE(logPhase(up1, 50).ok());
    EXPECT_EQ(arrived(up1, 50), 50u) << srv.Diagnostics();

    srv.Stop();
    const std::string down = kind + "-while-down";
    ASSERT_TRUE(logPhase(down, 20).ok());
    const auto failures = errors.Messages();
    ASSERT_EQ(failures.size(), 20u);
    for (const auto& m : failures) EXPECT_NE(m.find("Connection refused"), std::string::npos) << m;

    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    const std::string up2 = kind + "-up-after";
    ASSERT_TRUE(logPhase(up2, 50).ok());
    EXPECT_EQ(arrived(up2, 50), 50u) << srv.Diagnostics();
    EXPECT_EQ(countWith(srv.Received(), down), 0u);
    EXPECT_EQ(errors.Messages().size(), 20u);
    ASSERT_TRUE(eng->Shutdown().ok());
  }
}

// The server stops reading (SIGSTOP) while the target keeps writing: once
// the socket buffers (or the datagram queue) are full, a write fails after
// the send time-out instead of holding the writer; the TLS reconnect that
// follows fails at the dial time-out, as the server never answers the
// handshake. Once the server reads again the next message reconnects and
// arrives.
TEST_F(SyslogFaults, AServerThatStopsReadingFailsWritesAtTheSendTimeOut) {
  using namespace std::chrono_literals;
  auto datagram = options(false);
  datagram.IP.clear();
  datagram.Port = 0;
  const struct {
    const char* name;
    targets::SyslogOptions o;
    std::vector<std::string> localPaths;
    std::string error;
  } routes[] = {
      {"tls",
       options(true),
       {},
       "syslog: tls handshake with 127.0.0.1:" + std::to_string(srv.TlsPort()) +
           ": timed out after 200ms"},
      {"datagram",
       datagram,
       {srv.DgramSocket()},
       "syslog: write: timed out after 200ms (the server does not read)"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    targets::detail::SetLocalSyslogPaths(r.localPaths);
    auto o = r.o;
    o.DialTimeout = 200ms;
    o.SendTimeout = 200ms;
    auto t = target(o);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE((*t)->Init().ok());
    srv.Pause();
    const std::string text = std::string(r.name) + " while paused " + std::string(8000, 'p');
    LogRec rec;
    IOResult last;
    int written = 0;
    auto start = std::chrono::steady_clock::now();
    for (; written < 20000; ++written) {
      start = std::chrono::steady_clock::now();
      last = (*t)->Write(text, rec);
      if (!last.err.ok()) break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(last.err.ok()) << "all of " << written << " writes went through";
    EXPECT_TRUE(last.err.IsTimeout()) << last.err.Message();
    EXPECT_EQ(last.err.Message(), r.error);
    EXPECT_GE(took, 390ms);  // a send time-out, then the retry's time-out
    EXPECT_LT(took, 8s);
    EXPECT_FALSE(targets::detail::SyslogAccess::Connected(**t));

    srv.Resume();
    const std::string back = std::string(r.name) + " back after the pause";
    IOResult again = (*t)->Write(back, rec);
    ASSERT_TRUE(again.err.ok()) << again.err.Message();
    EXPECT_EQ(countWith(srv.WaitUntil([&](const auto& got) { return countWith(got, back) > 0; },
                                      std::chrono::seconds(20)),
                        back),
              1u)
        << srv.Diagnostics();
    EXPECT_TRUE((*t)->Shutdown().ok());
  }
  targets::detail::SetLocalSyslogPaths({});
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Registration connects, so an untrusted server makes AddTarget fail with
// the verification error; Insecure skips the checks.
TEST_F(SyslogFaults, UntrustedTlsServersAreRefusedUnlessInsecure) {
  const ScopedTempDir tmp("pki-wrongname");
  const std::string& pki = TestPki();
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"ca.pem", "ca.pem"},
                                 {"wrongname.pem", "server.pem"},
                                 {"wrongname.key", "server.key"}}) {
    std::ofstream(tmp.path() + "/" + to) << slurp(pki + "/" + from);
  }
  SyslogServer wrongName(SyslogServer::Kind::Rsyslog, tmp.path());
  std::string why;
  ASSERT_TRUE(wrongName.Start(&why)) << why;

  auto unknownCA = options(true);
  unknownCA.Cert = pki + "/otherca.pem";
  auto otherName = options(true, wrongName.TlsPort());
  auto insecure = otherName;
  insecure.Insecure = true;
  auto insecureUnknownCA = unknownCA;
  insecureUnknownCA.Insecure = true;
  const struct {
    const char* name;
    targets::SyslogOptions o;
    const SyslogServer* server;
    const char* error;  // empty: accepted
  } cases[] = {
      {"unknown CA", unknownCA, &srv, "certificate verify failed"},
      {"certificate for another name", otherName, &wrongName, "certificate verify failed"},
      {"insecure, another name", insecure, &wrongName, ""},
      {"insecure, unknown CA", insecureUnknownCA, &srv, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto eng = MustNew({});
    ASSERT_TRUE(eng);
    auto t = target(c.o);
    ASSERT_TRUE(t.ok());
    const Error e = eng->AddTarget(t.value(), c.name, nullptr, nullptr, 10);
    if (*c.error != 0) {
      EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
      EXPECT_FALSE(eng->HasTargets());
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.Message();
    const std::string text = std::string("accepted: ") + c.name;
    eng->NewLogger().Log(Level::Fatal, text);
    ASSERT_TRUE(eng->Flush().ok());
    EXPECT_EQ(
        countWith(c.server->WaitUntil([&](const auto& got) { return countWith(got, text) > 0; }),
                  text),
        1u);
    ASSERT_TRUE(eng->Shutdown().ok());
  }
}

}  // namespace
}  // namespace orvik
