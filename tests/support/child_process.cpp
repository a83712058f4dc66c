/*
 * Starts, inspects and ends child processes through fork, execve, signals and /proc, so it works
 * on Linux only. Whether a process listens on a port is found in two steps: the kernel's socket
 * tables give the inodes listening on that port, then the links in the process's fd directory show
 * whether it holds one of them. The pid from a successful spawn is what the other calls take;
 * ending the process also reaps it, so the pid must not be used afterwards.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace orvik::testing {

namespace {

// Inodes of the TCP sockets listening on `port` (from /proc/net/tcp and tcp6).
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> out;
  char want[8];
  // The tables print a port as four upper-case hex digits and the match below is on text: port 514
  // becomes "0202".
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      // State 0A is a listening socket. The port is what follows the last colon, "0202" in
      // "0100007F:0202".
      if (st == "0A" && colon != std::string::npos && local.substr(colon + 1) == want) {
        out.insert(inode);
      }
    }
  }
  return out;
}

// True when process `pid` holds one of `inodes`.
bool ownsSocket(pid_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // Entries that are not links, such as "." and "..", fail here and are passed over.
    if (n <= 0) continue;
    // readlink adds no terminator, hence the byte kept free in the size above.
    target[n] = '\0';
    std::string t(target);
    // "socket:[4711]" has 13 characters, so the substring takes 13 - 9 = 4 of them from position
    // 8: "4711".
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

pid_t SpawnServerProcess(std::vector<std::string> argv, const std::string& logPath,
                         const std::vector<std::string>* env, std::string* why) {
  // The pointer arrays are built before the fork, because allocating memory in the child is not
  // async-signal-safe.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env != nullptr ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** childEnv = env != nullptr ? envp.data() : environ;
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect would send no signal; the changed parent pid
    // gives that away.
    if (::getppid() != parent) ::_exit(127);
    // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 survive execve while logFd
    // itself is closed.
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(args[0], args.data(), childEnv);
    ::_exit(127);
  }
  // Saved first, since close may overwrite errno.
  const int forkErrno = errno;
  if (logFd >= 0) ::close(logFd);
  if (pid < 0 && why != nullptr) *why = std::string("fork: ") + std::strerror(forkErrno);
  return pid;
}

void EndChildProcess(pid_t pid, std::chrono::seconds limit) {
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a stopped process acts on the SIGTERM only once it runs
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool ListensOnPort(pid_t pid, int port) { return ownsSocket(pid, listeningInodes(port)); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvik::testing
