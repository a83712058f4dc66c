// Records logged through an engine reach a real rsyslog through the syslog
// target: formatted as JSON, severity from the record's level, and the
// target shut down by the engine's Shutdown without errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvik/Filter.h"
#include "orvik/Orvik.h"
#include "orvik/formatters/JSON.h"
#include "orvik/targets/Syslog.h"
#include "support/syslog_server.h"

namespace orvik::targets {
namespace {

using testing::SyslogRecord;
using testing::SyslogServer;

TEST(SyslogThroughEngine, LoggedRecordsArriveAsJSONWithTheirSeverity) {
  if (!SyslogServer::Available(SyslogServer::Kind::Rsyslog)) GTEST_SKIP() << "no rsyslogd";
  SyslogServer srv;
  std::string why;
  ASSERT_TRUE(srv.Start(&why)) << why;

  auto opts = std::make_shared<SyslogOptions>();
  opts->IP = "127.0.0.1";
  opts->Port = srv.TcpPort();
  opts->Tag = "rirodedivire";
  // rsyslog splits this form into program, process ID and message, which the checks below compare
  // one by one; the plain network form would leave its header unparsed.
  opts->Format = "rfc5424";
  auto target = NewSyslogTarget(opts);
  ASSERT_TRUE(target.ok());

  // Both are declared before the engine, so they outlive it and its error callback. The lock
  // covers a callback that runs on another thread than the test.
  std::mutex mu;
  std::vector<std::string> reported;
  auto eng = New(OnLoggerError([&](const Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    reported.push_back(e.Message());
  }));
  ASSERT_TRUE(eng.ok()) << eng.error().Message();
  Error err =
      (*eng)->AddTarget(*target, "syslog", std::make_shared<StdFilter>(Level::Trace, Level{}),
                        std::make_shared<formatters::JSON>(), 100);
  ASSERT_TRUE(err.ok()) << err.Message();
  Logger log = (*eng)->NewLogger();
  log.Log(Level::Error, "disk failed", orvik::String("disk", "sda"));
  log.Log(Level::Info, "all good");
  log.Log(Level::Debug, "details");
  // Shutting down before the list is read means that errors from delivery and from closing the
  // target are in it too.
  ASSERT_TRUE((*eng)->Shutdown().ok());
  {
    std::lock_guard<std::mutex> lock(mu);
    // The streamed part runs only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(reported.empty()) << reported.front();
  }

  auto got = srv.WaitForCount(3);
  ASSERT_EQ(got.size(), 3u) << srv.Diagnostics();
  const struct {
    std::string msgPart, pri;
  } want[] = {{"\"msg\":\"disk failed\"", "3"},
              {"\"msg\":\"all good\"", "6"},
              {"\"msg\":\"details\"", "7"}};
  // Each record is looked up by its message text, so the order of arrival does not matter; r
  // points into got, which must stay unchanged while it is used.
  for (const auto& w : want) {
    const SyslogRecord* r = nullptr;
    for (const auto& g : got) {
      if (g.msg.find(w.msgPart) != std::string::npos) r = &g;
    }
    ASSERT_NE(r, nullptr) << w.msgPart;
    EXPECT_EQ(r->pri, w.pri);
    EXPECT_EQ(r->prog, "rirodedivire");
    EXPECT_EQ(r->pid, std::to_string(::getpid()));
    EXPECT_EQ(r->msg.front(), '{') << r->msg;
    EXPECT_EQ(r->msg.back(), '}') << r->msg;  // the record's newline is not in the message
  }
}

}  // namespace
}  // namespace orvik::targets
