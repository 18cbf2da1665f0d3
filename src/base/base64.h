// Base64 encoding (RFC 4648), in its two alphabets.
#pragma once

#include <string>
#include <string_view>

namespace sorvane {

// Standard base64 with "=" padding: how an HTTP client writes a `Basic` credential.
std::string base64(std::string_view bytes);

// Base64url without padding, as JSON web tokens use it.
std::string base64url(std::string_view bytes);

}  // namespace sorvane
