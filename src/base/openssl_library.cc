/*
 * Fills tables of OpenSSL function pointers, one for libcrypto and one for libssl, each on demand
 * through its own accessor. The accessor hands a fill function to a static LazyLibrary, and load()
 * yields either the table or a text saying why there is none. The fill functions bind each pointer
 * by its symbol name.
 */
#include "base/openssl_library.h"

#include <openssl/opensslv.h>

#include "base/no_destructor.h"

namespace sorvane {
namespace {

// Two levels are needed because # keeps its argument from being expanded: the outer macro expands
// OPENSSL_VERSION_MAJOR first, so major 3 gives "libcrypto.so.3" and not the macro's name.
#define SORVANE_STRINGIFY_(x) #x
#define SORVANE_STRINGIFY(x) SORVANE_STRINGIFY_(x)
// The sonames of the OpenSSL release whose headers the library is built with.
constexpr const char* kCryptoName = "libcrypto.so." SORVANE_STRINGIFY(OPENSSL_VERSION_MAJOR);
constexpr const char* kSslName = "libssl.so." SORVANE_STRINGIFY(OPENSSL_VERSION_MAJOR);

Result<void, std::string> fill_crypto(Crypto& c) {
  LibraryBinding lib("libcrypto", kCryptoName);
  lib.bind(c.err_clear_error, "ERR_clear_error");
  lib.bind(c.bio_new_mem_buf, "BIO_new_mem_buf");
  lib.bind(c.bio_free, "BIO_free");
  lib.bind(c.pem_read_bio_private_key, "PEM_read_bio_PrivateKey");
  lib.bind(c.evp_pkey_get_base_id, "EVP_PKEY_get_base_id");
  lib.bind(c.evp_pkey_free, "EVP_PKEY_free");
  lib.bind(c.evp_md_ctx_new, "EVP_MD_CTX_new");
  lib.bind(c.evp_md_ctx_free, "EVP_MD_CTX_free");
  lib.bind(c.evp_sha256, "EVP_sha256");
  lib.bind(c.evp_digest_sign_init, "EVP_DigestSignInit");
  lib.bind(c.evp_digest_sign, "EVP_DigestSign");
  lib.bind(c.x509_store_new, "X509_STORE_new");
  lib.bind(c.x509_store_load_file, "X509_STORE_load_file");
  lib.bind(c.x509_store_load_path, "X509_STORE_load_path");
  lib.bind(c.x509_store_set_default_paths, "X509_STORE_set_default_paths");
  // One check covers all the binds above; on failure its error is returned from here, so keep() is
  // reached only on success.
  SORVANE_TRY_VOID(lib.status());
  lib.keep();
  return {};
}

Result<void, std::string> fill_ssl(Ssl& s) {
  LibraryBinding lib("libssl", kSslName);
  lib.bind(s.ssl_ctx_set1_cert_store, "SSL_CTX_set1_cert_store");
  SORVANE_TRY_VOID(lib.status());
  lib.keep();
  return {};
}

}  // namespace

Result<const Crypto*, std::string> crypto_library() {
  static NoDestructor<LazyLibrary<Crypto>> library(fill_crypto);
  return library->load();
}

Result<const Ssl*, std::string> ssl_library() {
  static NoDestructor<LazyLibrary<Ssl>> library(fill_ssl);
  return library->load();
}

}  // namespace sorvane
