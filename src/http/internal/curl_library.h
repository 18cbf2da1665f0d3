// libcurl, loaded on first use rather than with the module: loading it (and the thirty-odd
// libraries it depends on) is most of what importing the module would cost, and a program that
// builds a client without sending anything never needs it. Every libcurl call of the HTTP client
// goes through the table here.
//
// A library that cannot be loaded (missing, broken, lacking a function the client calls) is an
// installation problem, not a defect: the attempt fails with the loader's reason (an internal
// HttpError, http/client.h) and the next one tries again.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "base/defect.h"
#include "base/result.h"
#include "http/client.h"

namespace sorvane::http {

// The functions of libcurl the client calls.
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_init_mem) global_init_mem;  // may be null: then libcurl keeps malloc
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  // The URL API (libcurl 7.62 and later); null in an older libcurl, which is then given URLs as text.
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
};

inline constexpr const char* kCurlName = "libcurl.so.4";

// libcurl, loaded and globally initialised once per process (any thread). The table, once
// loaded, lives as long as the process.
class CurlLibrary {
 public:
  // The library once loaded; null before. (Every libcurl call reads it: no guard of a function's
  // static on the way.)
  static const Curl* get() { return loaded_.load(std::memory_order_acquire); }

  // The loaded library, or null with `why` set: "libcurl (libcurl.so.4) cannot be loaded: " and
  // the reason, and `os_error` to EMFILE or ENFILE when the loader found no descriptor to open it
  // with (else 0). One attempt at a time.
  static const Curl* load(std::string* why, int* os_error = nullptr);

 private:
  static inline std::atomic<const Curl*> loaded_{nullptr};
};

// libcurl, for code that runs only once a request has loaded it (http::send loads it first).
inline const Curl& curl() {
  const Curl* c = CurlLibrary::get();
  SORVANE_ASSERT(c != nullptr, "libcurl is loaded before any transfer uses it");
  return *c;
}

// Makes sure libcurl can be loaded, for a client being built: found where the dynamic loader
// would look for it (its loading is left to the first request), or loaded now. Error (internal):
// why it cannot be loaded.
Result<void, HttpError> find_library();

}  // namespace sorvane::http
