// Named loggers with their levels from the environment (ORVIK_LEVEL) or the
// command line (--log-level=...), on the console through a text layout that
// shows the thread and the logger's name; the engine then serves as the
// default logger too (orvik::Info and the rest).
//
//   ORVIK_LEVEL=info,net=debug ./named_loggers
//   10:14:03.512734 info  [4711 main    ] app: starting
//   10:14:03.512790 debug [4712 fetcher ] net.http: request url=/index.html
#include <orvik/Default.h>
#include <orvik/Orvik.h>
#include <orvik/formatters/Layout.h>
#include <orvik/targets/Writer.h>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  auto engine =
      orvik::New(orvik::Levels("info,net=debug,db=warn"),  // defaults, then overrides
                 orvik::LevelsFromEnvironment("ORVIK_LEVEL"), orvik::LevelsFromArgs(argc, argv));
  if (!engine) {
    std::fprintf(stderr, "cannot start logging: %s\n", engine.error().Message().c_str());
    return 2;
  }
  orvik::Orvik& orvik = *engine.value();
  auto layout = orvik::formatters::NewLayout(
      "{time:%H:%M:%S.%6f} {level:<5} [{thread} {thread_name:<8}] {logger}: {msg} {fields}",
      {.Color = orvik::targets::StdoutIsTerminal()});
  if (!layout) {
    std::fprintf(stderr, "bad layout: %s\n", layout.error().Message().c_str());
    return 2;
  }
  if (orvik::Error err = orvik.AddTarget(
          {.target = orvik::targets::NewWriterTarget(orvik::targets::StdoutSink()),
           .filter = std::make_shared<orvik::StdFilter>(orvik::Level::Trace, orvik::Level{}),
           .formatter = layout.value()})) {
    std::fprintf(stderr, "cannot add the console: %s\n", err.Message().c_str());
    return 2;
  }
  // The free functions log through this engine from now on; it is shut
  // down at exit (and records logged after that go to standard error).
  if (orvik::Error err = orvik::SetDefault(std::move(engine).value())) {
    std::fprintf(stderr, "cannot make it the default: %s\n", err.Message().c_str());
    return 2;
  }
  (void)orvik::SetThreadName("main");
  const orvik::Logger app = orvik.NewLogger("app");
  const orvik::Logger http = orvik.NewLogger("net").Named("http");
  const orvik::Logger db = orvik.NewLogger("db");

  app.Info("starting");
  std::thread fetcher([&] {
    (void)orvik::SetThreadName("fetcher");
    http.Debug("request", orvik::String("url", "/index.html"));
  });
  fetcher.join();
  db.Info("connected");  // below db's warn: not written
  db.Warn("slow query", orvik::Int("ms", 840));
  orvik::Info("done", orvik::Int("loggers", 3));  // the default logger: unnamed
  return orvik.Flush() ? 1 : 0;
}
