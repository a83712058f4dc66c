// Real syslog servers for integration tests: a private rsyslogd (and, when
// its files are present, syslog-ng) started with a project-owned
// configuration in a fresh folder under the current (build) folder, listening
// on a UNIX datagram socket, a UNIX stream socket, TCP and TLS on loopback.
// Everything the server receives is read back from its JSON output.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::testing {

// True when `text` has the shape `shape`: in the shape '#' stands for one
// digit, '?' for any one byte, '*' for any run of bytes; the rest is literal.
bool MatchesShape(std::string_view text, std::string_view shape);
// An RFC 3339 time to whole seconds (or with six fractional digits), ending
// in "Z" or a "+hh:mm" / "-hh:mm" offset.
bool IsRFC3339(std::string_view ts, bool micros);

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();
// A new empty folder under the current folder; its absolute path.
std::string MakeTempDir(const std::string& prefix);
// A MakeTempDir folder removed again at the end of its scope.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Test certificates made once per process with openssl (see pki/mk-pki.sh):
// the folder holding ca.pem, server.pem/key, otherca.pem, wrongname.pem/key.
const std::string& TestPki();

// One message as the server parsed it. `raw` is the message as received.
struct SyslogRecord {
  std::string input, pri, time, host, tag, prog, pid, msg, raw;
};

class SyslogServer {
 public:
  enum class Kind { Rsyslog, SyslogNg };

  // Prepares a folder and free ports; does not start anything. `pki` is the
  // folder the TLS input takes ca.pem, server.pem and server.key from.
  explicit SyslogServer(Kind kind = Kind::Rsyslog, std::string pki = TestPki());
  ~SyslogServer();  // stops the server
  SyslogServer(const SyslogServer&) = delete;
  SyslogServer& operator=(const SyslogServer&) = delete;

  // True when the server's program is installed (syslog-ng may be missing).
  static bool Available(Kind kind);

  // Starts the server as a child of this process (it gets SIGTERM should this
  // process die) and waits at most 10 s until every input listens. On the
  // same folder, sockets and ports as before, so it also restarts.
  bool Start(std::string* why = nullptr);
  // SIGTERM, then waits at most 10 s (then SIGKILL) until the child is gone.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // SIGSTOP and SIGCONT: a server that stops reading (the kernel still
  // queues what fits and completes TCP handshakes) and goes on again.
  void Pause() const;
  void Resume() const;

  std::vector<SyslogRecord> Received() const;
  // Waits at most `timeout` until `done(received)` holds; returns what was
  // received by then.
  std::vector<SyslogRecord> WaitUntil(
      const std::function<bool(const std::vector<SyslogRecord>&)>& done,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<SyslogRecord> WaitForCount(std::size_t n) const;

  Kind kind() const { return kind_; }
  const std::string& Dir() const { return dir_; }
  const std::string& DgramSocket() const { return dgram_; }
  const std::string& StreamSocket() const { return stream_; }
  int TcpPort() const { return tcpPort_; }
  int TlsPort() const { return tlsPort_; }
  // syslog-ng only: inputs for RFC 5424 messages framed by octet counting
  // (its plain network inputs expect newline framing). 0 for rsyslog, whose
  // TCP and TLS inputs take both framings.
  int Tcp5424Port() const { return tcp5424Port_; }
  int Tls5424Port() const { return tls5424Port_; }
  // The server's diagnostics, for failure messages.
  std::string Diagnostics() const;

 private:
  // One try at starting with the current ports.
  bool startOnce(std::string* why);
  // Free ports for every input.
  void pickPorts();
  bool everStarted_ = false;  // a restart keeps its ports
  bool ready(std::string* why) const;

  Kind kind_;
  std::string pki_, dir_, dgram_, stream_;
  int tcpPort_ = 0, tlsPort_ = 0, tcp5424Port_ = 0, tls5424Port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvik::testing
