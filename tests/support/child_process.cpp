#include "support/child_process.h"

#include <sys/wait.h>

#include <csignal>
#include <thread>

namespace orvik::testing {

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

}  // namespace orvik::testing
