// Server processes the tests start and end (rsyslogd, syslog-ng,
// systemd-journald), and what the tests read of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvik::testing {

// Starts `argv` (argv[0] a full path) as a child process with `env` as its
// environment (this process's own when null): standard input from
// /dev/null, standard output and error appended to `logPath`, and SIGTERM
// when the thread that started it ends. The child's pid, or -1 with `why`
// set (when not null).
pid_t SpawnServerProcess(std::vector<std::string> argv, const std::string& logPath,
                         const std::vector<std::string>* env, std::string* why);

// Ends a server process a test started: SIGTERM, then, after `limit`
// without an exit, SIGKILL; always reaped.
void EndChildProcess(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(10));

// True when process `pid` holds a TCP socket listening on `port` (IPv4 or
// IPv6), from /proc.
bool ListensOnPort(pid_t pid, int port);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace orvik::testing
