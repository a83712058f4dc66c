#include "orvik/targets/Syslog.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "orvik/LogRec.h"
#include "orvik/Text.h"
#include "targets/Duration.h"
#include "targets/OptionText.h"
#include "targets/SyslogAccess.h"
#include "targets/SyslogClient.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets {

namespace {

std::string machineHostname() {
  // The zeroed buffer and the size less one keep a closing NUL in place even if the name is cut.
  // On failure the name is empty.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

const char* jsonTypeName(const nlohmann::json& v) { return v.type_name(); }

}  // namespace

// ---- options ----

Error SyslogOptions::CheckValid() const {
  if (IP.find('\0') != std::string::npos) {
    return Error::New("syslog options: ip contains a NUL byte");
  }
  if (Cert.find('\0') != std::string::npos) {
    return Error::New("syslog options: cert path contains a NUL byte");
  }
  if (Port < 0 || Port > 65535) {
    return Error::New("syslog options: port " + std::to_string(Port) + " is not within 0..65535");
  }
  if (Format != FormatDefault && Format != FormatRFC5424) {
    return Error::New("syslog options: unknown format \"" + Format +
                      "\" (want empty or \"rfc5424\")");
  }
  for (char c : Tag) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) {
      return Error::New("syslog options: tag contains a space or a control character");
    }
  }
  const bool local = IP.empty() && Port == 0;
  if (TLS && !local && IP.empty() && !Insecure) {
    return Error::New(
        "syslog options: tls needs ip (the name the server's certificate is checked against) "
        "unless insecure is set");
  }
  if (DialTimeout.count() <= 0) {
    return Error::New("syslog options: dial timeout must be above zero, got " +
                      detail::DurationText(DialTimeout));
  }
  if (SendTimeout.count() <= 0) {
    return Error::New("syslog options: send timeout must be above zero, got " +
                      detail::DurationText(SendTimeout));
  }
  return {};
}

std::string SyslogOptions::ToJSON() const {
  try {
    nlohmann::ordered_json j;
    if (!IP.empty()) j["ip"] = detail::TextToJSON(IP);
    j["host"] = detail::TextToJSON(Host);
    j["port"] = Port;
    j["tls"] = TLS;
    j["cert"] = detail::TextToJSON(Cert);
    j["insecure"] = Insecure;
    j["tag"] = detail::TextToJSON(Tag);
    if (!Format.empty()) j["format"] = detail::TextToJSON(Format);
    j["dialTimeout"] = detail::DurationText(DialTimeout);
    j["sendTimeout"] = detail::DurationText(SendTimeout);
    return detail::DumpOptions(j);
  } catch (...) {
    return {};
  }
}

Result<SyslogOptions> SyslogOptions::FromJSON(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("syslog options: not valid JSON");
  if (!j.is_object()) {
    return Error::New(std::string("syslog options: want a JSON object, got ") + jsonTypeName(j));
  }
  SyslogOptions o;
  auto wrong = [](const std::string& key, const char* want, const nlohmann::json& v) {
    return Error::New("syslog options: \"" + key + "\" must be " + want + ", got " +
                      jsonTypeName(v));
  };
  for (const auto& [key, v] : j.items()) {
    std::string* text = key == "ip"       ? &o.IP
                        : key == "host"   ? &o.Host
                        : key == "cert"   ? &o.Cert
                        : key == "tag"    ? &o.Tag
                        : key == "format" ? &o.Format
                                          : nullptr;
    bool* flag = key == "tls" ? &o.TLS : key == "insecure" ? &o.Insecure : nullptr;
    std::chrono::nanoseconds* duration = key == "dialTimeout"   ? &o.DialTimeout
                                         : key == "sendTimeout" ? &o.SendTimeout
                                                                : nullptr;
    if (text != nullptr) {
      if (!detail::TextFromJSON(v, *text)) return wrong(key, "a string", v);
      if (text == &o.IP && o.IP.find('\0') != std::string::npos) {
        return Error::New("syslog options: ip contains a NUL byte");
      }
      if (text == &o.Cert && o.Cert.find('\0') != std::string::npos) {
        return Error::New("syslog options: cert path contains a NUL byte");
      }
    } else if (flag != nullptr) {
      if (!v.is_boolean()) return wrong(key, "a boolean", v);
      *flag = v.get<bool>();
    } else if (duration != nullptr) {
      if (!v.is_string()) return wrong(key, "a duration text such as \"10s\"", v);
      if (Error err =
              detail::ReadDurationOption("syslog options", key, v.get<std::string>(), *duration)) {
        return err;
      }
    } else if (key == "port") {
      if (Error err = detail::IntegerFromJSON("syslog options", key, v, o.Port)) return err;
    } else {
      return Error::New("syslog options: unknown key \"" + key + "\"");
    }
  }
  return o;
}

// ---- target ----

Syslog::Syslog(std::shared_ptr<const SyslogOptions> params) noexcept : params_(std::move(params)) {}

Syslog::~Syslog() = default;

// The returned reference keeps the client alive for the caller even if Init replaces the stored
// one meanwhile.
std::shared_ptr<detail::SyslogClient> Syslog::client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writer_;
}

