// The syslog client behind the syslog target: one connection at a time
// (local socket, TCP or TLS), reconnected once per message that cannot be
// sent, and a watcher per TCP or TLS connection that notices the server's
// hang-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvik/Error.h"
#include "targets/SyslogConn.h"
#include "targets/SyslogTls.h"

namespace orvik::targets::detail {

struct ClientSettings {
  Network network = Network::Local;
  std::string host;  // server address (name or IP); empty for this machine
  std::int64_t port = 0;
  std::shared_ptr<const TlsConfig> tls;  // set for Network::TLS
  int priority = 6;
  std::string tag;
  std::string hostname;  // empty: the connection's local address is used
  bool rfc5424 = false;  // TCP and TLS only
  std::vector<std::string> localPaths;
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds sendTimeout = std::chrono::seconds(10);
};

// Send runs on one thread at a time (the target's worker). Close may come
// from any thread, also while Send runs; the watcher runs on its own thread.
//
// A dial (connect and TLS handshake) ends within the dial time-out and a
// message is written within the send time-out; Close throws the client's
// canceller first, which ends a dial or a write in progress at once.
//
// Locks: mu_ guards the connection slot (conn_, watcher_, hostname_,
// stopped_). Send holds it shared only to copy the connection pointer, never
// while writing, so Close is never held up by a blocked write: it closes the
// connection (which fails that write) and takes it out of the slot. No
// thread is joined while mu_ is held, because a watcher that saw a hang-up
// takes mu_ to close its connection.
class SyslogClient {
 public:
  explicit SyslogClient(ClientSettings s);
  ~SyslogClient();
  SyslogClient(const SyslogClient&) = delete;
  SyslogClient& operator=(const SyslogClient&) = delete;

  // Closes the current connection, if any (orderly, without waiting for the
  // server), and dials a new one.
  Error Connect();
  // Sends `text` (a newline is added when missing) with `severity`: on the
  // current connection, else (none, peer gone, or the write failed) once
  // more on a new connection.
  Error Send(int severity, std::string_view text);
  // Closes and forgets the connection and stops its watcher; afterwards
  // Send and Connect fail. No error without an open connection. The close is
  // orderly (Conn::Close) and waits for the server's end until `deadline`;
  // without one it does not wait.
  Error Close(SteadyClock::time_point deadline);
  Error Close() { return Close(SteadyClock::now()); }

  // In a child made by fork(), on its only thread, for a client inherited
  // from the parent: closes the child's copies of its descriptors with plain
  // close() and touches nothing else. The parent's connection goes on
  // unharmed: no shutdown() of the socket, no TLS farewell, no lock taken
  // (a parent thread may have held one at the fork) and no thread joined
  // (the watcher exists only in the parent). The client must then be
  // leaked, never used nor destroyed: its destructor would close and join.
  void AbandonAfterFork() noexcept;

  // For tests: true while a connection that is not known to be closed is held.
  bool Connected() const;
  // For tests: the current connection's local address, empty without one.
  std::string LocalAddress() const;

 private:
  std::shared_ptr<Conn> current(std::string& hostname) const;
  // Closes `c` and, if it is still the current connection, forgets it.
  void drop(const std::shared_ptr<Conn>& c);
  void watch(std::shared_ptr<Conn> c);
  Error writeMessage(Conn& c, const std::string& hostname, int severity, std::string_view text);

  const ClientSettings s_;
  const std::shared_ptr<Canceller> cancel_ = std::make_shared<Canceller>();
  const DialLimits limits_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Conn> conn_;
  std::thread watcher_;  // may outlive conn_ briefly; joined by the next Connect or Close
  std::string hostname_;
  bool stopped_ = false;
};

}  // namespace orvik::targets::detail
