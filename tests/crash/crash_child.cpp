// A program that logs 1000 records to a file (through the file target) and
// then dies of a fatal signal, for the crash handler's tests. Usage:
//   orvik_crash_child MODE LOGFILE MARKERFILE
// MODE: segv (a write through a null pointer on the main thread), abort
// (abort() on the main thread), worker (a null write inside a second
// target's Write, on that target's host worker). Before the crash handler,
// the program installs a handler of its own that appends "previous <signo>"
// to MARKERFILE, so the test can see that it was chained.
#include <fcntl.h>
#include <orvik/CrashHandler.h>
#include <orvik/Orvik.h>
#include <orvik/targets/File.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int markerFd = -1;

void previousHandler(int sig, siginfo_t*, void*) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "previous %d\n", sig);
  (void)::write(markerFd, text, std::size_t(n));
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void nullWrite() {
  static volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

class CrashingTarget final : public orvik::Target {
 public:
  orvik::Error Init() override { return {}; }
  orvik::IOResult Write(std::string_view b, const orvik::LogRec&) override {
    nullWrite();
    return {b.size(), {}};
  }
  orvik::Error Shutdown() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // the tests need the signal, not a core file
  markerFd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (markerFd < 0) return 2;

  struct sigaction prev {};
  prev.sa_sigaction = previousHandler;
  prev.sa_flags = SA_SIGINFO;
  sigemptyset(&prev.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT}) ::sigaction(sig, &prev, nullptr);

  auto engine = orvik::New();
  if (!engine) return 2;
  orvik::Orvik& o = *engine.value();
  auto info = std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{});
  auto fileOptions = std::make_shared<orvik::targets::FileOptions>();
  fileOptions->Path = argv[2];
  auto file = orvik::targets::NewFileTarget(fileOptions);
  if (!file || o.AddTarget(file.value(), "file", info, nullptr, 1000)) return 2;
  if (mode == "worker" &&
      o.AddTarget(std::make_shared<CrashingTarget>(), "crashing",
                  std::make_shared<orvik::StdFilter>(orvik::Level::Error, orvik::Level{}), nullptr,
                  10)) {
    return 2;
  }
  auto handler = orvik::InstallCrashHandler(o);
  if (!handler) return 2;

  const orvik::Logger log = o.NewLogger();
  for (int i = 0; i < 1000; ++i) log.Info("record", orvik::Int("i", i));
  if (mode == "segv") nullWrite();
  if (mode == "abort") std::abort();
  if (mode == "worker") {
    log.Error("boom");
    std::this_thread::sleep_for(std::chrono::seconds(20));  // the worker's crash ends this
  }
  return 3;
}
