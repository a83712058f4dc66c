// The syslog target against sockets the test owns: the local socket search
// order, the message bytes on each transport, reconnecting, and Shutdown.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "RecAccess.h"
#include "orvik/LogRec.h"
#include "orvik/Orvik.h"
#include "orvik/targets/Syslog.h"
#include "support/syslog_server.h"
#include "targets/SyslogAccess.h"
#include "targets/SyslogConn.h"

namespace orvik::targets {
namespace {

using namespace std::chrono_literals;

constexpr int waitMs = 10000;  // bound of every wait below

// Restores the fixed local socket paths after each test.
class LocalPaths {
 public:
  explicit LocalPaths(std::vector<std::string> p) { detail::SetLocalSyslogPaths(std::move(p)); }
  ~LocalPaths() { detail::SetLocalSyslogPaths({}); }
};

int bindUnix(const std::string& path, int type) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  if (type == SOCK_STREAM) ::listen(fd, 8);
  return fd;
}

// Waits for `fd` to become readable; false after the bound.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, waitMs) == 1;
}

std::string recvOne(int fd) {
  if (!readable(fd)) return "<nothing arrived>";
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Reads from a stream until `want` bytes arrived or the peer closed.
std::string recvStream(int fd, std::size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want && readable(fd)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int acceptOne(int listenFd) {
  if (!readable(listenFd)) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

int listenTcp(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  ::listen(fd, 8);
  return fd;
}

LogRec& recAt(const Level& level) {
  static thread_local LogRec rec;
  orvik::detail::RecAccess::level(rec) = level;
  return rec;
}

std::shared_ptr<Syslog> target(SyslogOptions o) {
  return NewSyslogTarget(std::make_shared<const SyslogOptions>(std::move(o))).value();
}

bool waitDisconnected(const Syslog& s) {
  for (int i = 0; i < waitMs; ++i) {
    if (!detail::SyslogAccess::Connected(s)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string pid() { return std::to_string(::getpid()); }

TEST(SyslogLocalSocket, TriesDatagramsAtEveryPathBeforeStreams) {
  const testing::ScopedTempDir tmp("syslog-local");
  const std::string& dir = tmp.path();
  const std::string missing = dir + "/missing", streamPath = dir + "/stream",
                    dgramPath = dir + "/dgram";
  int streamFd = bindUnix(streamPath, SOCK_STREAM);
  int dgramFd = bindUnix(dgramPath, SOCK_DGRAM);
  const std::string localForm = "<3>??? ?# ##:##:## tg[" + pid() + "]: hello\n";
  {
    LocalPaths paths({missing, streamPath, dgramPath});
    SyslogOptions o;
    o.Tag = "tg";
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    IOResult r = s->Write("hello", recAt(Level::Error));
    EXPECT_TRUE(r.err.ok()) << r.err.Message();
    EXPECT_EQ(r.count, 5u);
    std::string got = recvOne(dgramFd);
    EXPECT_TRUE(testing::MatchesShape(got, localForm)) << got;
    EXPECT_TRUE(s->Shutdown().ok());
  }
  {
    LocalPaths paths({missing, streamPath});
    SyslogOptions o;
    o.Tag = "tg";
    auto s = target(o);
    ASSERT_TRUE(s->Init().ok());
    int conn = acceptOne(streamFd);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(s->Write("hello\n", recAt(Level::Error)).err.ok());
    std::string got = recvStream(conn, 1);
    EXPECT_TRUE(testing::MatchesShape(got, localForm)) << got;
    ::close(conn);
  }
  {
    LocalPaths paths({missing, dir + "/also-missing"});
    SyslogOptions o;
    auto s = target(o);
    Error err = s->Init();
    EXPECT_EQ(err.Message(), "Unix syslog delivery error");
  }
  ::close(streamFd);
  ::close(dgramFd);
}

TEST(SyslogLocalSocket, EmptyTagIsTheProgramNameAndTLSPlaysNoPart) {
  const testing::ScopedTempDir tmp("syslog-local");
  const std::string& dir = tmp.path();
  int fd = bindUnix(dir + "/dgram", SOCK_DGRAM);
  LocalPaths paths({dir + "/dgram"});
  SyslogOptions o;
  o.TLS = true;  // empty IP and port 0: the local socket, without TLS
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  ASSERT_TRUE(s->Write("x", recAt(Level::Info)).err.ok());
  std::string got = recvOne(fd);
  EXPECT_NE(got.find(std::string(" ") + program_invocation_name + "[" + pid() + "]: x\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.substr(0, 3), "<6>");

  // A bad certificate still stops Init before anything is dialled.
  o.Cert = dir + "/no-such.pem";
  Error err = target(o)->Init();
  EXPECT_TRUE(err.Message() == "cert cannot be read" ||
              err.Message().find("without TLS") != std::string::npos)
      << err.Message();
  ::close(fd);
}

TEST(SyslogLocalSocket, ADatagramServerThatRestartedGetsTheNextMessage) {
  const testing::ScopedTempDir tmp("syslog-local");
  const std::string& dir = tmp.path();
  const std::string path = dir + "/dgram";
  int fd = bindUnix(path, SOCK_DGRAM);
  LocalPaths paths({path});
  SyslogOptions o;
  o.Tag = "tg";
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  ASSERT_TRUE(s->Write("one\n", recAt(Level::Info)).err.ok());
  EXPECT_NE(recvOne(fd).find("one"), std::string::npos);
  ::close(fd);
  fd = bindUnix(path, SOCK_DGRAM);  // the old connected socket is now refused
  ASSERT_TRUE(s->Write("two\n", recAt(Level::Info)).err.ok());
  EXPECT_NE(recvOne(fd).find("two"), std::string::npos);
  ::close(fd);
  // No server at all: the one reconnect fails and the message is dropped.
  ::unlink(path.c_str());
  ::close(bindUnix(path, SOCK_DGRAM));
  EXPECT_FALSE(s->Write("three\n", recAt(Level::Info)).err.ok());
}

TEST(SyslogTCP, SendsTheNetworkFormAndReconnectsAfterTheServerHungUp) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.Tag = "tg";
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  int c1 = acceptOne(lfd);
  ASSERT_GE(c1, 0);
  ASSERT_TRUE(s->Write("{\"a\":1}\n", recAt(Level::Warn)).err.ok());
  std::string got = recvStream(c1, 1);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string ts = got.substr(4, got.find(' ', 4) - 4);
  EXPECT_TRUE(testing::IsRFC3339(ts, false)) << got;
  EXPECT_EQ(got, "<4> " + ts + " " + std::string(host) + " tg[" + pid() + "]: {\"a\":1}\n");

  // The server closes: the watcher notices, and the next message goes on a
  // new connection instead of vanishing into the old one.
  ::close(c1);
  EXPECT_TRUE(waitDisconnected(*s));
  ASSERT_TRUE(s->Write("again", recAt(Level::Info)).err.ok());
  int c2 = acceptOne(lfd);
  ASSERT_GE(c2, 0);
  got = recvStream(c2, 1);
  EXPECT_NE(got.find("]: again\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(0, 4), "<6> ");

  // Closing twice is harmless; after Shutdown nothing is dialled any more.
  EXPECT_TRUE(s->Shutdown().ok());
  EXPECT_TRUE(s->Shutdown().ok());
  EXPECT_FALSE(s->Write("late", recAt(Level::Info)).err.ok());
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(c2);
  ::close(lfd);
}

TEST(SyslogTCP, WithTheServerDownEveryWriteFails) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  ::close(lfd);  // resets the connection still waiting in its backlog
  EXPECT_TRUE(waitDisconnected(*s));
  for (int i = 0; i < 3; ++i) {
    IOResult r = s->Write("lost", recAt(Level::Info));
    EXPECT_EQ(r.count, 0u);
    EXPECT_NE(r.err.Message().find("Connection refused"), std::string::npos) << r.err.Message();
  }
  EXPECT_TRUE(s->Shutdown().ok());
}

// Writes on a connection whose peer reset it fail with an error and never
// raise SIGPIPE, which by default would end this process.
TEST(SyslogTCP, WritesToAResetConnectionDoNotRaiseSIGPIPE) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  int port = 0;
  int lfd = listenTcp(port);
  auto conn = detail::DialTCP("127.0.0.1", port);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  int peer = acceptOne(lfd);
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(peer);  // RST
  pollfd p{(*conn)->Fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, waitMs), 1);
  EXPECT_TRUE((*conn)->PeerClosed());
  bool failed = false;
  for (int i = 0; i < 3; ++i) failed |= !(*conn)->Write("x\n").ok();
  EXPECT_TRUE(failed);
  ::close(lfd);
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Bytes from the server that nobody reads must not turn the close into a
// reset, which throws away what the client's kernel has not sent yet: with a
// server that reads only after the client closed, every record arrives,
// then the end of the stream.
TEST(SyslogTCP, ClosingWithUnreadBytesFromTheServerLosesNothing) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  int peer = acceptOne(lfd);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "hello\n", 6, 0), 6);
  constexpr int n = 2000;  // more than the server's receive buffer takes unread
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(s->Write("rec-" + std::string(80, 'r') + "-end", recAt(Level::Info)).err.ok());
  }
  EXPECT_TRUE(s->Shutdown().ok());
  std::string got;
  char buf[65536];
  ssize_t r;
  errno = 0;
  while (readable(peer) && (r = ::recv(peer, buf, sizeof buf, 0)) > 0) {
    got.append(buf, static_cast<std::size_t>(r));
  }
  EXPECT_EQ(r, 0) << "not the end of the stream: " << std::strerror(errno);
  std::size_t records = 0;
  for (auto at = got.find("-end\n"); at != std::string::npos; at = got.find("-end\n", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, static_cast<std::size_t>(n));
  ::close(peer);
  ::close(lfd);
}

// Shutdown from another thread while Write is blocked on a server that does
// not read: the Write ends with an error and nothing is left running.
TEST(SyslogTCP, ShutdownEndsAWriteBlockedOnTheConnection) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  int peer = acceptOne(lfd);
  ASSERT_GE(peer, 0);
  const std::string huge(64 << 20, 'z');  // far more than both socket buffers hold
  auto writing = std::async(std::launch::async, [&] { return s->Write(huge, recAt(Level::Info)); });
  // Either the write is blocked or it has not started yet; both must end.
  EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(s->Shutdown().ok());
  ASSERT_EQ(writing.wait_for(std::chrono::milliseconds(waitMs)), std::future_status::ready);
  IOResult r = writing.get();
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.count, 0u);
  ::close(peer);
  ::close(lfd);
}

// A library built without TLS cannot dial a TLS server at all.
bool tlsBuilt() {
  return GetCertPool("x").error().Message().find("without TLS") == std::string::npos;
}

// Fills the backlog of a listener made with backlog 0: a further connect
// then gets no answer at all (its SYN is dropped; the local socket blocks).
int fillBacklog(const sockaddr* addr, socklen_t len, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, addr, len), 0);
  return fd;
}

