/*
 * Opens, writes to and closes the sockets that carry log messages to a syslog server. The dial
 * functions turn a local path, or a host and port, into a non-blocking socket wrapped in a shared
 * Conn. Writes and TCP connects try the operation first and wait in WaitFd when it cannot finish,
 * which watches the socket and the Canceller's eventfd under an absolute deadline. Write and Close
 * take turns through ioMu_; Write leaves its outcome in broken_ and stalled_, which steer the next
 * write and the close.
 */
#include "targets/SyslogConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "orvik/Text.h"
#include "targets/Duration.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets::detail {

namespace {

std::mutex pathsMu;
// Hands out a reference to shared state, so a caller holds pathsMu for as long as it uses it.
std::vector<std::string>& pathsOverride() {
  static std::vector<std::string> paths;
  return paths;
}

const std::vector<std::string>& fixedPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// A stream connect to a listener whose backlog is full blocks; the send
// time-out of the socket bounds it (a non-blocking connect on a local socket
// would fail at once instead of waiting).
int dialUnix(const std::string& path, int type, SteadyClock::time_point deadline) {
  sockaddr_un addr{};
  // The zeroed addr must keep a terminating NUL: with Linux's 108-byte sun_path, 107 bytes fit and
  // 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  // DialLocal shares one deadline among its attempts, so it may have passed already. A zero
  // timeval would mean no time-out at all, hence at least one microsecond.
  if (left.count() < 1) left = std::chrono::microseconds(1);
  timeval tv{static_cast<time_t>(left.count() / 1000000),
             static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !setNonBlocking(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Brackets keep an IPv6 address apart from the port: "::1" with 514 gives "[::1]:514".
std::string hostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Canceller::Canceller() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
  if (fd_ >= 0) ::close(fd_);
}

void Canceller::AbandonAfterFork() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing this number again, when it could belong to another file.
  fd_ = -1;
}

void Canceller::Cancel() noexcept {
  // WaitFd polls the eventfd without reading it, so one write keeps it readable for later waits
  // too. The flag also works without a descriptor, but is then noticed only when a wait starts or
  // goes round its loop.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

WaitResult WaitFd(int fd, short events, SteadyClock::time_point deadline, const Canceller* cancel) {
  // poll skips negative descriptors and leaves their revents at zero, so without a canceller the
  // second entry has no effect.
  pollfd p[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->Fd() : -1, POLLIN, 0}};
  for (;;) {
    if (cancel != nullptr && cancel->Cancelled()) return WaitResult::Cancelled;
    const auto now = SteadyClock::now();
    // Tested before the poll, so a deadline of now returns TimedOut without looking at the
    // descriptor. A Close that must not wait relies on this.
    if (now >= deadline) return WaitResult::TimedOut;
    // Rounded up, so that a wait never ends just before its deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // INT_MAX milliseconds is about 24.8 days; a longer wait wakes then with nothing ready and
    // goes round again for the rest.
    int rc = ::poll(p, 2, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::Failed;
    }
    if (p[1].revents != 0) return WaitResult::Cancelled;
    // Errors and hang-ups count as Ready too; the caller's next send, recv or SO_ERROR query finds
    // the cause.
    if (p[0].revents != 0) return WaitResult::Ready;
  }
}

Error CutOff(const Error& err, std::size_t sent, std::size_t size) {
  std::string text = err.Message() + ", and the message was cut off after " + std::to_string(sent) +
                     " of " + std::to_string(size) + " bytes";
  return err.IsTimeout() ? Error::Timeout(std::move(text)) : Error::New(std::move(text));
}

SteadyClock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  const auto now = SteadyClock::now();
  // Comparing with the room left avoids the overflow that adding first could cause. A negative
  // duration gives a deadline already past.
  const auto room = SteadyClock::time_point::max() - now;
  return d >= room ? SteadyClock::time_point::max() : now + d;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::AbandonAfterFork() noexcept {
  closed_.store(true, std::memory_order_relaxed);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Conn::waitWritable(short events, SteadyClock::time_point deadline, const char* what) const {
  switch (WaitFd(fd_, events, deadline, cancel_.get())) {
    case WaitResult::Ready:
      return {};
    case WaitResult::TimedOut:
      return Error::Timeout(std::string("syslog: ") + what + ": timed out after " +
                            DurationText(sendTimeout_) + " (the server does not read)");
    case WaitResult::Cancelled:
      return Error::New(std::string("syslog: ") + what + ": the client is closing");
    case WaitResult::Failed:
      break;
  }
  return Error::New(std::string("syslog: ") + what + ": poll: " + ErrnoText(errno));
}

Error Conn::stalledError(const char* what) const {
  return Error::Timeout(std::string("syslog: ") + what + ": timed out after " +
                        DurationText(sendTimeout_) + " (the server does not read)");
}

// Sends first and waits only when the kernel has no room, continuing at `done` after each partial
// send. One deadline covers the whole message; an empty message sends nothing and succeeds.
Error Conn::Write(std::string_view msg) {
  std::lock_guard<std::mutex> lock(ioMu_);
  if (Closed()) return Error::New("syslog: write on closed connection");
  if (stalled_) {
    broken_ = true;
    return stalledError("write");
  }
  const auto deadline = sendDeadline();
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = ::send(fd_, msg.data() + done, msg.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Error err = waitWritable(POLLOUT, deadline, "write");
        if (!err) continue;
        broken_ = true;
        // With no byte sent the stream is still on a record boundary, so the client can repeat the
        // whole message on a new connection.
        if (done == 0 || !stream_) return err;
        // Part of the record is out: finish it rather than leave a fragment
        // (a few rounds, should the kernel take less than it made room for).
        for (int round = 0; round < 4 && done < msg.size(); ++round) {
          // With 300 of 1000 bytes sent, this asks for room for 700; if 400 of them go in, the
          // next round asks for 300.
          if (!growSendBuffer(msg.size() - done)) break;
          while (done < msg.size()) {
            n = ::send(fd_, msg.data() + done, msg.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
        }
        if (done == msg.size()) {
          // The record is whole, so this write succeeds and Close may wait for the server again;
          // stalled_ carries the failure over to the next Write.
          broken_ = false;
          stalled_ = true;
          return {};
        }
        return CutOff(err, done, msg.size());
      }
      broken_ = true;
      return Error::New("syslog: write: " + ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
    if (!stream_ && done < msg.size()) return Error::New("syslog: write: datagram truncated");
  }
  return {};
}

bool Conn::growSendBuffer(std::size_t more) const {
  constexpr std::size_t limit = std::size_t{1} << 20;
  if (more > limit) return false;
  int cur = 0;
  socklen_t len = sizeof cur;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &cur, &len) != 0) return false;
  // The kernel counts each buffer's bookkeeping too, may hold more than the
  // limit it checks against (it fills a buffer it has begun), and doubles
  // the value it is given: start from what it holds, ask for twice the
  // bytes plus a margin, and check what it took.
  std::uint32_t mem[SK_MEMINFO_VARS] = {};
  len = sizeof mem;
  std::size_t held = static_cast<std::size_t>(cur);
  // len tells how far the kernel filled the array, so the entry is used only if it was written.
  // Otherwise the buffer size alone is the estimate.
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_WMEM_QUEUED * sizeof mem[0]) {
    held = std::max<std::size_t>(held, mem[SK_MEMINFO_WMEM_QUEUED]);
  }
  // With 200000 held and 1000 more, want is 200000 + 2000 + 65536 = 267536 and ask is 133769,
  // which the kernel doubles to 267538.
  const std::size_t want = held + 2 * more + 65536;
  if (want > static_cast<std::size_t>(INT_MAX)) return false;
  const int ask = static_cast<int>(want / 2 + 1);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &ask, sizeof ask) != 0) {
    // Without the privilege the system's maximum applies; never shrink.
    int now = 0;
    len = sizeof now;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &ask, sizeof ask);
    if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &now, &len) != 0 || now <= cur) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &cur, sizeof cur);
      return false;
    }
  }
  return true;
}

