// Resolution of captured return addresses into frames, through a
// process-wide cache. Runs on the engine worker (once per record with a
// stack) and on callers of GetPackageName; every entry point is thread-safe.
//
// The cache belongs to one set of loaded objects (an epoch). When objects
// are loaded or unloaded, the next resolution starts a new epoch with a new
// libbacktrace state (which reads the objects loaded at that time), so the
// frames of a library loaded later resolve, and a library mapped where
// another one was never gets the other one's names. Old epochs are kept:
// records hold views into their texts.

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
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
// address, innermost first, then the function that contains it, and the
// object that holds it. Immutable once it is in the cache.
struct CachedPC {
  std::vector<CachedFrame> frames;
  std::string_view module;  // points into Cache::modules
  std::uintptr_t offset = 0;
};

// The resolutions made for one set of loaded objects.
struct Epoch {
  std::uint64_t gen = 0;  // LoadGeneration() when the epoch began
  // Made on the epoch's first miss, under Cache::resolveMu; libbacktrace
  // offers no way to free one. Null when the executable cannot be read, in
  // which case only the loader's symbols name frames.
  backtrace_state* state = nullptr;
  bool stateMade = false;
  std::unordered_map<std::uintptr_t, std::unique_ptr<const CachedPC>> byPC;
};

struct Cache {
  std::shared_mutex mu;  // guards `current` and the current epoch's byPC
  Epoch* current = nullptr;
  // One resolution at a time: misses are rare once a program has logged
  // from each call site, and the first one of an epoch loads the debug
  // info. Guards the states, `epochs` and `modules`.
  std::mutex resolveMu;
  std::vector<std::unique_ptr<Epoch>> epochs;  // every epoch so far, never freed
  std::set<std::string, std::less<>> modules;  // object paths, never erased
};

// Never destroyed: records keep views into the entries, and a record may
// still be formatted while static objects are being torn down.
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

void ignoreError(void*, const char*, int) {}

backtrace_state* stateOf(Epoch& e) {
  if (!e.stateMade) {
    e.stateMade = true;
    e.state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  }
  return e.state;
}

const std::string& executablePath() {
  static const std::string* const path = [] {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return new std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  return *path;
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

// The loaded object whose segments hold `addr`.
struct ObjectAt {
  std::uintptr_t addr = 0;
  bool found = false;
  std::string name;  // empty for the executable
  std::uintptr_t bias = 0;
};

int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* obj = static_cast<ObjectAt*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (obj->addr >= lo && obj->addr - lo < ph.p_memsz) {
      obj->found = true;
      obj->bias = info->dlpi_addr;
      try {
        if (info->dlpi_name != nullptr) obj->name = info->dlpi_name;
      } catch (...) {
        obj->name.clear();
      }
      return 1;
    }
  }
  return 0;
}

// Called under Cache::resolveMu.
std::unique_ptr<CachedPC> resolvePC(Cache& c, Epoch& e, std::uintptr_t pc) {
  auto entry = std::make_unique<CachedPC>();
  if (pc <= 1) return entry;
  // A return address points after the call; the call itself is one byte
  // back, and that is the instruction whose line and inlining we want.
  const std::uintptr_t at = pc - 1;
  ObjectAt obj;
  obj.addr = at;
  // dl_iterate_phdr rather than dladdr: it takes only the loader's short
  // list lock, not the one a dlopen holds while it runs constructors (which
  // may log and wait for this worker).
  dl_iterate_phdr(&findObject, &obj);
  if (!obj.found) return entry;  // in no loaded object: nothing to name
  entry->module = *c.modules.insert(obj.name.empty() ? executablePath() : obj.name).first;
  entry->offset = pc - obj.bias;

  SymInfo sym;
  if (backtrace_state* state = stateOf(e)) {
    backtrace_pcinfo(state, at, onPCInfo, ignoreError, &entry->frames);
    backtrace_syminfo(state, at, onSymInfo, ignoreError, &sym);
  }
  Dl_info dl{};
  if (sym.function.empty() && dladdr(reinterpret_cast<const void*>(at), &dl) != 0 &&
      dl.dli_sname != nullptr) {
    // The loader's own symbol lookup (dynamic symbols only) when
    // libbacktrace has nothing for the address.
    try {
      sym.function = convertName(dl.dli_sname);
      sym.value = reinterpret_cast<std::uintptr_t>(dl.dli_saddr);
    } catch (...) {
      sym.function.clear();
    }
  }
  if (entry->frames.empty()) entry->frames.emplace_back();
  // The last frame is the function that really contains the address. Its
  // symbol carries the full mangled name, while the debug info may name it
  // without its scope (members of local classes and lambdas, templates
  // instantiated with them), so the symbol wins. Inlined calls have no
  // symbol and keep what the debug info says.
  CachedFrame& outer = entry->frames.back();
  if (!sym.function.empty()) outer.function = std::move(sym.function);
  outer.entry = sym.value;
  for (CachedFrame& f : entry->frames) f.pkg = getPackageName(f.function);
  return entry;
}

// The epoch for load generation `gen`: the current one unless the loaded
// objects changed since it began. Called under Cache::resolveMu.
Epoch& epochFor(Cache& c, std::uint64_t gen) {
  if (c.current != nullptr && c.current->gen >= gen) return *c.current;
  auto fresh = std::make_unique<Epoch>();
  fresh->gen = gen;
  Epoch* e = fresh.get();
  c.epochs.push_back(std::move(fresh));
  std::unique_lock lock(c.mu);
  c.current = e;
  return *e;
}

const CachedPC& lookup(std::uintptr_t pc, std::uint64_t gen) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.current != nullptr && c.current->gen >= gen) {
      if (auto it = c.current->byPC.find(pc); it != c.current->byPC.end()) return *it->second;
    }
  }
  std::lock_guard resolving(c.resolveMu);
  Epoch& e = epochFor(c, gen);
  {
    std::shared_lock lock(c.mu);
    if (auto it = e.byPC.find(pc); it != e.byPC.end()) return *it->second;
  }
  std::unique_ptr<CachedPC> fresh = resolvePC(c, e, pc);
  const CachedPC& ref = *fresh;
  std::unique_lock lock(c.mu);
  e.byPC.emplace(pc, std::move(fresh));
  return ref;
}

}  // namespace

void ResolveStack(std::span<const std::uintptr_t> pcs,
                  const std::set<std::string, std::less<>>* filter, std::vector<StackFrame>& out) {
  if (pcs.empty()) return;
  const std::uint64_t gen = LoadGeneration();
  for (std::uintptr_t pc : pcs) {
    const CachedPC& entry = lookup(pc, gen);
    for (const CachedFrame& f : entry.frames) {
      if (f.pkg.empty()) continue;
      if (filter != nullptr && filter->find(f.pkg) != filter->end()) continue;
      out.push_back(
          StackFrame{pc, f.function, f.file, f.line, f.entry, entry.module, entry.offset});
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
    const detail::CachedPC& entry = detail::lookup(pc, detail::LoadGeneration());
    if (entry.frames.empty()) return {};
    return std::string(entry.frames.front().pkg);
  } catch (...) {
    return {};
  }
}

}  // namespace orvik
