// The syslog target: sends every formatted record as one syslog message to the
// local system logger (its local socket), or to a server over TCP or TLS. Also
// its options, their JSON configuration form, and the certificate pool used to
// verify a TLS server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "orvik/Error.h"
#include "orvik/Target.h"

namespace orvik::targets {

// Message forms on the wire: FormatDefault (empty) sends the plain forms
// "<PRI> TIMESTAMP HOST TAG[PID]: TEXT" on TCP and TLS and
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" on the local socket. FormatRFC5424 sends
// RFC 5424 messages framed by octet counting on TCP and TLS, for receivers
// that do not parse the plain network form; the local socket keeps its form.
inline constexpr std::string_view FormatDefault = "";
inline constexpr std::string_view FormatRFC5424 = "rfc5424";

// On every newline-framed form (TCP, TLS and the local stream socket, but not
// the local datagram socket nor the octet-counted RFC 5424 form) each LF and
// CR inside a message's tag and text, all but its final newline, is sent as
// "#012" and "#015": one record is always one frame, so text that reaches a
// message cannot forge a second record with a header of its own.

// Bounds of one connection attempt (TCP connect and TLS handshake together)
// and of writing one message, unless the options set others.
inline constexpr std::chrono::nanoseconds DefaultSyslogDialTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds DefaultSyslogSendTimeout = std::chrono::seconds(10);

// Owned by the caller; a target keeps a shared reference and only reads it.
// Plain data: not synchronised, so do not change it while a target uses it.
struct SyslogOptions {
  // Host part of the server address: an IPv4 or IPv6 address or a host name.
  // With TLS it is also the name the server's certificate must match.
  std::string IP;
  // Carried with the options and their configuration; the target does not
  // read it.
  std::string Host;
  // Server port. Empty IP and port 0 select the local system logger.
  std::int64_t Port = 0;
  // TLS on the TCP connection.
  bool TLS = false;
  // Roots to trust for the server: a PEM file's path, or PEM text in standard
  // Base64. Empty means the system's trusted roots.
  std::string Cert;
  // Skip verification of the server's certificate (chain and name).
  bool Insecure = false;
  // The syslog tag; empty means the program's zeroth argument as received.
  std::string Tag;
  // FormatDefault or FormatRFC5424.
  std::string Format;
  // Longest wait for one connection (the TCP connect and the TLS handshake
  // together), at Init and at every reconnect; when it passes the dial fails
  // with a time-out error naming the address. Zero or less: the default.
  std::chrono::nanoseconds DialTimeout = DefaultSyslogDialTimeout;
  // Longest wait for one message to be written (a server that stopped
  // reading); when it passes the write fails and the connection is dropped.
  // Zero or less: the default.
  std::chrono::nanoseconds SendTimeout = DefaultSyslogSendTimeout;

  // Rules: IP and Cert without a NUL byte (Init refuses one too); Port
  // within 0..65535; Format one of the two known forms; Tag
  // without spaces and control characters; TLS towards a server (not the
  // local socket) needs a non-empty IP unless Insecure is set, since there
  // is otherwise no name to check the certificate against; both time-outs
  // above zero. Init does not call it; callers that read options from
  // configuration should.
  Error CheckValid() const;

  // The JSON configuration object with the keys "ip" (left out when empty),
  // "host", "port", "tls", "cert", "insecure", "tag", "format" (left out
  // when empty), "dialTimeout" and "sendTimeout". The time-outs are duration
  // texts as the log lines write them: "10s", "1.5s", "250ms", "1m30s". A
  // text that is not valid UTF-8 is written as an array of its valid UTF-8
  // runs and its other bytes as numbers ("caf\xe9" as ["caf",233]), which
  // FromJSON reads back. Never throws; empty only when memory runs out.
  std::string ToJSON() const;
  // Reads a JSON object with those keys; missing keys keep their defaults.
  // A time-out is a text of decimal numbers, each followed by a unit among
  // "h", "m", "s", "ms", "us" (or "µs") and "ns" ("1m30s", "0.5s"). Fails
  // on text that is not a JSON object, on an unknown key, on a value of the
  // wrong type or form and on an ip or cert with a NUL byte, naming the key.
  static Result<SyslogOptions> FromJSON(std::string_view json);

