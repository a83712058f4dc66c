// Filters decide which levels a target writes, and which level record its
// formatter receives.
#pragma once

#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "orvik/Level.h"

namespace orvik {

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
  StdFilter(Level lvl, Level stacktrace) : Lvl(std::move(lvl)), Stacktrace(std::move(stacktrace)) {}

  std::pair<Level, bool> GetEnabledLevel(const Level& level) const override;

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

}  // namespace orvik
