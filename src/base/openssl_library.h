// OpenSSL, loaded the first time it is needed (signing a token, building the certificate store of
// a TLS connection) rather than with the module: a client that never signs a token and has not
// yet opened a TLS connection does not load it. libcurl loads the same libraries for its TLS
// connections; these tables find them already loaded then.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "base/dynamic_library.h"
#include "base/result.h"

namespace sorvane {

// The functions of libcrypto the library calls.
struct Crypto {
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&::BIO_free) bio_free;
  decltype(&::PEM_read_bio_PrivateKey) pem_read_bio_private_key;
  decltype(&::EVP_PKEY_get_base_id) evp_pkey_get_base_id;
  decltype(&::EVP_PKEY_free) evp_pkey_free;
  decltype(&::EVP_MD_CTX_new) evp_md_ctx_new;
  decltype(&::EVP_MD_CTX_free) evp_md_ctx_free;
  decltype(&::EVP_sha256) evp_sha256;
  decltype(&::EVP_DigestSignInit) evp_digest_sign_init;
  decltype(&::EVP_DigestSign) evp_digest_sign;
  decltype(&::X509_STORE_new) x509_store_new;
  decltype(&::X509_STORE_load_file) x509_store_load_file;
  decltype(&::X509_STORE_load_path) x509_store_load_path;
  decltype(&::X509_STORE_set_default_paths) x509_store_set_default_paths;
};

// The functions of libssl the library calls.
struct Ssl {
  decltype(&::SSL_CTX_set1_cert_store) ssl_ctx_set1_cert_store;
};

// libcrypto (libcrypto.so.3 for the headers built with), loaded on first call; or why it cannot be.
Result<const Crypto*, std::string> crypto_library();

// libssl likewise.
Result<const Ssl*, std::string> ssl_library();

}  // namespace sorvane
