// The benchmark binary's global operator new and delete: malloc and free,
// plus counting while AllocCounters::Enabled is set. Every heap allocation
// of both libraries and of the standard library goes through here.
#include <cstdlib>
#include <new>

#include "Harness.h"

namespace bench {

std::atomic<bool> AllocCounters::Enabled{false};
std::atomic<std::int64_t> AllocCounters::Total{0};

namespace {
// Plain integer, since each thread touches its own copy. It is never reset, so a reader takes the
// difference of two ThisThread() calls, as AllocDriver does around its measured bursts.
thread_local std::int64_t threadAllocs = 0;

inline void count() noexcept {
  // Relaxed: the counters are read only after the counted work has been
  // joined or drained, and those hand-offs order the increments before it.
  if (AllocCounters::Enabled.load(std::memory_order_relaxed)) {
    ++threadAllocs;
    AllocCounters::Total.fetch_add(1, std::memory_order_relaxed);
  }
}

// Counts the request before trying it, so one call adds one however often the loop below retries,
// and a request that fails in the end is counted too.
void* allocate(std::size_t n) {
  count();
  // malloc(0) may return null, which the loop would take for exhaustion; operator new must return
  // a non-null pointer even for zero bytes.
  if (n == 0) n = 1;
  // A new-handler may release memory, so malloc is tried again after each call to it. The loop
  // ends on success, when no handler is installed, or when the handler itself throws.
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* allocateAligned(std::size_t n, std::align_val_t al) {
  count();
  std::size_t a = static_cast<std::size_t>(al);
  // posix_memalign requires a multiple of the pointer size, so with 8-byte pointers a requested
  // alignment of 4 becomes 8. Larger powers of two already qualify.
  if (a < sizeof(void*)) a = sizeof(void*);
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, n) == 0) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}
}  // namespace

std::int64_t AllocCounters::ThisThread() noexcept { return threadAllocs; }

}  // namespace bench

void* operator new(std::size_t n) { return bench::allocate(n); }
void* operator new[](std::size_t n) { return bench::allocate(n); }
// The catch takes whatever a new-handler throws as well as bad_alloc; an exception leaving this
// noexcept function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return bench::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return bench::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return bench::allocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return bench::allocateAligned(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return bench::allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return bench::allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

// Memory from malloc and from posix_memalign is both released by free, so every form of delete can
// ignore the size and alignment it is given.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
