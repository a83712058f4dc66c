// Records to a syslog server over TCP, in RFC 5424 framing, as plain text
// lines. Needs a server; for a quick look, run one with rsyslog's imtcp, or
// listen with `nc -lk 127.0.0.1 5514`.
//
// Usage: syslog_tcp [host [port]]   (default: 127.0.0.1 5514)
#include <orvik/Orvik.h>
#include <orvik/targets/Syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  auto params = std::make_shared<orvik::targets::SyslogOptions>();
  params->IP = argc > 1 ? argv[1] : "127.0.0.1";
  params->Port = argc > 2 ? std::atoi(argv[2]) : 5514;
  params->Tag = "syslog_tcp";
  params->Format = std::string(orvik::targets::FormatRFC5424);
  if (orvik::Error e = params->CheckValid()) {
    std::fprintf(stderr, "syslog options: %s\n", e.Message().c_str());
    return 2;
  }
  auto target = orvik::targets::NewSyslogTarget(params);
  if (!target) return 2;

  // Errors met later (a lost connection, a failed write) come here, on an
  // engine thread; the callback must not call AddTarget.
  auto engine = orvik::New(orvik::OnLoggerError([](const orvik::Error& err) {
    std::fprintf(stderr, "logging error: %s\n", err.Message().c_str());
  }));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();

  // AddTarget connects (the target's Init); a server that is not there fails here.
  if (orvik::Error e = orvik.AddTarget(
          target.value(), "syslog",
          std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}), nullptr, 1000)) {
    std::fprintf(stderr, "cannot reach %s:%lld: %s\n", params->IP.c_str(),
                 static_cast<long long>(params->Port), e.Message().c_str());
    return 2;
  }

  const orvik::Logger log = orvik.NewLogger();
  log.Info("hello over TCP", orvik::String("transport", "tcp"));
  log.Error("something broke", orvik::Int("code", 17));  // severity 3 (error)

  return orvik.Shutdown() ? 1 : 0;
}