bool Conn::drainSocket() const {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // readUntilEnd tells an empty socket from a failed one by the errno this recv leaves, so
    // nothing may change errno in between.
    return n < 0;  // 0: end of file; an error (EAGAIN included): nothing more now
  }
}

void Conn::readUntilEnd(SteadyClock::time_point deadline) const {
  while (drainSocket()) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // No canceller is passed: SyslogClient::Close throws it before closing the connection, so with
    // it this wait would end at once and the deadline would have no effect.
    if (WaitFd(fd_, POLLIN, deadline, nullptr) != WaitResult::Ready) return;
  }
}

void Conn::shutdownSocket() const {
  // A datagram socket has no connection to end; for a stream socket this
  // wakes a blocked send (EPIPE) and a poll (POLLHUP) on the descriptor.
  if (stream_) ::shutdown(fd_, SHUT_RDWR);
}

Error Conn::Close(SteadyClock::time_point deadline) {
  // The flag is set before ioMu_ is taken, so a Write that gets the lock later fails instead of
  // sending, and a second closer returns without waiting.
  if (!markClosed()) return Error::New("syslog: close: connection already closed");
  std::lock_guard<std::mutex> lock(ioMu_);
  if (stream_) {
    // A syslog server sends nothing on a plain stream; should it, the bytes
    // are read so that the close is no reset.
    if (drainSocket()) {
      ::shutdown(fd_, SHUT_WR);
      // After a failed write the deadline is now, which makes readUntilEnd drain what is there and
      // return without waiting.
      readUntilEnd(broken_ ? SteadyClock::now() : deadline);
    }
  }
  shutdownSocket();
  return {};
}

