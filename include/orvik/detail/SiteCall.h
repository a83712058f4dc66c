// The halves of a constant call site's write that read the Logger's
// members (orvik/detail/Site.h declares them). Included by orvik/Logger.h
// after the Logger. Nothing here is part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/Logger.h"
#include "orvik/detail/FastPath.h"
#include "orvik/detail/IntakeRing.h"
#include "orvik/detail/Site.h"

namespace orvik {
namespace detail {

inline std::uint8_t SiteCall::Slot(const Logger& logger, LevelID id) noexcept {
  return logger.slots_[id].load(std::memory_order_relaxed);
}

template <typename... V>
[[gnu::noinline]] ORVIK_DETAIL_SITE_JUMPS void SiteCall::Write(const Logger& logger,
                                                               std::uintptr_t siteWord,
                                                               V... values) noexcept {
  // Written in place when the level is enabled without a stack to capture
  // (InPlace). TrySite checks the rest.
  if ((siteWord & FastPath::InPlace) != 0 && IntakeFront::TrySite(logger.key_, siteWord, values...))
      [[likely]] {
    return;
  }
  // Optimised, a jump with the arguments where they came (Write's frame is
  // gone when general runs, and the write above needs no frame);
  // unoptimised, a call.
#if ORVIK_DETAIL_SITE_TAIL
  general(logger, siteWord, values...);
#else
  general(logger, siteWord, values...);
  asm volatile("" ::: "memory");
#endif
}

template <typename... V>
[[gnu::noinline]] void SiteCall::general(const Logger& logger, std::uintptr_t siteWord,
                                         V... values) noexcept {
  const auto& site = *reinterpret_cast<const Site*>(siteWord & ~siteVerdictBits);
  const auto s = static_cast<std::uint8_t>(siteWord & siteVerdictBits);
  std::size_t i = 0;
  // A braced list is evaluated in order: field i takes value i.
  const Field list[] = {siteField(site.fields[i++], values)..., Field{}};
  const EnabledCall call{site.msg,
                         site.file,
                         site.line,
                         site.function,
                         std::span<const Field>(list, sizeof...(V)),
                         (s & FastPath::Stack) != 0,
                         (s & FastPath::Wake) != 0,
                         ORVIK_DETAIL_SITE_TAIL ? 1 : 2};
  const Level& level = *standardLevels[site.level];
  if (s == FastPath::Miss) {
    logMissed(logger.orvik_, logger, level, DeferredText{}, call);
  } else {
    logEnabled(logger.orvik_, logger, level, call);
  }
  asm volatile("" ::: "memory");
}

}  // namespace detail
}  // namespace orvik
