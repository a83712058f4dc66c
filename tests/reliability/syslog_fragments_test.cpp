// Newline-framed syslog routes (TCP and TLS) into a real rsyslog and
// syslog-ng that stop reading: writes time out and the target moves to new
// connections, yet the server never sees part of a record as a record, and
// every record the target reported as written arrives once the server reads
// again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/targets/Syslog.h"
#include "support/reliability_support.h"
#include "support/syslog_server.h"
#include "targets/SyslogAccess.h"

namespace orvik {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// What the server wrote to its line file for records "<prefix><n>-...-end":
// the numbers of the whole ones, and the lines that carry the prefix but do
// not end as a record does (fragments).
struct Tally {
  std::set<long> whole;
  std::size_t lines = 0;
  std::vector<std::string> fragments;
};

Tally tally(const SyslogServer& srv, const std::string& prefix) {
  std::ifstream in(srv.Dir() + "/recv.pipe", std::ios::binary);
  Tally t;
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    ++t.lines;
    if (line.size() < 4 || line.compare(line.size() - 4, 4, "-end") != 0) {
      t.fragments.push_back(line.substr(at, 80));
      continue;
    }
    t.whole.insert(std::stol(line.substr(at + prefix.size())));
  }
  return t;
}

Tally waitTally(const SyslogServer& srv, const std::string& prefix, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  Tally t;
  while ((t = tally(srv, prefix)).whole.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  return t;
}

std::string kindName(SyslogServer::Kind k) {
  return k == SyslogServer::Kind::Rsyslog ? "rsyslog" : "syslog-ng";
}

// The server stops reading (SIGSTOP) while records of about 1 KiB keep
// coming with a short send time-out, until several writes have failed: most
// time-outs meet a record part-way, as the socket buffer fills at any byte.
TEST(SyslogFragments, APausedServerNeverKeepsPartOfARecord) {
  ASSERT_FALSE(TestPki().empty());
  void (*previous)(int) = ::signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE fails the suite
  for (auto kind : {SyslogServer::Kind::Rsyslog, SyslogServer::Kind::SyslogNg}) {
    if (!SyslogServer::Available(kind)) {
      std::printf("skipped for %s: not installed\n", kindName(kind).c_str());
      continue;
    }
    SyslogServer srv(kind);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    for (bool tls : {false, true}) {
      const std::string route = kindName(kind) + (tls ? " tls" : " tcp");
      SCOPED_TRACE(route);
      targets::SyslogOptions o;
      o.IP = "127.0.0.1";
      o.Port = tls ? srv.TlsPort() : srv.TcpPort();
      o.TLS = tls;
      if (tls) o.Cert = TestPki() + "/ca.pem";
      o.Tag = "fragments";
      o.SendTimeout = 100ms;
      o.DialTimeout = 100ms;
      auto t = targets::NewSyslogTarget(std::make_shared<const targets::SyslogOptions>(o));
      ASSERT_TRUE(t.ok());
      ASSERT_TRUE((*t)->Init().ok());
      LogRec rec;
      const std::string prefix = (tls ? "tls" : "tcp") + std::string("-frag-");
      const std::string pad(1000, 'f');
      auto text = [&](long i) { return prefix + std::to_string(i) + "-" + pad + "-end"; };

      // The first record in shows the session is set up on the server's side.
      ASSERT_TRUE((*t)->Write(text(0), rec).err.ok());
      ASSERT_EQ(waitTally(srv, prefix, 1).whole.size(), 1u) << srv.Diagnostics();
      srv.Pause();
      std::set<long> written = {0};
      // Until four writes failed or moved to a new connection. A few
      // connections only: syslog-ng refuses more than ten at once once it
      // reads again, and what waited on the refused ones is lost.
      int failures = 0, moves = 0;
      std::string conn = targets::detail::SyslogAccess::LocalAddress(**t);
      const long most = static_cast<long>(Scaled(200000, 50000));
      long i = 1;
      for (; i < most && failures + moves < 4; ++i) {
        if ((*t)->Write(text(i), rec).err.ok()) {
          written.insert(i);
        } else {
          ++failures;
        }
        const std::string now = targets::detail::SyslogAccess::LocalAddress(**t);
        if (now != conn && !now.empty()) ++moves;
        conn = now;
      }
      srv.Resume();
      EXPECT_EQ(failures + moves, 4) << "every one of " << i << " writes went through";
      // The server catches up on the connections it holds; the first writes
      // after the pause may still time out on a full one.
      bool sent = false;
      for (int attempt = 0; attempt < 50 && !sent; ++attempt) {
        sent = (*t)->Write(text(i), rec).err.ok();
      }
      ASSERT_TRUE(sent);
      written.insert(i);
      const Tally got = waitTally(srv, prefix, written.size());
      EXPECT_TRUE(got.fragments.empty())
          << got.fragments.size() << " fragments, the first: " << got.fragments.front();
      EXPECT_EQ(got.whole, written) << written.size() << " written, " << got.whole.size()
                                    << " arrived whole; " << srv.Diagnostics();
      EXPECT_EQ(got.lines, got.whole.size());  // and none twice
      std::printf("%s: %zu written, %zu arrived whole, %zu fragments, %d failed writes, %d moves\n",
                  route.c_str(), written.size(), got.whole.size(), got.fragments.size(), failures,
                  moves);
      EXPECT_TRUE((*t)->Shutdown().ok());
    }
  }
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace orvik
