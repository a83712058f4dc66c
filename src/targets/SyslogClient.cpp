#include "targets/SyslogClient.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "targets/SyslogFormat.h"

namespace orvik::targets::detail {

SyslogClient::SyslogClient(ClientSettings s)
    : s_(std::move(s)), limits_{s_.dialTimeout, s_.sendTimeout, cancel_}, hostname_(s_.hostname) {}

SyslogClient::~SyslogClient() { Close(); }

Error SyslogClient::Connect() {
  std::shared_ptr<Conn> old;
  std::thread oldWatcher;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (stopped_) return Error::New("syslog: client is closed");
    old = std::move(conn_);
    oldWatcher = std::move(watcher_);
  }
  if (old != nullptr) old->Close();  // the result does not matter here
  if (oldWatcher.joinable()) oldWatcher.join();

  Result<std::shared_ptr<Conn>> dialed = Error();
  switch (s_.network) {
    case Network::Local:
      dialed = DialLocal(s_.localPaths, limits_);
      break;
    case Network::TCP:
      dialed = DialTCP(s_.host, s_.port, limits_);
      break;
    case Network::TLS:
      dialed = DialTLS(*s_.tls, s_.host, s_.port, limits_);
      break;
  }
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<Conn> c = std::move(dialed).value();

  std::unique_lock<std::shared_mutex> lock(mu_);
  if (stopped_ || conn_ != nullptr) {
    // Closed while dialling (Close overlapping a reconnecting Send): the new
    // connection must not outlive the client's shutdown.
    lock.unlock();
    c->Close();
    return Error::New("syslog: client is closed");
  }
  if (s_.network != Network::Local) {
    if (hostname_.empty()) hostname_ = c->LocalAddress();
    watcher_ = std::thread(&SyslogClient::watch, this, c);
  }
  conn_ = std::move(c);
  return {};
}

void SyslogClient::watch(std::shared_ptr<Conn> c) {
  (void)pthread_setname_np(pthread_self(), "orvik-syslog");
  // Only the hang-up is asked for, never POLLIN: a TLS 1.3 server's session
  // tickets make the socket readable without anything for us, and the TLS
  // state must not be read here while the sender may be writing with it.
  // Our own Close shuts the socket down, which also ends this wait.
  pollfd p{c->Fd(), POLLRDHUP, 0};
  for (;;) {
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  if (!c->Closed()) drop(c);
}

void SyslogClient::drop(const std::shared_ptr<Conn>& c) {
  c->Close();
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (conn_ == c) conn_.reset();
}

std::shared_ptr<Conn> SyslogClient::current(std::string& hostname) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  hostname = hostname_;
  return conn_;
}

Error SyslogClient::writeMessage(Conn& c, const std::string& hostname, int severity,
                                 std::string_view text) {
  const int pri = (s_.priority & ~7) | severity;
  const Stamp now = LocalNow();
  const int pid = static_cast<int>(::getpid());
  std::string msg;
  msg.reserve(text.size() + 128);
  if (s_.network == Network::Local) {
    AppendLocalForm(msg, pri, now, s_.tag, pid, text, c.Stream());
  } else if (s_.rfc5424) {
    AppendRFC5424Form(msg, pri, now, hostname, s_.tag, pid, text);
  } else {
    AppendNetForm(msg, pri, now, hostname, s_.tag, pid, text);
  }
  return c.Write(msg);
}

Error SyslogClient::Send(int severity, std::string_view text) {
  std::string hostname;
  std::shared_ptr<Conn> c = current(hostname);
  if (c != nullptr) {
    // A stream whose peer already hung up would take a write or two and lose
    // them; go straight to a new connection instead.
    if (!c->Closed() && !c->PeerClosed() && writeMessage(*c, hostname, severity, text).ok()) {
      return {};
    }
    drop(c);
  }
  if (Error err = Connect()) return err;
  c = current(hostname);
  if (c == nullptr) return Error::New("syslog: connection lost");
  Error err = writeMessage(*c, hostname, severity, text);
  if (err) drop(c);
  return err;
}

Error SyslogClient::Close(SteadyClock::time_point deadline) {
  std::shared_ptr<Conn> c;
  std::thread w;
  // Before anything else: a dial or a write in progress on the sender's
  // thread ends now instead of at its time-out.
  cancel_->Cancel();
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    stopped_ = true;
    c = std::move(conn_);
    w = std::move(watcher_);
  }
  Error err;
  if (c != nullptr) err = c->Close(deadline);
  if (w.joinable()) w.join();
  return err;
}

void SyslogClient::AbandonAfterFork() noexcept {
  // Read without mu_: the child's only thread is here, and mu_ may be a copy
  // of a lock a parent thread held. A connection a parent thread had on its
  // stack only (dialled, or dropped, at the moment of the fork) keeps its
  // descriptor in the child; it closes on exec, and closing it would not
  // disturb the parent either.
  if (conn_ != nullptr) conn_->AbandonAfterFork();
  cancel_->AbandonAfterFork();
}

std::string SyslogClient::LocalAddress() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return conn_ != nullptr && !conn_->Closed() ? conn_->LocalAddress() : std::string();
}

bool SyslogClient::Connected() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return conn_ != nullptr && !conn_->Closed();
}

}  // namespace orvik::targets::detail
