// Running a piece of a test in a forked child of the test process, bounded, for the tests of what
// a child process finds of the runtime and the HTTP pools its parent had running.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace sorvane::testing {

// ThreadSanitizer ends a child forked from a process with threads as soon as the child starts one
// of its own: such tests skip themselves under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

inline constexpr const char* kNoThreadsAfterFork =
    "ThreadSanitizer ends a child forked from a threaded process once the child starts a thread";

// AddressSanitizer (as GCC 12 ships it) takes no lock of its allocator around fork: a child forked
// while another thread of the parent was inside the allocator inherits that lock held and hangs at
// its first allocation of that size. Tests whose child works on threads while the parent's runtime
// threads are busy skip themselves under it (the ordinary build runs them).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline constexpr const char* kAllocatorLockedAcrossFork =
    "AddressSanitizer's allocator may be locked by a parent thread when the child is forked";

// Forks: the child runs `child` and ends at once with its answer (_exit, so nothing of the test
// process runs twice). True when the child answered true within `bound`; a child still running then
// is killed and counts as false.
inline bool in_forked_child(const std::function<bool()>& child, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = false;
    try {
      ok = child();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sorvane::testing
