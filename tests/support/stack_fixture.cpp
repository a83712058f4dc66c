/*
 * The fixtures build call chains whose frames have known functions, namespaces and lines. The two
 * recursions go down to depth 0 and capture there, directly or through StackFixtureTarget, and
 * leave the program counters and line numbers in the caller's CapturedStack. The remaining
 * functions ask for the package name from inside different namespaces.
 */
#include "stack_fixture.h"

#include <orvik/Stack.h>

#include "stack/Stack.h"

// noipa keeps every function here a real frame of its own (no inlining, no
// cloned copies); the empty asm after each call keeps it out of tail position.
#define ORVIK_FIXTURE_BARRIER() asm volatile("" ::: "memory")

namespace apptest::deep {

[[gnu::noipa]] void Recurse(int depth, CapturedStack& out) {
  if (depth > 0) {
    // The comma keeps __LINE__ and the call in one statement, so the stored line is that of the
    // call. At depth 0 recurseLine is left as it was.
    out.recurseLine = __LINE__, Recurse(depth - 1, out);
    ORVIK_FIXTURE_BARRIER();
    return;
  }
  using orvik::detail::CaptureStack, orvik::detail::CaptureStackWithUnwinder;
  // Choosing the function first lets both kinds of capture share one call and one captureLine.
  auto* capture = out.systemUnwinder ? &CaptureStackWithUnwinder : &CaptureStack;
  out.captureLine = __LINE__, out.count = capture(out.pcs.data(), out.max, 0);
  ORVIK_FIXTURE_BARRIER();
}

[[gnu::noipa]] void RecurseIntoTarget(int depth, CapturedStack& out) {
  if (depth > 0) {
    out.recurseLine = __LINE__, RecurseIntoTarget(depth - 1, out);
    ORVIK_FIXTURE_BARRIER();
    return;
  }
  out.captureLine = __LINE__, orvik::targets::StackFixtureTarget::Capture(out);
  ORVIK_FIXTURE_BARRIER();
}

[[gnu::noipa]] std::string PackageHere() {
  // The result goes into a local so that the barrier can stand between the call and the return.
  std::string pkg = orvik::GetPackageName();
  ORVIK_FIXTURE_BARRIER();
  return pkg;
}

}  // namespace apptest::deep

namespace orvik {

[[gnu::noipa]] std::string StackFixturePackage() {
  std::string pkg = GetPackageName();
  ORVIK_FIXTURE_BARRIER();
  return pkg;
}

[[gnu::noipa]] std::string detail::stackFixturePackage() {
  std::string pkg = GetPackageName();
  ORVIK_FIXTURE_BARRIER();
  return pkg;
}

[[gnu::noipa]] std::string targets::StackFixtureTarget::PackageHere() {
  std::string pkg = GetPackageName();
  ORVIK_FIXTURE_BARRIER();
  return pkg;
}

[[gnu::noipa]] void targets::StackFixtureTarget::Capture(apptest::deep::CapturedStack& out) {
  // captureLine is not set here: it holds the line in RecurseIntoTarget that called this function,
  // one frame further out.
  out.count = detail::CaptureStack(out.pcs.data(), out.max, 0);
  ORVIK_FIXTURE_BARRIER();
}

[[gnu::noipa]] std::string formatters::StackFixtureFormatter::PackageHere() {
  std::string pkg = GetPackageName();
  ORVIK_FIXTURE_BARRIER();
  return pkg;
}

}  // namespace orvik
