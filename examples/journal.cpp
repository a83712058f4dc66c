// Records to the systemd journal, each field a journal field of its own.
// Needs a running systemd-journald; read the result with
//   journalctl -t journal_example -o verbose
// or filter by a field: journalctl ORDER_ID=A-1001
//
// Usage: journal [identifier]   (default: journal_example)
#include <orvik/Orvik.h>
#include <orvik/targets/Journal.h>

#include <chrono>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  auto params = std::make_shared<orvik::targets::JournalOptions>();
  params->Identifier = argc > 1 ? argv[1] : "journal_example";  // empty: the program's name
  // params->Socket = "/run/systemd/journal.myns/socket";  // a journal namespace
  auto target = orvik::targets::NewJournalTarget(params);
  if (!target) return 2;

  // Errors met later (journald stopped, its queue full for longer than
  // SendTimeout) come here, on an engine thread.
  auto engine = orvik::New(orvik::OnLoggerError([](const orvik::Error& err) {
    std::fprintf(stderr, "logging error: %s\n", err.Message().c_str());
  }));
  if (!engine) return 2;
  orvik::Orvik& orvik = *engine.value();

  // AddTarget checks that the journal's socket takes datagrams; on a machine
  // without journald it fails here.
  if (orvik::Error e = orvik.AddTarget(
          target.value(), "journal",
          std::make_shared<orvik::StdFilter>(orvik::Level::Debug, orvik::Level{}), nullptr, 1000)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 2;
  }

  const orvik::Logger log = orvik.NewLogger().With(orvik::String("component", "checkout"));
  // PRIORITY=6, COMPONENT=checkout, ORDER_ID=A-1001, TOTAL=59.9
  log.Info("order placed", orvik::String("order_id", "A-1001"), orvik::Float64("total", 59.9));
  // PRIORITY=4; TOOK=2.5s
  log.Warn("payment slow", orvik::Duration("took", std::chrono::milliseconds(2500)));
  // PRIORITY=3; a value with line breaks is kept whole
  log.Error("payment failed", orvik::String("response", "HTTP/1.1 502\nBad Gateway"));

  return orvik.Shutdown() ? 1 : 0;
}
