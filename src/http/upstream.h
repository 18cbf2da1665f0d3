// Reading a received upstream response whole (coroutine side).
#pragma once

#include "base/result.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "runtime/async.h"

namespace sorvane::http {

// Reads the body to its end and takes the retry delay and request id from the headers.
// The response is consumed either way. Error: kBodyError.
asio::awaitable<Result<UpstreamResponse, HttpError>> read_whole_response(Response response);

}  // namespace sorvane::http
