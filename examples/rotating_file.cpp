// Plain text lines, one per record whatever it holds, appended to a file that
// rotates by size, keeping three older files (app.log.1 is the newest of
// them), and that is reopened after a SIGHUP, as an outside rotator such as
// logrotate expects:
//
//   /var/log/shop/app.log {
//     daily
//     rotate 7
//     postrotate
//       kill -HUP $(cat /run/shop.pid)
//     endscript
//   }
//
// Usage: rotating_file [path]   (default: orvik-rotating.log)
#include <orvik/DefaultFormatter.h>
#include <orvik/Orvik.h>
#include <orvik/targets/File.h>
#include <orvik/targets/Writer.h>

#include <cstdio>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  auto opts = std::make_shared<orvik::targets::FileOptions>();
  opts->Path = argc > 1 ? argv[1] : "orvik-rotating.log";  // its folder must exist
  opts->MaxBytes = 4096;        // rotate before a record would pass 4 KiB
  opts->MaxFiles = 3;           // keep path.1 .. path.3
  opts->ReopenOnSighup = true;  // an outside rotator moved the file: start a new one
  opts->Fsync = true;           // fsync at every Flush and at Shutdown
  auto file = orvik::targets::NewFileTarget(opts);
  if (!file.ok()) return 2;

  auto engine = orvik::New();
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();
  const auto info = std::make_shared<orvik::StdFilter>(orvik::Level::Info, orvik::Level{});
  // One record per line whatever the messages and values hold, for the
  // programs that read the file line by line.
  const auto oneLine =
      std::make_shared<orvik::DefaultFormatter>(orvik::DefaultFormatterOptions{.OneLine = true});
  // The file is opened here: a missing folder or a file that cannot be
  // opened for appending is an error now, not at the first record.
  if (orvik::Error e = orvik.AddTarget(file.value(), "file", info, oneLine, 1000)) {
    std::fprintf(stderr, "cannot add the file target: %s\n", e.Message().c_str());
    return 2;
  }
  // Warnings and worse also on standard error, coloured on a terminal.
  const bool color = orvik::targets::StderrIsTerminal();
  if (orvik::Error e =
          orvik.AddTarget(orvik::targets::NewWriterTarget(orvik::targets::StderrSink()), "console",
                          std::make_shared<orvik::StdFilter>(orvik::Level::Warn, orvik::Level{}),
                          std::make_shared<orvik::DefaultFormatter>(color), 100)) {
    std::fprintf(stderr, "cannot add the console target: %s\n", e.Message().c_str());
    return 2;
  }

  const orvik::Logger log = orvik.NewLogger().With(orvik::String("service", "shop"));
  for (int i = 0; i < 200; ++i) {
    log.Info("order placed", orvik::Int("order", 1000 + i), orvik::Float64("total", 19.5));
  }
  log.Warn("stock low", orvik::String("item", "lamp"), orvik::Int("left", 2));

  if (orvik::Error e = orvik.Shutdown()) {
    std::fprintf(stderr, "shutdown: %s\n", e.Message().c_str());
    return 1;
  }
  std::printf("wrote 201 records to %s and its rotated files\n", opts->Path.c_str());
  return 0;
}
