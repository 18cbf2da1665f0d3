// Lock annotations the compiler checks: which mutex guards a member, which a function needs held
// or must not hold, which functions take and release one. clang checks them with
// -Wthread-safety (scripts/thread_safety.sh builds the library so, failing on a warning); other
// compilers see nothing.
//
// A mutex type must be declared a CAPABILITY for members to name it (base/mutex.h).
#pragma once

#if defined(__clang__)
#define SORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SORVANE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex).
#ifndef CAPABILITY
#define CAPABILITY(x) SORVANE_THREAD_ANNOTATION(capability(x))
#endif

// A type whose objects hold a lock for their lifetime (a scoped guard).
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY SORVANE_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member read or written only with the named mutex held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) SORVANE_THREAD_ANNOTATION(guarded_by(x))
#endif

// A pointer member whose pointee is read or written only with the named mutex held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) SORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// A mutex always taken after (or before) the named ones.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) SORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) SORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// A function called only with the named mutexes held (exclusively, or at least shared).
#ifndef REQUIRES
#define REQUIRES(...) SORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) SORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// A function that takes (releases) the named mutexes, or its object when none is named.
#ifndef ACQUIRE
#define ACQUIRE(...) SORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) SORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) SORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) SORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

// A function that takes the mutex when it returns the given value.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) SORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// A function called only without the named mutexes held (it takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) SORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function that checks, at run time, that the mutex is held.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) SORVANE_THREAD_ANNOTATION(assert_capability(x))
#endif

// A function returning the named mutex.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) SORVANE_THREAD_ANNOTATION(lock_returned(x))
#endif

// A function the analysis does not look into (say why where it is used).
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS SORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
