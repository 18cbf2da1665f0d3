// Whether a text can be sent as a header's value: what every credential header is checked for
// before it is put on a request (credentials.h, auth/oauth.h).
#pragma once

#include <string_view>

namespace sorvane::auth {

// True when every byte of `value` can be sent in a header: everything but 0x00..0x08,
// 0x0A..0x1F and 0x7F (tab and bytes from 0x80 up pass).
bool header_value_is_sendable(std::string_view value);

}  // namespace sorvane::auth
