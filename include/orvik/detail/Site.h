// The call site of ORVIK_SITE_INFO and its kin (orvik/Macros.h): what is the
// same at every call of one site (the message, the file, line and function,
// the level, each field's key and type) is a constant descriptor made at
// compile time, and a call hands the engine only the descriptor's address
// and the values. The write into the thread's ring is out of line and shared
// by every site whose values have the same kinds (one function per list of
// kinds), so a site is a level check and a call with a few arguments.
// Nothing here is part of the public interface.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvik/Field.h"
#include "orvik/Level.h"
#include "orvik/detail/FastPath.h"

// Optimised, SiteCall::Write ends in a jump to its general half (a sibling
// call, which GCC's attribute asks for at every level of optimisation), so
// a stack captured there has one frame of the library's own less.
// Clang makes sibling calls whenever it optimises, and has no such
// attribute.
#if defined(__OPTIMIZE__)
#define ORVIK_DETAIL_SITE_TAIL 1
#else
#define ORVIK_DETAIL_SITE_TAIL 0
#endif
#if defined(__OPTIMIZE__) && !defined(__clang__)
#define ORVIK_DETAIL_SITE_JUMPS __attribute__((optimize("optimize-sibling-calls")))
#else
#define ORVIK_DETAIL_SITE_JUMPS
#endif

