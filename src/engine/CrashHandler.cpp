// The fatal-signal handler. The signal handler itself runs on the crashing
// thread, which may hold any lock of the program (the allocator's, the
// engine's), so it only records what happened, wakes a thread of its own
// through a pipe and waits, with a deadline, for that thread to log the
// last record and flush the engine. Whatever that thread blocks on, the
// crashing thread stops waiting at the deadline and hands the signal on.
#include "orvik/CrashHandler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "orvik/Orvik.h"

namespace orvik {
namespace {

constexpr int MaxFrames = 64;
constexpr std::int64_t RecordAllowanceNs = 100'000'000;  // for the last record itself

// Where the crash stands; moved by the crashing thread and the handler's
// thread.
enum Phase : int { Idle, Recording, Ready, Written };

struct State {
  Orvik* engine = nullptr;
  CrashHandlerOptions opts;
  int pipeRead = -1;
  int pipeWrite = -1;
  pid_t pid = 0;
  std::thread* thread = nullptr;  // leaked in a forked child, where it does not exist
  struct sigaction previous[NSIG] = {};
  bool ours[NSIG] = {};
};

// The one installed handler's state. Written under installMu before the
// signal handlers are set and after they are restored; read by the signal
// handler with acquire.
std::atomic<State*> current{nullptr};
std::mutex installMu;

// What the first crashing thread saw; written before `phase` becomes Ready
// (release) and read after the handler's thread sees Ready (acquire).
std::atomic<int> phase{Idle};
std::atomic<std::int64_t> deadlineNs{0};
int crashSignal = 0;
void* crashAddress = nullptr;
long crashThread = 0;
void* frames[MaxFrames];
int frameCount = 0;

std::int64_t monotonicNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sleeps in steps of a millisecond until the last record is written or the
// deadline passes. Only async-signal-safe calls.
void waitWritten(const State& s) noexcept {
  std::int64_t deadline = deadlineNs.load(std::memory_order_acquire);
  if (deadline == 0) {
    deadline = monotonicNs() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(s.opts.flushTimeout).count() +
               RecordAllowanceNs;
  }
  const timespec step{0, 1'000'000};
  while (phase.load(std::memory_order_acquire) != Written && monotonicNs() < deadline) {
    ::nanosleep(&step, nullptr);
  }
}

// Calls the handler the program had before (if it had one), then dies by the
// signal with its default action. Only async-signal-safe calls.
void handOn(const State* s, int sig, siginfo_t* info, void* uctx) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  if (s != nullptr && sig > 0 && sig < NSIG) {
    const struct sigaction& prev = s->previous[sig];
    ::sigaction(sig, &prev, nullptr);
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
      if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, uctx);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
    }
  }
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while this handler runs: it is delivered, with
  // the default action, as soon as the handler returns (a fault would also
  // recur on return).
  ::raise(sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* uctx) {
  const int savedErrno = errno;
  State* s = current.load(std::memory_order_acquire);
  if (s != nullptr && s->pid == ::getpid()) {
    int expected = Idle;
    if (phase.compare_exchange_strong(expected, Recording, std::memory_order_acq_rel)) {
      deadlineNs.store(
          monotonicNs() +
              std::chrono::duration_cast<std::chrono::nanoseconds>(s->opts.flushTimeout).count() +
              RecordAllowanceNs,
          std::memory_order_release);
      crashSignal = sig;
      crashAddress = info != nullptr ? info->si_addr : nullptr;
      crashThread = ::syscall(SYS_gettid);
      frameCount = s->opts.captureStack ? ::backtrace(frames, MaxFrames) : 0;
      phase.store(Ready, std::memory_order_release);
      const char wake = 1;
      while (::write(s->pipeWrite, &wake, 1) < 0 && errno == EINTR) {
      }
    }
    waitWritten(*s);
  }
  errno = savedErrno;
  handOn(s, sig, info, uctx);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// One line a frame: address, module and symbol where dladdr knows them.
std::string stackText() {
  std::string out;
  for (int i = 0; i < frameCount; ++i) {
    if (i > 0) out += '\n';
    fmt::format_to(std::back_inserter(out), "{}", frames[i]);
    Dl_info dl{};
    if (::dladdr(frames[i], &dl) == 0) continue;
    if (dl.dli_fname != nullptr) fmt::format_to(std::back_inserter(out), " {}", dl.dli_fname);
    if (dl.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
      fmt::format_to(std::back_inserter(out), " {}+{:#x}",
                     status == 0 && demangled != nullptr ? demangled : dl.dli_sname,
                     static_cast<const char*>(frames[i]) - static_cast<const char*>(dl.dli_saddr));
      std::free(demangled);
    }
  }
  return out;
}

// The handler's thread: sleeps on the pipe; a 1 means a crash is recorded,
// a 0 that the handler is being removed.
void watch(State* s) {
  (void)pthread_setname_np(pthread_self(), "orvik-crash");
  for (;;) {
    char what = 0;
    const ssize_t n = ::read(s->pipeRead, &what, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || what == 0) return;
    if (phase.load(std::memory_order_acquire) != Ready) continue;
    const auto deadline = std::chrono::steady_clock::now() + s->opts.flushTimeout;
    const std::string address = fmt::format("{}", crashAddress);
    const std::string stack = stackText();
    const Logger log = s->engine->NewLogger();
    const bool fault = crashSignal != SIGABRT;
    const Field fields[] = {String("signal", signalName(crashSignal)), Int("signo", crashSignal),
                            Int("thread", crashThread),
                            String("address", fault ? std::string_view(address) : "-"),
                            String("stack", stack)};
    log.Log(s->opts.level, "fatal signal", std::span<const Field>(fields, frameCount > 0 ? 5 : 4));
    (void)s->engine->FlushWithTimeout(Context::WithDeadline(deadline));
    phase.store(Written, std::memory_order_release);
  }
}

}  // namespace

