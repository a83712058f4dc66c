// The writer target hands every formatted record, unchanged and in one write,
// to a byte sink; and the console sinks (the process's standard output and
// standard error, without any buffering in between) and a sink that drops
// every byte.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Target.h"

namespace orvik::targets {

// Holds no lock and adds nothing: no framing, no newline, no buffering. The
// sink is shared with its owner (the target keeps it alive while it lives)
// and is never closed or flushed by the target; several Writers on one sink
// write concurrently, so such a sink must allow concurrent calls.
class Writer final : public Target {
 public:
  // A target writing to `out`.
  explicit Writer(std::shared_ptr<ByteSink> out) noexcept : out_(std::move(out)) {}

  // Nothing to prepare: always succeeds.
  Error Init() override { return {}; }
  // One call of the sink's Write with exactly `bytes`; its count and error
  // come back unchanged. Without a sink, an error.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // Does nothing: the sink stays open and later writes still reach it.
  Error Shutdown() override { return {}; }

  // The sink.
  const std::shared_ptr<ByteSink>& Out() const noexcept { return out_; }

 private:
  std::shared_ptr<ByteSink> out_;
};

// A writer target on `out`; `out` is not checked.
std::shared_ptr<Writer> NewWriterTarget(std::shared_ptr<ByteSink> out);

// File descriptor 1, written with ::write directly (no stdio buffer), retried
// on EINTR and after partial writes until every byte is out or an error
// stops it (the count then says how many bytes were written). Safe to call
// from several threads; one call's bytes may interleave with another's only
// where a single ::write call of the kernel would interleave them.
std::shared_ptr<ByteSink> StdoutSink();

// The same for file descriptor 2, the process's standard error.
std::shared_ptr<ByteSink> StderrSink();

// Whether standard output or standard error is a terminal, asked of the
// system once per stream (the first call) and then remembered: what a
// DefaultFormatter(bool color) for a console target is given, unless the
// program decides otherwise.
bool StdoutIsTerminal();
bool StderrIsTerminal();

// Accepts every byte and reports every write as complete. Thread-safe.
std::shared_ptr<ByteSink> DiscardSink();

}  // namespace orvik::targets