// Servers that take the connection (or leave it waiting) and never answer:
// AddTarget comes back at the dial time-out with an error naming the address,
// and nothing is registered.
TEST(SyslogTimeouts, ADialToASilentServerEndsAtItsTimeOut) {
  const testing::ScopedTempDir tmp("syslog-silent");
  const std::string unixPath = tmp.path() + "/stream";
  int port = 0;
  int lfd = listenTcp(port);
  int fullPort = 0;
  int fullFd = listenTcp(fullPort);
  ::listen(fullFd, 0);
  sockaddr_in fullAddr{};
  fullAddr.sin_family = AF_INET;
  fullAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fullAddr.sin_port = htons(static_cast<std::uint16_t>(fullPort));
  int tcpFiller = fillBacklog(reinterpret_cast<sockaddr*>(&fullAddr), sizeof fullAddr, AF_INET);
  int unixFd = bindUnix(unixPath, SOCK_STREAM);
  ::listen(unixFd, 0);
  sockaddr_un unixAddr{};
  unixAddr.sun_family = AF_UNIX;
  std::snprintf(unixAddr.sun_path, sizeof unixAddr.sun_path, "%s", unixPath.c_str());
  int unixFiller = fillBacklog(reinterpret_cast<sockaddr*>(&unixAddr), sizeof unixAddr, AF_UNIX);
  LocalPaths paths({tmp.path() + "/missing", unixPath});

  const std::string tlsWhere = "127.0.0.1:" + std::to_string(port);
  const std::string tcpWhere = "127.0.0.1:" + std::to_string(fullPort);
  const struct {
    std::string name, ip;
    int port;
    bool tls;
    std::string error;
  } cases[] = {
      {"tls handshake never answered", "127.0.0.1", port, true,
       "syslog: tls handshake with " + tlsWhere + ": timed out after 200ms"},
      {"tcp connect never answered", "127.0.0.1", fullPort, false,
       "syslog: dial tcp " + tcpWhere + ": connect: timed out after 200ms"},
      {"tls connect never answered", "127.0.0.1", fullPort, true,
       "syslog: dial tcp " + tcpWhere + ": connect: timed out after 200ms"},
      {"local stream socket with a full backlog", "", 0, false, "Unix syslog delivery error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tls && !tlsBuilt()) continue;
    auto eng = orvik::New();
    ASSERT_TRUE(eng.ok());
    SyslogOptions o;
    o.IP = c.ip;
    o.Port = c.port;
    o.TLS = c.tls;
    o.Insecure = true;
    o.DialTimeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    Error err = (*eng)->AddTarget(target(o), c.name, nullptr, nullptr, 10);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(err.IsTimeout(), c.port != 0);
    EXPECT_FALSE((*eng)->HasTargets());
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 5s);  // about the time-out; far below the 10 s default
    EXPECT_TRUE((*eng)->Shutdown().ok());
  }
  for (int fd : {lfd, fullFd, tcpFiller, unixFd, unixFiller}) ::close(fd);
}

