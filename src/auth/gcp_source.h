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

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth.h"
#include "base/result.h"
#include "http/client.h"
#include "runtime/async.h"

namespace sorvane::auth {

// Google's platform-wide scope, asked for by every service-account grant.
inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
// Where a credentials file without `token_uri` sends its grant.
inline constexpr std::string_view kGoogleTokenUri = "https://oauth2.googleapis.com/token";
// The metadata server's fixed address, when GCE_METADATA_HOST is not set.
inline constexpr std::string_view kDefaultMetadataHost = "169.254.169.254";
// The longest wait while looking for the metadata server (a machine that is no cloud instance
// usually gets no answer at all from that address).
inline constexpr std::chrono::seconds kMetadataSearchLimit{3};
// `gcloud auth print-access-token` prints no expiry: its token is taken to last this long
// from its arrival, so it is fetched again well before a token gcloud had cached runs out.
inline constexpr std::chrono::seconds kGcloudTokenLifetime{300};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as it was when taken, as its NAME=value entries. Taken once when a
// client is built: runtime threads never read the live environment, which Python code may be
// changing at the same moment.
using EnvironmentSnapshot = std::shared_ptr<const std::vector<std::string>>;
EnvironmentSnapshot snapshot_environment();

// Looks variables up in a snapshot.
EnvLookup lookup_in(EnvironmentSnapshot snapshot);

struct GcpSettings {
  std::chrono::milliseconds bound{std::chrono::seconds(600)};  // every step; the client's timeout_secs
  EnvLookup env = lookup_in(snapshot_environment());
  std::shared_ptr<const Clock> clock = system_clocks();
  EnvironmentSnapshot environment = snapshot_environment();  // the environment gcloud runs with
  http::HttpClient http;  // what token requests are sent with: the client's
};

// An access token as the source hands it out.
struct GcpAccessToken {
  std::string token;
  WallTime expiry;  // an expiry too far off to be represented is the latest the clock can hold
};

// Keeps the token out of test failure output and any other printing.
void PrintTo(const GcpAccessToken& t, std::ostream* os);

// One way of getting tokens, found by `find_gcp_credentials`. Used by one caller at a time
// (the token cache's lock sees to that); lives as long as the token provider that found it.
class GcpCredentials {
 public:
  virtual ~GcpCredentials() = default;
  // One grant. Error: a message saying what failed, with no secret in it.
  virtual runtime::Task<Result<GcpAccessToken, std::string>> token() = 0;
};

// Looks for credentials in the order above. Error: why none could be used. `settings` must
// outlive the call.
runtime::Task<Result<std::shared_ptr<GcpCredentials>, std::string>> find_gcp_credentials(const GcpSettings& settings);

}  // namespace sorvane::auth
