#include "auth/jwt.h"

#include <climits>
#include <memory>

#include "base/openssl_library.h"

namespace sorvane::auth {

Result<std::string, std::string> sign_rs256(std::string_view header, std::string_view claims,
                                            std::string_view private_key_pem) {
  // libcrypto is loaded by the first signature: a process that never signs does not load it.
  auto library = crypto_library();
  if (!library.ok()) return err(std::move(library).error());
  const Crypto& c = *library.value();
  // Leaves OpenSSL's per-thread error queue empty on the way out, so no failure of ours lingers
  // for the next user of the thread (curl reads that queue too).
  struct ClearErrorsOnExit {
    const Crypto& c;
    ~ClearErrorsOnExit() { c.err_clear_error(); }
  } clear_errors{c};
  auto bio_free = [&c](BIO* b) { c.bio_free(b); };
  auto pkey_free = [&c](EVP_PKEY* k) { c.evp_pkey_free(k); };
  auto md_ctx_free = [&c](EVP_MD_CTX* x) { c.evp_md_ctx_free(x); };

  if (private_key_pem.size() > INT_MAX) return err(std::string("the private key is not a PEM RSA private key"));
  std::unique_ptr<BIO, decltype(bio_free)> bio(
      c.bio_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), bio_free);
  if (!bio) return err(std::string("could not allocate memory to read the private key"));
  // A null password callback with an empty password: an encrypted key fails instead of
  // prompting on the terminal.
  std::unique_ptr<EVP_PKEY, decltype(pkey_free)> key(
      c.pem_read_bio_private_key(bio.get(), nullptr, nullptr, const_cast<char*>("")), pkey_free);
  if (!key || c.evp_pkey_get_base_id(key.get()) != EVP_PKEY_RSA)
    return err(std::string("the private key is not a PEM RSA private key"));

  std::string signing_input = base64url(header);
  signing_input.push_back('.');
  signing_input += base64url(claims);

  std::unique_ptr<EVP_MD_CTX, decltype(md_ctx_free)> ctx(c.evp_md_ctx_new(), md_ctx_free);
  std::size_t length = 0;
  if (!ctx || c.evp_digest_sign_init(ctx.get(), nullptr, c.evp_sha256(), nullptr, key.get()) != 1 ||
      c.evp_digest_sign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signing_input.data()),
                        signing_input.size()) != 1)
    return err(std::string("could not sign with the private key"));
  std::string signature(length, '\0');
  if (c.evp_digest_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) != 1)
    return err(std::string("could not sign with the private key"));
  signature.resize(length);

  signing_input.push_back('.');
  signing_input += base64url(signature);
  return signing_input;
}

}  // namespace sorvane::auth
