// What the Google Cloud credentials source (auth/gcp_source.h) and the grants it finds
// (auth/gcp_grants.h) share: the settings they run under, the environment they read, the token a
// grant hands out and the interface every kind of credentials implements.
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

}  // namespace sorvane::auth
