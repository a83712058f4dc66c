// TLS for the syslog client. Defined in tls/ when the library is built with
// TLS; otherwise every entry point fails with a plain error (NoTls.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvik/Error.h"
#include "orvik/targets/Syslog.h"
#include "targets/SyslogConn.h"

namespace orvik::targets::detail {

// Client settings made once by Init and shared by every connection of one
// client (immutable afterwards, so used from any thread).
class TlsConfig;

// `pool` null means the system's trusted roots; `insecure` switches all
// verification of the server's certificate off.
Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(bool insecure, const CertPool* pool);

// A TLS connection over TCP to `host`:`port`. Unless the settings are
// insecure, the certificate must chain to the trusted roots and match `host`
// (by IP address when `host` is one, else by DNS name, also sent as SNI).
// The TCP connect and the handshake together end within the dial time-out.
Result<std::shared_ptr<Conn>> DialTLS(const TlsConfig& cfg, const std::string& host,
                                      std::int64_t port, const DialLimits& limits = {});

}  // namespace orvik::targets::detail
