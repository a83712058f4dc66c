/*
 * Turns a level list into thresholds and keeps a table of verdict bytes for each logger name.
 * ParseLevelRules splits the text at commas and sorts the rules longest name first, an order For
 * needs because it stops at its first match. The registry works under mu_ except in the two fork
 * calls. Set, Clear, Shutdown and Restarted raise gen_ before any refill, so that Resolve does not
 * store a verdict computed under an earlier generation.
 */
#include "engine/Names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <new>

namespace orvik::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A level's name (any case), "off", or a level ID.
bool parseThreshold(std::string_view s, std::int64_t& out) {
  static const std::array<const Level*, 7> standard{&Level::Panic, &Level::Fatal, &Level::Error,
                                                    &Level::Warn,  &Level::Info,  &Level::Debug,
                                                    &Level::Trace};
  if (sameText(s, "off")) {
    out = LevelRules::Off;
    return true;
  }
  for (const Level* l : standard) {
    if (sameText(s, l->Name)) {
      out = static_cast<std::int64_t>(l->ID);
      return true;
    }
  }
  if (s == "warning") {
    out = static_cast<std::int64_t>(Level::Warn.ID);
    return true;
  }
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  // from_chars stops at the first character that is not a digit, so "4x" ends early and is
  // refused. A sign is no digit either, and a number too large for 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || id > MaxLevelID) return false;
  out = static_cast<std::int64_t>(id);
  return true;
}

