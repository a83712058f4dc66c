// The RELP target: sends every formatted record as one syslog message over
// the reliable event logging protocol (RELP), which rsyslog's imrelp input
// speaks. Unlike plain syslog over TCP, the server answers every message, so
// the target knows which records it has taken, and a record the server had
// not answered when a connection broke is sent again on the next one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/Error.h"
#include "orvik/Target.h"
#include "orvik/targets/Syslog.h"  // FormatDefault, FormatRFC5424

namespace orvik::targets {

namespace detail {
class Canceller;
}  // namespace detail

inline constexpr std::int64_t DefaultRelpWindow = 128;
inline constexpr std::chrono::nanoseconds DefaultRelpDialTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds DefaultRelpSendTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds DefaultRelpAckTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds DefaultRelpCloseTimeout = std::chrono::seconds(5);

// Owned by the caller; a target keeps a shared reference and only reads it.
// Plain data: not synchronised, so do not change it while a target uses it.
struct RelpOptions {
  // Server address: an IPv4 or IPv6 address or a host name; empty means this
  // machine.
  std::string IP;
  // Server port, 1..65535 (RELP has no fixed port; rsyslog's examples use
  // 2514 or 20514).
  std::int64_t Port = 0;
  // The syslog tag; empty means the program's zeroth argument as received.
  std::string Tag;
  // The message form, as for the syslog target's TCP route: FormatDefault
  // ("<PRI> TIMESTAMP HOST TAG[PID]: TEXT") or FormatRFC5424. Each message is
  // one RELP "syslog" frame; the frame's length ends it, so neither form
  // carries a final newline or an octet count here.
  std::string Format;
  // The most records sent and not yet acknowledged by the server. A Write
  // that finds the window full waits for acknowledgements. 1 makes every
  // Write wait for its own record's acknowledgement (see Relp below).
  std::int64_t Window = DefaultRelpWindow;
  // Longest wait for one connection: the TCP connect and the server's answer
  // to "open" together.
  std::chrono::nanoseconds DialTimeout = DefaultRelpDialTimeout;
  // Longest one Write (and one Flush) may take in all: waiting for room in
  // the window, reconnecting while the server is away and sending again.
  // When it passes, the Write fails and its record is given up.
  std::chrono::nanoseconds SendTimeout = DefaultRelpSendTimeout;
  // Longest silence of the server while records wait for its answer; then
  // the connection is given up and they are sent again on a new one.
  std::chrono::nanoseconds AckTimeout = DefaultRelpAckTimeout;
  // Longest Shutdown may wait for the last acknowledgements and the server's
  // answer to "close".
  std::chrono::nanoseconds CloseTimeout = DefaultRelpCloseTimeout;

  // Rules: IP without a NUL byte; Port within 1..65535; Format one of the two known forms; Tag
  // without spaces and control characters; Window within 1..100000; every
  // time-out above zero. Init checks them too.
  Error CheckValid() const;

  // The JSON configuration object with the keys "ip" (left out when empty),
  // "port", "tag", "format" (left out when empty), "window", "dialTimeout",
  // "sendTimeout", "ackTimeout" and "closeTimeout". The time-outs are
  // duration texts as the log lines write them ("10s", "250ms", "1m30s");
  // text that is not valid UTF-8 is written as the syslog options write it.
  // Never throws; empty only when memory runs out.
  std::string ToJSON() const;
  // Reads a JSON object with those keys; missing keys keep their defaults.
  // Fails on text that is not a JSON object, on an unknown key, on a value
  // of the wrong type or form and on an ip with a NUL byte, naming the key.
  // The values' ranges are CheckValid's to check.
  static Result<RelpOptions> FromJSON(std::string_view json);

  friend bool operator==(const RelpOptions&, const RelpOptions&) = default;
};

// What a RELP target did with the records it was given. Every record whose
// Write succeeded is, at any moment, in exactly one of Acknowledged,
// Refused, Abandoned and Pending.
struct RelpStats {
  // Answered "200" by the server: written, as far as the protocol can tell.
  std::uint64_t Acknowledged = 0;
  // Answered with another status: the server will not keep them, and they
  // are not sent again.
  std::uint64_t Refused = 0;
  // Still unanswered when Shutdown gave up (close time-out, or a Write still
  // stuck at a shutdown deadline): not known to be written (the server may
  // still have them).
  std::uint64_t Abandoned = 0;
  // Taken and not yet answered.
  std::uint64_t Pending = 0;
  // Records whose Write failed (no answer, or no connection, for the whole
  // send time-out; or refused at once). The engine counts these as errors.
  // They are not sent again, but one that was already sent may still reach
  // a server that was only slow.
  std::uint64_t Failed = 0;
  // Sends of a record again on a new connection after the old one broke
  // before the server answered. The server may have kept the first copy:
  // these records can arrive twice.
  std::uint64_t Resent = 0;
  // Connections opened (the first one included).
  std::uint64_t Connections = 0;
};

// Counting. A record is counted as written (the engine's logged counter of
// the target) only once the server has acknowledged it: the target settles
// its records itself (Target::SettlesLater), so a Write that returns success
// counts nothing yet. Write returns once the record is sent and fewer than
// Window records are unanswered; each answer then counts its record as
// logged ("200") or as an error (any other status, named in the next Flush's
// or Shutdown's error). Records still unanswered when Shutdown gives up are
// counted as dropped, in Stats().Abandoned, and named in Shutdown's error;
// never as written. Flush waits until every taken record is answered, so a
// successful engine Flush or Shutdown leaves none unsettled.
//
// Losses and duplicates. When a connection breaks (the server closes, sends
// "serverclose", stops answering for AckTimeout, or the socket fails), the
// target connects again and sends every unanswered record again, in order.
// A server that crashed after keeping a record but before answering gets
// that record twice: RELP delivers at least once, not exactly once. What the
// server does after its answer is its own: rsyslog answers once a message is
// in its main queue, so with an in-memory queue a crash of rsyslog itself
// can still lose acknowledged records.
//
// TLS is not offered on this route yet: plain TCP only.
//
// Threads. Write and Flush run on the target's host worker. Shutdown may
// overlap a Write still running after a shutdown deadline, or an Init still
// dialling: it wakes them, they fail, and it abandons what is unanswered.
// Stats may be called from any thread.
class Relp final : public Target {
 public:
  // Use NewRelpTarget.
  explicit Relp(std::shared_ptr<const RelpOptions> params) noexcept;
  ~Relp() override;

