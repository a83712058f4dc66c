// Levels: the record that orders severity, names a level, asks for stack
// traces and carries a terminal colour; the seven standard levels; and the
// engine's cached per-level verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik {

using LevelID = std::uint64_t;
using Color = std::uint8_t;

// The largest level ID the engine's level-status cache accepts.
inline constexpr LevelID MaxLevelID = 65535;

inline constexpr Color NoColor = 0;
inline constexpr Color Red = 31;
inline constexpr Color Green = 32;
inline constexpr Color Yellow = 33;
inline constexpr Color Blue = 34;
inline constexpr Color Magenta = 35;
inline constexpr Color Cyan = 36;
inline constexpr Color White = 37;

// A level is a plain value; a smaller ID is more severe. Two levels are
// equal when all four members are equal.
struct Level {
  // The ID (smaller is more severe), the name written in records, whether
  // records of the level capture their stack, and the colour of the name.
  LevelID ID = 0;
  std::string Name;
  bool Stacktrace = false;
  orvik::Color Color = NoColor;

  // The name.
  const std::string& String() const noexcept { return Name; }
  friend bool operator==(const Level&, const Level&) = default;

  // The standard levels (constant; defined in the library). They live in
  // Level's scope because orvik::Error names the error type.
  static const Level Panic;  // 0 "panic" Red
  static const Level Fatal;  // 1 "fatal" Red
  static const Level Error;  // 2 "error" Red
  static const Level Warn;   // 3 "warn"  Yellow
  static const Level Info;   // 4 "info"  Cyan
  static const Level Debug;  // 5 "debug" NoColor
  static const Level Trace;  // 6 "trace" NoColor
};

inline const Level Level::Panic{0, "panic", false, Red};
inline const Level Level::Fatal{1, "fatal", false, Red};
inline const Level Level::Error{2, "error", false, Red};
inline const Level Level::Warn{3, "warn", false, Yellow};
inline const Level Level::Info{4, "info", false, Cyan};
inline const Level Level::Debug{5, "debug", false, NoColor};
inline const Level Level::Trace{6, "trace", false, NoColor};

// The engine's verdict for one level ID.
struct LevelStatus {
  bool Enabled = false;     // at least one target's filter accepts the level
  bool Stacktrace = false;  // records of this level capture the caller's stack
  bool empty = false;       // the cache slot holds no verdict
  friend bool operator==(const LevelStatus&, const LevelStatus&) = default;
};

inline constexpr LevelStatus levelStatusDisabled{};

}  // namespace orvik