  friend bool operator==(const SyslogOptions&, const SyslogOptions&) = default;
};

// A set of trusted root certificates built by GetCertPool. Cheap to copy;
// copies share the (immutable) certificates. Safe to use from any thread.
class CertPool {
 public:
  struct Impl;
  CertPool() = default;
  // A pool of `size` certificates held by `impl` (for the library's own
  // code; LoadCertPool makes pools).
  CertPool(std::shared_ptr<const Impl> impl, std::size_t size) noexcept
      : impl_(std::move(impl)), size_(size) {}

  // The number of certificates in the pool.
  std::size_t Size() const noexcept { return size_; }
  // The certificates, for the TLS connection.
  const std::shared_ptr<const Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
  std::size_t size_ = 0;
};

// The trust anchors for `cert`: the certificates of a PEM file whose path is
// `cert`, or else of `cert` decoded as standard Base64 PEM text. Errors:
// "no cert provided" (empty), "cert cannot be read" (neither a readable file
// nor valid Base64), "cannot parse cert" (no certificate in the bytes).
Result<CertPool> GetCertPool(std::string_view cert);

namespace detail {
class SyslogClient;
struct SyslogAccess;
}  // namespace detail

// Write runs on the target's host worker only. Shutdown may overlap a Write
// that is still running (after a shutdown deadline) or an Init still dialling:
// it closes the connection at once, which makes a Write blocked on it, or a
// dial in progress, fail, and neither call touches freed state. After
// Shutdown, Write fails without connecting.
class Syslog final : public Target {
 public:
  // Use NewSyslogTarget.
  explicit Syslog(std::shared_ptr<const SyslogOptions> params) noexcept;
  ~Syslog() override;

  // Builds the TLS settings and the address, creates the client and
  // connects. On failure there is no client and nothing stays open.
  Error Init() override;
  // In a child made by fork(): abandons the connection inherited from the
  // parent without touching it (the child's copies of its descriptors are
  // closed, the parent's TCP stream or TLS session goes on unharmed), then
  // dials afresh as Init does.
  Error InitAfterFork() override;
  // Sends `bytes` as one message whose severity comes from the record's
  // level; a newline is added when `bytes` lacks one. Returns bytes.size().
  // A message that cannot be sent on the current connection is sent once
  // more on a new one; nothing is queued. So one Write takes at most two
  // send time-outs and one dial time-out.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // Closes and forgets the connection, ending its watcher. No error when
  // there was no open connection. The close loses nothing handed to the
  // connection: what the server sent is read first, TLS says farewell, the
  // write side is shut, and (only here, with the engine's deadline) what the
  // server still sends is read until it closes its end or `ctx` ends.
  // Shutdown alone does not wait for the server.
  Error Shutdown() override;
  Error ShutdownWithin(const Context& ctx) override;

  // The settings the target was made with.
  const std::shared_ptr<const SyslogOptions>& Params() const noexcept { return params_; }

 private:
  friend struct detail::SyslogAccess;
  std::shared_ptr<detail::SyslogClient> client() const;

  std::shared_ptr<const SyslogOptions> params_;
  mutable std::mutex mu_;  // guards writer_
  std::shared_ptr<detail::SyslogClient> writer_;
  // The process whose InitAfterFork last abandoned the parent's connection.
  std::atomic<pid_t> forkedInto_{0};
};

// A target on `params` without a client: it neither checks the options nor
// connects. Fails with "params cannot be nil" when `params` is null.
Result<std::shared_ptr<Syslog>> NewSyslogTarget(std::shared_ptr<const SyslogOptions> params);

}  // namespace orvik::targets
