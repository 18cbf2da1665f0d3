#include "http/internal/curl_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <type_traits>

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
  if (c->global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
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