// Shutdown from another thread ends a TLS handshake in progress at once,
// long before its dial time-out.
TEST(SyslogTimeouts, ShutdownEndsADialInProgress) {
  if (!tlsBuilt()) GTEST_SKIP() << "built without TLS";
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.TLS = true;
  o.Insecure = true;
  o.DialTimeout = 60s;
  auto s = target(o);
  const auto start = std::chrono::steady_clock::now();
  auto init = std::async(std::launch::async, [&] { return s->Init(); });
  int peer = acceptOne(lfd);  // the TCP connection stands: the handshake waits
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(s->Shutdown().ok());
  ASSERT_EQ(init.wait_for(std::chrono::milliseconds(waitMs)), std::future_status::ready);
  Error err = init.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_NE(err.Message().find("the client is closing"), std::string::npos) << err.Message();
  EXPECT_FALSE(s->Write("late", recAt(Level::Info)).err.ok());
  ::close(peer);
  ::close(lfd);
}

// A server that takes the connection and stops reading: the write fails at
// the send time-out (on the connection and on the one retry), the connection
// is dropped, and a later message goes on a new one once the server reads.
TEST(SyslogTimeouts, AServerThatStopsReadingFailsTheWriteAndIsReconnectedLater) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.Tag = "tg";
  o.SendTimeout = 200ms;
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  int c1 = acceptOne(lfd);
  ASSERT_GE(c1, 0);
  const std::string huge(32 << 20, 'z');  // far more than both socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  IOResult r = s->Write(huge, recAt(Level::Info));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Message();
  // Far above what a started record may grow the send buffer by: the part
  // sent is named (the server may keep it as a record of its own).
  EXPECT_TRUE(testing::MatchesShape(r.err.Message(),
                                    "syslog: write: timed out after 200ms (the server does not "
                                    "read), and the message was cut off after * of * bytes"))
      << r.err.Message();
  EXPECT_GE(took, 390ms);  // two attempts of one send time-out each
  EXPECT_LT(took, 30s);    // bounded (copying 32 MiB is slow under TSan)
  EXPECT_FALSE(detail::SyslogAccess::Connected(*s));
  int c2 = acceptOne(lfd);  // the retry's connection, dropped as well
  ASSERT_GE(c2, 0);

  ASSERT_TRUE(s->Write("back\n", recAt(Level::Info)).err.ok());
  int c3 = acceptOne(lfd);
  ASSERT_GE(c3, 0);
  const std::string got = recvStream(c3, 1);
  EXPECT_NE(got.find(" tg[" + pid() + "]: back\n"), std::string::npos) << got;
  EXPECT_TRUE(detail::SyslogAccess::Connected(*s));
  EXPECT_TRUE(s->Shutdown().ok());
  for (int fd : {c1, c2, c3, lfd}) ::close(fd);
}

