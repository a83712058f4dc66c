// Filters decide which levels a target writes, and which level record its
// formatter receives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/Level.h"

namespace orvik {

namespace detail {
struct Core;
// What a filter whose answers change reaches an engine through.
class LevelCacheOwner {
 public:
  virtual ~LevelCacheOwner() = default;
  virtual void ResetLevelCache() noexcept = 0;
};
}  // namespace detail

// Called from logging threads, the engine worker and target workers at
// once: implementations must allow concurrent calls. A filter may log
// through the engine it serves: a level check made from inside a filter call
// on the same thread answers "disabled" (and is not cached), so the check
// never recurses and such a record is not logged.
class Filter {
 public:
  virtual ~Filter() = default;
  // (level for the formatter, enabled). When not enabled the level is all-zero.
  virtual std::pair<Level, bool> GetEnabledLevel(const Level& level) const = 0;
};

// Threshold filter: enables every level whose ID is at most Lvl.ID; a
// standard level's ID comes back as that standard level. Not changed after
// its target is registered, so it needs no lock.
class StdFilter final : public Filter {
 public:
  StdFilter() = default;
  // A threshold at `lvl`; `stacktrace` is carried with it.
  StdFilter(Level lvl, Level stacktrace) : Lvl(std::move(lvl)), Stacktrace(std::move(stacktrace)) {}

  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override;

  // The threshold: levels whose ID is at most its ID are enabled.
  Level Lvl;
  // Carried with the filter; GetEnabledLevel does not consult it.
  Level Stacktrace;
};

// Set filter: enables exactly the levels given to Add. A new CustomFilter
// enables nothing. Add and GetEnabledLevel may run concurrently.
class CustomFilter final : public Filter {
 public:
  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override;
  // Stores each level under its ID; a later level replaces an earlier one.
  void Add(std::initializer_list<Level> levels);
  void Add(const Level& level);

 private:
  mutable std::shared_mutex mux_;
  std::unordered_map<LevelID, Level> levels_;
};

// A filter whose answers may change while the program runs. Each engine it
// is registered with (AddTarget) subscribes to it; Changed() makes every one
// of them that is still alive forget its cached verdicts, so that the next
// logging call asks the filter again. Must not be called from inside a
// filter or from the error callback of an engine it is registered with.
// A record logged before a change and still queued meets the new answers:
// if the engine worker has not handed it to the target yet, a level the
// filter no longer enables drops it, silently; once handed on, it is
// written (with its own level, if the filter now refuses it). Flush before
// the change keeps every record logged before it.
class ChangingFilter : public Filter {
 protected:
  // Tells every engine the filter is registered with that its answers
  // changed (see above).
  void Changed() const;

 private:
  friend struct detail::Core;
  void subscribe(std::weak_ptr<detail::LevelCacheOwner> engine);

  mutable std::mutex mu_;
  std::vector<std::weak_ptr<detail::LevelCacheOwner>> engines_;
};

// A threshold filter whose level can be changed at run time, from any
// thread: enables every level whose ID is at most the threshold's, and
// answers a standard level's ID with that standard level, as StdFilter does.
// When SetLevel returns, every logging call that starts afterwards sees the
// new threshold.
class LevelFilter final : public ChangingFilter {
 public:
  // A filter with `threshold` as its first threshold.
  explicit LevelFilter(const Level& threshold = Level::Info);

  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override;
  // Changes the threshold, and reads it.
  void SetLevel(const Level& threshold);
  Level GetLevel() const;

 private:
  std::atomic<LevelID> id_;
  mutable std::mutex levelMu_;
  Level level_;
};

}  // namespace orvik
