// A real systemd-journald for tests: started by the test process inside a
// private mount namespace of its own, on a fresh tmpfs over /run, so that
// the journal's default socket is the test's and nothing on the host
// changes. Entries are read back with journalctl's JSON output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

class PrivateJournald {
 public:
  // Empty when journald tests can run here; otherwise why not (not root,
  // journald or journalctl missing, no private mount namespace). The first
  // call moves the calling thread into a private mount namespace: make it
  // on the main thread before any other thread starts, so that every thread
  // started later (engine workers, journalctl) shares it.
  static std::string Unavailable();

  PrivateJournald() = default;
  ~PrivateJournald();  // Stop, then the tmpfs goes
  PrivateJournald(const PrivateJournald&) = delete;
  PrivateJournald& operator=(const PrivateJournald&) = delete;

  // Mounts a fresh tmpfs over /run (once per object) with a configuration
  // drop-in (volatile storage, no rate limit, no forwarding), starts journald
  // as a child and waits at most 10 s for its native socket to take datagrams.
  bool Start(std::string* why);
  // SIGTERM, then waits at most 10 s (then SIGKILL) for journald to end. Its
  // socket file stays behind, with nobody receiving on it.
  void Stop();
  bool Running() const { return pid_ > 0; }

  // The entries whose SYSLOG_IDENTIFIER is `identifier`, oldest first.
  std::vector<nlohmann::json> Entries(std::string_view identifier) const;
  // Polls Entries until there are at least `n` or `timeout` passes.
  std::vector<nlohmann::json> WaitForEntries(
      std::string_view identifier, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // journald's own output, for failure messages.
  std::string Diagnostics() const;

 private:
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// A field of a journalctl JSON entry as bytes: a string as it is, an array
// of byte values (journalctl's form for unprintable data) decoded. Several
// values of one field come back joined by '\n' each, and a missing field is
// "<missing>".
std::string JournalValue(const nlohmann::json& entry, std::string_view key);

}  // namespace orvik::testing
