// Reading a received upstream response whole (coroutine side).
#pragma once

#include <cstddef>
#include <limits>

#include "base/result.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "runtime/async.h"

namespace sorvane::http {

// Reads the body to its end, or to `max_body` bytes (then marked cut, the rest unread; see
// read_body), and takes the retry delay and request id from the headers. The response is
// consumed either way. Error: kBodyError.
asio::awaitable<Result<UpstreamResponse, HttpError>> read_whole_response(
    Response response, std::size_t max_body = std::numeric_limits<std::size_t>::max());

}  // namespace sorvane::http
