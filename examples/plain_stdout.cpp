// Plain text lines on standard output: the smallest useful Orvik program.
//
//   2024-05-02 10:14:03.512 +02:00 info starting version=1.4.2 workers=8
#include <orvik/Orvik.h>
#include <orvik/targets/Writer.h>

#include <chrono>
#include <cstdio>
#include <memory>

int main() {
  auto engine = orvik::New();
  if (!engine) {
    std::fprintf(stderr, "cannot start logging: %s\n", engine.error().Message().c_str());
    return 2;
  }
  orvik::Orvik& orvik = *engine.value();

  // Every level up to Debug, in the plain format (a null formatter), through
  // a queue of up to 1000 records.
  orvik::Error err = orvik.AddTarget(
      orvik::targets::NewWriterTarget(orvik::targets::StdoutSink()), "stdout",
      std::make_shared<orvik::StdFilter>(orvik::Level::Debug, orvik::Level{}), nullptr, 1000);
  if (err) {
    std::fprintf(stderr, "cannot add the stdout target: %s\n", err.Message().c_str());
    return 2;
  }

  const orvik::Logger log = orvik.NewLogger();
  log.Info("starting", orvik::String("version", "1.4.2"), orvik::Int("workers", 8));
  log.Debug("config read", orvik::String("path", "/etc/demo.conf"),
            orvik::Duration("took", std::chrono::microseconds(850)));
  log.Trace("not written: Trace is below the Debug threshold");
  log.Warn("disk nearly full", orvik::Float64("used", 0.93));

  // Shutdown writes every queued record first.
  if (orvik::Error e = orvik.Shutdown()) {
    std::fprintf(stderr, "shutdown: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
