// Functions with known names, namespaces and lines for the stack tests:
// a recursion in an application namespace, and functions compiled into the
// engine's own package names, so that real frames of each kind exist.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace apptest::deep {

struct CapturedStack {
  std::array<std::uintptr_t, 64> pcs{};
  int max = 30;                 // capacity offered to the capture, at most pcs.size()
  bool systemUnwinder = false;  // capture with CaptureStackWithUnwinder
  int count = 0;
  int captureLine = 0;  // line of the capture call in stack_fixture.cpp
  int recurseLine = 0;  // line of the recursive call in stack_fixture.cpp
};

// Calls itself `depth` more times, then captures the stack into `out`
// starting with its own frame; out.count is what the capture returned.
void Recurse(int depth, CapturedStack& out);

// Recurses `depth` times, then captures through the targets fixture below,
// so that the innermost frame lies in the engine's targets package.
void RecurseIntoTarget(int depth, CapturedStack& out);

// GetPackageName as seen from this namespace.
std::string PackageHere();

}  // namespace apptest::deep

namespace orvik {
std::string StackFixturePackage();
namespace detail {
std::string stackFixturePackage();
}
namespace targets {
struct StackFixtureTarget {
  static std::string PackageHere();
  static void Capture(apptest::deep::CapturedStack& out);
};
}  // namespace targets
namespace formatters {
struct StackFixtureFormatter {
  static std::string PackageHere();
};
}  // namespace formatters
}  // namespace orvik
