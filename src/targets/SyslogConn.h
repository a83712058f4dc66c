// Connections of the syslog client: the local socket (datagram or stream),
// TCP and TLS. A connection is shared by the sender (the target's worker), its
// watcher and the closing thread, so it is held through shared_ptr: the file
// descriptor is released only when the last holder lets go, which means no
// thread can ever write to a descriptor number that was reused elsewhere.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Error.h"

namespace orvik::targets::detail {

enum class Network { Local, TCP, TLS };

class Conn {
 public:
  explicit Conn(int fd, bool stream) noexcept : fd_(fd), stream_(stream) {}
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One message in one write (a datagram, or a run of bytes on a stream; a
  // short write on a stream is continued). Called by one thread at a time,
  // the sender. Never raises SIGPIPE.
  virtual Error Write(std::string_view msg);

  // Closes the connection for every user at once: later writes fail, a write
  // blocked on it and the watcher wake up. Safe from any thread, also while
  // a Write runs. The first call reports errors of closing; later calls
  // report that the connection was already closed.
  virtual Error Close();

  // True when the peer hung up (or the socket failed) on a stream
  // connection, checked without blocking and without reading. Always false
  // for datagrams: a refused datagram shows up as a failed write.
  bool PeerClosed() const;
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  bool Stream() const noexcept { return stream_; }
  int Fd() const noexcept { return fd_; }
  // "address:port" of the local end of a TCP connection; empty otherwise.
  std::string LocalAddress() const;

 protected:
  // Marks the connection closed; true for the first caller only.
  bool markClosed() noexcept { return !closed_.exchange(true, std::memory_order_acq_rel); }
  // Ends both directions of the socket; wakes blocked writers and pollers.
  void shutdownSocket() const;

 private:
  const int fd_;
  const bool stream_;
  std::atomic<bool> closed_{false};
};

// The first of: datagram sockets at `paths` in order, then stream sockets at
// `paths` in order. Error "Unix syslog delivery error" when none connects.
Result<std::shared_ptr<Conn>> DialLocal(const std::vector<std::string>& paths);

// A connected TCP socket to `host` (empty: this machine) and `port`; errors
// carry the platform's reason.
Result<int> DialTCPSocket(const std::string& host, std::int64_t port);
Result<std::shared_ptr<Conn>> DialTCP(const std::string& host, std::int64_t port);

// The local socket paths the client tries, in order. The fixed three unless a
// test replaced them.
std::vector<std::string> LocalSyslogPaths();
// Test seam: replaces the local socket paths for every client created
// afterwards; an empty list restores the fixed three.
void SetLocalSyslogPaths(std::vector<std::string> paths);

}  // namespace orvik::targets::detail
