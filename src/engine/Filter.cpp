#include "orvik/Filter.h"

#include <array>
#include <mutex>

namespace orvik {

namespace {
const std::array<const Level*, 7> standardLevels = {&Level::Panic, &Level::Fatal, &Level::Error,
                                                    &Level::Warn,  &Level::Info,  &Level::Debug,
                                                    &Level::Trace};
}  // namespace

std::pair<Level, bool> StdFilter::GetEnabledLevel(const Level& level) const {
  if (level.ID > Lvl.ID) return {Level{}, false};
  for (const Level* std : standardLevels) {
    if (std->ID == level.ID) return {*std, true};
  }
  return {level, true};
}

std::pair<Level, bool> CustomFilter::GetEnabledLevel(const Level& level) const {
  std::shared_lock lk(mux_);
  auto it = levels_.find(level.ID);
  if (it == levels_.end()) return {Level{}, false};
  Level out = it->second;
  if (out.Name.empty()) out.Name = level.Name;
  return {std::move(out), true};
}

void CustomFilter::Add(std::initializer_list<Level> levels) {
  std::unique_lock lk(mux_);
  for (const Level& l : levels) levels_[l.ID] = l;
}

void CustomFilter::Add(const Level& level) {
  std::unique_lock lk(mux_);
  levels_[level.ID] = level;
}

}  // namespace orvik
