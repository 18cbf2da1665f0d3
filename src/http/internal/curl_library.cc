#include "http/internal/curl_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/block_cache.h"
#include "base/mutex.h"
#include "http/internal/library_search.h"

namespace sorvane::http {
namespace {

// EMFILE or ENFILE when no descriptor can be opened now, else 0.
int descriptors_exhausted() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno == EMFILE || errno == ENFILE ? errno : 0;
}

// libcurl's own memory, from the block caches the module's objects come from. A request makes
// and frees a few dozen small objects inside libcurl (a connection record, copies of the URL's
// parts, header buffers); the C allocator files most of them in bins under its arena's lock and
// hands back memory another thread touched last, where a block cache hands the thread the block it
// freed last. Every block is one of the C allocator's, so a block that libcurl frees after all
// with `free()` (or that it was given by `malloc()`) goes where it came from.
void* curl_malloc(std::size_t size) { return allocate_block(size ? size : 1); }

void curl_free(void* block) { release_block(block); }

void* curl_realloc(void* block, std::size_t size) {
  if (block == nullptr) return curl_malloc(size);
  if (size == 0) size = 1;
  const std::size_t usable = ::malloc_usable_size(block);
  if (size <= usable) return block;
  // Beyond the caches: the C allocator may grow the block where it is.
  if (size > kLargestCachedBlock) return std::realloc(block, size);
  void* grown = allocate_block(size);
  if (grown == nullptr) return nullptr;  // the old block stays, as realloc leaves it
  std::memcpy(grown, block, usable);
  release_block(block);
  return grown;
}

char* curl_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  void* copy = allocate_block(size);
  if (copy != nullptr) std::memcpy(copy, text, size);
  return static_cast<char*>(copy);
}

void* curl_calloc(std::size_t count, std::size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  // Large zeroed memory from the C allocator, which knows when fresh pages are zero already.
  if (total > kLargestCachedBlock) return std::calloc(count, size);
  void* block = allocate_block(total ? total : 1);
  if (block != nullptr) std::memset(block, 0, total);
  return block;
}

// Instrumented builds leave libcurl on the sanitizers' malloc, which checks each of its blocks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCurlMemoryFromCaches = false;
#else
constexpr bool kCurlMemoryFromCaches = true;
#endif

// libcurl's global initialisation, with its memory from the block caches where it can be. A
// libcurl that something else in the process initialised first keeps the memory functions it was
// given then (it only counts the call).
CURLcode init_globally(const Curl& c) {
  if (kCurlMemoryFromCaches && c.global_init_mem)
    return c.global_init_mem(CURL_GLOBAL_ALL, curl_malloc, curl_free, curl_realloc, curl_strdup, curl_calloc);
  return c.global_init(CURL_GLOBAL_ALL);
}

}  // namespace

const Curl* CurlLibrary::load(std::string* why, int* os_error) {
  if (const Curl* c = get()) return c;
  static Mutex mutex;  // one load attempt at a time
  MutexLock lock(mutex);
  if (const Curl* c = loaded_.load(std::memory_order_relaxed)) return c;
  const std::string prefix = std::string("libcurl (") + kCurlName + ") cannot be loaded: ";
  void* lib = ::dlopen(kCurlName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // The loader does not keep its errno: whether the process had a descriptor left to open the
    // library with is asked again here.
    if (os_error) *os_error = descriptors_exhausted();
    const char* reason = ::dlerror();
    if (why) *why = prefix + (reason ? reason : "the dynamic loader gave no reason");
    return nullptr;
  }
  auto c = std::make_unique<Curl>();
  const char* missing = nullptr;
  auto bind = [&](auto& fn, const char* name, bool required = true) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (required && fn == nullptr && missing == nullptr) missing = name;
  };
  bind(c->global_init, "curl_global_init");
  bind(c->global_init_mem, "curl_global_init_mem", /*required=*/false);
  bind(c->version_info, "curl_version_info");
  bind(c->multi_init, "curl_multi_init");
  bind(c->multi_setopt, "curl_multi_setopt");
  bind(c->multi_cleanup, "curl_multi_cleanup");
  bind(c->multi_socket_action, "curl_multi_socket_action");
  bind(c->multi_info_read, "curl_multi_info_read");
  bind(c->multi_add_handle, "curl_multi_add_handle");
  bind(c->multi_remove_handle, "curl_multi_remove_handle");
  bind(c->easy_init, "curl_easy_init");
  bind(c->easy_cleanup, "curl_easy_cleanup");
  bind(c->easy_setopt, "curl_easy_setopt");
  bind(c->easy_getinfo, "curl_easy_getinfo");
  bind(c->easy_pause, "curl_easy_pause");
  bind(c->slist_append, "curl_slist_append");
  bind(c->slist_free_all, "curl_slist_free_all");
  // The URL API may be missing: then no URL handle is ever made (`url` null), and none freed.
  bind(c->url, "curl_url", /*required=*/false);
  bind(c->url_set, "curl_url_set", /*required=*/false);
  bind(c->url_cleanup, "curl_url_cleanup", /*required=*/false);
  if (!c->url_set || !c->url_cleanup) c->url = nullptr;
  if (missing != nullptr) {
    ::dlclose(lib);
    if (why) *why = prefix + "it has no " + missing;
    return nullptr;
  }
  if (init_globally(*c) != CURLE_OK) {
    if (why) *why = prefix + "curl_global_init failed";
    return nullptr;  // the library stays mapped; a later attempt initialises it again
  }
  const Curl* done = c.release();
  loaded_.store(done, std::memory_order_release);
  return done;
}

Result<void, HttpError> load_library() {
  std::string why;
  int os_error = 0;
  if (!CurlLibrary::load(&why, &os_error)) return err(HttpError{std::move(why), os_error == 0, os_error});
  return {};
}

Result<void, HttpError> find_library() {
  // Once found, libcurl is taken to stay where it is for the life of the process.
  static std::atomic<bool> found{false};
  if (!found.load(std::memory_order_acquire) && CurlLibrary::get() == nullptr) {
    if (loader_would_find(kCurlName)) {
      found.store(true, std::memory_order_release);
    } else {
      // Not where the loader looks: asking the loader itself is quick then, and says why.
      if (auto loaded = load_library(); !loaded.ok()) return err(std::move(loaded).error());
    }
  }
  return {};
}

}  // namespace sorvane::http
