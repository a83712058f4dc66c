// The backtrace target: keeps the last records below a trigger level and
// writes them to an inner target only when a record at or above the
// trigger comes, so that an error arrives with the debug records that led
// to it while the debug records of a healthy run are never written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/Buffer.h"
#include "orvik/Error.h"
#include "orvik/Formatter.h"
#include "orvik/Level.h"
#include "orvik/Target.h"

namespace orvik::targets {

struct BacktraceOptions {
  // Records kept; the oldest is dropped for a new one when full. 0 keeps
  // none (records below the trigger are then only counted).
  std::size_t capacity = 64;
  // A record whose level is this one or more severe (an ID at most this
  // one's) writes out the kept records, then itself.
  Level trigger = Level::Error;
  // An engine flush (and so a shutdown) writes the kept records too.
  bool dumpOnFlush = false;
  // Formats the kept records when they are written out, each with the mark
  // field below added after its own fields. Give it the formatter the
  // target is registered with, so that both kinds of lines look alike.
  // Null: the plain formatter.
  std::shared_ptr<Formatter> formatter{};
  // The key of the mark field, a Bool true; empty: no mark.
  std::string markKey = "backtrace";
};

// Exact once the engine has been flushed; read from any thread. Every
// record below the trigger is stored, and each stored one is, in the end,
// written out, overwritten or still kept:
//   stored == written + overwritten + kept
struct BacktraceCounters {
  std::uint64_t stored = 0;       // records below the trigger taken in
  std::uint64_t written = 0;      // kept records handed to the inner target
  std::uint64_t overwritten = 0;  // dropped unwritten for a newer one (or capacity 0)
  std::uint64_t kept = 0;         // held now
  std::uint64_t triggers = 0;     // records at or above the trigger passed on
};

// Register it as any target: its filter decides what it sees (a threshold
// at Debug or Trace, to keep debug records). A record at or above the
// trigger reaches the inner target as the engine formatted it; the kept
// ones are formatted again, with the mark, by the options' formatter.
// Write and Flush run on the target's worker only, as the engine calls
// them; the kept records live in storage of the target's own (reused, so
// that a steady stream allocates nothing once the ring is full).
class Backtrace final : public Target {
 public:
  explicit Backtrace(std::shared_ptr<Target> inner, BacktraceOptions options = {});
  ~Backtrace() override;
  Backtrace(const Backtrace&) = delete;
  Backtrace& operator=(const Backtrace&) = delete;

  // The inner target's, passed on; a missing inner target fails Init.
  Error Init() override;
  // Below the trigger: kept, and reported written. At or above: the kept
  // records oldest first, then this one, to the inner target; the first
  // error met is returned, after every record was offered.
  IOResult Write(std::string_view bytes, const LogRec& rec) override;
  // With dumpOnFlush the kept records first; then the inner target's Flush.
  Error Flush() override;
  Error Shutdown() override;
  // The parent's kept records stay the parent's: the child starts with an
  // empty ring and zero counters.
  Error InitAfterFork() override;

  BacktraceCounters Counters() const noexcept;
  const std::shared_ptr<Target>& Inner() const noexcept { return inner_; }
  const BacktraceOptions& Options() const noexcept { return options_; }

 private:
  Error keep(const LogRec& rec);
  Error dump();
  void clear() noexcept;

  std::shared_ptr<Target> inner_;
  BacktraceOptions options_;
  // The ring: up to `capacity` records, allocated as they are first needed;
  // `head_` is the oldest of the `count_` kept ones.
  std::vector<std::unique_ptr<LogRec>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  Buffer buf_;
  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> overwritten_{0};
  std::atomic<std::uint64_t> kept_{0};
  std::atomic<std::uint64_t> triggers_{0};
};

}  // namespace orvik::targets