// The longest time-outs the configuration can hold mean no practical limit,
// not a deadline that wrapped into the past.
TEST(SyslogTimeouts, TheLongestTimeOutsDoNotWrap) {
  int port = 0;
  int lfd = listenTcp(port);
  SyslogOptions o;
  o.IP = "127.0.0.1";
  o.Port = port;
  o.DialTimeout = std::chrono::nanoseconds::max();
  o.SendTimeout = std::chrono::nanoseconds::max();
  auto s = target(o);
  ASSERT_TRUE(s->Init().ok());
  int peer = acceptOne(lfd);
  ASSERT_GE(peer, 0);
  const std::string big(1 << 20, 'b');  // more than one send takes at once
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done && recvStream(peer, 1 << 30).size() > 0) {
    }
  });
  EXPECT_TRUE(s->Write(big, recAt(Level::Info)).err.ok());
  EXPECT_TRUE(s->Shutdown().ok());
  done = true;
  reader.join();
  ::close(peer);
  ::close(lfd);
}

TEST(SyslogTLS, RefusesAnEmptyIPUnlessInsecure) {
  if (!tlsBuilt()) GTEST_SKIP() << "built without TLS";
  SyslogOptions o;
  o.Port = 6514;
  o.TLS = true;
  Error err = target(o)->Init();
  EXPECT_NE(err.Message().find("no server name to verify the certificate against"),
            std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace orvik::targets
