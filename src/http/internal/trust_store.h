// The roots a TLS connection is verified against: the system store (libcurl's default bundle and
// directory) plus the certificates named by SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (hashed
// directories, looked up as needed).
//
// One store per set of values and file versions the process has seen, loaded on the first TLS
// connection that needs it and shared by every client and connection after that: building a
// client reads the variables and looks at the files' metadata, never at their contents.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"

typedef struct x509_store_st X509_STORE;

namespace sorvane::http {

// Lives as long as the process (never destroyed): every shard and easy handle made for the
// variables' values points at it.
class TrustStore {
 public:
  // The store for the variables' current values and the files they name as they are now.
  static TrustStore* for_environment();

  // The loaded store (loaded by the first caller; the others wait for it, and so does a fork).
  // libcurl must be loaded (it names the system's bundle and directory).
  X509_STORE* store() {
    if (X509_STORE* loaded = store_.load(std::memory_order_acquire)) return loaded;
    return load_once();
  }

 private:
  TrustStore(std::string file, std::string dirs);

  // A path with what tells one version of the file or directory from another.
  static std::string version_of(const std::string& path);

  X509_STORE* load_once();
  void load();  // with `loading_` held

  const std::string file_;
  const std::string dirs_;
  NoDestructor<ForkSafeMutex> loading_;  // held while the store loads: a fork waits for it
  std::atomic<X509_STORE*> store_{nullptr};  // set once, when loaded
};

// libcurl's SSL context callback (CURLOPT_SSL_CTX_FUNCTION): gives the context the store `user`
// (a TrustStore) holds.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user);

}  // namespace sorvane::http
