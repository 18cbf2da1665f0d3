// Putting a provider's credential on an outgoing upstream request.
//
// A static credential becomes one header (its name and prefix fixed when the credential was
// resolved, see credentials.h). An OAuth credential's header carries a token from the
// provider's token cache, whose fetch may wait; so applying a credential is a coroutine step of
// building a request. This build has no token cache yet: an OAuth credential fails with
// CredentialResolution.
//
// The credential's value is never written into any message, log event or printed form.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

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

// True when every byte of `value` can be sent in a header: everything but 0x00..0x08,
// 0x0A..0x1F and 0x7F (tab and bytes from 0x80 up pass).
bool header_value_is_sendable(std::string_view value);

// The header carrying a static credential, or Internal "the credential for `{header}` holds a
// byte that cannot be sent in a header".
Result<CredentialHeader> apply_static_credential(const credentials::StaticCredential& credential);

// The header a request to the credential's provider carries, when it can be had without
// waiting: a static credential as above; an OAuth credential fails with CredentialResolution.
Result<CredentialHeader> credential_header(const credentials::Credential& credential);

// Puts the credential's header on `request` (replacing any header of that name, the value marked
// sensitive), or fails as `credential_header` does and leaves the request as it was. `request`
// and `credential` must outlive the step.
asio::awaitable<Result<void>> apply_credential(http::Request& request, const credentials::Credential& credential);

}  // namespace sorvane::auth
