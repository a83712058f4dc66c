// The systemd journal target: sends every record to the local journal as one
// entry of its native protocol, with the message, the priority, the
// identifier, the caller and every field as journal fields of their own.
// Also its options and their JSON configuration form.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Target.h"

namespace orvik::targets {

// Where the journal listens for native-protocol datagrams.
inline constexpr std::string_view DefaultJournalSocket = "/run/systemd/journal/socket";
inline constexpr std::chrono::nanoseconds DefaultJournalSendTimeout = std::chrono::seconds(10);

// Owned by the caller; a target keeps a shared reference and only reads it.
// Plain data: not synchronised, so do not change it while a target uses it.
struct JournalOptions {
  // SYSLOG_IDENTIFIER of every entry; empty means the program's short name
  // (its zeroth argument without the directory).
  std::string Identifier;
  // The journal's native socket; empty means DefaultJournalSocket. A journal
  // namespace listens on /run/systemd/journal.NAMESPACE/socket.
  std::string Socket;
  // How long one entry may wait for room in the journal's receive queue
  // before Write fails; 0 waits as long as it takes.
  std::chrono::nanoseconds SendTimeout = DefaultJournalSendTimeout;

  // Rules: Socket fits a UNIX socket address (at most 107 bytes, no NUL
  // byte); SendTimeout is not negative. Init checks them too.
  Error CheckValid() const;

  // The JSON configuration object with the keys "identifier", "socket" and
  // "sendTimeout" (a duration text such as "10s" or "250ms", as the syslog
  // target's options write durations). A text that is not valid UTF-8 is
  // written as the syslog options write one. Never throws; empty only when
  // memory runs out.
  std::string ToJSON() const;
  // Reads a JSON object with those keys; missing keys keep their defaults.
  // Fails on text that is not a JSON object, on an unknown key, on a value
  // of the wrong type, on a socket path with a NUL byte and on a duration
  // text that does not parse, naming the key.
  static Result<JournalOptions> FromJSON(std::string_view json);

  friend bool operator==(const JournalOptions&, const JournalOptions&) = default;
};

namespace detail {
class JournalSocket;
}

// Each entry carries MESSAGE (the record's message, not the formatter's
// bytes, which the target ignores), PRIORITY (the syslog target's severity
// of the record's level), SYSLOG_IDENTIFIER, then CODE_FILE, CODE_LINE and
// CODE_FUNC from the logging call's source location (the file name in full
// as the compiler gave it); a record without a location gets CODE_FILE and
// CODE_LINE from its caller text split at its last ':', and none of them
// when that is empty. Then one journal field per record field, logger
// fields first. Field keys become journal keys: letters upper-cased, every
// other byte outside A-Z and 0-9 turned into '_', leading underscores
// dropped, cut to 64 bytes; a key that then starts with a digit or names
// one of the six fields above gets the prefix "FIELD_", and one with nothing
// left is "FIELD". Values are the plain formatter's renderings without its
// quotes. The journal drops an entry of more than about a thousand fields
// whole, so only a record's first 990 fields are sent, followed by
// ORVIK_FIELDS_LEFT_OUT (how many were not). The journal stamps entries
// with the time it receives them.
//
// Write runs on the target's host worker only. Shutdown may overlap a Write
// that is still running (after a shutdown deadline): that Write ends within
// SendTimeout and the socket is closed after it. After Shutdown, Write fails.
class Journal final : public Target {
 public:
  // Use NewJournalTarget.
  explicit Journal(std::shared_ptr<const JournalOptions> params) noexcept;
  ~Journal() override;

  // Checks the options and that the journal's socket accepts datagrams:
  // "journal: cannot reach PATH: REASON" when it is missing or nobody
  // listens. Fails at once in a library built without journal support.
  Error Init() override;
  // In a child made by fork(): Init with a fresh lock (a parent thread may
  // have held the copied one at the fork). The inherited socket is a
  // datagram socket: dropping the child's copy closes it with a plain
  // close(), which the parent's copy does not notice.
  Error InitAfterFork() override;
  // Sends the record as one entry: one datagram, or a sealed memory file
  // passed over the socket when the entry is too large for one. Returns
  // bytes.size(). Fails with the platform's reason when the journal has gone
  // away, and after SendTimeout when its queue stays full; nothing is queued
  // or retried.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // Closes the socket (once no Write uses it any more).
  Error Shutdown() override;

  // The settings the target was made with.
  const std::shared_ptr<const JournalOptions>& Params() const noexcept { return params_; }

 private:
  std::shared_ptr<detail::JournalSocket> socket() const;

  std::shared_ptr<const JournalOptions> params_;
  std::string identifier_;  // written by Init, read by Write (same ordering as the host's)
  // Write's scratch space (host worker only).
  std::string entry_;
  std::string key_;
  Buffer value_;
  mutable std::mutex mu_;  // guards socket_ and shut_
  std::shared_ptr<detail::JournalSocket> socket_;
  bool shut_ = false;
  // The process whose InitAfterFork last replaced the lock.
  std::atomic<pid_t> forkedInto_{0};
};

// A target on `params` that neither checks the options nor opens anything.
// Fails with "params cannot be nil" when `params` is null.
Result<std::shared_ptr<Journal>> NewJournalTarget(std::shared_ptr<const JournalOptions> params);

}  // namespace orvik::targets
