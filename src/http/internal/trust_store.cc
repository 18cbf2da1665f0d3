/*
 * Finds the root certificates for the current environment and installs them in each TLS context
 * libcurl prepares. Getting a store object only reads variables and file metadata, building a key
 * under which the object is shared. The certificates are read later, when the TLS callback first
 * asks for the store, under that object's own lock, so a slow load does not hold up lookups in the
 * map.
 */
#include "http/internal/trust_store.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/defect.h"
#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"
#include "base/openssl_library.h"
#include "http/internal/curl_library.h"
#include "http/internal/environment.h"

namespace sorvane::http {

TrustStore* TrustStore::for_environment() {
  // Never destroyed: shards and TLS contexts hold the stores until the process ends.
  static NoDestructor<ForkSafeMutex> mutex;
  static NoDestructor<std::map<std::string, std::unique_ptr<TrustStore>>> stores GUARDED_BY(*mutex);
  std::string file = env("SSL_CERT_FILE").value_or("");
  std::string dirs = env("SSL_CERT_DIR").value_or("");
  std::string key = version_of(file) + '\n' + dirs;
  // With "/a:/b" the passes take [0,2) and [3,5), then start is 6, past the size of 5, and the
  // loop ends. An empty value adds nothing.
  for (std::size_t start = 0; !dirs.empty() && start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    key += '\n' + version_of(dirs.substr(start, end - start));
    start = end + 1;
  }
  MutexLock lock(*mutex);
  auto& entry = (*stores)[key];
  // The key was built before these moves empty the strings. The map owns the object through a
  // pointer, so the address returned stays valid as entries are added.
  if (!entry) entry.reset(new TrustStore(std::move(file), std::move(dirs)));
  return entry.get();
}

TrustStore::TrustStore(std::string file, std::string dirs)
    : file_(std::move(file)), dirs_(std::move(dirs)), loading_() {}

std::string TrustStore::version_of(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined stands for itself, so a file that appears later changes the key
  // and gets a new store.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return path;
  return path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

X509_STORE* TrustStore::load_once() {
  MutexLock lock(*loading_);
  // Checked again under the lock, since another thread may have loaded it during the wait. After a
  // failed load it is still null, and the next caller tries again.
  if (!store_.load(std::memory_order_relaxed)) load();
  return store_.load(std::memory_order_relaxed);
}

void TrustStore::load() {
  // Runs in libcurl's TLS context callback: libcurl has loaded libcrypto already.
  auto library = crypto_library();
  if (!library.ok()) return;  // no store: the callback reports the connection's failure
  const Crypto& c = *library.value();
  X509_STORE* store = c.x509_store_new();
  SORVANE_ASSERT(store != nullptr, "OpenSSL makes a certificate store");
  const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
  // Older libcurl versions return a shorter struct without these two fields, so the age is checked
  // before reading them.
  const char* system_file = info->age >= CURLVERSION_SEVENTH ? info->cainfo : nullptr;
  const char* system_dir = info->age >= CURLVERSION_SEVENTH ? info->capath : nullptr;
  if (system_file || system_dir) {
    if (system_file) c.x509_store_load_file(store, system_file);
    if (system_dir) c.x509_store_load_path(store, system_dir);
  } else {
    c.x509_store_set_default_paths(store);
  }
  if (!file_.empty()) c.x509_store_load_file(store, file_.c_str());  // a duplicate is no harm
  if (!dirs_.empty()) c.x509_store_load_path(store, dirs_.c_str());
  c.err_clear_error();  // a stale error would be mistaken for a handshake failure later
  // Published last: the release pairs with the acquire in store(), whose callers take no lock and
  // must see the certificates already added.
  store_.store(store, std::memory_order_release);
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  // Both libraries are libcurl's own by now: these find them loaded.
  auto crypto = crypto_library();
  auto ssl = ssl_library();
  X509_STORE* store = crypto.ok() && ssl.ok() ? static_cast<TrustStore*>(user)->store() : nullptr;
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The set1 call takes a reference of its own, so freeing the context leaves the shared store
  // alive.
  ssl.value()->ssl_ctx_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  crypto.value()->err_clear_error();
  return CURLE_OK;
}

}  // namespace sorvane::http
