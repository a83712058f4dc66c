// Stack capture on the logging thread and resolution on the engine worker.
// Capture takes raw return addresses only; resolution turns them into
// frames with names in path/package.name form, through a process-wide cache.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/LogRec.h"

namespace orvik::detail {

// Captures the calling thread's return addresses into pcs[0..max), skipping
// the capture function's own frame and `skip` more frames. Cheap: raw program
// counters only, no symbol work, no allocation, no locks of ours (a stack
// through code that dlopen loaded reads the loader's counters under its
// lock, once). Reads only the calling thread's stack. Returns the count.
int CaptureStack(std::uintptr_t* pcs, int max, int skip) noexcept;
// The same through the system unwinder alone, which CaptureStack falls back
// to for frames its own walk does not model. Slower; for comparisons.
int CaptureStackWithUnwinder(std::uintptr_t* pcs, int max, int skip) noexcept;

// A number that grows each time an object is loaded into or unloaded from
// the process (the loader's adds and subs counters); 0 when unknown. One
// step of dl_iterate_phdr: it takes the loader's lock for a moment.
std::uint64_t LoadGeneration() noexcept;

// Resolves pcs (return addresses as captured) into frames, innermost first
// (inlined calls give frames of their own, innermost first), appending to
// `out`. Keeps only frames whose package (getPackageName of the function) is
// non-empty and not in `filter` (exact match; null means no filter).
// Resolutions are cached per loaded object (build ID and path) and offset
// in a process-wide cache that never evicts; the StackFrame texts point
// into it and stay valid for the life of the process. Each frame also
// carries its object's path and its offset into it. A PC is taken to lie
// in the object loaded at its address at the time of the call, so a PC
// captured in an object unloaded before it is resolved cannot be named
// (or is named after what lies there now). Thread-safe.
void ResolveStack(std::span<const std::uintptr_t> pcs,
                  const std::set<std::string, std::less<>>* filter, std::vector<StackFrame>& out);

// The package part of a name in path/package.name form: the name is cut
// before its last "." for as long as that "." lies after the last "/".
std::string_view getPackageName(std::string_view qualifiedName) noexcept;

// Replaces `out` with "dir/file:line" of the first frame that has a file,
// or with the empty text when none has.
void calcCaller(std::span<const StackFrame> frames, std::string& out);
// Replaces `out` with "dir/file:line" for one path and line: the last
// directory element ("." for a bare file name, "/" for the root), "/",
// the file name, ":" and the line.
void formatCaller(std::string_view path, std::int64_t line, std::string& out);

// A demangled function name brought into path/package.name form (see
// Names.cpp for the mapping); empty for an empty name.
std::string qualifiedName(std::string_view demangled);

// The engine's own package name, computed once (thread-safe) through
// GetPackageName from a function of the engine; "orvik" if that fails.
const std::string& OrvikPackage();

}  // namespace orvik::detail
