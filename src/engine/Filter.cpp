/*
 * Filters decide whether a level is logged and which Level value it is logged with. Two of them
 * compare IDs with a threshold, fixed or adjustable, and a third looks the ID up in a table.
 * Moving the adjustable threshold also resets the level cache of every subscribed engine still
 * alive.
 */
#include "orvik/Filter.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace orvik {

namespace {
const std::array<const Level*, 7> standardLevels = {&Level::Panic, &Level::Fatal, &Level::Error,
                                                    &Level::Warn,  &Level::Info,  &Level::Debug,
                                                    &Level::Trace};

// An ID equal to max passes, a larger one is refused. An ID that matches a standard level yields
// that level's own value, whatever name the caller gave it.
std::pair<Level, bool> threshold(LevelID max, const Level& level) {
  if (level.ID > max) return {Level{}, false};
  for (const Level* std : standardLevels) {
    if (std->ID == level.ID) return {*std, true};
  }
  return {level, true};
}
}  // namespace

std::pair<Level, bool> StdFilter::GetEnabledLevel(const Level& level) const {
  return threshold(Lvl.ID, level);
}

void ChangingFilter::subscribe(std::weak_ptr<detail::LevelCacheOwner> engine) {
  std::lock_guard lk(mu_);
  std::erase_if(engines_, [](const auto& e) { return e.expired(); });
  engines_.push_back(std::move(engine));
}

void ChangingFilter::Changed() const {
  std::vector<std::shared_ptr<detail::LevelCacheOwner>> live;
  {
    std::lock_guard lk(mu_);
    for (const auto& e : engines_) {
      // The shared pointer keeps the owner alive until its reset below, after the lock is gone.
      if (auto p = e.lock()) live.push_back(std::move(p));
    }
  }
  // Outside the lock: a reset waits for the engine's verdicts in progress,
  // which may call this filter.
  for (const auto& p : live) p->ResetLevelCache();
}

LevelFilter::LevelFilter(const Level& threshold) : id_(threshold.ID), level_(threshold) {}

std::pair<Level, bool> LevelFilter::GetEnabledLevel(const Level& level) const {
  return threshold(id_.load(std::memory_order_acquire), level);
}

void LevelFilter::SetLevel(const Level& threshold) {
  {
    std::lock_guard lk(levelMu_);
    level_ = threshold;
    // A copy of the ID, so that GetEnabledLevel needs no mutex.
    id_.store(threshold.ID, std::memory_order_release);
  }
  // Only after the store: a verdict cached between an earlier reset and the store would keep the
  // old threshold.
  Changed();
}

Level LevelFilter::GetLevel() const {
  std::lock_guard lk(levelMu_);
  return level_;
}

std::pair<Level, bool> CustomFilter::GetEnabledLevel(const Level& level) const {
  std::shared_lock lk(mux_);
  auto it = levels_.find(level.ID);
  if (it == levels_.end()) return {Level{}, false};
  Level out = it->second;
  // Only the name is borrowed from the caller; the rest stays as registered.
  if (out.Name.empty()) out.Name = level.Name;
  return {std::move(out), true};
}

void CustomFilter::Add(std::initializer_list<Level> levels) {
  std::unique_lock lk(mux_);
  // A repeated ID replaces the earlier entry, and one lock spans the whole list, so readers never
  // see half of it.
  for (const Level& l : levels) levels_[l.ID] = l;
}

void CustomFilter::Add(const Level& level) {
  std::unique_lock lk(mux_);
  levels_[level.ID] = level;
}

}  // namespace orvik
