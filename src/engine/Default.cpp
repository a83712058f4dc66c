// The default engine: made on first use, shut down at exit, and after that
// a writer to standard error for whatever is still logged.
#include "orvik/Default.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "RecAccess.h"
#include "engine/Core.h"
#include "orvik/Buffer.h"
#include "orvik/DefaultFormatter.h"
#include "orvik/Filter.h"
#include "orvik/LogRec.h"
#include "orvik/targets/Writer.h"

namespace orvik {
namespace {

// The threshold of ORVIK_LEVEL's bare level (the item without a name, as in
// "warn,net=debug"): a standard level, or null for "off". It decides what
// the writer after shutdown takes; the whole list is the engine's.
const Level* ReadThreshold() {
  const char* env = std::getenv("ORVIK_LEVEL");
  if (env == nullptr || *env == '\0') return &Level::Info;
  std::string bare;
  for (std::string_view rest = env; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item.find('=') == std::string_view::npos) bare.assign(item.data(), item.size());
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  std::string name;
  for (char c : bare) {
    if (c != ' ') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (name.empty()) return &Level::Info;
  static const std::pair<std::string_view, const Level*> names[] = {
      {"trace", &Level::Trace}, {"debug", &Level::Debug},  {"info", &Level::Info},
      {"warn", &Level::Warn},   {"warning", &Level::Warn}, {"error", &Level::Error},
      {"fatal", &Level::Fatal}, {"panic", &Level::Panic},  {"off", nullptr},
  };
  for (const auto& [n, level] : names) {
    if (name == n) return level;
  }
  return &Level::Info;
}

// Writes a record in the plain form straight to standard error, on the
// calling thread, once the engine it was logged to is shut down.
class StderrAfterShutdown final : public detail::AfterShutdown {
 public:
  explicit StderrAfterShutdown(const Level* threshold)
      : threshold_(threshold), format_(targets::StderrIsTerminal()) {}

  bool Enabled(const Level& level) const noexcept override {
    return threshold_ != nullptr && level.ID <= threshold_->ID;
  }
  // Null for "off".
  const Level* Threshold() const noexcept { return threshold_; }

  void Write(const Logger& logger, const Level& level, std::string_view msg, const CallSite& where,
             std::span<const Field> fields) noexcept override {
    try {
      LogRec rec;
      using detail::RecAccess;
      RecAccess::time(rec) = Now();
      RecAccess::level(rec) = level;
      RecAccess::msg(rec).assign(msg.data(), msg.size());
      RecAccess::where(rec) = where;
      RecAccess::fields(rec).Assign(fields);
      auto& all = RecAccess::fieldsAll(rec);
      const auto inherited = logger.Fields();
      const auto own = RecAccess::fields(rec).Fields();
      all.assign(inherited.begin(), inherited.end());
      all.insert(all.end(), own.begin(), own.end());
      Buffer buf;
      if (format_.Format(rec, level, buf)) return;
      std::string_view out = buf.Unread();
      while (!out.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    } catch (...) {
      // Out of memory while exiting: the record is lost, nothing else.
    }
  }

 private:
  const Level* threshold_;
  DefaultFormatter format_;
};

// One engine that is or was the default, with its logger. Never freed:
// loggers hold a plain pointer to the engine, and a static destructor may
// log through it at any time.
struct Entry {
  std::unique_ptr<Orvik> engine;
  Logger logger;
  Entry* replaced = nullptr;  // the entry this one replaced, kept reachable
};

struct DefaultState {
  std::mutex mu;  // makes, replaces and shuts down entries
  std::atomic<Entry*> current{nullptr};
  bool exited = false;  // the exit handler ran
  bool atExit = false;  // the exit handler is registered
  StderrAfterShutdown* after = nullptr;
  Entry* refused = nullptr;  // engines given to SetDefault after exit, kept
};

DefaultState& state() {
  static DefaultState* s = new DefaultState;  // never destroyed (see Entry)
  return *s;
}

// Shuts a default engine down for good. It is never destroyed, so the
// threads it ended are joined here, as its destruction would (a thread
// still inside a target after a short grace is detached instead).
Error shutDown(Orvik& engine) {
  detail::Core& core = engine.core();
  if (core.forkedAway.load(std::memory_order_acquire)) return {};  // the parent's threads
  Error e;
  if (!engine.IsShutdown()) e = engine.Shutdown();
  (void)core.threads.Retire(detail::Clock::now() + std::chrono::milliseconds(200));
  return e;
}

void shutDownAtExit() {
  DefaultState& s = state();
  std::lock_guard lk(s.mu);
  s.exited = true;
  if (Entry* e = s.current.load(std::memory_order_acquire)) (void)shutDown(*e->engine);
}

// Under s.mu. The writer is made with the first engine and shared by all.
Entry* adoptLocked(DefaultState& s, std::unique_ptr<Orvik> engine) {
  if (s.after == nullptr) s.after = new StderrAfterShutdown(ReadThreshold());
  engine->core().shutdownWriter.store(s.after, std::memory_order_release);
  auto* e = new Entry{std::move(engine), Logger{}};
  e->logger = e->engine->NewLogger();
  if (!s.atExit) {
    // Registered after the engine was made, so that what the engine set up
    // on first use outlives the handler.
    s.atExit = std::atexit(shutDownAtExit) == 0;
  }
  return e;
}

Entry* makeDefaultLocked(DefaultState& s) {
  if (s.after == nullptr) s.after = new StderrAfterShutdown(ReadThreshold());
  // ORVIK_LEVEL is a level list, as Orvik::SetLevels takes it ("info",
  // "warn,net=debug"); a malformed one is said once and info is used.
  auto made = New(Levels("info"), LevelsFromEnvironment("ORVIK_LEVEL"));
  if (!made.ok()) {
    const std::string line = "orvik: " + made.error().Message() + "; logging at info\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    made = New(Levels("info"));
  }
  if (!made.ok()) return nullptr;
  std::unique_ptr<Orvik> engine = std::move(made).value();
  // The level list decides: the console takes every level.
  Error e = engine->AddTarget(
      {.name = "console",
       .target = targets::NewWriterTarget(targets::StderrSink()),
       .filter = std::make_shared<StdFilter>(Level::Trace, Level{}),
       .formatter = std::make_shared<DefaultFormatter>(targets::StderrIsTerminal())});
  if (e) return nullptr;
  return adoptLocked(s, std::move(engine));
}

}  // namespace

namespace detail {

const Logger& DefaultLogger() noexcept {
  DefaultState& s = state();
  if (Entry* e = s.current.load(std::memory_order_acquire)) [[likely]]
    return e->logger;
  static const Logger* const none = new Logger;  // never destroyed
  try {
    std::lock_guard lk(s.mu);
    Entry* e = s.current.load(std::memory_order_relaxed);
    if (e == nullptr) {
      e = makeDefaultLocked(s);
      if (e == nullptr) return *none;
      s.current.store(e, std::memory_order_release);
      // Made after the exit handler ran: shut down at once, so records
      // take the writer to standard error and no thread is left running.
      if (s.exited) (void)shutDown(*e->engine);
    }
    return e->logger;
  } catch (...) {
    return *none;
  }
}

}  // namespace detail

Logger Default() noexcept { return detail::DefaultLogger(); }

Error SetDefault(std::unique_ptr<Orvik> engine) {
  if (engine == nullptr) return Error::New("SetDefault: no engine");
  try {
    DefaultState& s = state();
    std::lock_guard lk(s.mu);
    Entry* e = adoptLocked(s, std::move(engine));
    if (s.exited) {
      e->replaced = std::exchange(s.refused, e);
      (void)shutDown(*e->engine);
      return Error::New("SetDefault called after the default engine shut down at exit");
    }
    Entry* old = s.current.load(std::memory_order_relaxed);
    e->replaced = old;
    s.current.store(e, std::memory_order_release);
    return old != nullptr ? shutDown(*old->engine) : Error{};
  } catch (...) {
    return Error::New(detail::CaughtText());
  }
}

}  // namespace orvik
