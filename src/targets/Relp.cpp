/*
 * Delivers log records to a RELP server over TCP and keeps each in pending_ until the server
 * answers it or the target gives it up. Write queues a record, sendUnsent sends whatever has no
 * transaction number yet, and waitAnswers waits until few enough are outstanding; readAvailable
 * passes the answers to handleFrame, which removes the records. When a connection breaks,
 * dropConnection resets the numbers, and sendUnsent repeats the unanswered records on a new one.
 * ioMu_ serialises Init, Write, Flush and Shutdown, and cancel_ lets Shutdown wake whoever holds
 * it.
 */
#include "orvik/targets/Relp.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "orvik/LogRec.h"
#include "targets/Duration.h"
#include "targets/OptionText.h"
#include "targets/RelpFrame.h"
#include "targets/SyslogConn.h"
#include "targets/SyslogFormat.h"

namespace orvik::targets {

namespace {

using detail::DeadlineAfter;
using detail::WaitFd;
using detail::WaitResult;

// CheckValid's message spells this limit out as text, so the two must change together.
constexpr std::int64_t MaxWindow = 100000;
// The largest answer we accept from the server; its answers are a status
// line and, for "open", a few offers.
constexpr std::size_t MaxAnswer = 64 * 1024;
constexpr std::string_view OpenOffers = "relp_version=0\nrelp_software=orvik\ncommands=syslog";
// connect doubles its pause from the first value up to the longest: 5, 10, 20, 40, 80, 160 and
// then 200 ms.
constexpr auto FirstRetryPause = std::chrono::milliseconds(5);
constexpr auto LongestRetryPause = std::chrono::milliseconds(200);

// gethostname need not terminate a name that it cuts short. The buffer is zeroed and its last byte
// withheld from the call, so the text ends in any case.
std::string machineHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// An address with a colon gets brackets to keep the port apart: "::1" with port 20514 gives
// "[::1]:20514", and an empty IP gives "localhost:20514".
std::string where(const RelpOptions& o) {
  const std::string host = o.IP.empty() ? "localhost" : o.IP;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(o.Port);
  return host + ":" + std::to_string(o.Port);
}

// True when the "commands=" offer of an answer to "open" names `cmd`.
bool offersCommand(std::string_view data, std::string_view cmd) {
  // Both loops run while the position is at most the size, so that a last line or item without a
  // separator is still looked at; the step past its end then stops them. Names are compared whole:
  // "commands=syslog,other" offers "syslog", "commands=syslogx" does not. The first "commands="
  // line decides.
  std::size_t pos = 0;
  while (pos <= data.size()) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(pos, end - pos);
    if (line.substr(0, 9) == "commands=") {
      line.remove_prefix(9);
      std::size_t p = 0;
      while (p <= line.size()) {
        std::size_t comma = line.find(',', p);
        if (comma == std::string_view::npos) comma = line.size();
        if (line.substr(p, comma - p) == cmd) return true;
        p = comma + 1;
      }
      return false;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

// ---- options ----

Error RelpOptions::CheckValid() const {
  // A NUL would cut the address short in the calls that take it.
  if (IP.find('\0') != std::string::npos) return Error::New("relp options: ip contains a NUL byte");
  if (Port < 1 || Port > 65535) {
    return Error::New("relp options: port " + std::to_string(Port) + " is not within 1..65535");
  }
  if (Format != FormatDefault && Format != FormatRFC5424) {
    return Error::New("relp options: unknown format \"" + Format +
                      "\" (want empty or \"rfc5424\")");
  }
  for (char c : Tag) {
    // As unsigned values, bytes from 0x80 up pass, so a UTF-8 tag is accepted; as signed chars
    // they would be negative and be taken for control characters. A space is refused because
    // spaces separate the fields of a syslog header.
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) {
      return Error::New("relp options: tag contains a space or a control character");
    }
  }
  if (Window < 1 || Window > MaxWindow) {
    return Error::New("relp options: window " + std::to_string(Window) +
                      " is not within 1..100000");
  }
  const std::pair<const char*, std::chrono::nanoseconds> timeouts[] = {
      {"dial", DialTimeout}, {"send", SendTimeout}, {"ack", AckTimeout}, {"close", CloseTimeout}};
  for (const auto& [name, d] : timeouts) {
    if (d.count() <= 0) {
      return Error::New(std::string("relp options: ") + name + " timeout must be above zero, got " +
                        detail::DurationText(d));
    }
  }
  return {};
}

std::string RelpOptions::ToJSON() const {
  try {
    nlohmann::ordered_json j;
    if (!IP.empty()) j["ip"] = detail::TextToJSON(IP);
    j["port"] = Port;
    j["tag"] = detail::TextToJSON(Tag);
    if (!Format.empty()) j["format"] = detail::TextToJSON(Format);
    j["window"] = Window;
    j["dialTimeout"] = detail::DurationText(DialTimeout);
    j["sendTimeout"] = detail::DurationText(SendTimeout);
    j["ackTimeout"] = detail::DurationText(AckTimeout);
    j["closeTimeout"] = detail::DurationText(CloseTimeout);
    return detail::DumpOptions(j);
  } catch (...) {
    return {};
  }
}

// The one pointer that is set for a key picks both the reader and the member it fills; a key that
// sets none is an error. Absent keys keep their defaults. Ranges are left to CheckValid: a port of
// 70000 is read here and refused by Init.
Result<RelpOptions> RelpOptions::FromJSON(std::string_view json) {
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("relp options: not valid JSON");
  if (!j.is_object()) {
    return Error::New(std::string("relp options: want a JSON object, got ") + j.type_name());
  }
  RelpOptions o;
  auto wrong = [](const std::string& key, const char* want, const nlohmann::json& v) {
    return Error::New("relp options: \"" + key + "\" must be " + want + ", got " + v.type_name());
  };
  for (const auto& [key, v] : j.items()) {
    std::string* text = key == "ip"       ? &o.IP
                        : key == "tag"    ? &o.Tag
                        : key == "format" ? &o.Format
                                          : nullptr;
    std::int64_t* number = key == "port" ? &o.Port : key == "window" ? &o.Window : nullptr;
    std::chrono::nanoseconds* duration = key == "dialTimeout"    ? &o.DialTimeout
                                         : key == "sendTimeout"  ? &o.SendTimeout
                                         : key == "ackTimeout"   ? &o.AckTimeout
                                         : key == "closeTimeout" ? &o.CloseTimeout
                                                                 : nullptr;
    if (text != nullptr) {
      if (!detail::TextFromJSON(v, *text)) return wrong(key, "a string", v);
      if (text == &o.IP && o.IP.find('\0') != std::string::npos) {
        return Error::New("relp options: ip contains a NUL byte");
      }
    } else if (number != nullptr) {
      if (Error err = detail::IntegerFromJSON("relp options", key, v, *number)) return err;
    } else if (duration != nullptr) {
      if (!v.is_string()) return wrong(key, "a duration text such as \"10s\"", v);
      if (Error err =
              detail::ReadDurationOption("relp options", key, v.get<std::string>(), *duration)) {
        return err;
      }
    } else {
      return Error::New("relp options: unknown key \"" + key + "\"");
    }
  }
  return o;
}

// ---- target ----

Relp::Relp(std::shared_ptr<const RelpOptions> params) noexcept
    : params_(std::move(params)), cancel_(std::make_shared<detail::Canceller>()) {}

Relp::~Relp() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the counters without ioMu_, so it does not wait for a running Write; the numbers in one
// result may therefore stem from slightly different moments.
RelpStats Relp::Stats() const noexcept {
  RelpStats s;
  s.Acknowledged = acknowledged_.load(std::memory_order_relaxed);
  s.Refused = refused_.load(std::memory_order_relaxed);
  s.Abandoned = abandoned_.load(std::memory_order_relaxed);
  s.Pending = pendingCount_.load(std::memory_order_relaxed);
  s.Failed = failed_.load(std::memory_order_relaxed);
  s.Resent = resent_.load(std::memory_order_relaxed);
  s.Connections = connections_.load(std::memory_order_relaxed);
  return s;
}

// With a receiver set, handleFrame and Shutdown report records to it as Written, Failed or
// Dropped. A record that fails within its own Write is not reported here, as that Write returns
// the error. A null receiver turns the reports off.
bool Relp::SettlesLater(std::shared_ptr<Settlements> settlements) {
  settlements_ = std::move(settlements);
  return settlements_ != nullptr;
}

// Stats reads this copy of the size because it does not hold ioMu_; call it after each change to
// the length of pending_.
void Relp::publishPending() noexcept {
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
}

Error Relp::cancelled() const { return Error::New("relp: " + where(*params_) + ": shutting down"); }

Error Relp::Init() {
  if (params_ == nullptr) return Error::New("params cannot be nil");
  if (Error err = params_->CheckValid()) return err;
  std::lock_guard<std::mutex> lock(ioMu_);
  // Shutdown is final: nothing here clears stopped_, so unlike the journal target this one cannot
  // be started again.
  if (stopped_) return Error::New("relp: target is shut down");
  tag_ = params_->Tag.empty() ? std::string(program_invocation_name) : params_->Tag;
  hostname_ = machineHostname();
  // A repeated Init starts over with a new connection, but keeps the unanswered records and marks
  // them for sending again.
  dropConnection();
  if (Error err = connect(DeadlineAfter(params_->DialTimeout), /*retry=*/false)) return err;
  ready_ = true;
  return {};
}

Error Relp::InitAfterFork() {
  // The child's only thread (RestartAfterFork registers its targets before
  // any of their workers start). ioMu_ may be a copy of a lock a parent
  // thread held at the fork: a fresh one takes its place (the old one has
  // nothing to release). The connection, the canceller's descriptor and the
  // unanswered records are the parent's: the child's copies of the
  // descriptors are closed without any I/O, and the records stay with the
  // parent, which sends them.
  const pid_t self = ::getpid();
  // A second call in the same child sees its own pid and must not reset again: by then the lock,
  // the connection and the queue are the child's own.
  if (forkedInto_.exchange(self, std::memory_order_acq_rel) == self) return Init();
  std::construct_at(&ioMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  pending_.clear();
  publishPending();
  cancel_->AbandonAfterFork();
  cancel_ = std::make_shared<detail::Canceller>();
  ready_ = false;
  return Init();
}

// Transaction numbers hold for one connection, so records that had one go back to 0, which
// sendUnsent takes as "to be sent"; sentBefore makes their next sending count as resent. Records
// that had no number yet stay as they are. Calling this without a connection, or twice, does no
// harm.
void Relp::dropConnection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  closeTxnr_ = 0;
  for (Record& r : pending_) {
    if (r.txnr != 0) {
      r.txnr = 0;
      r.sentBefore = true;
    }
  }
}

// Dials and opens a session. One attempt is limited by the dial time-out as well as by the
// deadline; with `retry` set, attempts go on until the deadline. The caller must have closed the
// old connection, since fd_ is overwritten.
Error Relp::connect(Clock::time_point deadline, bool retry) {
  const RelpOptions& p = *params_;
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(FirstRetryPause);
  for (;;) {
    if (cancel_->Cancelled()) return cancelled();
    const auto dialDeadline = std::min(deadline, DeadlineAfter(p.DialTimeout));
    detail::DialLimits limits{p.DialTimeout, p.SendTimeout, cancel_};
    Error last;
    auto fd = detail::DialTCPSocket(p.IP, p.Port, limits, dialDeadline);
    if (fd.ok()) {
      fd_ = *fd;
      in_.clear();
      // Numbering starts afresh with each connection. dropConnection has set the records' old
      // numbers to 0, so an answer cannot match a number from an earlier connection.
      nextTxnr_ = 1;
      closeTxnr_ = 0;
      lastHeard_ = Clock::now();
      last = handshake(dialDeadline);
      if (!last) {
        connections_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
      dropConnection();
    } else {
      last = fd.error();
    }
    if (cancel_->Cancelled()) return cancelled();
    if (!retry) return last;
    // Gives up now if the pause would reach the deadline: with 50 ms left and a pause of 80 ms, no
    // further attempt is made.
    if (Clock::now() + pause >= deadline) {
      return Error::Timeout("relp: no connection to " + where(p) + " within " +
                            detail::DurationText(p.SendTimeout) + ": " + last.Message());
    }
    // A pause that Shutdown cuts short (a descriptor of -1 is not polled).
    if (WaitFd(-1, 0, DeadlineAfter(pause), cancel_.get()) == WaitResult::Cancelled) {
      return cancelled();
    }
    pause = std::min<std::chrono::nanoseconds>(pause * 2, LongestRetryPause);
  }
}

// Sends "open" and reads up to the first whole frame, which must be its answer, with status 200
// and the "syslog" command on offer. It fills in_ itself instead of calling readAvailable, whose
// handleFrame would look for a record to match the answer. On failure connect drops the
// connection.
Error Relp::handshake(Clock::time_point deadline) {
  const std::uint64_t txnr = nextTxnr_;
  nextTxnr_ = detail::NextRelpTxnr(nextTxnr_);
  std::string frame;
  detail::AppendRelpFrame(frame, txnr, "open", OpenOffers);
  const std::string at = "relp: open " + where(*params_) + ": ";
  if (Error err = sendBytes(frame, deadline)) return err;
  for (;;) {
    detail::RelpFrame f;
    std::size_t used = 0;
    std::string why;
    switch (detail::ParseRelpFrame(in_, MaxAnswer, f, used, why)) {
      case detail::RelpParse::Malformed:
        return Error::New(at + "malformed answer: " + why);
      case detail::RelpParse::Frame: {
        if (f.command != "rsp" || f.txnr != txnr) {
          return Error::New(at + "unexpected \"" + std::string(f.command) + "\" frame");
        }
        int code = 0;
        std::string_view text;
        if (!detail::ParseRelpStatus(f.data, code, text)) {
          return Error::New(at + "answer without a status");
        }
        if (code != 200) {
          return Error::New(at + "refused: " + std::to_string(code) + " " + std::string(text));
        }
        if (!offersCommand(f.data, "syslog")) {
          return Error::New(at + "the server does not offer the \"syslog\" command");
        }
        in_.erase(0, used);
        return {};
      }
      case detail::RelpParse::NeedMore:
        break;
    }
    switch (WaitFd(fd_, POLLIN, deadline, cancel_.get())) {
      case WaitResult::Ready:
        break;
      case WaitResult::TimedOut:
        return Error::Timeout(at + "no answer within " +
                              detail::DurationText(params_->DialTimeout));
      case WaitResult::Cancelled:
        return cancelled();
      case WaitResult::Failed:
        return Error::New(at + "poll: " + detail::ErrnoText(errno));
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return Error::New(at + "the server closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Error::New(at + "read: " + detail::ErrnoText(errno));
    }
    in_.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends all of `bytes` or fails. After a write error, a poll failure or a time-out the connection
// has been dropped, which callers recognise by fd_ < 0; a cancelled wait leaves it open for the
// caller to drop.
Error Relp::sendBytes(std::string_view bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0) return Error::New("relp: " + where(*params_) + ": connection lost");
    // MSG_NOSIGNAL turns a connection closed by the server into an EPIPE error instead of a
    // SIGPIPE, which by default ends the process. MSG_DONTWAIT leaves all waiting to WaitFd, where
    // the deadline and Shutdown can end it.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Error err = Error::New("relp: " + where(*params_) + ": write: " + detail::ErrnoText(errno));
      // Answers the server sent before the connection broke still count:
      // each one read here is a record not sent twice.
      (void)readAvailable();
      dropConnection();
      return err;
    }
    // Answers are read while waiting, so that a server blocked on sending
    // them to us never stops reading from us.
    switch (WaitFd(fd_, POLLOUT | POLLIN, deadline, cancel_.get())) {
      case WaitResult::Ready:
        // Once the connection is gone, the rest of `bytes` must not go out on another: its frames
        // carry the old connection's numbers.
        if (Error err = readAvailable(); err && fd_ < 0) return err;
        break;
      case WaitResult::TimedOut:
        // Part of a frame may be out: the connection cannot carry another.
        dropConnection();
        return Error::Timeout("relp: " + where(*params_) + ": write: timed out after " +
                              detail::DurationText(params_->SendTimeout) +
                              " (the server does not read)");
      case WaitResult::Cancelled:
        return cancelled();
      case WaitResult::Failed: {
        Error err = Error::New("relp: " + where(*params_) + ": poll: " + detail::ErrnoText(errno));
        dropConnection();
        return err;
      }
    }
  }
  // Restarts the silence that waitAnswers measures. Otherwise a server left idle for longer than
  // the ack time-out would count as silent as soon as new records are sent.
  lastHeard_ = Clock::now();
  return {};
}

// Takes in what has arrived, without waiting, and acts on each whole frame; an incomplete one
// stays in in_ for the next call. When this returns an error, the connection is already closed and
// the unanswered records are marked for sending again.
Error Relp::readAvailable() {
  if (fd_ < 0) return Error::New("relp: " + where(*params_) + ": connection lost");
  bool closed = false;
  std::string readErr;
  for (;;) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      closed = true;
      readErr = detail::ErrnoText(errno);
    }
    break;
  }
  // The answers that came before a close still count.
  std::size_t off = 0;
  Error err;
  while (!err) {
    detail::RelpFrame f;
    std::size_t used = 0;
    std::string why;
    const auto r =
        detail::ParseRelpFrame(std::string_view(in_).substr(off), MaxAnswer, f, used, why);
    if (r == detail::RelpParse::NeedMore) break;
    if (r == detail::RelpParse::Malformed) {
      err = Error::New("relp: " + where(*params_) + ": malformed frame from the server: " + why);
      break;
    }
    off += used;
    err = handleFrame(f.txnr, f.command, f.data);
  }
  if (err) {
    dropConnection();
    return err;
  }
  in_.erase(0, off);
  if (off > 0) lastHeard_ = Clock::now();
  if (closed) {
    dropConnection();
    return Error::New("relp: " + where(*params_) + ": the server closed the connection" +
                      (readErr.empty() ? std::string() : ": " + readErr));
  }
  return {};
}

// An error from here makes readAvailable drop the connection. A refused record is not such an
// error: it is settled and not sent again, and the session goes on.
Error Relp::handleFrame(std::uint64_t txnr, std::string_view command, std::string_view data) {
  if (command == "serverclose") {
    return Error::New("relp: " + where(*params_) + ": the server ended the session");
  }
  if (command != "rsp") {
    return Error::New("relp: " + where(*params_) + ": unexpected \"" + std::string(command) +
                      "\" frame from the server");
  }
  // A closeTxnr_ of 0 means that no "close" has been sent, so it must not match a frame.
  if (txnr == closeTxnr_ && closeTxnr_ != 0) {
    closeAnswered_ = true;
    return {};
  }
  int code = 0;
  std::string_view text;
  if (!detail::ParseRelpStatus(data, code, text)) {
    return Error::New("relp: " + where(*params_) + ": answer without a status");
  }
  // Answers come in order: the first unanswered record is nearly always it.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [txnr](const Record& r) { return r.txnr == txnr; });
  if (it == pending_.end()) return {};  // a record given up by a failed Write
  if (code == 200) {
    acknowledged_.fetch_add(1, std::memory_order_relaxed);
    if (settlements_ != nullptr) settlements_->Written(1);
  } else if (it->seq == current_) {
    // The Write still running fails: the engine counts it as an error.
    ownRefused_ = true;
    lastRefusal_ = std::to_string(code) + " " + std::string(text);
  } else {
    // The Write of this record has already returned success, so the refusal is counted, and
    // takeRefusals reports it at the next Flush or Shutdown.
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (settlements_ != nullptr) settlements_->Failed(1);
    ++refusedSinceReport_;
    lastRefusal_ = std::to_string(code) + " " + std::string(text);
  }
  pending_.erase(it);
  publishPending();
  return {};
}

// Numbers every record that has no number and sends them together, in queue order. If the
// connection breaks, the next round connects anew and repeats what is unanswered: with records 1
// to 5 sent and 1 and 2 answered before the break, 3, 4 and 5 go out again.
Error Relp::sendUnsent(Clock::time_point deadline) {
  std::string frames;
  for (;;) {
    if (cancel_->Cancelled()) return cancelled();
    if (fd_ < 0) {
      if (Error err = connect(deadline, /*retry=*/true)) return err;
    }
    frames.clear();
    for (Record& r : pending_) {
      if (r.txnr != 0) continue;
      r.txnr = nextTxnr_;
      nextTxnr_ = detail::NextRelpTxnr(nextTxnr_);
      if (r.sentBefore) resent_.fetch_add(1, std::memory_order_relaxed);
      detail::AppendRelpFrame(frames, r.txnr, "syslog", r.msg);
    }
    if (frames.empty()) return {};
    Error err = sendBytes(frames, deadline);
    if (!err) return {};
    // Another round is worth it only if the connection broke with time left. A time-out has used
    // up the deadline, and after a cancel Shutdown is waiting for the lock.
    if (fd_ >= 0 || err.IsTimeout() || cancel_->Cancelled() || Clock::now() >= deadline) {
      return err;
    }
    // The connection broke: everything unanswered goes out again on a new one.
  }
}

// Returns once at most `most` records are unanswered: 0 waits for all of them, window - 1 makes
// room for one more. Broken connections are replaced along the way until the deadline. `bound`
// serves the error text alone, and lastBreak adds the latest reason to it.
Error Relp::waitAnswers(std::size_t most, Clock::time_point deadline,
                        std::chrono::nanoseconds bound) {
  Error lastBreak;
  while (pending_.size() > most) {
    if (cancel_->Cancelled()) return cancelled();
    // A record without a number has not gone out on this connection, so waiting for its answer
    // would be in vain.
    if (fd_ < 0 || std::any_of(pending_.begin(), pending_.end(),
                               [](const Record& r) { return r.txnr == 0; })) {
      if (Error err = sendUnsent(deadline)) return err;
      continue;
    }
    if (Error err = readAvailable()) {
      lastBreak = err;
      continue;
    }
    if (pending_.size() <= most) break;
    // While we only wait, nothing of ours carries the TCP acknowledgement
    // of the server's answers, and a server that sends small answers with
    // Nagle's algorithm holds the next ones until that acknowledgement
    // comes: delayed, it would stall every wait by tens of milliseconds.
    // Quick acknowledgements are asked for anew before each wait (the
    // kernel drops the mode again by itself).
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    // An ack time-out above one hour acts as one hour, which also keeps the addition from
    // overflowing for a huge value.
    const auto silentUntil =
        lastHeard_ + std::min<std::chrono::nanoseconds>(params_->AckTimeout, std::chrono::hours(1));
    // The earlier limit ends the wait: with 30 s to the deadline and 10 s of silence still
    // allowed, the poll ends after 10 s, and the connection is replaced while the call goes on.
    switch (WaitFd(fd_, POLLIN, std::min(deadline, silentUntil), cancel_.get())) {
      case WaitResult::Ready:
        break;
      case WaitResult::TimedOut:
        if (Clock::now() >= deadline) {
          return Error::Timeout("relp: " + where(*params_) + ": " +
                                std::to_string(pending_.size()) +
                                " records not acknowledged within " + detail::DurationText(bound) +
                                (lastBreak ? " (" + lastBreak.Message() + ")" : std::string()));
        }
        // The server has been silent for the whole ack time-out: a new
        // connection takes the unanswered records.
        lastBreak = Error::New("relp: " + where(*params_) + ": no answer for " +
                               detail::DurationText(params_->AckTimeout));
        dropConnection();
        break;
      case WaitResult::Cancelled:
        return cancelled();
      case WaitResult::Failed:
        lastBreak = Error::New("relp: " + where(*params_) + ": poll: " + detail::ErrnoText(errno));
        dropConnection();
        break;
    }
  }
  return {};
}

// Success means that the record was sent, not that the server has confirmed it: the answer may
// come during a later Write, Flush or Shutdown. A full window makes Write wait for answers.
IOResult Relp::Write(std::string_view bytes, const LogRec& rec) {
  std::lock_guard<std::mutex> lock(ioMu_);
  if (stopped_) return {0, Error::New("relp: target is shut down")};
  if (!ready_) return {0, Error::New("relp: target is not initialised")};
  const RelpOptions& p = *params_;

  Record r;
  r.seq = ++lastSeq_;
  const int pri = detail::SeverityOf(rec.Level());
  const detail::Stamp now = detail::LocalNow();
  const int pid = static_cast<int>(::getpid());
  r.msg.reserve(bytes.size() + 128);
  if (p.Format == FormatRFC5424) {
    // The form starts with an octet count, as in "57 <14>1 ...", and the erase below leaves "<14>1
    // ...". If there were no space, npos + 1 would be 0 and nothing would be erased.
    detail::AppendRFC5424Form(r.msg, pri, now, hostname_, tag_, pid, bytes);
    // The octet count in front is the TCP route's framing; here the frame
    // carries the length.
    r.msg.erase(0, r.msg.find(' ') + 1);
  } else {
    detail::AppendNetForm(r.msg, pri, now, hostname_, tag_, pid, bytes);
    if (!r.msg.empty() && r.msg.back() == '\n') r.msg.pop_back();
  }

  // Tells handleFrame which refusal belongs to this call. It must be set before anything is sent,
  // as the answer can arrive while sendUnsent is still writing.
  current_ = r.seq;
  ownRefused_ = false;
  pending_.push_back(std::move(r));
  publishPending();
  const auto deadline = DeadlineAfter(p.SendTimeout);
  Error err = sendUnsent(deadline);
  // A window of 1 makes every Write wait for its own answer; with 128, the Write that brings the
  // queue to 128 waits until 127 are left.
  const auto window = static_cast<std::size_t>(p.Window);
  // A full window waits for one answer, not until it is half empty: that
  // was tried and was no faster (and, before the quick acknowledgements in
  // waitAnswers, twenty times slower).
  if (!err && pending_.size() >= window) err = waitAnswers(window - 1, deadline, p.SendTimeout);
  const std::uint64_t mine = current_;
  current_ = 0;

  if (ownRefused_) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    return {0,
            Error::New("relp: " + where(p) + ": the server refused the record: " + lastRefusal_)};
  }
  // The newest record is at the back if it is still queued. Its seq is compared because an answer
  // may have removed it and left an older one there; in that case it was acknowledged, and an
  // error that came afterwards does not fail this Write.
  if (!pending_.empty() && pending_.back().seq == mine) {
    if (!err) return {bytes.size(), {}};
    // Given up: not sent again. If it did reach the server before the
    // connection broke, it is there once; the engine counts it as an error.
    pending_.pop_back();
    publishPending();
    failed_.fetch_add(1, std::memory_order_relaxed);
    return {0, err};
  }
  // Answered already: acknowledged (a refusal was handled above).
  return {bytes.size(), {}};
}

Error Relp::takeRefusals() {
  if (refusedSinceReport_ == 0) return {};
  Error err =
      Error::New("relp: " + where(*params_) + ": the server refused " +
                 std::to_string(refusedSinceReport_) + " records (last: " + lastRefusal_ + ")");
  refusedSinceReport_ = 0;
  return err;
}

Error Relp::Flush() {
  std::lock_guard<std::mutex> lock(ioMu_);
  if (stopped_ || !ready_) return {};
  Error err = waitAnswers(0, DeadlineAfter(params_->SendTimeout), params_->SendTimeout);
  // Comes after the wait, so that refusals which arrived during it are reported by this Flush.
  // Taking them resets the count, so each is reported once.
  Error refused = takeRefusals();
  if (err && refused) return Error::New(err.Message() + "; " + refused.Message());
  return err ? err : refused;
}

// Needs an empty queue and an open connection. closeTxnr_ is set before the frame goes out, so
// that handleFrame can tell the answer to "close" from an answer to a record.
Error Relp::closeSession(Clock::time_point deadline) {
  closeTxnr_ = nextTxnr_;
  nextTxnr_ = detail::NextRelpTxnr(nextTxnr_);
  closeAnswered_ = false;
  std::string frame;
  detail::AppendRelpFrame(frame, closeTxnr_, "close", "");
  if (Error err = sendBytes(frame, deadline)) return err;
  while (!closeAnswered_ && fd_ >= 0) {
    switch (WaitFd(fd_, POLLIN, deadline, cancel_.get())) {
      case WaitResult::Ready:
        // The server's "serverclose" after its answer, or its end of the
        // connection, ends the wait as well.
        (void)readAvailable();
        break;
      case WaitResult::TimedOut:
        return Error::Timeout("relp: " + where(*params_) + ": close: no answer within " +
                              detail::DurationText(params_->CloseTimeout));
      case WaitResult::Cancelled:
        return cancelled();
      case WaitResult::Failed:
        return Error::New("relp: " + where(*params_) + ": poll: " + detail::ErrnoText(errno));
    }
  }
  return {};
}

Error Relp::Shutdown() {
  // A Write (or Init) that still holds the lock is one the engine gave up on
  // at its shutdown deadline: it is woken and fails, and nothing more is
  // waited for.
  bool cut = false;
  if (!ioMu_.try_lock()) {
    cut = true;
    // Must come before the blocking lock(): the holder may be waiting for a silent server and
    // would otherwise keep the lock until its own deadline.
    cancel_->Cancel();
    ioMu_.lock();
  }
  std::lock_guard<std::mutex> lock(ioMu_, std::adopt_lock);
  if (stopped_) return {};
  stopped_ = true;
  Error first;
  std::string more;
  auto add = [&](const Error& e) {
    if (!e) return;
    if (!first) {
      first = e;
    } else {
      more += "; " + e.Message();
    }
  };
  if (ready_ && !cut) {
    // One deadline covers both steps: of 5 s, 3 s spent on outstanding answers leave 2 s for the
    // "close".
    const auto deadline = DeadlineAfter(params_->CloseTimeout);
    if (!pending_.empty()) {
      if (Error err = waitAnswers(0, deadline, params_->CloseTimeout)) add(err);
    }
    // waitAnswers may have failed; with records unanswered or no connection, the "close" is
    // skipped and the connection is simply dropped.
    if (fd_ >= 0 && pending_.empty()) {
      if (Error err = closeSession(deadline)) add(err);
    }
  }
  dropConnection();
  ready_ = false;
  if (!pending_.empty()) {
    const std::size_t n = pending_.size();
    abandoned_.fetch_add(n, std::memory_order_relaxed);
    if (settlements_ != nullptr) settlements_->Dropped(n);
    pending_.clear();
    publishPending();
    add(Error::New("relp: " + where(*params_) + ": " + std::to_string(n) +
                   " records were not acknowledged before the target closed; they are "
                   "counted as abandoned, not as written"));
  }
  if (Error err = takeRefusals()) add(err);
  // A single error is returned unchanged, so a time-out can still be recognised as one; several
  // are joined into one new text.
  if (more.empty()) return first;
  return Error::New(first.Message() + more);
}

Result<std::shared_ptr<Relp>> NewRelpTarget(std::shared_ptr<const RelpOptions> params) {
  if (params == nullptr) return Error::New("params cannot be nil");
  return std::make_shared<Relp>(std::move(params));
}

}  // namespace orvik::targets
