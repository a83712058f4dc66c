// Logger: the value application code logs through. It pairs an engine with
// a list of fields added to every record it logs.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/OwnedFields.h"
#include "orvik/detail/FastPath.h"

namespace orvik {

class Orvik;

// Copied freely; copies share the (immutable) field list. Safe to use from
// any number of threads at once. A Logger does not own its engine: the
// engine must outlive every use of its loggers. A default-constructed
// Logger has no engine and does nothing.
class Logger {
 public:
  Logger() = default;

  // Logs one record. At a level no target enables this costs one cache
  // lookup and builds nothing. Never fails and never throws; the fields
  // (views of the caller's data) are copied only when the level is enabled.
  void Log(const Level& level, std::string_view msg, std::span<const Field> fields = {}) const;

  template <typename... Fs>
    requires(sizeof...(Fs) > 0 && (std::is_convertible_v<const Fs&, const Field&> && ...))
  void Log(const Level& level, std::string_view msg, const Fs&... fields) const {
    const Field list[] = {fields...};
    Log(level, msg, std::span<const Field>(list));
  }

  // A new Logger on the same engine whose fields are this logger's followed
  // by `fields`. This logger is unchanged.
  Logger With(std::span<const Field> fields) const;

  template <typename... Fs>
    requires(std::is_convertible_v<const Fs&, const Field&> && ...)
  Logger With(const Fs&... fields) const {
    if constexpr (sizeof...(Fs) == 0) {
      return *this;
    } else {
      const Field list[] = {fields...};
      return With(std::span<const Field>(list));
    }
  }

  Orvik* Engine() const noexcept { return orvik_; }
  std::span<const Field> Fields() const noexcept {
    return fields_ ? fields_->Fields() : std::span<const Field>{};
  }

 private:
  friend class Orvik;
  Logger(Orvik* o, const detail::FastPath* fast) noexcept : orvik_(o), fast_(fast) {}

  Orvik* orvik_ = nullptr;
  const detail::FastPath* fast_ = nullptr;
  std::shared_ptr<const OwnedFields> fields_;
};

inline void Logger::Log(const Level& level, std::string_view msg,
                        std::span<const Field> fields) const {
  if (fast_ == nullptr) [[unlikely]] return;
  std::uint8_t s = fast_->Lookup(level.ID);
  if (s == detail::FastPath::Miss) [[unlikely]] s = detail::resolveLevel(orvik_, level);
  if ((s & detail::FastPath::Enabled) == 0) return;
  detail::logEnabled(orvik_, *this, level, msg, fields, (s & detail::FastPath::Stack) != 0);
}

}  // namespace orvik
