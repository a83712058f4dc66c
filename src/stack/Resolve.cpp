// Resolution of captured return addresses into frames, through a
// process-wide cache. Runs on the engine worker (once per record with a
// stack) and on callers of GetPackageName; every entry point is thread-safe.
//
// Objects come and go (dlopen, dlclose), so resolutions are kept per loaded
// object, named by its build ID (read from its own mapped notes) and its
// path, and per offset into it: a library loaded where another one was has
// another identity and never gets the other one's names, and the same
// library loaded again (anywhere) reuses what was resolved for it. A
// libbacktrace state reads the objects loaded when it is made and cannot
// be freed; a new one is made only when a frame lies in an object that no
// state has read, and any state that has read an object serves it at
// whatever address it is loaded now. The PC-to-entry map in front is
// emptied whenever an object is loaded or unloaded.

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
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
  std::uintptr_t entryOffset = 0;  // entry address less the object's load bias; 0: unknown
};

// Everything one code offset of one object resolves to: the inlined calls
// at that address, innermost first, then the function that contains it.
// Immutable once it is in the cache.
struct CachedPC {
  std::vector<CachedFrame> frames;
  std::string_view module;  // the object's path; points into Cache::modules
};

// One loaded object as the loader shows it now.
struct ObjectAt {
  std::uintptr_t addr = 0;  // the address looked for
  bool found = false;
  std::uintptr_t bias = 0;
  std::string name;     // the executable's is empty
  std::string buildId;  // raw bytes; empty when the object has none
};

// One libbacktrace state and the objects it read.
struct State {
  backtrace_state* bt = nullptr;  // null when it could not be made
  std::uint64_t gen = 0;          // LoadGeneration() when it read them
  std::vector<ObjectAt> objects;
};

// What one PC of the current set of loaded objects resolves to.
struct Hit {
  const CachedPC* entry;
  std::uintptr_t bias;
};

struct Cache {
  std::shared_mutex mu;  // guards gen and byPC
  std::uint64_t gen = 0;
  std::unordered_map<std::uintptr_t, Hit> byPC;  // for objects loaded at `gen`
  // One resolution at a time: misses are rare once a program has logged
  // from each call site, and a new state loads the debug info. Guards all
  // that follows.
  std::mutex resolveMu;
  std::vector<std::unique_ptr<State>> states;  // oldest first, never freed
  // Per object identity, per offset: never erased (records keep views).
  std::unordered_map<std::string, std::unordered_map<std::uintptr_t, std::unique_ptr<CachedPC>>>
      byObject;
  std::set<std::string, std::less<>> modules;  // object paths, never erased
};

// Never destroyed: records keep views into the entries, and a record may
// still be formatted while static objects are being torn down.
Cache& cache() {
  static Cache* const c = new Cache;
  return *c;
}

void ignoreError(void*, const char*, int) {}

const std::string& executablePath() {
  static const std::string* const path = [] {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return new std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  return *path;
}

// The GNU build ID among the object's notes, read from its mapped memory
// (so it names the object loaded, not whatever file now has its path).
std::string buildIdOf(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (end - p >= static_cast<std::ptrdiff_t>(sizeof(ElfW(Nhdr)))) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof nh);
      const std::size_t nameLen = (nh.n_namesz + 3u) & ~std::size_t{3};
      const std::size_t descLen = (nh.n_descsz + 3u) & ~std::size_t{3};
      const unsigned char* name = p + sizeof nh;
      if (static_cast<std::size_t>(end - name) < nameLen + descLen) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          nh.n_descsz > 0) {
        return std::string(reinterpret_cast<const char*>(name + nameLen), nh.n_descsz);
      }
      p = name + nameLen + descLen;
    }
  }
  return {};
}

void describe(const dl_phdr_info* info, ObjectAt& obj) {
  obj.found = true;
  obj.bias = info->dlpi_addr;
  if (info->dlpi_name != nullptr) obj.name = info->dlpi_name;
  obj.buildId = buildIdOf(info);
}

int findObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* obj = static_cast<ObjectAt*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (obj->addr >= lo && obj->addr - lo < ph.p_memsz) {
      try {
        describe(info, *obj);
      } catch (...) {
        obj->found = false;
      }
      return 1;
    }
  }
  return 0;
}

int listObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* list = static_cast<std::vector<ObjectAt>*>(data);
  try {
    ObjectAt obj;
    describe(info, obj);
    list->push_back(std::move(obj));
    return 0;
  } catch (...) {
    return 1;
  }
}

// The identity resolutions are kept under. An object without a build ID
// cannot be told from another one loaded at its place, so its identity
// lasts only as long as the set of loaded objects does not change.
std::string identityOf(const ObjectAt& obj, std::uint64_t gen) {
  std::string id = obj.name;
  id += '\0';
  if (!obj.buildId.empty()) {
    id += 'b';
    id += obj.buildId;
  } else {
    id += 'g';
    id += std::to_string(obj.bias) + ":" + std::to_string(gen);
  }
  return id;
}

// The state that read `obj` (the same object: same build ID, or for one
// without, same path and address with nothing loaded or unloaded since),
// and where it saw it; null when none has.
const State* stateFor(const Cache& c, const ObjectAt& obj, std::uint64_t gen,
                      std::uintptr_t& stateBias) {
  for (auto it = c.states.rbegin(); it != c.states.rend(); ++it) {
    const State& st = **it;
    for (const ObjectAt& known : st.objects) {
      const bool same = obj.buildId.empty() ? known.buildId.empty() && st.gen == gen &&
                                                  known.name == obj.name && known.bias == obj.bias
                                            : known.buildId == obj.buildId;
      if (same) {
        stateBias = known.bias;
        return &st;
      }
    }
  }
  return nullptr;
}

