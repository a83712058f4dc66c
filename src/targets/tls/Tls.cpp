// TLS with OpenSSL 3 for the syslog client, and the certificate pool.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "targets/Duration.h"
#include "targets/SyslogFormat.h"
#include "targets/SyslogTls.h"

namespace orvik::targets {

// Owns one reference to the store. Freeing a null store does nothing, so destruction is fine even
// when the store could not be created.
struct CertPool::Impl {
  X509_STORE* store = nullptr;
  ~Impl() { X509_STORE_free(store); }
};

namespace {

// The text of the oldest queued OpenSSL error (the queue is cleared), or
// `fallback` when there is none.
std::string takeSslError(const std::string& fallback) {
  unsigned long e = ERR_get_error();
  std::string out = fallback;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  // Entries left in this thread's queue would otherwise be taken for the cause of a later failure.
  ERR_clear_error();
  return out;
}

// `out` is replaced only on success. An empty file counts as success and gives an empty string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

// `cert` is a file path or else the Base64 encoding of PEM text, and a readable file wins. PEM
// text passed directly is refused, since its dashes are outside the Base64 alphabet.
Result<CertPool> GetCertPool(std::string_view cert) {
  if (cert.empty()) return Error::New("no cert provided");
  std::string pem;
  if (!readFile(std::string(cert), pem) && !detail::DecodeBase64(cert, pem)) {
    return Error::New("cert cannot be read");
  }
  auto impl = std::make_shared<CertPool::Impl>();
  impl->store = X509_STORE_new();
  if (impl->store == nullptr) return Error::New("cannot parse cert");
  std::size_t added = 0;
  // The BIO reads from `pem` in place without copying, so `pem` must stay alive and unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("cannot parse cert");
  // Every CERTIFICATE block that parses joins the pool; other blocks (keys,
  // requests) and damaged certificates are skipped.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first failed read ends the loop; ordinarily that is the end of the text, where no
    // further block begins.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 moves the pointer it is given, so it gets a copy and `data` still points to the
      // start for OPENSSL_free.
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x != nullptr) {
        if (X509_STORE_add_cert(impl->store, x) == 1) ++added;
        // The store takes its own reference when it accepts the certificate, so this one is
        // released in either case.
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // The read that ended the loop leaves an error queued even when all went well.
  ERR_clear_error();
  if (added == 0) return Error::New("cannot parse cert");
  return CertPool(std::shared_ptr<const CertPool::Impl>(std::move(impl)), added);
}

namespace detail {

// Owns the OpenSSL context. Each SSL made from it holds a reference of its own, so a connection
// can outlive these settings.
class TlsConfig {
 public:
  SSL_CTX* ctx = nullptr;
  bool insecure = false;
  ~TlsConfig() { SSL_CTX_free(ctx); }
};

namespace {

// A socket BIO whose writes use send(MSG_NOSIGNAL), so that a peer that
// closed its end makes the write fail with EPIPE instead of raising SIGPIPE
// in the host process. The socket is non-blocking: a full buffer comes back
// as a retry, and the caller waits for it in poll with its time-out.
struct SockBio {
  int fd = -1;
  std::size_t sent = 0;  // bytes that reached the socket, counted for the current message
};

int bioWrite(BIO* b, const char* buf, int len) {
  auto* s = static_cast<SockBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(s->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  if (n > 0) s->sent += static_cast<std::size_t>(n);
  return static_cast<int>(n);
}

// When the peer has closed its side, recv returns 0. That is passed on without a retry flag, so
// OpenSSL takes it as the end of the stream and not as a reason to wait.
int bioRead(BIO* b, char* buf, int len) {
  auto* s = static_cast<SockBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(s->fd, buf, static_cast<std::size_t>(len), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  // OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure. Nothing is
  // buffered here, so a flush has always succeeded; 0 tells that a command is not supported.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  // OpenSSL refuses to read or write through the BIO until DialTLS has attached a SockBio and set
  // this to 1.
  BIO_set_init(b, 0);
  return 1;
}

// Frees the SockBio but leaves the descriptor open, as that belongs to the connection object. A
// BIO that never got its data has a null pointer here, which delete accepts.
int bioDestroy(BIO* b) {
  delete static_cast<SockBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* sockBioMethod() {
  // The static initialiser runs once even when several threads dial at the same time. The table is
  // never freed, because BIOs keep pointing to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvik-syslog-socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsConn final : public Conn {
 public:
  TlsConn(int fd, SSL* ssl, SockBio* bio, const DialLimits& limits) noexcept
      : Conn(fd, true, limits), ssl_(ssl), bio_(bio) {}
  ~TlsConn() override { SSL_free(ssl_); }
  using Conn::Close;

  Error Write(std::string_view msg) override {
    std::lock_guard<std::mutex> lock(ioMu_);
    if (Closed()) return Error::New("syslog: write on closed connection");
    ERR_clear_error();
    // What the server sends (TLS 1.3 session tickets, alerts) is read while
    // writing, at most once a millisecond, so that it never sits unread.
    const auto now = SteadyClock::now();
    if (now >= nextRead_) {
      nextRead_ = now + std::chrono::milliseconds(1);
      readPendingLocked();
    }
    if (peerDone_) {
      broken_ = true;
      return Error::New("syslog: tls write: connection closed by peer");
    }
    if (stalled_) {
      broken_ = true;
      return stalledError("tls write");
    }
    const auto deadline = sendDeadline();
    bio_->sent = 0;
    bool finishing = false;
    std::size_t done = 0;
    while (done < msg.size()) {
      errno = 0;
      // After a retry the same bytes are offered again, as OpenSSL requires.
      int n = SSL_write(ssl_, msg.data() + done, static_cast<int>(msg.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        short events = code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        if (finishing) {
          broken_ = true;
          return CutOff(Error::Timeout("syslog: tls write: the rest did not fit"), bio_->sent,
                        msg.size());
        }
        Error err = waitWritable(events, deadline, "tls write");
        if (!err) continue;
        // A TLS record of this message is partly on the connection: finish
        // it (see Conn::Write) rather than leave a fragment.
        // The rest in bytes on the wire: what is left of the text, plus each
        // TLS record's header and tag (under 32 bytes per 16 KiB record).
        const std::size_t rest =
            msg.size() - std::min(bio_->sent, msg.size()) + msg.size() / 512 + 1024;
        if (bio_->sent > 0 && code == SSL_ERROR_WANT_WRITE && growSendBuffer(rest)) {
          finishing = true;
          continue;
        }
        broken_ = true;
        return bio_->sent > 0 ? CutOff(err, bio_->sent, msg.size()) : err;
      }
      broken_ = true;
      std::string why = code == SSL_ERROR_SYSCALL && errno != 0 ? ErrnoText(errno)
                        : code == SSL_ERROR_ZERO_RETURN ? std::string("connection closed by peer")
                                                        : takeSslError("unexpected end of file");
      ERR_clear_error();
      return Error::New("syslog: tls write: " + why);
    }
    if (finishing) stalled_ = true;
    return {};
  }

  Error Close(SteadyClock::time_point deadline) override {
    if (!markClosed()) return Error::New("syslog: close: connection already closed");
    std::lock_guard<std::mutex> lock(ioMu_);
    readPendingLocked();
    // After a failed write OpenSSL may still hold part of that message, which
    // must not go out now (it was sent again on a new connection): no
    // farewell then, only the end of the stream.
    if (!broken_) {
      for (;;) {
        ERR_clear_error();
        int rc = SSL_shutdown(ssl_);
        if (rc >= 0) break;
        if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_WRITE ||
            WaitFd(Fd(), POLLOUT, deadline, nullptr) != WaitResult::Ready) {
          break;
        }
      }
    }
    ::shutdown(Fd(), SHUT_WR);
    // The server answers the farewell with its own and closes once it has
    // read everything before it.
    while (!broken_ && !peerDone_) {
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;
      int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_ZERO_RETURN) break;
      if (code != SSL_ERROR_WANT_READ ||
          WaitFd(Fd(), POLLIN, deadline, nullptr) != WaitResult::Ready) {
        peerDone_ = true;  // end of file, an error, or the deadline
        break;
      }
    }
    ERR_clear_error();
    readUntilEnd(broken_ ? SteadyClock::now() : deadline);
    shutdownSocket();
    return {};
  }

 private:
  // Reads and discards what the server sent, without waiting; notes its
  // farewell or the end of its stream. ioMu_ held.
  void readPendingLocked() {
    if (peerDone_) return;
    for (int i = 0; i < 64; ++i) {
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;  // a syslog server has nothing to say: dropped
      int code = SSL_get_error(ssl_, n);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) peerDone_ = true;
      break;
    }
    ERR_clear_error();
  }

  SSL* ssl_;
  SockBio* bio_;  // owned by ssl_
  // Guarded by ioMu_:
  SteadyClock::time_point nextRead_{};
  bool peerDone_ = false;  // the server said farewell, ended its stream, or failed
};

}  // namespace

Result<std::shared_ptr<const TlsConfig>> NewTlsConfig(bool insecure, const CertPool* pool) {
  auto cfg = std::make_shared<TlsConfig>();
  cfg->insecure = insecure;
  cfg->ctx = SSL_CTX_new(TLS_client_method());
  if (cfg->ctx == nullptr) {
    return Error::New("syslog: tls settings: " + takeSslError("cannot create context"));
  }
  SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client breaks off the handshake when the certificate fails
  // verification; with SSL_VERIFY_NONE it carries on regardless.
  SSL_CTX_set_verify(cfg->ctx, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (pool != nullptr && pool->impl() != nullptr) {
    // The given pool replaces the system's roots and is not added to them. The context takes its
    // own reference to the store, so the pool may be destroyed afterwards.
    SSL_CTX_set1_cert_store(cfg->ctx, pool->impl()->store);
  } else if (SSL_CTX_set_default_verify_paths(cfg->ctx) != 1) {
    return Error::New("syslog: tls settings: " + takeSslError("cannot load the system's roots"));
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Result<std::shared_ptr<Conn>> DialTLS(const TlsConfig& cfg, const std::string& host,
                                      std::int64_t port, const DialLimits& limits) {
  const auto deadline = DeadlineAfter(limits.dialTimeout);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string where =
      (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + std::to_string(port);
  if (name.empty() && !cfg.insecure) {
    return Error::New("syslog: tls to " + where +
                      ": no server name to verify the certificate against (set IP, or Insecure)");
  }
  auto fd = DialTCPSocket(host, port, limits, deadline);
  if (!fd.ok()) return fd.error();

  ERR_clear_error();
  SSL* ssl = SSL_new(cfg.ctx);
  BIO* bio = ssl != nullptr ? BIO_new(sockBioMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    ::close(*fd);
    return Error::New("syslog: tls to " + where + ": " + takeSslError("out of memory"));
  }
  auto* sb = new SockBio;
  sb->fd = *fd;
  BIO_set_data(bio, sb);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // From here on the connection object owns ssl and the descriptor. It is
  // not reachable by Close until it is returned: the client's canceller is
  // what ends a handshake early.
  auto conn = std::make_shared<TlsConn>(*fd, ssl, sb, limits);

  bool ip = isIPAddress(name);
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg.insecure) {
    bool ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                 : SSL_set1_host(ssl, name.c_str()) == 1;
    if (!ok) {
      return Error::New("syslog: tls to " + where + ": " + takeSslError("cannot set server name"));
    }
  }
  const std::string failed = "syslog: tls handshake with " + where + ": ";
  for (;;) {
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      const WaitResult w = WaitFd(*fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                                  limits.cancel.get());
      if (w == WaitResult::Ready) continue;
      if (w == WaitResult::TimedOut) {
        std::string text = failed;
        text += "timed out after ";
        text += DurationText(limits.dialTimeout);
        return Error::Timeout(std::move(text));
      }
      if (w == WaitResult::Cancelled) return Error::New(failed + "the client is closing");
      std::string text = failed;
      text += "poll: ";
      text += ErrnoText(errno);
      return Error::New(std::move(text));
    }
    long verify = SSL_get_verify_result(ssl);
    std::string why;
    if (verify != X509_V_OK) {
      why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (code == SSL_ERROR_SYSCALL && errno != 0) {
      why = ErrnoText(errno);
    } else {
      why = takeSslError("unexpected end of file");
    }
    ERR_clear_error();
    return Error::New(failed + why);
  }
  ERR_clear_error();
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace detail
}  // namespace orvik::targets
