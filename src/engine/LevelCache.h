// The level-status caches: one verdict per level ID 0..MaxLevelID. The
// array cache is the table of bytes that logging calls read inline
// (FastPath::slots); the map cache is a sharded map that every check
// reaches through the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "orvik/Error.h"
#include "orvik/Level.h"
#include "orvik/detail/FastPath.h"

namespace orvik::detail {

// A verdict packed into one byte (FastPath's bits). A disabled level packs
// to Filled alone, whatever else it says: Logger's check relies on it.
inline std::uint8_t PackStatus(const LevelStatus& s) noexcept {
  if (s.empty) return FastPath::Miss;
  if (!s.Enabled) return FastPath::Filled;
  return static_cast<std::uint8_t>(FastPath::Filled | FastPath::Enabled |
                                   (s.Stacktrace ? FastPath::Stack : FastPath::InPlace));
}
inline LevelStatus UnpackStatus(std::uint8_t b) noexcept {
  LevelStatus s;
  s.empty = (b & FastPath::Filled) == 0;
  s.Enabled = (b & FastPath::Enabled) != 0;
  s.Stacktrace = (b & FastPath::Stack) != 0;
  return s;
}

// The engine calls put while holding the target-list lock for reading and
// clear either under it for writing (registration) or without it (reset,
// shutdown); a verdict stored concurrently with a clear that is not a
// registration was computed from the same host list, so it stays valid.
class LevelCache {
 public:
  virtual ~LevelCache() = default;
  virtual void clear() noexcept = 0;
  // The verdict for `id`; found is false for an empty slot or an ID above
  // MaxLevelID.
  virtual std::pair<LevelStatus, bool> get(LevelID id) const noexcept = 0;
  virtual Error put(LevelID id, const LevelStatus& status) = 0;
  void setup() noexcept { clear(); }
  // From now on every level reads disabled: the array cache fills its
  // slots with that verdict and refuses further puts (clears refill it).
  // With `ask`, its slots read "no verdict" instead, so that every call
  // reaches the engine (which then answers itself, see Core::resolve).
  virtual void shutdown(bool ask = false) noexcept { (void)ask; }
  // The table that logging calls read inline, or null.
  virtual std::atomic<std::uint8_t>* slots() noexcept { return nullptr; }
  // In a child process after a fork: every level reads disabled, without
  // the lock (a parent thread may have held it when the process forked).
  virtual void forkedAway() noexcept {}
};

Error levelIDError();

class ArrayLevelCache final : public LevelCache {
 public:
  // With `borrowed`, the cache fills that table (owned elsewhere, and
  // outliving the cache) instead of one of its own. Enabled levels up to
  // the ID `wakeAt` are stored with FastPath::Wake.
  explicit ArrayLevelCache(std::atomic<std::uint8_t>* borrowed = nullptr, LevelID wakeAt = 0);
  void clear() noexcept override;
  std::pair<LevelStatus, bool> get(LevelID id) const noexcept override;
  Error put(LevelID id, const LevelStatus& status) override;
  void shutdown(bool ask = false) noexcept override;
  void forkedAway() noexcept override { fillLocked(FastPath::Filled); }
  std::atomic<std::uint8_t>* slots() noexcept override { return arr_; }

 private:
  void fillLocked(std::uint8_t b) noexcept;

  // Relaxed accesses: a slot publishes nothing but its own byte.
  std::unique_ptr<std::atomic<std::uint8_t>[]> own_;
  std::atomic<std::uint8_t>* arr_;
  const LevelID wakeAt_;
  // Orders puts and clears against shutdown, so that no verdict computed
  // before shutdown lands in a slot after it was filled.
  std::mutex mu_;
  bool shut_ = false;
  std::uint8_t shutFill_ = FastPath::Filled;  // what the slots read once shut
};

// Absent entries are empty slots, so clearing erases every entry.
class SyncMapLevelCache final : public LevelCache {
 public:
  void clear() noexcept override;
  std::pair<LevelStatus, bool> get(LevelID id) const noexcept override;
  Error put(LevelID id, const LevelStatus& status) override;

 private:
  static constexpr std::size_t Shards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<LevelID, std::uint8_t> m;
  };
  Shard& shard(LevelID id) const noexcept { return shards_[id % Shards]; }
  mutable std::array<Shard, Shards> shards_;
};

}  // namespace orvik::detail