// A new state that has read the objects loaded now. libbacktrace reads
// them on its first lookup, which is made here, between two readings of
// the load counters that must agree for the list to be the one it read.
State& newState(Cache& c) {
  auto st = std::make_unique<State>();
  st->bt = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
  st->gen = LoadGeneration();
  dl_iterate_phdr(&listObject, &st->objects);
  if (st->bt != nullptr) {
    backtrace_syminfo(
        st->bt, reinterpret_cast<std::uintptr_t>(&ignoreError),
        [](void*, std::uintptr_t, const char*, std::uintptr_t, std::uintptr_t) {}, ignoreError,
        nullptr);
    // Objects came or went while libbacktrace read them: what it read is
    // not known for certain, so the state serves nothing.
    if (LoadGeneration() != st->gen) st->objects.clear();
  }
  c.states.push_back(std::move(st));
  return *c.states.back();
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

// Resolves offset `at - obj.bias` of `obj` with a state that has read the
// object. Called under Cache::resolveMu.
std::unique_ptr<CachedPC> resolveAt(Cache& c, const ObjectAt& obj, std::uint64_t gen,
                                    std::uintptr_t at) {
  auto entry = std::make_unique<CachedPC>();
  entry->module = *c.modules.insert(obj.name.empty() ? executablePath() : obj.name).first;
  std::uintptr_t stateBias = 0;
  const State* st = stateFor(c, obj, gen, stateBias);
  if (st == nullptr) {
    // Loaded since the last state was made: read the objects anew. An
    // object that libbacktrace cannot read is still in the new state's
    // list, so it does not bring yet another state on its next miss.
    newState(c);
    st = stateFor(c, obj, gen, stateBias);
  }
  SymInfo sym;
  if (st != nullptr && st->bt != nullptr) {
    // The state saw the object at stateBias: look the same offset up there.
    const std::uintptr_t there = at - obj.bias + stateBias;
    backtrace_pcinfo(st->bt, there, onPCInfo, ignoreError, &entry->frames);
    backtrace_syminfo(st->bt, there, onSymInfo, ignoreError, &sym);
    if (sym.value != 0) sym.value = sym.value - stateBias + obj.bias;
  }
  Dl_info dl{};
  if (sym.function.empty() && dladdr(reinterpret_cast<const void*>(at), &dl) != 0 &&
      dl.dli_sname != nullptr) {
    // The loader's own symbol lookup (dynamic symbols, the vDSO's too) when
    // libbacktrace has nothing for the address. It takes the lock that a
    // dlopen holds while it runs constructors; only such frames wait.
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
  if (sym.value != 0) outer.entryOffset = sym.value - obj.bias;
  for (CachedFrame& f : entry->frames) f.pkg = getPackageName(f.function);
  return entry;
}

const CachedPC& emptyEntry() {
  static const CachedPC* const empty = new CachedPC;
  return *empty;
}

// What `pc` (a return address) resolves to among the objects loaded at
// load generation `gen`.
Hit lookup(std::uintptr_t pc, std::uint64_t gen) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.gen == gen) {
      if (auto it = c.byPC.find(pc); it != c.byPC.end()) return it->second;
    }
  }
  std::lock_guard resolving(c.resolveMu);
  {
    std::unique_lock lock(c.mu);
    if (c.gen != gen) {
      // Objects came or went: the addresses may now hold other code.
      c.byPC.clear();
      c.gen = gen;
    }
    if (auto it = c.byPC.find(pc); it != c.byPC.end()) return it->second;
  }
  Hit hit{&emptyEntry(), 0};
  if (pc > 1) {
    // A return address points after the call; the call itself is one byte
    // back, and that is the instruction whose line and inlining we want.
    const std::uintptr_t at = pc - 1;
    ObjectAt obj;
    obj.addr = at;
    // dl_iterate_phdr rather than dladdr: it takes only the loader's short
    // list lock, not the one a dlopen holds while it runs constructors
    // (which may log and wait for this worker).
    dl_iterate_phdr(&findObject, &obj);
    if (obj.found) {
      auto& offsets = c.byObject[identityOf(obj, gen)];
      auto& slot = offsets[at - obj.bias];
      if (!slot) slot = resolveAt(c, obj, gen, at);
      hit = Hit{slot.get(), obj.bias};
    }
  }
  std::unique_lock lock(c.mu);
  if (c.gen == gen) c.byPC.emplace(pc, hit);
  return hit;
}

}  // namespace

void ResolveStack(std::span<const std::uintptr_t> pcs,
                  const std::set<std::string, std::less<>>* filter, std::vector<StackFrame>& out) {
  if (pcs.empty()) return;
  const std::uint64_t gen = LoadGeneration();
  for (std::uintptr_t pc : pcs) {
    const Hit hit = lookup(pc, gen);
    for (const CachedFrame& f : hit.entry->frames) {
      if (f.pkg.empty()) continue;
      if (filter != nullptr && filter->find(f.pkg) != filter->end()) continue;
      out.push_back(StackFrame{pc, f.function, f.file, f.line,
                               f.entryOffset != 0 ? f.entryOffset + hit.bias : 0, hit.entry->module,
                               pc - hit.bias});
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
    const detail::Hit hit = detail::lookup(pc, detail::LoadGeneration());
    if (hit.entry->frames.empty()) return {};
    return std::string(hit.entry->frames.front().pkg);
  } catch (...) {
    return {};
  }
}

}  // namespace orvik