Error Syslog::Init() {
  if (params_ == nullptr) return Error::New("params cannot be nil");
  const SyslogOptions& p = *params_;
  // A NUL would cut the name short in the calls that take it.
  if (p.IP.find('\0') != std::string::npos) return Error::New("syslog: ip contains a NUL byte");
  if (p.Cert.find('\0') != std::string::npos) {
    return Error::New("syslog: cert path contains a NUL byte");
  }
  detail::ClientSettings s;
  const bool local = p.IP.empty() && p.Port == 0;
  if (p.TLS) {
    std::optional<CertPool> pool;
    if (!p.Cert.empty()) {
      auto r = GetCertPool(p.Cert);
      if (!r.ok()) return r.error();
      pool = std::move(r).value();
    }
    if (!local) {
      auto cfg = detail::NewTlsConfig(p.Insecure, pool ? &*pool : nullptr);
      if (!cfg.ok()) return cfg.error();
      s.tls = std::move(cfg).value();
    }
    s.network = detail::Network::TLS;
  } else {
    s.network = detail::Network::TCP;
  }
  if (local) {
    s.network = detail::Network::Local;
    s.tls.reset();
    s.localPaths = detail::LocalSyslogPaths();
  } else if (p.TLS && p.IP.empty() && !p.Insecure) {
    return Error::New("syslog: tls to :" + std::to_string(p.Port) +
                      ": no server name to verify the certificate against (set IP, or Insecure)");
  }
  s.host = p.IP;
  s.port = p.Port;
  s.priority = 6;
  s.tag = p.Tag.empty() ? std::string(program_invocation_name) : p.Tag;
  s.hostname = machineHostname();
  s.rfc5424 = p.Format == FormatRFC5424;
  s.dialTimeout = p.DialTimeout.count() > 0 ? p.DialTimeout : DefaultSyslogDialTimeout;
  s.sendTimeout = p.SendTimeout.count() > 0 ? p.SendTimeout : DefaultSyslogSendTimeout;

  // The client is stored before it dials, so that a Shutdown from another
  // thread reaches it and ends the dial at once.
  auto c = std::make_shared<detail::SyslogClient>(std::move(s));
  std::shared_ptr<detail::SyslogClient> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(writer_, c);
  }
  if (old != nullptr) old->Close();
  if (Error err = c->Connect()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writer_ == c) writer_.reset();
    }
    c->Close();
    return err;
  }
  return {};
}

Error Syslog::InitAfterFork() {
  // The child's only thread (RestartAfterFork registers its targets before
  // any of their workers start). mu_ is a copy of a mutex a parent thread
  // may have held at the fork, with no thread left here to unlock it: a
  // fresh one takes its place. Reusing the storage ends the old mutex's life
  // without running its destructor, which has nothing to release.
  // Only once per child: a target registered twice is set up again twice,
  // and by then the first registration's worker uses mu_ and the new client.
  const pid_t self = ::getpid();
  if (forkedInto_.exchange(self, std::memory_order_acq_rel) == self) return Init();
  std::construct_at(&mu_);
  if (std::shared_ptr<detail::SyslogClient> old = std::exchange(writer_, nullptr)) {
    old->AbandonAfterFork();
    // Leaked on purpose, in the child only: destroying the client would
    // close its connection (shutdown(), and for TLS a close_notify on the
    // parent's session) and join a watcher thread that exists only in the
    // parent. SSL_free sends nothing, but it takes OpenSSL's locks (session
    // cache, extra data), which a parent thread may have held at the fork,
    // and frees state a parent thread may have been writing with. What is
    // kept: one client, its connection and TLS state, a few kilobytes. Never
    // destroyed, not even at exit.
    static auto* abandoned = new std::vector<std::shared_ptr<detail::SyslogClient>>();
    abandoned->push_back(std::move(old));
  }
  return Init();
}

// Sends the bytes as they were formatted; the record supplies only the level, which is mapped to a
// syslog severity. A failed send reports 0 bytes written.
IOResult Syslog::Write(std::string_view bytes, const LogRec& rec) {
  auto c = client();
  if (c == nullptr) return {0, Error::New("syslog target is not initialised")};
  if (Error err = c->Send(detail::SeverityOf(rec.Level()), bytes)) return {0, err};
  return {bytes.size(), {}};
}

// The client stays stored after closing, so a later Write gets its result from the closed client
// and not the "not initialised" error. Without a client there is nothing to close, which is no
// error.
Error Syslog::Shutdown() {
  auto c = client();
  if (c == nullptr) return {};
  return c->Close();
}

Error Syslog::ShutdownWithin(const Context& ctx) {
  auto c = client();
  if (c == nullptr) return {};
  return c->Close(ctx.Deadline());
}

Result<std::shared_ptr<Syslog>> NewSyslogTarget(std::shared_ptr<const SyslogOptions> params) {
  if (params == nullptr) return Error::New("params cannot be nil");
  return std::make_shared<Syslog>(std::move(params));
}

namespace detail {

// False before the first Init and after a first Init that failed, since no client is stored then;
// otherwise the client answers.
bool SyslogAccess::Connected(const Syslog& s) {
  auto c = s.client();
  return c != nullptr && c->Connected();
}

std::string SyslogAccess::LocalAddress(const Syslog& s) {
  auto c = s.client();
  return c != nullptr ? c->LocalAddress() : std::string();
}

}  // namespace detail

}  // namespace orvik::targets
