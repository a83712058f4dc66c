// Levels changed while the program runs: a LevelFilter lowered to Debug and
// raised to Warn again (here in sequence; in a service from a signal
// handler's thread or an admin request), a lazily built field, and a
// message formatted with {fmt}.
//
//   2024-05-02 10:14:03.512 +02:00 info level is info
//   2024-05-02 10:14:03.512 +02:00 debug now shown entries=3
#include <orvik/Format.h>
#include <orvik/Orvik.h>
#include <orvik/targets/Writer.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {
// Stands for work that only a debug record needs.
std::string describeCache() { return "a=1,b=2,c=3"; }
}  // namespace

int main() {
  auto engine = orvik::New();
  if (!engine) {
    std::fprintf(stderr, "cannot start logging: %s\n", engine.error().Message().c_str());
    return 2;
  }
  orvik::Orvik& orvik = *engine.value();

  auto level = std::make_shared<orvik::LevelFilter>(orvik::Level::Info);
  if (orvik::Error err =
          orvik.AddTarget({.target = orvik::targets::NewWriterTarget(orvik::targets::StdoutSink()),
                           .filter = level})) {
    std::fprintf(stderr, "cannot add the stdout target: %s\n", err.Message().c_str());
    return 2;
  }
  const orvik::Logger log = orvik.NewLogger();

  log.Info(orvik::Format("level is {}", level->GetLevel().Name));
  // Not written, and describeCache() is never called.
  ORVIK_LOG(log, orvik::Level::Debug, "hidden", orvik::String("cache", describeCache()));

  (void)orvik.Flush();
  level->SetLevel(orvik::Level::Debug);  // from any thread; takes effect at once
  log.Debug("now shown", orvik::Int("entries", 3));

  // A record still queued meets the level in force when the engine reaches
  // it: flush first to have everything logged so far written.
  (void)orvik.Flush();
  level->SetLevel(orvik::Level::Warn);
  log.Info("hidden again");
  return orvik.Shutdown() ? 1 : 0;
}
