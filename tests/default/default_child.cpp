// Logs through the default logger in the way its one argument names, for
// the default logger's tests, which read its standard output and error.
// Exits with 0, or 3 when something it checks itself is wrong.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "orvik/Default.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/Orvik.h"
#include "orvik/targets/Writer.h"

namespace {

// Runs one scenario per process, picked by main from the argument. Each logs through the default
// logger and leaves the written text to be judged by whoever reads the output; threads and
// setDefault also compare engine pointers themselves. The exit scenario only arms a static object,
// whose destructor logs after main has returned, partly through the pointer declared here.
const orvik::Logger* saved = nullptr;

// Made before main, so destroyed after the exit-time shutdown of the
// default engine (which main makes, later).
struct LogsWhenDestroyed {
  bool armed = false;
  // Silent in the other scenarios, since only atExit arms it. The debug line shows whether the
  // threshold still holds this late.
  ~LogsWhenDestroyed() {
    if (!armed) return;
    orvik::Warn("from a static destructor", orvik::Int("n", 1));
    orvik::Debug("debug from a static destructor");
    if (saved != nullptr) saved->Info("from a saved copy");
    ORVIK_LOG(orvik::Default(), orvik::Level::Error, "through the macro");
  }
} late;

int threads() {
  constexpr int n = 8;
  std::atomic<int> waiting{n};
  std::vector<orvik::Orvik*> engines(n);
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t) {
    ts.emplace_back([&, t] {
      // Each thread counts itself in and spins until the count is 0, so all 8 reach their first
      // use of the default logger at nearly the same moment.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      orvik::Info("hello", orvik::Int("t", t));
      engines[static_cast<std::size_t>(t)] = orvik::Default().Engine();
    });
  }
  for (auto& t : ts) t.join();
  for (orvik::Orvik* e : engines) {
    if (e == nullptr || e != engines[0]) return 3;
  }
  return 0;
}

int levels() {
  orvik::Trace("at trace");
  orvik::Debug("at debug");
  orvik::Info("at info");
  orvik::Warn("at warn");
  orvik::LogError("at error");
  orvik::Log(orvik::Level::Panic, "at panic");
  return 0;
}

int atExit() {
  late.armed = true;
  // Never deleted, so the copy is still alive when the static destructor logs through it; a local
  // would be gone once this function returns.
  saved = new orvik::Logger(orvik::Default());
  orvik::Info("before exit");
  return 0;
}

int setDefault() {
  const orvik::Logger before = orvik::Default();
  before.Info("old default");
  auto made = orvik::New();
  if (!made.ok()) return 3;
  std::unique_ptr<orvik::Orvik> engine = std::move(made).value();
  if (engine->AddTarget({.name = "out",
                         .target = orvik::targets::NewWriterTarget(orvik::targets::StdoutSink()),
                         .formatter = std::make_shared<orvik::DefaultFormatter>()})) {
    return 3;
  }
  // Taken before the move, which leaves engine null, so the check below still has a pointer to
  // compare.
  orvik::Orvik* raw = engine.get();
  if (!orvik::SetDefault(std::move(engine)).ok()) return 3;
  if (orvik::Default().Engine() != raw) return 3;
  if (orvik::SetDefault(nullptr).ok()) return 3;
  orvik::Info("to the new default");
  before.Info("old copy after the replacement");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "threads") return threads();
  if (mode == "levels") return levels();
  if (mode == "exit") return atExit();
  if (mode == "set-default") return setDefault();
  std::fprintf(stderr, "usage: %s threads|levels|exit|set-default\n", argv[0]);
  return 2;
}