  // Checks the options and opens the first connection (TCP and "open"); on
  // failure nothing stays open.
  Error Init() override;
  // In a child made by fork(): drops the parent's connection without any
  // I/O on it (the parent goes on with it and with its unanswered records),
  // then connects afresh.
  Error InitAfterFork() override;
  // Sends `bytes` as one message with the severity of the record's level
  // (a final newline is not sent). Returns bytes.size() once the record is
  // sent and the window has room again; fails after the send time-out.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // Waits, within the send time-out, until every record taken is answered.
  Error Flush() override;
  // Waits at most the close time-out for the answers still due, closes the
  // session ("close" and its answer) and the connection. Later Writes fail.
  Error Shutdown() override;

  // Keeps the engine's settlements: records are counted when answered.
  bool SettlesLater(std::shared_ptr<Settlements> settlements) override;

  RelpStats Stats() const noexcept;
  const std::shared_ptr<const RelpOptions>& Params() const noexcept { return params_; }

 private:
  struct Record {
    std::uint64_t seq = 0;    // which Write took it
    std::uint64_t txnr = 0;   // on the current connection; 0 while not sent on it
    bool sentBefore = false;  // sent on an earlier connection
    std::string msg;
  };
  using Clock = std::chrono::steady_clock;

  // All below run with ioMu_ held.
  Error connect(Clock::time_point deadline, bool retry);
  Error handshake(Clock::time_point deadline);
  void dropConnection();
  Error sendUnsent(Clock::time_point deadline);
  Error sendBytes(std::string_view bytes, Clock::time_point deadline);
  Error readAvailable();
  Error handleFrame(std::uint64_t txnr, std::string_view command, std::string_view data);
  // Until at most `most` records are unanswered; `bound` names the time-out
  // behind `deadline` in its error.
  Error waitAnswers(std::size_t most, Clock::time_point deadline, std::chrono::nanoseconds bound);
  Error closeSession(Clock::time_point deadline);
  Error takeRefusals();
  void publishPending() noexcept;
  Error cancelled() const;

  std::shared_ptr<const RelpOptions> params_;
  std::string tag_, hostname_;

  // Serialises Write, Flush, Init and Shutdown, which all do I/O on the
  // connection. Shutdown throws cancel_ before it waits for the lock, so a
  // Write or Init holding it returns soon.
  std::mutex ioMu_;
  std::shared_ptr<detail::Canceller> cancel_;
  int fd_ = -1;
  std::string in_;  // bytes received and not yet parsed
  std::uint64_t nextTxnr_ = 1;
  std::uint64_t closeTxnr_ = 0;  // the "close" frame's number while its answer is due
  bool closeAnswered_ = false;
  bool ready_ = false;    // Init succeeded
  bool stopped_ = false;  // Shutdown ran
  std::deque<Record> pending_;
  Clock::time_point lastHeard_{};  // last send or receive on the connection
  std::uint64_t lastSeq_ = 0;      // the last Write's number
  std::uint64_t current_ = 0;      // the Write running now (0: none)
  bool ownRefused_ = false;        // that Write's record was refused
  std::uint64_t refusedSinceReport_ = 0;
  std::string lastRefusal_;

  // Written with ioMu_ held; relaxed: each is a counter read on its own.
  // Set once, before Init; the engine's counters of this target.
  std::shared_ptr<Settlements> settlements_;
  std::atomic<std::uint64_t> acknowledged_{0}, refused_{0}, abandoned_{0}, pendingCount_{0},
      failed_{0}, resent_{0}, connections_{0};
  std::atomic<pid_t> forkedInto_{0};
};

// A target on `params`; it neither checks the options nor connects. Fails
// with "params cannot be nil" when `params` is null.
Result<std::shared_ptr<Relp>> NewRelpTarget(std::shared_ptr<const RelpOptions> params);

}  // namespace orvik::targets
