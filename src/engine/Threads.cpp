/*
 * Gives each thread one lazily made identity, holding its system thread id and name, and lets the
 * thread rename itself. The identity sits in a heap-allocated shared_ptr owned by a pthread key,
 * with a plain thread_local pointer as the fast path. Renaming sets the system's name first, then
 * the identity's, which readers notice by its version.
 */
#include "engine/Threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "orvik/Thread.h"

namespace orvik {
namespace detail {

namespace {

// Held through a thread-specific key, not a thread_local object (whose
// destructor's registration takes the dynamic loader's lock, which a forked
// child may find held by a thread of its parent).
pthread_key_t selfKey;
bool selfKeyMade = false;
pthread_once_t selfKeyOnce = PTHREAD_ONCE_INIT;
thread_local std::shared_ptr<ThreadIdentity>* selfPtr = nullptr;
thread_local bool selfEnded = false;

// Runs at thread exit. Setting selfEnded keeps a later call on this thread from making a second
// identity; other holders of the shared_ptr keep the old one alive.
void endSelf(void* p) {
  selfEnded = true;
  selfPtr = nullptr;
  delete static_cast<std::shared_ptr<ThreadIdentity>*>(p);
}

std::shared_ptr<ThreadIdentity>* self() noexcept {
  if (selfPtr != nullptr) [[likely]]
    return selfPtr;
  if (selfEnded) return nullptr;
  (void)pthread_once(&selfKeyOnce,
                     [] { selfKeyMade = pthread_key_create(&selfKey, endSelf) == 0; });
  if (!selfKeyMade) return nullptr;
  try {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    auto p = std::make_unique<std::shared_ptr<ThreadIdentity>>(std::make_shared<ThreadIdentity>(
        static_cast<std::int64_t>(::syscall(SYS_gettid)), std::string(name)));
    // Ownership passes to the key only on success; on failure `p` frees the identity and the next
    // call tries again.
    if (pthread_setspecific(selfKey, p.get()) != 0) return nullptr;
    selfPtr = p.release();
  } catch (...) {
    return nullptr;
  }
  return selfPtr;
}

}  // namespace

ThreadIdentity* ThreadIdentity::Current() noexcept {
  auto* p = self();
  return p != nullptr ? p->get() : nullptr;
}

std::shared_ptr<ThreadIdentity> ThreadIdentity::CurrentShared() noexcept {
  auto* p = self();
  return p != nullptr ? *p : nullptr;
}

void ThreadIdentity::CopyName(std::string& out) const {
  std::lock_guard lk(mu_);
  out.assign(name_);
}

void ThreadIdentity::Rename(std::string_view name) {
  {
    std::lock_guard lk(mu_);
    name_.assign(name);
  }
  // Moved after the name is stored, so a reader that sees the new version copies the new name.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace detail

Error SetThreadName(std::string_view name) {
  // The system keeps 15 bytes and a NUL.
  char os[16] = {};
  // A 20-byte name is cut to 15 here, leaving os[15] as the NUL; the identity keeps all 20.
  std::memcpy(os, name.data(), std::min(name.size(), sizeof os - 1));
  const int rc = pthread_setname_np(pthread_self(), os);
  if (rc != 0) return Error::New(std::string("SetThreadName: ") + std::strerror(rc));
  try {
    if (detail::ThreadIdentity* me = detail::ThreadIdentity::Current()) me->Rename(name);
  } catch (...) {
    return Error::New("SetThreadName: out of memory");
  }
  return {};
}

}  // namespace orvik
