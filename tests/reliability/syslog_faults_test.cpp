// The syslog target behind a running engine, against a real rsyslog that
// goes away and comes back while the engine keeps logging over TCP and TLS,
// and TLS servers whose certificate must not be trusted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "support/engine_doubles.h"
#include "support/reliability_support.h"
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
    // At least the retry's time-out; before it a send time-out, or none when the
    // connection had stalled on the record before (see Conn::Write).
    EXPECT_GE(took, 190ms);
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

// The numbers of the records "<prefix><n>-end" in the server's line file,
// read as text (much faster than its JSON form for many records).
std::set<long> numbered(const SyslogServer& srv, const std::string& prefix) {
  std::ifstream in(srv.Dir() + "/recv.pipe", std::ios::binary);
  std::set<long> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    const auto from = at + prefix.size();
    const auto end = line.find("-end", from);
    if (end != std::string::npos) out.insert(std::stol(line.substr(from, end - from)));
  }
  return out;
}

// Waits (at most `limit`) until `n` records "<prefix><i>-end" arrived.
std::size_t arrivedNumbered(const SyslogServer& srv, const std::string& prefix, std::size_t n,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while ((got = numbered(srv, prefix).size()) < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// The end of a session must not lose what was handed to it. The server
// stops reading (SIGSTOP) once the session is set up, the records go into
// the socket buffers, the engine shuts down cleanly, and only then does the
// server read again: every record arrives. Over TLS 1.3 the server's session
// tickets wait unread in the client's socket; a close with unread data
// resets the connection, which threw away what the client's kernel still
// held.
TEST_F(SyslogFaults, RecordsHandedToAPausedServerAllArriveAfterACleanShutdown) {
  using namespace std::chrono_literals;
  for (bool tls : {false, true}) {
    const std::string kind = tls ? "tls" : "tcp";
    SCOPED_TRACE(kind);
    ErrorLog errors;
    auto eng = MustNew({OnLoggerError(errors.Callback())});
    ASSERT_TRUE(eng);
    auto t = target(options(tls));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(eng->AddTarget(t.value(), kind, std::make_shared<StdFilter>(Level::Trace, Level{}),
                               std::make_shared<TestFormatter>(), 4000)
                    .ok());
    Logger log = eng->NewLogger();
    // Once the first record is in, the server has finished the handshake
    // and sent whatever it sends after it.
    const std::string first = kind + "-first-";
    log.Log(Level::Info, first + "0-end");
    ASSERT_EQ(arrivedNumbered(srv, first, 1), 1u) << srv.Diagnostics();
    srv.Pause();
    const std::string prefix = kind + "-paused-";
    constexpr std::size_t n = 3000;
    for (std::size_t i = 0; i < n; ++i) log.Log(Level::Info, prefix + std::to_string(i) + "-end");
    const auto start = std::chrono::steady_clock::now();
    const Error e = eng->ShutdownWithTimeout(Context::WithTimeout(1s));
    // The close waits for the server's end no longer than the deadline.
    const auto took = std::chrono::steady_clock::now() - start;
    srv.Resume();
    EXPECT_TRUE(e.ok()) << e.Message();
    EXPECT_LT(took, 6s);
    EXPECT_EQ(arrivedNumbered(srv, prefix, n), n) << srv.Diagnostics();
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
  }
}

// At full speed with a server that reads all along: a clean Shutdown ends
// the session only after the server has read everything.
TEST_F(SyslogFaults, EveryRecordArrivesAfterACleanShutdownAtFullSpeed) {
  const std::size_t n = static_cast<std::size_t>(Scaled(100000, 10000));
  for (bool tls : {false, true}) {
    const std::string kind = tls ? "tls" : "tcp";
    SCOPED_TRACE(kind);
    ErrorLog errors;
    auto eng = MustNew({OnLoggerError(errors.Callback())});
    ASSERT_TRUE(eng);
    auto t = target(options(tls));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(eng->AddTarget(t.value(), kind, std::make_shared<StdFilter>(Level::Trace, Level{}),
                               std::make_shared<TestFormatter>(), 10000)
                    .ok());
    Logger log = eng->NewLogger();
    const std::string prefix = kind + "-fast-";
    for (std::size_t i = 0; i < n; ++i) log.Log(Level::Info, prefix + std::to_string(i) + "-end");
    const Error e = eng->Shutdown();
    EXPECT_TRUE(e.ok()) << e.Message();
    EXPECT_EQ(arrivedNumbered(srv, prefix, n, std::chrono::seconds(60)), n) << srv.Diagnostics();
    EXPECT_TRUE(errors.Messages().empty()) << errors.Messages().front();
  }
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
