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
#include <mutex>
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
  // In a child made by fork(), on its only thread: closes the child's copy
  // of the descriptor. The object must not be used afterwards.
  void AbandonAfterFork() noexcept;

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

// `err` with the note that only `sent` of the message's `size` bytes went out.
Error CutOff(const Error& err, std::size_t sent, std::size_t size);

class Conn {
 public:
  Conn(int fd, bool stream, const DialLimits& limits) noexcept
      : fd_(fd), stream_(stream), sendTimeout_(limits.sendTimeout), cancel_(limits.cancel) {}
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One message in one write (a datagram, or a run of bytes on a stream; a
  // short write on a stream is continued). Called by one thread at a time,
  // the sender. Never raises SIGPIPE.
  //
  // On a stream the message's newline ends its record, so a record cut off
  // part-way would reach the server as a record of its own: both rsyslog and
  // syslog-ng keep a partial last line as a message, after a FIN and after a
  // reset alike. Hence the send time-out bounds only the wait for room for
  // the message's first byte: a message with no byte on the connection
  // fails cleanly and the connection ends on a record boundary. A message
  // whose first bytes went out when the time-out passes (or the client
  // closes) is finished instead: the socket's send buffer is enlarged to
  // take the rest at once, so the record is whole on this connection and the
  // write succeeds; the next write on the connection then fails at once
  // with the time-out, and the client goes on with a new connection. Only
  // when that is refused (a message above a mebibyte,
  // or the system's limits) does the write fail with the part sent named in
  // the error.
  virtual Error Write(std::string_view msg);

  // Closes the connection for every user at once: later writes fail and the
  // watcher wakes. Safe from any thread; a Write in progress is waited for,
  // which is brief once the client's canceller was thrown (it wakes every
  // wait of Write) or the peer hung up. The end is orderly, so that nothing
  // already handed to the connection is lost: whatever the peer sent is read
  // first (a close with unread data would reset the connection, and a reset
  // discards what the kernel has not sent yet), then the TLS farewell
  // (close_notify) goes out, the write side is shut, and what the peer still
  // sends is read until it closes its end or `deadline` passes (not after a
  // failed write: that server was not reading). The first
  // call reports errors of closing; later calls report that the connection
  // was already closed.
  virtual Error Close(SteadyClock::time_point deadline);
  // Close without waiting for the peer's end (a reconnect).
  Error Close() { return Close(SteadyClock::now()); }

  // In a child made by fork(), on its only thread: closes the child's copy
  // of the descriptor with a plain close(), which leaves the connection of
  // the parent (the same socket) as it is: no shutdown, no farewell, no
  // other I/O and no lock. The object must not be used afterwards.
  void AbandonAfterFork() noexcept;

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
  // Makes room in the socket's send buffer for `more` bytes beyond what it
  // holds, so that the rest of a started record goes in at once. False when
  // the system refuses (or `more` is above the mebibyte allowed for this).
  bool growSendBuffer(std::size_t more) const;
  // Reads and discards what the socket holds, without waiting. False once
  // the peer's end of file was read.
  bool drainSocket() const;
  // Reads and discards until the peer's end of file or `deadline`.
  void readUntilEnd(SteadyClock::time_point deadline) const;

  // Held by Write and Close: Close never ends the socket under a Write that
  // is finishing a record.
  std::mutex ioMu_;
  // Guarded by ioMu_: a write failed. The server was not reading (or is
  // gone), so Close does not wait for its end.
  bool broken_ = false;
  // Guarded by ioMu_: a record was finished by enlarging the send buffer,
  // after the server had not read for a whole send time-out. The next write
  // fails at once (stalledError), so that the client moves to a new
  // connection instead of growing this one's buffer again.
  bool stalled_ = false;
  Error stalledError(const char* what) const;

 private:
  int fd_;  // -1 once abandoned after a fork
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
