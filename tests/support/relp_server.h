// A private rsyslogd with the imrelp input on a free loopback port, for the
// RELP target's tests. Each message's raw text becomes one line of a file,
// written before the server answers the message (a direct main queue), so
// that what the server acknowledged survives even a SIGKILL of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvik::testing {

class RelpServer {
 public:
  // Prepares a folder and a free port; starts nothing.
  RelpServer();
  ~RelpServer();  // stops the server
  RelpServer(const RelpServer&) = delete;
  RelpServer& operator=(const RelpServer&) = delete;

  // True when rsyslogd and its imrelp module are installed.
  static bool Available();

  // Starts rsyslogd in the foreground as a child of this process and waits
  // at most 10 s until it listens. Again after Stop or Kill: the same folder,
  // port and output file, so it also restarts.
  bool Start(std::string* why = nullptr);
  // SIGTERM (then SIGKILL after 10 s) and reaped.
  void Stop();
  // SIGKILL: a crash. Reaped.
  void Kill();
  // SIGSTOP and SIGCONT: a server that stops reading and answering. Pause
  // returns once the process is stopped.
  void Pause() const;
  void Resume() const;
  bool Running() const { return pid_ > 0; }

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // The messages received so far, one per line, as sent.
  std::vector<std::string> Received() const;
  // Waits at most `timeout` until at least `n` messages were received.
  std::vector<std::string> WaitForCount(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // rsyslogd's own messages, for failure messages.
  std::string Diagnostics() const;

 private:
  bool listening() const;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvik::testing
