// Putting a provider's credential on an outgoing upstream request.
//
// A static credential becomes one header (its name and prefix fixed when the credential was
// resolved, see credentials.h). An OAuth credential's header is `authorization` with "Bearer "
// and a token from the provider's token cache (auth/oauth.h), whose fetch may wait; so applying
// a credential is a coroutine step of building a request.
//
// The credential's value is never written into any message, log event or printed form.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "auth/header_value.h"
#include "base/result.h"
#include "error.h"
#include "runtime/async.h"

namespace sorvane {
namespace credentials {
struct Credential;
struct StaticCredential;
}  // namespace credentials
namespace http {
struct Request;
}
}  // namespace sorvane

namespace sorvane::auth {

// One header to put on an outgoing request, replacing any value of that name. The value is
// secret: the HTTP layer marks it sensitive, and nothing prints it.
struct CredentialHeader {
  std::string_view name;
  std::string value;
};

// Keeps the value out of test failure output and any other printing.
void PrintTo(const CredentialHeader& h, std::ostream* os);

// The header carrying a static credential, or Internal "the credential for `{header}` holds a
// byte that cannot be sent in a header".
Result<CredentialHeader> apply_static_credential(const credentials::StaticCredential& credential);

// Puts the credential's header on `request` (replacing any header of that name, the value marked
// sensitive), or fails and leaves the request as it was: a static credential as
// `apply_static_credential` does, an OAuth credential with its token cache's error (the token
// source's CredentialResolution, or one of the cache's Internal errors). `request` and
// `credential` must outlive the step; for an OAuth credential it waits behind any fetch of the
// same provider's token.
asio::awaitable<Result<void>> apply_credential(http::Request& request, const credentials::Credential& credential);

}  // namespace sorvane::auth
