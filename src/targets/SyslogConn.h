// Connections of the syslog client: the local socket (datagram or stream),
// TCP and TLS. A connection is shared by the sender (the target's worker), its
// watcher and the closing thread, so it is held through shared_ptr: the file
// descriptor is released only when the last holder lets go, which means no
// thread can ever write to a descriptor number that was reused elsewhere.
//
// Every socket is non-blocking once connected: dialling, the TLS handshake
// and each write wait in poll, bounded by a time-out and woken early by the
// client's Canceller, so no call here waits without limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Error.h"

namespace orvik::targets::detail {

enum class Network { Local, TCP, TLS };

using SteadyClock = std::chrono::steady_clock;

// A one-way switch that wakes every poll made through WaitFd with it: the
// client's Close throws it so that a dial, a handshake or a write in progress
// on the sender's thread ends at once. Safe from any thread.
class Canceller {
 public:
  Canceller() noexcept;
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  void Cancel() noexcept;
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Readable once cancelled; -1 when it could not be made (then only the
  // time-outs end a wait).
  int Fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

// How long a dial and each write may take, and what interrupts them.
struct DialLimits {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds sendTimeout = std::chrono::seconds(10);
  std::shared_ptr<const Canceller> cancel;  // may be null
};

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };
// Waits until `fd` shows one of `events` (or an error or hang-up), the
// deadline passes or `cancel` is thrown.
WaitResult WaitFd(int fd, short events, SteadyClock::time_point deadline, const Canceller* cancel);

// `d` from now, saturated: a time-out as long as "2562047h" does not wrap.
SteadyClock::time_point DeadlineAfter(std::chrono::nanoseconds d);

class Conn {
 public:
  Conn(int fd, bool stream, const DialLimits& limits) noexcept
      : fd_(fd), stream_(stream), sendTimeout_(limits.sendTimeout), cancel_(limits.cancel) {}
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One message in one write (a datagram, or a run of bytes on a stream; a
  // short write on a stream is continued). Called by one thread at a time,
  // the sender. Never raises SIGPIPE. Fails when the whole message is not
  // written within the send time-out (a server that stopped reading).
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
  // Waits for room to write before `deadline`; an error names the cause.
  Error waitWritable(short events, SteadyClock::time_point deadline, const char* what) const;
  SteadyClock::time_point sendDeadline() const { return DeadlineAfter(sendTimeout_); }

 private:
  const int fd_;
  const bool stream_;
  const std::chrono::nanoseconds sendTimeout_;
  const std::shared_ptr<const Canceller> cancel_;
  std::atomic<bool> closed_{false};
};

// The first of: datagram sockets at `paths` in order, then stream sockets at
// `paths` in order. Error "Unix syslog delivery error" when none connects. A
// stream connect waits at most the dial time-out for a full backlog.
Result<std::shared_ptr<Conn>> DialLocal(const std::vector<std::string>& paths,
                                        const DialLimits& limits = {});

// A connected non-blocking TCP socket to `host` (empty: this machine) and
// `port`, connected before `deadline` (reported as the dial time-out of
// `limits` when it passes); errors carry the platform's reason and name the
// address. The name lookup itself follows the system
// resolver's own limits.
Result<int> DialTCPSocket(const std::string& host, std::int64_t port, const DialLimits& limits,
                          SteadyClock::time_point deadline);
Result<std::shared_ptr<Conn>> DialTCP(const std::string& host, std::int64_t port,
                                      const DialLimits& limits = {});

// The local socket paths the client tries, in order. The fixed three unless a
// test replaced them.
std::vector<std::string> LocalSyslogPaths();
// Test seam: replaces the local socket paths for every client created
// afterwards; an empty list restores the fixed three.
void SetLocalSyslogPaths(std::vector<std::string> paths);

}  // namespace orvik::targets::detail
