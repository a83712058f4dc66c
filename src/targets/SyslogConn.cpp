#include "targets/SyslogConn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "targets/SyslogFormat.h"

namespace orvik::targets::detail {

namespace {

std::mutex pathsMu;
std::vector<std::string>& pathsOverride() {
  static std::vector<std::string> paths;
  return paths;
}

const std::vector<std::string>& fixedPaths() {
  static const std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

int dialUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string hostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

Error Conn::Write(std::string_view msg) {
  if (Closed()) return Error::New("syslog: write on closed connection");
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = ::send(fd_, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("syslog: write: " + ErrnoText(errno));
    }
    done += static_cast<std::size_t>(n);
    if (!stream_ && done < msg.size()) return Error::New("syslog: write: datagram truncated");
  }
  return {};
}

void Conn::shutdownSocket() const {
  // A datagram socket has no connection to end; for a stream socket this
  // wakes a blocked send (EPIPE) and a poll (POLLHUP) on the descriptor.
  if (stream_) ::shutdown(fd_, SHUT_RDWR);
}

Error Conn::Close() {
  if (!markClosed()) return Error::New("syslog: close: connection already closed");
  shutdownSocket();
  return {};
}

bool Conn::PeerClosed() const {
  if (!stream_) return false;
  pollfd p{fd_, POLLRDHUP, 0};
  int rc;
  do {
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

Result<std::shared_ptr<Conn>> DialLocal(const std::vector<std::string>& paths) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths) {
      int fd = dialUnix(path, type);
      if (fd >= 0) return std::shared_ptr<Conn>(std::make_shared<Conn>(fd, type == SOCK_STREAM));
    }
  }
  return Error::New("Unix syslog delivery error");
}

Result<int> DialTCPSocket(const std::string& host, std::int64_t port) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string where = hostPort(h, port);
  if (port < 0 || port > 65535) return Error::New("syslog: dial tcp " + where + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(gai);
    return Error::New("syslog: dial tcp " + where + ": lookup: " + why);
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINTR) {
      // The connection attempt goes on in the background; wait for its end.
      pollfd p{fd, POLLOUT, 0};
      while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error::New("syslog: dial tcp " + where + ": connect: " + ErrnoText(lastErr));
}

Result<std::shared_ptr<Conn>> DialTCP(const std::string& host, std::int64_t port) {
  auto fd = DialTCPSocket(host, port);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<Conn>(std::make_shared<Conn>(*fd, true));
}

std::vector<std::string> LocalSyslogPaths() {
  std::lock_guard<std::mutex> lock(pathsMu);
  const auto& o = pathsOverride();
  return o.empty() ? fixedPaths() : o;
}

void SetLocalSyslogPaths(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> lock(pathsMu);
  pathsOverride() = std::move(paths);
}

}  // namespace orvik::targets::detail
