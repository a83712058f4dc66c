/*
 * Keeps one packed verdict byte per level ID, in either a flat table of atomics or sixteen maps,
 * each under its own shared mutex. In both, put packs a status and get unpacks it. The flat table
 * is read without a lock, while put, clear and shutdown take mu_, and shut_ with shutFill_ decides
 * what a later clear writes.
 */
#include "engine/LevelCache.h"

#include <string>

namespace orvik::detail {

Error levelIDError() {
  return Error::New("level id cannot exceed MaxLevelID (" + std::to_string(MaxLevelID) + ")");
}

ArrayLevelCache::ArrayLevelCache(std::atomic<std::uint8_t>* borrowed, LevelID wakeAt)
    : own_(borrowed == nullptr ? new std::atomic<std::uint8_t>[MaxLevelID + 2] : nullptr),
      arr_(borrowed == nullptr ? own_.get() : borrowed),
      wakeAt_(wakeAt) {
  // Read by loggers for every level ID past MaxLevelID; never filled.
  arr_[MaxLevelID + 1].store(FastPath::Miss, std::memory_order_relaxed);
  // A borrowed table may still hold bytes from earlier use, so the slots up to MaxLevelID are
  // emptied too.
  clear();
}

void ArrayLevelCache::fillLocked(std::uint8_t b) noexcept {
  for (LevelID i = 0; i <= MaxLevelID; ++i) arr_[i].store(b, std::memory_order_relaxed);
}

void ArrayLevelCache::clear() noexcept {
  std::lock_guard lk(mu_);
  fillLocked(shut_ ? shutFill_ : FastPath::Miss);
}

void ArrayLevelCache::shutdown(bool ask) noexcept {
  std::lock_guard lk(mu_);
  shut_ = true;
  shutFill_ = ask ? FastPath::Miss : FastPath::Filled;
  fillLocked(shutFill_);
}

std::pair<LevelStatus, bool> ArrayLevelCache::get(LevelID id) const noexcept {
  if (id > MaxLevelID) return {levelStatusDisabled, false};
  const LevelStatus s = UnpackStatus(arr_[id].load(std::memory_order_relaxed));
  return {s, !s.empty};
}

Error ArrayLevelCache::put(LevelID id, const LevelStatus& status) {
  if (id > MaxLevelID) return levelIDError();
  std::lock_guard lk(mu_);
  std::uint8_t b = PackStatus(status);
  // With wakeAt_ at 2, an enabled level 2 gets the bit and an enabled level 3 does not. A disabled
  // level keeps its bare Filled byte.
  if ((b & FastPath::Enabled) != 0 && id <= wakeAt_) b |= FastPath::Wake;
  if (!shut_) arr_[id].store(b, std::memory_order_relaxed);
  return {};
}

void SyncMapLevelCache::clear() noexcept {
  for (Shard& s : shards_) {
    std::unique_lock lk(s.mu);
    s.m.clear();
  }
}

std::pair<LevelStatus, bool> SyncMapLevelCache::get(LevelID id) const noexcept {
  if (id > MaxLevelID) return {levelStatusDisabled, false};
  Shard& s = shard(id);
  std::shared_lock lk(s.mu);
  auto it = s.m.find(id);
  if (it == s.m.end()) return {LevelStatus{false, false, true}, false};
  return {UnpackStatus(it->second), true};
}

Error SyncMapLevelCache::put(LevelID id, const LevelStatus& status) {
  if (id > MaxLevelID) return levelIDError();
  Shard& s = shard(id);
  std::unique_lock lk(s.mu);
  // get reports any entry it finds as a verdict, so an empty status has to remove the entry rather
  // than store a Miss byte.
  if (status.empty) {
    s.m.erase(id);
  } else {
    s.m[id] = PackStatus(status);
  }
  return {};
}

}  // namespace orvik::detail
