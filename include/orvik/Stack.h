// Package names as the engine sees them in stack traces: a function's name in
// path/package.name form (orvik::targets::Syslog::Write is
// orvik/targets.Syslog.Write) and its package part (orvik/targets).
#pragma once

#include <string>

namespace orvik {

// The package of the function that calls this one; empty when that
// function cannot be resolved. Resolves symbols: not for hot paths. A caller
// that returns the result straight away may be left out of the stack by a
// tail call, in which case its own caller's package is reported.
[[gnu::noinline]] std::string GetPackageName();

}  // namespace orvik
