// The halves of a constant call site's write that read the Logger's
// members (orvik/detail/Site.h declares them). Included by orvik/Logger.h
// after the Logger. Nothing here is part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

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

inline bool SiteCall::NotDisabled(const Logger& logger, LevelID id) noexcept {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
  // A relaxed load and a compare, as one instruction: the compiler keeps an
  // atomic load apart from the compare that uses it. Volatile, so that it
  // is never taken out of a loop, as the load would not be.
  bool notDisabled = false;
  asm volatile("cmpb %2, %1"
               : "=@ccne"(notDisabled)
               : "m"(logger.slots_[id]), "i"(FastPath::Filled));
  return notDisabled;
#else
  return Slot(logger, id) != FastPath::Filled;
#endif
}

template <typename... A>
[[gnu::always_inline]] inline std::uintptr_t SiteCall::wordOf(const A&... args) noexcept {
  const auto& last = std::get<sizeof...(A) - 1>(std::forward_as_tuple(args...));
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(last)>, std::uintptr_t>);
  return last;
}

template <std::size_t... I, typename... A>
[[gnu::always_inline]] inline bool SiteCall::tryValues(std::uint64_t key, std::uintptr_t siteWord,
                                                       std::index_sequence<I...>,
                                                       const A&... args) noexcept {
  [[maybe_unused]] const auto all = std::forward_as_tuple(args...);
  return IntakeFront::TrySite(key, siteWord, std::get<I>(all)...);
}

template <LevelID L, typename... A>
[[gnu::noinline]] ORVIK_DETAIL_SITE_JUMPS void SiteCall::Write(const Logger& logger,
                                                               A... args) noexcept {
  const std::uintptr_t siteWord = wordOf(args...) | Slot(logger, L);
  // Written in place when the level is enabled without a stack to capture
  // (InPlace). TrySite checks the rest.
  if ((siteWord & FastPath::InPlace) != 0 &&
      tryValues(logger.key_, siteWord, std::make_index_sequence<sizeof...(A) - 1>{}, args...))
      [[likely]] {
    return;
  }
  // Optimised, a jump with the arguments where they came (Write's frame is
  // gone when general runs, and the write above needs no frame);
  // unoptimised, a call.
  withWord(logger, siteWord, std::make_index_sequence<sizeof...(A) - 1>{}, args...);
}

template <std::size_t... I, typename... A>
[[gnu::always_inline]] inline void SiteCall::withWord(const Logger& logger, std::uintptr_t siteWord,
                                                      std::index_sequence<I...>,
                                                      const A&... args) noexcept {
  [[maybe_unused]] const auto all = std::forward_as_tuple(args...);
#if ORVIK_DETAIL_SITE_TAIL
  general(logger, std::get<I>(all)..., siteWord);
#else
  general(logger, std::get<I>(all)..., siteWord);
  asm volatile("" ::: "memory");
#endif
}

template <typename... A>
[[gnu::noinline]] void SiteCall::general(const Logger& logger, A... args) noexcept {
  generalOf(logger, wordOf(args...), std::make_index_sequence<sizeof...(A) - 1>{}, args...);
  asm volatile("" ::: "memory");
}

template <std::size_t... I, typename... A>
[[gnu::always_inline]] inline void SiteCall::generalOf(const Logger& logger,
                                                       std::uintptr_t siteWord,
                                                       std::index_sequence<I...>,
                                                       const A&... args) noexcept {
  [[maybe_unused]] const auto all = std::forward_as_tuple(args...);
  const auto& site = *reinterpret_cast<const Site*>(siteWord & ~siteVerdictBits);
  const auto s = static_cast<std::uint8_t>(siteWord & siteVerdictBits);
  // Field i takes value i.
  const Field list[] = {siteField(site.fields[I], std::get<I>(all))..., Field{}};
  const EnabledCall call{site.msg,
                         site.file,
                         site.line,
                         site.function,
                         std::span<const Field>(list, sizeof...(I)),
                         (s & FastPath::Stack) != 0,
                         (s & FastPath::Wake) != 0,
                         ORVIK_DETAIL_SITE_TAIL ? 1 : 2};
  const Level& level = *standardLevels[site.level];
  if (s == FastPath::Miss) {
    logMissed(logger.orvik_, logger, level, DeferredText{}, call);
  } else {
    logEnabled(logger.orvik_, logger, level, call);
  }
}

}  // namespace detail
}  // namespace orvik