bool Conn::PeerClosed() const {
  if (!stream_) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  int rc;
  do {
    // A time-out of 0 reports the present state only. If poll itself fails, the peer counts as not
    // closed.
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string Conn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

Result<std::shared_ptr<Conn>> DialLocal(const std::vector<std::string>& paths,
                                        const DialLimits& limits) {
  const auto deadline = DeadlineAfter(limits.dialTimeout);
  // A connect of the wrong socket type fails, so a daemon offering only a stream socket is reached
  // in the second pass. Three paths mean at most six attempts, all under one deadline.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths) {
      int fd = dialUnix(path, type, deadline);
      if (fd >= 0) {
        return std::shared_ptr<Conn>(std::make_shared<Conn>(fd, type == SOCK_STREAM, limits));
      }
    }
  }
  return Error::New("Unix syslog delivery error");
}

Result<int> DialTCPSocket(const std::string& host, std::int64_t port, const DialLimits& limits,
                          SteadyClock::time_point deadline) {
  std::string h = host;
  // getaddrinfo takes an IPv6 address without brackets, so "[::1]" becomes "::1"; hostPort puts
  // them back for the error texts.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string where = hostPort(h, port);
  if (port < 0 || port > 65535) return Error::New("syslog: dial tcp " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // A null node without AI_PASSIVE resolves to the loopback address.
  int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(gai);
    return Error::New("syslog: dial tcp " + where + ": lookup: " + why);
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      // The connection attempt goes on in the background; wait for its end.
      const WaitResult w = WaitFd(fd, POLLOUT, deadline, limits.cancel.get());
      // The addresses share one deadline and one canceller, so either event ends the whole dial,
      // while a refusal moves on to the next address.
      if (w == WaitResult::TimedOut || w == WaitResult::Cancelled) {
        ::close(fd);
        ::freeaddrinfo(res);
        if (w == WaitResult::Cancelled) {
          return Error::New("syslog: dial tcp " + where + ": the client is closing");
        }
        return Error::Timeout("syslog: dial tcp " + where + ": connect: timed out after " +
                              DurationText(limits.dialTimeout));
      }
      int soErr = w == WaitResult::Failed ? errno : 0;
      socklen_t len = sizeof soErr;
      // Writable means only that the attempt has ended; SO_ERROR holds 0 or the reason. Copying it
      // to errno lets the code below treat immediate and delayed failures alike.
      if (w == WaitResult::Ready) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Saved before close, which can change errno. When no address connects, the last reason is the
    // one reported.
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error::New("syslog: dial tcp " + where + ": connect: " + ErrnoText(lastErr));
}

Result<std::shared_ptr<Conn>> DialTCP(const std::string& host, std::int64_t port,
                                      const DialLimits& limits) {
  // The deadline is fixed before the name lookup, so time spent resolving is taken from what is
  // left for connecting.
  auto fd = DialTCPSocket(host, port, limits, DeadlineAfter(limits.dialTimeout));
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<Conn>(std::make_shared<Conn>(*fd, true, limits));
}

std::vector<std::string> LocalSyslogPaths() {
  std::lock_guard<std::mutex> lock(pathsMu);
  const auto& o = pathsOverride();
  // The result is copied while the lock is held, so a later SetLocalSyslogPaths does not change a
  // list already handed out.
  return o.empty() ? fixedPaths() : o;
}

void SetLocalSyslogPaths(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(pathsMu);
  pathsOverride() = std::move(paths);
}

}  // namespace orvik::targets::detail
