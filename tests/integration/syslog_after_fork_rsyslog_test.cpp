// A syslog target shared across fork(): the child restarts the engine and
// dials a connection of its own, while the parent's TCP stream or TLS
// session, which the child inherited a copy of, goes on unharmed. Checked
// against a real rsyslog: every record of both processes arrives whole, and
// the parent keeps the connection it had (same local port, nothing
// reported).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/targets/Syslog.h"
#include "support/fork_sanitizers.h"
#include "support/syslog_server.h"
#include "targets/SyslogAccess.h"

namespace orvik::targets {
namespace {

using testing::SyslogRecord;
using testing::SyslogServer;
using namespace std::chrono_literals;

// Runs `child` in a forked child that ends with _exit(its result); the
// child's exit code, or -1 when it did not end within `limit`.
int runChild(const std::function<int()>& child, std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = child();
    } catch (...) {
    }
    ::_exit(rc);
  }
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

std::string text(const std::string& who, int i) {
  return who + " record " + std::to_string(i) + " ends here";
}

TEST(SyslogAfterFork, ChildDialsAfreshAndTheParentsConnectionGoesOn) {
#ifdef ORVIK_FORK_SANITIZED
  GTEST_SKIP() << "the sanitizer cannot follow a child of a threaded process that starts threads";
#endif
  if (!SyslogServer::Available(SyslogServer::Kind::Rsyslog)) GTEST_SKIP() << "no rsyslogd";
  constexpr int perPhase = 20;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    SyslogServer srv;
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    auto opts = std::make_shared<SyslogOptions>();
    opts->IP = "127.0.0.1";
    opts->Port = tls ? srv.TlsPort() : srv.TcpPort();
    opts->TLS = tls;
    if (tls) opts->Cert = testing::TestPki() + "/ca.pem";
    opts->Tag = "rirodedivire";
    opts->Format = FormatRFC5424;  // the server then parses tag and pid
    auto target = NewSyslogTarget(opts);
    ASSERT_TRUE(target.ok()) << target.error().Message();

    std::mutex mu;
    std::vector<std::string> reported;
    auto eng = New(OnLoggerError([&](const Error& e) {
      std::lock_guard<std::mutex> lock(mu);
      reported.push_back(e.Message());
    }));
    ASSERT_TRUE(eng.ok()) << eng.error().Message();
    ASSERT_TRUE((*eng)
                    ->AddTarget(*target, "syslog",
                                std::make_shared<StdFilter>(Level::Info, Level{}), nullptr, 100)
                    .ok());
    Logger log = (*eng)->NewLogger();
    for (int i = 0; i < perPhase; ++i) log.Info(text("parent-before", i));
    ASSERT_TRUE((*eng)->Flush().ok());
    const std::string parentAddr = detail::SyslogAccess::LocalAddress(**target);
    ASSERT_FALSE(parentAddr.empty());

    const int rc = runChild(
        [&] {
          if ((*eng)->RestartAfterFork()) return 2;
          const std::string childAddr = detail::SyslogAccess::LocalAddress(**target);
          if (childAddr.empty() || childAddr == parentAddr) return 3;
          for (int i = 0; i < perPhase; ++i) log.Info(text("child", i));
          if (!(*eng)->Flush().ok()) return 4;
          if (detail::SyslogAccess::LocalAddress(**target) != childAddr) return 5;
          return 0;
        },
        30s);
    ASSERT_EQ(rc, 0);

    for (int i = 0; i < perPhase; ++i) log.Info(text("parent-after", i));
    ASSERT_TRUE((*eng)->Flush().ok());
    EXPECT_EQ(detail::SyslogAccess::LocalAddress(**target), parentAddr)
        << "the parent reconnected: its connection was disturbed by the child";

    const auto want = static_cast<std::size_t>(3 * perPhase);
    const std::vector<SyslogRecord> got = srv.WaitForCount(want);
    ASSERT_EQ(got.size(), want) << srv.Diagnostics();
    const std::string parentPid = std::to_string(::getpid());
    for (const std::string who : {"parent-before", "child", "parent-after"}) {
      for (int i = 0; i < perPhase; ++i) {
        const std::string t = text(who, i);
        int seen = 0;
        for (const SyslogRecord& r : got) {
          if (r.msg.find(t) == std::string::npos) continue;
          ++seen;
          EXPECT_EQ(r.prog, "rirodedivire") << r.raw;
          EXPECT_EQ(r.pid == parentPid, who != "child") << r.raw;
          // Whole: nothing cut off or glued on (the plain line ends in a space).
          std::string_view m = r.msg;
          while (!m.empty() && m.back() == ' ') m.remove_suffix(1);
          EXPECT_TRUE(m.ends_with(t)) << r.raw;
        }
        EXPECT_EQ(seen, 1) << t;
      }
    }
    ASSERT_TRUE((*eng)->Shutdown().ok());
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(reported.empty()) << reported.front();
  }
}

}  // namespace
}  // namespace orvik::targets
