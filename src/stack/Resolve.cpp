// Resolution of captured return addresses into frames, through a
// process-wide cache. Runs on the engine worker (once per record with a
// stack) and on callers of GetPackageName; every entry point is thread-safe.

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "orvik/Stack.h"
#include "stack/Stack.h"

namespace orvik::detail {
namespace {

struct CachedFrame {
  std::string function;  // path/package.name form
  std::string file;
  std::string_view pkg;  // points into `function`
  std::int64_t line = 0;
  std::uintptr_t entry = 0;
};

// Everything one return address resolves to: the inlined calls at that
// address, innermost first, then the function that contains it. Immutable
// once it is in the cache.
struct CachedPC {
  std::vector<CachedFrame> frames;
};

struct Cache {
  std::shared_mutex mu;  // guards byPC
  std::unordered_map<std::uintptr_t, std::unique_ptr<const CachedPC>> byPC;
  // One resolution at a time: misses are rare once a program has logged
  // from each call site, and the first one loads the debug info.
  std::mutex resolveMu;
};

// Never destroyed: records keep views into the entries, and a record may
// still be formatted while static objects are being torn down.
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

void ignoreError(void*, const char*, int) {}

// The one libbacktrace state of the process; it cannot be freed. Null when
// the executable cannot be read, in which case nothing resolves.
backtrace_state* btState() {
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  return state;
}

std::string convertName(const char* raw) {
  if (raw == nullptr || *raw == '\0') return {};
  std::string_view name(raw);
  if (name.starts_with("_Z")) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
    if (status == 0 && demangled) return qualifiedName(demangled.get());
  }
  // A C symbol; GCC's local copies carry suffixes such as ".part.0" or ".cold".
  return qualifiedName(name.substr(0, name.find('.')));
}

// libbacktrace calls these from C code: nothing may propagate out of them.
int onPCInfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* frames = static_cast<std::vector<CachedFrame>*>(data);
  try {
    CachedFrame f;
    f.function = convertName(function);
    if (filename != nullptr) f.file = filename;
    f.line = lineno;
    frames->push_back(std::move(f));
    return 0;
  } catch (...) {
    return 1;
  }
}

struct SymInfo {
  const char* name = nullptr;  // valid only inside the callback
  std::string function;
  std::uintptr_t value = 0;
};

void onSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t symval,
               std::uintptr_t) {
  auto* sym = static_cast<SymInfo*>(data);
  if (symname == nullptr) return;
  try {
    sym->function = convertName(symname);
    sym->value = symval;
  } catch (...) {
    sym->function.clear();
  }
}

std::unique_ptr<CachedPC> resolvePC(std::uintptr_t pc) {
  auto entry = std::make_unique<CachedPC>();
  backtrace_state* state = btState();
  if (state != nullptr && pc > 1) {
    // A return address points after the call; the call itself is one byte
    // back, and that is the instruction whose line and inlining we want.
    const std::uintptr_t at = pc - 1;
    backtrace_pcinfo(state, at, onPCInfo, ignoreError, &entry->frames);
    SymInfo sym;
    backtrace_syminfo(state, at, onSymInfo, ignoreError, &sym);
    if (entry->frames.empty()) entry->frames.emplace_back();
    // The last frame is the function that really contains the address. Its
    // symbol carries the full mangled name, while the debug info may name it
    // without its scope (members of local classes and lambdas, templates
    // instantiated with them), so the symbol wins. Inlined calls have no
    // symbol and keep what the debug info says.
    CachedFrame& outer = entry->frames.back();
    if (!sym.function.empty()) outer.function = std::move(sym.function);
    outer.entry = sym.value;
  }
  for (CachedFrame& f : entry->frames) f.pkg = getPackageName(f.function);
  return entry;
}

const CachedPC& lookup(std::uintptr_t pc) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.byPC.find(pc); it != c.byPC.end()) return *it->second;
  }
  std::lock_guard resolving(c.resolveMu);
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.byPC.find(pc); it != c.byPC.end()) return *it->second;
  }
  std::unique_ptr<CachedPC> fresh = resolvePC(pc);
  const CachedPC& ref = *fresh;
  std::unique_lock lock(c.mu);
  c.byPC.emplace(pc, std::move(fresh));
  return ref;
}

}  // namespace

void ResolveStack(std::span<const std::uintptr_t> pcs,
                  const std::set<std::string, std::less<>>* filter, std::vector<StackFrame>& out) {
  for (std::uintptr_t pc : pcs) {
    for (const CachedFrame& f : lookup(pc).frames) {
      if (f.pkg.empty()) continue;
      if (filter != nullptr && filter->find(f.pkg) != filter->end()) continue;
      out.push_back(StackFrame{pc, f.function, f.file, f.line, f.entry});
    }
  }
}

// Named (not anonymous) and out of line so that the frame GetPackageName
// reports is certainly one of the engine's own.
// The engine's own package is what the name mapping gives for one of the
// engine's functions. Taking that function's name from the compiler instead
// of resolving a captured address keeps engine construction from loading
// every module's debug information (which costs time and memory at start).
std::string computeOrvikPackage() {
  std::string pkg(getPackageName(qualifiedName(__PRETTY_FUNCTION__)));
  if (pkg.empty()) pkg = "orvik";
  return pkg;
}

const std::string& OrvikPackage() {
  static const std::string* const pkg = new std::string(computeOrvikPackage());
  return *pkg;
}

}  // namespace orvik::detail

namespace orvik {

std::string GetPackageName() {
  try {
    std::uintptr_t pc = 0;
    // Skips this function's frame: the one entry is the caller's.
    if (detail::CaptureStack(&pc, 1, 1) != 1) return {};
    const detail::CachedPC& entry = detail::lookup(pc);
    if (entry.frames.empty()) return {};
    return std::string(entry.frames.front().pkg);
  } catch (...) {
    return {};
  }
}

}  // namespace orvik