Result<std::unique_ptr<CrashHandler>> InstallCrashHandler(Orvik& engine, CrashHandlerOptions opts) {
  std::lock_guard lock(installMu);
  if (current.load(std::memory_order_relaxed) != nullptr) {
    return Error::New("crash handler already installed");
  }
  for (int sig : opts.signals) {
    if (sig <= 0 || sig >= NSIG)
      return Error::New(fmt::format("crash handler: bad signal {}", sig));
  }
  auto s = std::make_unique<State>();
  s->engine = &engine;
  s->opts = std::move(opts);
  s->pid = ::getpid();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error::New(fmt::format("crash handler: pipe: {}", std::strerror(errno)));
  }
  s->pipeRead = fds[0];
  s->pipeWrite = fds[1];
  if (s->opts.captureStack) {
    // The first backtrace loads the unwinder; do it here, not in a handler.
    void* warm[4];
    (void)::backtrace(warm, 4);
  }
  phase.store(Idle, std::memory_order_relaxed);
  deadlineNs.store(0, std::memory_order_relaxed);
  try {
    s->thread = new std::thread(watch, s.get());
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::New(fmt::format("crash handler: thread: {}", e.what()));
  }
  current.store(s.get(), std::memory_order_release);

  struct sigaction act {};
  act.sa_sigaction = onFatalSignal;
  act.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&act.sa_mask);
  for (int sig : s->opts.signals) {
    if (s->ours[sig]) continue;
    ::sigaction(sig, &act, &s->previous[sig]);
    s->ours[sig] = true;
  }
  s.release();  // owned through `current` until the CrashHandler goes
  return std::unique_ptr<CrashHandler>(new CrashHandler());
}

CrashHandler::~CrashHandler() {
  std::lock_guard lock(installMu);
  State* s = current.load(std::memory_order_relaxed);
  if (s == nullptr) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (s->ours[sig]) ::sigaction(sig, &s->previous[sig], nullptr);
  }
  current.store(nullptr, std::memory_order_release);
  if (s->pid != ::getpid()) return;  // a forked child: the thread is the parent's
  const char quit = 0;
  while (::write(s->pipeWrite, &quit, 1) < 0 && errno == EINTR) {
  }
  s->thread->join();
  delete s->thread;
  ::close(s->pipeRead);
  ::close(s->pipeWrite);
  delete s;
}

}  // namespace orvik