// Dots must separate non-empty parts: "net.http" passes, while ".net", "net." and "a..b" fail.
bool goodName(std::string_view n) {
  if (n.empty() || n.front() == '.' || n.back() == '.' || n.find("..") != std::string_view::npos)
    return false;
  return std::none_of(n.begin(), n.end(),
                      [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::int64_t LevelRules::For(std::string_view name) const noexcept {
  for (const auto& [n, t] : rules) {
    // The character after the match must be a dot or the end. With rules for "net.http" and "net",
    // the name "net.httpd" fails the first on its "d" and takes the threshold of "net".
    if (name.size() >= n.size() && name.compare(0, n.size(), n) == 0 &&
        (name.size() == n.size() || name[n.size()] == '.')) {
      return t;
    }
  }
  return fallback;
}

Result<LevelRules> ParseLevelRules(std::string_view text) {
  auto fail = [&](const std::string& what) -> Result<LevelRules> {
    return Error::New("level list \"" + std::string(text) + "\": " + what);
  };
  LevelRules r;
  bool haveFallback = false;
  std::size_t at = 0;
  // The bound includes the end so that a trailing comma is seen: "info," leaves at at 5, the
  // text's size, and one more pass finds the empty part. Without a trailing comma, at ends one
  // past the size and the loop stops.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view part = trim(text.substr(at, comma - at));
    at = comma + 1;
    if (part.empty()) {
      if (trim(text).empty()) break;  // an empty list sets nothing
      return fail("an empty part");
    }
    const std::size_t eq = part.find('=');
    std::int64_t t = 0;
    if (eq == std::string_view::npos) {
      if (!parseThreshold(part, t)) return fail("\"" + std::string(part) + "\" is not a level");
      if (haveFallback)
        return fail("a second level for every name (\"" + std::string(part) + "\")");
      haveFallback = true;
      r.fallback = t;
      continue;
    }
    const std::string_view name = trim(part.substr(0, eq));
    const std::string_view level = trim(part.substr(eq + 1));
    if (!goodName(name)) return fail("\"" + std::string(part) + "\" has no good logger name");
    if (!parseThreshold(level, t)) {
      return fail("\"" + std::string(level) + "\" in \"" + std::string(part) + "\" is not a level");
    }
    if (std::any_of(r.rules.begin(), r.rules.end(), [&](const auto& e) { return e.first == name; }))
      return fail("\"" + std::string(name) + "\" is given twice");
    r.rules.emplace_back(std::string(name), t);
  }
  // Two different names of equal length cannot both be a prefix of one logger name, so the order
  // among equals does not affect For.
  std::stable_sort(r.rules.begin(), r.rules.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return r;
}

// The caller holds mu_. Each class sits behind its own pointer and no entry is erased here, so the
// returned reference stays valid as the map grows.
NameClass& NameRegistry::makeLocked(std::string_view name) {
  auto it = names_.find(name);
  if (it != names_.end()) return *it->second;
  auto k = std::make_unique<NameClass>();
  k->name = std::string(name);
  k->table = std::make_unique<NameSlots>();  // value-initialised: every slot Miss
  k->table->owner = k.get();
  // A name first asked for after shutdown or in a forked child must read like the older tables.
  // dead_ goes first because shutFill_ may be Miss.
  if (shut_ || dead_.load(std::memory_order_relaxed)) {
    const std::uint8_t fill = dead_.load(std::memory_order_relaxed) ? FastPath::Filled : shutFill_;
    for (LevelID i = 0; i <= MaxLevelID; ++i)
      k->table->slots[i].store(fill, std::memory_order_relaxed);
  }
  k->noFields = std::make_shared<const OwnedFields>();
  k->threshold.store(rules_.For(name), std::memory_order_release);
  NameClass& ref = *k;
  names_.emplace(std::string(name), std::move(k));
  return ref;
}

NameClass& NameRegistry::Get(std::string_view name) {
  std::lock_guard lk(mu_);
  return makeLocked(name);
}

// The pointer must be the start of a name's table; the engine cache's own table has no owner
// behind it.
NameClass* NameRegistry::Of(const std::atomic<std::uint8_t>* slots) noexcept {
  // The table is the first member of NameSlots.
  return reinterpret_cast<const NameSlots*>(slots)->owner;
}

void NameRegistry::fillLocked(std::uint8_t b) noexcept {
  for (auto& [n, k] : names_) {
    for (LevelID i = 0; i <= MaxLevelID; ++i)
      k->table->slots[i].store(b, std::memory_order_relaxed);
  }
}

void NameRegistry::Set(LevelRules rules) {
  std::lock_guard lk(mu_);
  rules_ = std::move(rules);
  for (auto& [n, k] : names_) k->threshold.store(rules_.For(n), std::memory_order_release);
  // If Resolve read generation 7 and this makes it 8, Resolve finds the mismatch under mu_ and
  // drops its verdict, which may rest on the old threshold.
  gen_.fetch_add(1, std::memory_order_acq_rel);
  // After shutdown the new thresholds are kept, but the tables go on reading the shutdown fill.
  if (!shut_) fillLocked(FastPath::Miss);
}

void NameRegistry::Clear() noexcept {
  std::lock_guard lk(mu_);
  gen_.fetch_add(1, std::memory_order_acq_rel);
  fillLocked(shut_ ? shutFill_ : FastPath::Miss);
}

void NameRegistry::Shutdown(bool ask) noexcept {
  std::lock_guard lk(mu_);
  // Resolve also checks this flag under mu_, so no later verdict overwrites the fill.
  shut_ = true;
  shutFill_ = ask ? FastPath::Miss : FastPath::Filled;
  gen_.fetch_add(1, std::memory_order_acq_rel);
  fillLocked(shutFill_);
}

void NameRegistry::ForkedAway() noexcept {
  // Resolve tests dead_ before it takes mu_, so in the child it does not wait on a lock that a
  // parent thread may have held.
  dead_.store(true, std::memory_order_relaxed);
  fillLocked(FastPath::Filled);
}

// The names, their thresholds and rules_ are kept. Only the fill state is reset and the tables
// emptied, so loggers made before the fork ask the engine again through the same tables.
void NameRegistry::Restarted() noexcept {
  // A thread of the parent may have held the lock at the fork.
  new (&mu_) std::mutex();
  dead_.store(false, std::memory_order_relaxed);
  shut_ = false;
  shutFill_ = FastPath::Filled;
  gen_.fetch_add(1, std::memory_order_acq_rel);
  fillLocked(FastPath::Miss);
}

}  // namespace orvik::detail
