// URLs written for messages, and the credentials a URL carries.
//
// A base URL may carry credentials: a password in its userinfo, a key in its query. Messages
// write URLs without them, and a client's secret set masks what they carry wherever an upstream
// echoes it (secrets.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvane::url {

// What stands in place of a secret in every text that leaves the library.
inline constexpr std::string_view kMask = "[REDACTED]";

// The credentials that a URL (a base URL as configured) carries, for a secret set: its userinfo
// password (as serialized and percent-decoded), the `Basic` credential an HTTP client builds from
// its userinfo, its query (as written and as serialized) and each query parameter's value (raw
// and percent-decoded; a parameter without `=` counts whole). Nothing when the text does not parse
// as a URL. Texts too short to be secrets are left for the set to drop.
std::vector<std::string> url_secrets(std::string_view url);

// `url` as messages write it: without the userinfo password (the username stays) and with a
// non-empty query replaced by `kMask`; everything else as given. A text that does not parse as a
// URL is treated the same way as far as its authority and query can be told apart.
std::string url_for_message(std::string_view url);

}  // namespace sorvane::url
