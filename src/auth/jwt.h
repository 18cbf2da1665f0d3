// Signed JSON web tokens (RS256) and the base64url text they are made of: a service account
// proves who it is to the token endpoint with such a token, signed by its own private key.
//
// Nothing here writes a key, a claim or a signature into an error message.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"

namespace sorvane::auth {

// `base64url(header) + "." + base64url(claims)`, signed with RSASSA-PKCS1-v1_5 over SHA-256
// by `private_key_pem` (a PEM RSA private key, PKCS#8 or PKCS#1), the signature appended after
// a second ".". `header` and `claims` are JSON texts, used as given.
// Error: a fixed text saying what failed ("the private key is not a PEM RSA private key", ...), or
// why libcrypto, loaded by the first signature, cannot be loaded.
Result<std::string, std::string> sign_rs256(std::string_view header, std::string_view claims,
                                            std::string_view private_key_pem);

}  // namespace sorvane::auth
