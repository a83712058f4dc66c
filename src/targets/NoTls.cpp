// Stand-ins for a library built without TLS (tls/ is left out of the build).
#if !defined(ORVIK_WITH_TLS)

#include "targets/SyslogTls.h"

namespace orvik::targets {

struct CertPool::Impl {};

Result<CertPool> GetCertPool(std::string_view cert) {
  if (cert.empty()) return Error::New("no cert provided");
  return Error::New("cannot parse cert: this library was built without TLS support");
}

namespace detail {

class TlsConfig {};

Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(bool, const CertPool*) {
  return Error::New("syslog: this library was built without TLS support");
}

Result<std::shared_ptr<Conn>> DialTLS(const TlsConfig&, const std::string&, std::int64_t,
                                      const DialLimits&) {
  return Error::New("syslog: this library was built without TLS support");
}

}  // namespace detail
}  // namespace orvik::targets

#endif
