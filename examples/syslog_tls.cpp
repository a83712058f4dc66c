// Records to a syslog server over TLS, verifying the server's certificate
// against a CA certificate of our own.
//
// Usage: syslog_tls host port ca.pem
//   `host` must be the name (or address) in the server's certificate;
//   `ca.pem` is the PEM file of the CA that signed it. The Cert option also
//   takes the PEM text itself in standard Base64, for configuration files.
#include <orvik/Orvik.h>
#include <orvik/formatters/JSON.h>
#include <orvik/targets/Syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s host port ca.pem\n", argv[0]);
    return 2;
  }
  // Fails early with a clear message when the file holds no certificate.
  auto pool = orvik::targets::GetCertPool(argv[3]);
  if (!pool) {
    std::fprintf(stderr, "%s: %s\n", argv[3], pool.error().Message().c_str());
    return 2;
  }

  auto params = std::make_shared<orvik::targets::SyslogOptions>();
  params->IP = argv[1];
  params->Port = std::atoi(argv[2]);
  params->TLS = true;
  params->Cert = argv[3];
  params->Tag = "syslog_tls";
  if (orvik::Error e = params->CheckValid()) {
    std::fprintf(stderr, "syslog options: %s\n", e.Message().c_str());
    return 2;
  }
  auto target = orvik::targets::NewSyslogTarget(params);
  if (!target) return 2;

  auto engine = orvik::New(orvik::OnLoggerError([](const orvik::Error& err) {
    std::fprintf(stderr, "logging error: %s\n", err.Message().c_str());
  }));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();

  // The handshake and the certificate check happen here.
  if (orvik::Error e =
          orvik.AddTarget(target.value(), "syslog-tls",
                          std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{}),
                          std::make_shared<orvik::formatters::JSON>(), 1000)) {
    std::fprintf(stderr, "TLS connection failed: %s\n", e.Message().c_str());
    return 2;
  }

  orvik.NewLogger().Info("hello over TLS",
                         orvik::Int("pool_size", static_cast<std::int64_t>(pool.value().Size())));
  return orvik.Shutdown() ? 1 : 0;
}
