// The Google Cloud credentials source: finds this machine's Google credentials and turns them
// into access tokens.
//
// Where credentials come from, first found wins:
//   1. the JSON file named by GOOGLE_APPLICATION_CREDENTIALS: when the variable is set, that
//      file is the answer, and a file that is missing, unreadable, not JSON, of an unknown
//      `type` or short of what its type needs is an error (never a reason to look further,
//      which would sign in as someone else without a word);
//   2. `application_default_credentials.json` in the gcloud configuration directory
//      (CLOUDSDK_CONFIG, else $HOME/.config/gcloud), when it exists (one that exists and
//      cannot be used is an error, as above);
//   3. the instance metadata server at GCE_METADATA_HOST (default 169.254.169.254), when the
//      first token request sent there is answered with `Metadata-Flavor: Google` (that reply
//      is the first token request's outcome);
//   4. the `gcloud` command on PATH.
// Credentials files are `authorized_user` (a refresh-token grant) or `service_account` (a
// JWT-bearer grant signed with the account's key); other kinds are refused. How each kind gets
// its token is auth/gcp_grants.h.
//
// The variables are those of the client's build (`GcpSettings` takes them); the sources are
// looked for again each time credentials are looked for. Token requests go out on the client's
// own HTTP client (its connections, its proxy and its trusted roots, all as they were when it was
// built), the metadata server's straight to it, never through a proxy. Every step (reading a
// file, a token request, looking for the metadata server, a gcloud run) is bounded by the
// settings' time bound; looking for the metadata server by at most three seconds. A source
// keeps no tokens: each `token` call is exactly one grant. No error text carries a token, a
// refresh token, a client secret, a private key, an assertion or a file's content: errors say
// what failed, with the HTTP status or the exit status.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/gcp_credentials.h"
#include "base/result.h"
#include "runtime/async.h"

namespace sorvane::auth {

// The metadata server's fixed address, when GCE_METADATA_HOST is not set.
inline constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";

// Looks for credentials in the order above. Error: why none could be used. `settings` must
// outlive the call.
runtime::Task<Result<std::shared_ptr<GcpCredentials>, std::string>> find_gcp_credentials(const GcpSettings& settings);

}  // namespace sorvane::auth