namespace orvik {
class Logger;

namespace detail {

// One field of a site: its key (a literal) and type.
struct SiteField {
  std::string_view key;
  FieldType type;
};

// A call site's constant part. The descriptor, and the texts it refers to,
// live in the static data of the binary that holds the site.
// Aligned to 32: a call passes its address with the level's verdict (five
// bits) in the low bits.
struct alignas(32) Site {
  const char* file;
  const char* function;
  std::uint32_t line;
  LevelID level;  // a standard level's ID
  std::string_view msg;
  std::uint32_t count;
  const SiteField* fields;
};

constexpr bool siteFloat(FieldType t) noexcept { return t == Float64Type || t == Float32Type; }

// A field's value as a call passes it: the 8 bytes of a number (Integer,
// or the bits of Float for the float types), or the view of a text.
inline std::uint64_t siteNumber(const Field& f) noexcept {
  return siteFloat(f.Type) ? std::bit_cast<std::uint64_t>(f.Float)
                           : static_cast<std::uint64_t>(f.Integer);
}
inline std::string_view siteText(const Field& f) noexcept { return f.String; }
// The 32-bit kinds as 32 bits (no widening at the call; the write widens
// them as the field's Integer or Float holds them).
inline std::int32_t siteInt32(const Field& f) noexcept {
  return static_cast<std::int32_t>(f.Integer);
}
inline std::uint32_t siteUint32(const Field& f) noexcept {
  return static_cast<std::uint32_t>(f.Integer);
}
inline float siteFloat32(const Field& f) noexcept { return static_cast<float>(f.Float); }

// The field `sf` of a site with the value `v`, for the engine's general
// path.
inline Field siteField(const SiteField& sf, std::uint64_t v) noexcept {
  Field f{sf.key, sf.type, 0, 0.0, std::string_view(), AnyValue()};
  if (siteFloat(sf.type)) {
    f.Float = std::bit_cast<double>(v);
  } else {
    f.Integer = static_cast<std::int64_t>(v);
  }
  return f;
}
inline Field siteField(const SiteField& sf, std::int32_t v) noexcept {
  return siteField(sf, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
inline Field siteField(const SiteField& sf, std::uint32_t v) noexcept {
  return siteField(sf, static_cast<std::uint64_t>(v));
}
inline Field siteField(const SiteField& sf, float v) noexcept {
  return siteField(sf, std::bit_cast<std::uint64_t>(static_cast<double>(v)));
}
inline Field siteField(const SiteField& sf, std::string_view v) noexcept {
  return Field{sf.key, sf.type, 0, 0.0, v, AnyValue()};
}

// The halves of a site's call that need the Logger's members.
struct SiteCall {
  // The cached verdict of the standard level `id` (a constant at the call).
  static std::uint8_t Slot(const Logger& logger, LevelID id) noexcept;
  // Whether that verdict is not "disabled": the site's check, one compare
  // of the byte in memory and a branch.
  static bool NotDisabled(const Logger& logger, LevelID id) noexcept;
  // The enabled call: the ring's write, or else the engine's entry points.
  // `args` are the values, then the descriptor's address (last, so that
  // the values take the argument registers and the address, if any, the
  // stack). The level's verdict is read again here rather than passed: the
  // site tests its byte in memory and keeps no register for it.
  template <LevelID L, typename... A>
  [[gnu::noinline]] ORVIK_DETAIL_SITE_JUMPS static void Write(const Logger& logger,
                                                              A... args) noexcept;

 private:
  // Whatever the ring's write leaves to the engine: the level's first
  // verdict, a stack to capture, the thread's first record, a change of
  // logger, no room. Builds the fields from the descriptor and the values.
  // As Write, with the descriptor's address and the verdict Write read
  // (in the address's five low bits) last.
  template <typename... A>
  [[gnu::noinline]] static void general(const Logger& logger, A... args) noexcept;
  template <typename... A>
  static std::uintptr_t wordOf(const A&... args) noexcept;
  template <std::size_t... I, typename... A>
  static bool tryValues(std::uint64_t key, std::uintptr_t siteWord, std::index_sequence<I...>,
                        const A&... args) noexcept;
  template <std::size_t... I, typename... A>
  static void withWord(const Logger& logger, std::uintptr_t siteWord, std::index_sequence<I...>,
                       const A&... args) noexcept;
  template <std::size_t... I, typename... A>
  static void generalOf(const Logger& logger, std::uintptr_t siteWord, std::index_sequence<I...>,
                        const A&... args) noexcept;
};

// Called when a binary that holds call sites is unloaded or the process
// exits (defined in the engine): every engine hands over the records still
// in its rings, whose descriptors are about to go away with the binary.
// Weak: a program that includes the headers but links no engine (none of
// the engine's objects) has no records to hand over.
[[gnu::weak]] void sitesUnloading() noexcept;

// One in each translation unit that can hold a call site: its destructor
// runs when the binary of that unit is unloaded, before the binary's
// static data goes.
struct SiteUnloadGuard {
  SiteUnloadGuard() = default;
  SiteUnloadGuard(const SiteUnloadGuard&) = delete;
  SiteUnloadGuard& operator=(const SiteUnloadGuard&) = delete;
  ~SiteUnloadGuard() {
    if (&sitesUnloading != nullptr) sitesUnloading();
  }
};
// NOLINTNEXTLINE(misc-definitions-in-headers, cert-err58-cpp): one per unit on purpose
static const SiteUnloadGuard siteUnloadGuard;

}  // namespace detail
}  // namespace orvik

// The preprocessor's half: a site's fields are written with the names of
// the field constructors, without the namespace (Int32("id", id)), so that
// each can be taken apart into its key, its type and its value.
#define ORVIK_DETAIL_SITE_NUM(maker, k, ...) \
  ::orvik::detail::siteNumber(::orvik::maker("" k, __VA_ARGS__))
#define ORVIK_DETAIL_SITE_TXT(maker, k, ...) \
  ::orvik::detail::siteText(::orvik::maker("" k, __VA_ARGS__))
#define ORVIK_DETAIL_SITE_AS(as, maker, k, ...) \
  ::orvik::detail::site##as(::orvik::maker("" k, __VA_ARGS__))

#define ORVIK_DETAIL_SITE_KEY_String(k, ...) \
  { "" k, ::orvik::StringType }
#define ORVIK_DETAIL_SITE_KEY_Bool(k, ...) \
  { "" k, ::orvik::BoolType }
#define ORVIK_DETAIL_SITE_KEY_Millis(k, ...) \
  { "" k, ::orvik::TimestampMillisType }
#define ORVIK_DETAIL_SITE_KEY_Duration(k, ...) \
  { "" k, ::orvik::DurationType }
#define ORVIK_DETAIL_SITE_KEY_Int64(k, ...) \
  { "" k, ::orvik::Int64Type }
#define ORVIK_DETAIL_SITE_KEY_Int32(k, ...) \
  { "" k, ::orvik::Int32Type }
#define ORVIK_DETAIL_SITE_KEY_Int(k, ...) \
  { "" k, ::orvik::IntType }
#define ORVIK_DETAIL_SITE_KEY_Uint64(k, ...) \
  { "" k, ::orvik::Uint64Type }
#define ORVIK_DETAIL_SITE_KEY_Uint32(k, ...) \
  { "" k, ::orvik::Uint32Type }
#define ORVIK_DETAIL_SITE_KEY_Uint(k, ...) \
  { "" k, ::orvik::UintType }
#define ORVIK_DETAIL_SITE_KEY_Float64(k, ...) \
  { "" k, ::orvik::Float64Type }
#define ORVIK_DETAIL_SITE_KEY_Float32(k, ...) \
  { "" k, ::orvik::Float32Type }

#define ORVIK_DETAIL_SITE_VAL_String(k, ...) ORVIK_DETAIL_SITE_TXT(String, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Bool(k, ...) ORVIK_DETAIL_SITE_AS(Uint32, Bool, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Millis(k, ...) ORVIK_DETAIL_SITE_NUM(Millis, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Duration(k, ...) ORVIK_DETAIL_SITE_NUM(Duration, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Int64(k, ...) ORVIK_DETAIL_SITE_NUM(Int64, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Int32(k, ...) ORVIK_DETAIL_SITE_AS(Int32, Int32, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Int(k, ...) ORVIK_DETAIL_SITE_NUM(Int, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Uint64(k, ...) ORVIK_DETAIL_SITE_NUM(Uint64, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Uint32(k, ...) ORVIK_DETAIL_SITE_AS(Uint32, Uint32, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Uint(k, ...) ORVIK_DETAIL_SITE_NUM(Uint, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Float64(k, ...) ORVIK_DETAIL_SITE_NUM(Float64, k, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_VAL_Float32(k, ...) ORVIK_DETAIL_SITE_AS(Float32, Float32, k, __VA_ARGS__)

// ", key-and-type" and ", value" of one field.
#define ORVIK_DETAIL_SITE_KEY(f) , ORVIK_DETAIL_SITE_KEY_##f
#define ORVIK_DETAIL_SITE_VAL(f) , ORVIK_DETAIL_SITE_VAL_##f

// Applies m to each of up to 12 arguments.
#define ORVIK_DETAIL_SITE_EACH(m, ...)                                                        \
  __VA_OPT__(ORVIK_DETAIL_SITE_PICK(                                                          \
      __VA_ARGS__, ORVIK_DETAIL_SITE_E12, ORVIK_DETAIL_SITE_E11, ORVIK_DETAIL_SITE_E10,       \
      ORVIK_DETAIL_SITE_E9, ORVIK_DETAIL_SITE_E8, ORVIK_DETAIL_SITE_E7, ORVIK_DETAIL_SITE_E6, \
      ORVIK_DETAIL_SITE_E5, ORVIK_DETAIL_SITE_E4, ORVIK_DETAIL_SITE_E3, ORVIK_DETAIL_SITE_E2, \
      ORVIK_DETAIL_SITE_E1)(m, __VA_ARGS__))
#define ORVIK_DETAIL_SITE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, pick, ...) pick
#define ORVIK_DETAIL_SITE_E1(m, a) m(a)
#define ORVIK_DETAIL_SITE_E2(m, a, ...) m(a) ORVIK_DETAIL_SITE_E1(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E3(m, a, ...) m(a) ORVIK_DETAIL_SITE_E2(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E4(m, a, ...) m(a) ORVIK_DETAIL_SITE_E3(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E5(m, a, ...) m(a) ORVIK_DETAIL_SITE_E4(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E6(m, a, ...) m(a) ORVIK_DETAIL_SITE_E5(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E7(m, a, ...) m(a) ORVIK_DETAIL_SITE_E6(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E8(m, a, ...) m(a) ORVIK_DETAIL_SITE_E7(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E9(m, a, ...) m(a) ORVIK_DETAIL_SITE_E8(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E10(m, a, ...) m(a) ORVIK_DETAIL_SITE_E9(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E11(m, a, ...) m(a) ORVIK_DETAIL_SITE_E10(m, __VA_ARGS__)
#define ORVIK_DETAIL_SITE_E12(m, a, ...) m(a) ORVIK_DETAIL_SITE_E11(m, __VA_ARGS__)

// One site at the standard level `lvl` (Info, Warn, ...). The descriptor's
// first field is a placeholder, so that a site without fields has an array
// too. The values are evaluated only when the level's cached verdict is not
// "disabled": an enabled level, or one whose verdict the engine has not
// cached (the level's first call, the map level cache, the default engine),
// which the engine then answers (a check before the values would cost every
// site the saving of its registers).
#define ORVIK_DETAIL_SITE(logger, lvl, msg, ...)                                       \
  do {                                                                                 \
    const ::orvik::Logger& orvikSiteLogger_ = (logger);                                \
    if (::orvik::detail::SiteCall::NotDisabled(orvikSiteLogger_, ORVIK_LEVEL_##lvl))   \
        [[unlikely]] {                                                                 \
      static constexpr ::orvik::detail::SiteField orvikSiteFields_[] = {               \
          {"", 0} ORVIK_DETAIL_SITE_EACH(ORVIK_DETAIL_SITE_KEY, __VA_ARGS__)};         \
      static constexpr ::orvik::detail::Site orvikSite_{                               \
          __builtin_FILE(),                                                            \
          __builtin_FUNCTION(),                                                        \
          __builtin_LINE(),                                                            \
          ORVIK_LEVEL_##lvl,                                                           \
          "" msg,                                                                      \
          sizeof(orvikSiteFields_) / sizeof(orvikSiteFields_[0]) - 1,                  \
          orvikSiteFields_ + 1};                                                       \
      ::orvik::detail::SiteCall::Write<ORVIK_LEVEL_##lvl>(                             \
          orvikSiteLogger_ ORVIK_DETAIL_SITE_EACH(ORVIK_DETAIL_SITE_VAL, __VA_ARGS__), \
          reinterpret_cast<::std::uintptr_t>(&orvikSite_));                            \
    }                                                                                  \
  } while (false)
