// ORVIK_FORK_SANITIZED is defined in builds whose sanitizer cannot follow a
// child of a threaded process that starts threads of its own: TSan refuses
// such a child, and GCC 12's ASan does not hold its allocator's locks across
// fork(), so the child's new threads may block in malloc on a lock a parent
// thread held. Tests that restart an engine in a child skip there.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORVIK_FORK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ORVIK_FORK_SANITIZED 1
#endif
#endif
