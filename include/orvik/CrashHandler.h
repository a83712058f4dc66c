// An opt-in handler for fatal signals: on the first SIGSEGV, SIGBUS, SIGILL,
// SIGFPE or SIGABRT it logs one last record, gives the engine a bounded time
// to write out what is queued, then hands the signal on so that the process
// still dies by it (and a core dump is still written).
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "orvik/Error.h"
#include "orvik/Level.h"

namespace orvik {

class Orvik;

// Settings of the crash handler (InstallCrashHandler).
struct CrashHandlerOptions {
  // How long the crashing thread waits for the last record and the records
  // queued before it to be written (a flush of the engine with this deadline).
  std::chrono::milliseconds flushTimeout = std::chrono::seconds(2);
  // Level of the last record ("fatal signal", with the fields signal, signo,
  // address, thread and, when captured, stack).
  Level level = Level::Fatal;
  // Capture the crashing thread's return addresses in the handler (with the
  // unwinder, loaded at install time). Turn it off for programs whose crashes
  // may come from inside the dynamic loader, where the unwinder may block.
  bool captureStack = true;
  std::vector<int> signals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
};

// Keeps the handler installed for its life; destroying it restores the
// handlers that were installed before and ends the handler's thread. Destroy
// it before the engine.
class CrashHandler {
 public:
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

 private:
  friend Result<std::unique_ptr<CrashHandler>> InstallCrashHandler(Orvik&, CrashHandlerOptions);
  CrashHandler() = default;
};

// Installs the handler for `engine`, one per process at a time (a second one
// is refused with "crash handler already installed"). What runs where:
// - On the crashing thread, in the signal handler: only async-signal-safe
//   calls (an atomic exchange, write to a pipe, clock_gettime, nanosleep,
//   sigaction, raise) plus, with captureStack, the unwinder's backtrace.
//   A second fatal signal while the first is handled (on any thread) waits
//   for the first, bounded the same way, then goes on.
// - On a thread of the handler's own, woken through the pipe: the last
//   record and the flush, with ordinary engine calls.
// The crashing thread waits at most flushTimeout (plus 100 ms for the
// record), so a crash on one of the engine's own threads, which the flush
// cannot wait for, costs that bound and nothing worse. Then each handler
// the program had installed before is called (chained), the signal's
// default action is restored and the signal is raised again. In a child
// made by fork() the handler does nothing but chain.
Result<std::unique_ptr<CrashHandler>> InstallCrashHandler(Orvik& engine,
                                                          CrashHandlerOptions opts = {});

}  // namespace orvik
