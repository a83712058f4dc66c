// Named loggers and their levels. Every logger name the engine has handed
// out has a class of its own: a verdict table like the engine's array level
// cache (one byte per level ID), filled with the engine's verdict cut at the
// name's threshold. A logger reads its name's table, so a disabled call
// stays one load and one compare whatever the name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/LevelCache.h"
#include "orvik/Error.h"
#include "orvik/Level.h"
#include "orvik/OwnedFields.h"
#include "orvik/detail/FastPath.h"

namespace orvik::detail {

// A parsed level list: an optional bare level for every name, then
// name=level rules. A threshold is the highest level ID let through; Off
// lets nothing through and None leaves every level to the targets.
struct LevelRules {
  static constexpr std::int64_t Off = -1;
  static constexpr std::int64_t None = static_cast<std::int64_t>(MaxLevelID) + 1;
  std::int64_t fallback = None;
  std::vector<std::pair<std::string, std::int64_t>> rules;  // longest name first

  // The threshold of `name`: the rule whose name is the longest dot-prefix
  // of it ("net" covers "net" and "net.http", not "network").
  std::int64_t For(std::string_view name) const noexcept;
};

// "info,net=debug,net.http=trace,db=off": the whole text or an error that
// names the part it could not read.
Result<LevelRules> ParseLevelRules(std::string_view text);

struct NameClass;

// The table a logger of the name reads, found again from its address.
struct NameSlots {
  std::atomic<std::uint8_t> slots[MaxLevelID + 2];
  NameClass* owner;
};

struct NameClass {
  std::string name;
  std::unique_ptr<NameSlots> table;
  // The (empty) field list of the name's loggers without fields of their
  // own: a list of their own, so that the engine queue, which tells loggers
  // apart by their field lists, never takes one name for another.
  std::shared_ptr<const OwnedFields> noFields;
  // The key (Logger::key_) of the name's loggers without fields of their
  // own: loggers that read the same table and field list are the same
  // logger to the engine queue, whichever call made them.
  const std::uint64_t key = NewLoggerKey();
  std::atomic<std::int64_t> threshold{LevelRules::None};
};

// The engine's names; lives as long as the engine (loggers keep pointers
// into it), and across a restart after fork.
class NameRegistry {
 public:
  // With `fill` false (the map level cache) tables stay empty and every
  // call asks the engine.
  explicit NameRegistry(bool fill) : fill_(fill) {}

  // The class of `name`, made on first use.
  NameClass& Get(std::string_view name);
  NameClass& Root() noexcept { return *root_; }
  NameClass* Of(const std::atomic<std::uint8_t>* slots) noexcept;

  // Replaces the rules; every table is emptied and refills from the new
  // thresholds.
  void Set(LevelRules rules);
  // The verdict of `level` for `k`: `engine` (the engine's verdict, asked
  // after reading the generation) cut at the name's threshold. Stored in
  // the table only if `cached` says the engine kept its verdict and no
  // clear came in between.
  template <typename Engine>
  std::uint8_t Resolve(NameClass& k, const Level& level, const Engine& engine) {
    const std::uint64_t g = gen_.load(std::memory_order_acquire);
    auto [s, cached] = engine();
    const std::int64_t t = k.threshold.load(std::memory_order_acquire);
    const bool cut =
        level.ID > MaxLevelID ? t < LevelRules::None : static_cast<std::int64_t>(level.ID) > t;
    const std::uint8_t v = cut ? FastPath::Filled : s;
    if (fill_ && cached && level.ID <= MaxLevelID && !dead_.load(std::memory_order_relaxed)) {
      std::lock_guard lk(mu_);
      if (!shut_ && gen_.load(std::memory_order_relaxed) == g) {
        k.table->slots[level.ID].store(v, std::memory_order_relaxed);
      }
    }
    return v;
  }

  void Clear() noexcept;
  // From now on every table reads disabled; with `ask`, "no verdict", so
  // that every call reaches the engine (see LevelCache::shutdown).
  void Shutdown(bool ask = false) noexcept;
  // In a forked child: every table reads disabled, without the lock.
  void ForkedAway() noexcept;
  // In the child, before its engine restarts (its only thread).
  void Restarted() noexcept;

 private:
  void fillLocked(std::uint8_t b) noexcept;
  NameClass& makeLocked(std::string_view name);

  const bool fill_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<NameClass>, std::less<>> names_;
  NameClass* root_ = nullptr;
  LevelRules rules_;
  bool shut_ = false;
  std::uint8_t shutFill_ = FastPath::Filled;  // what the tables read once shut
  std::atomic<bool> dead_{false};
  std::atomic<std::uint64_t> gen_{0};

 public:
  NameRegistry(const NameRegistry&) = delete;
  NameRegistry& operator=(const NameRegistry&) = delete;
  // Made here so that the root exists before any logger.
  void Init() { root_ = &Get(""); }
};

// The engine's level cache with the names' tables behind it: every clear,
// shutdown and fork of the engine's verdicts reaches the names too.
class NamedLevelCache final : public LevelCache {
 public:
  NamedLevelCache(std::unique_ptr<LevelCache> inner, std::shared_ptr<NameRegistry> names)
      : inner_(std::move(inner)), names_(std::move(names)) {}
  void clear() noexcept override {
    inner_->clear();
    names_->Clear();
  }
  std::pair<LevelStatus, bool> get(LevelID id) const noexcept override { return inner_->get(id); }
  Error put(LevelID id, const LevelStatus& status) override { return inner_->put(id, status); }
  void shutdown(bool ask = false) noexcept override {
    inner_->shutdown(ask);
    names_->Shutdown(ask);
  }
  std::atomic<std::uint8_t>* slots() noexcept override { return inner_->slots(); }
  void forkedAway() noexcept override {
    inner_->forkedAway();
    names_->ForkedAway();
  }
  const std::shared_ptr<NameRegistry>& names() const noexcept { return names_; }
  void adopt(std::shared_ptr<NameRegistry> names) noexcept { names_ = std::move(names); }

 private:
  std::unique_ptr<LevelCache> inner_;
  std::shared_ptr<NameRegistry> names_;
};

}  // namespace orvik::detail
