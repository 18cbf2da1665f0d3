// Reading a received upstream response whole (coroutine side).
#pragma once

#include <string_view>

#include "base/result.h"
#include "error.h"
#include "http/client.h"
#include "http/upstream_response.h"
#include "runtime/async.h"

namespace sorvane::http {

// Reads the body to its end and takes the retry delay and request id from the headers.
// The response is consumed either way. Error: kBodyError.
asio::awaitable<Result<UpstreamResponse, HttpError>> read_whole_response(Response response);

// The send step of both transports: sends `request` on the client's pool and returns the
// response once its head has arrived, whatever its status. A failure is the Connection
// error naming `provider` (a process-lifetime text) with the HTTP client's description.
asio::awaitable<Result<Response>> send_upstream(const HttpClient& client, Request request, std::string_view provider);

// Reads a received response whole into an UpstreamResponse; the response is consumed
// either way. A body that cannot be read is the Connection error naming `provider`.
asio::awaitable<Result<UpstreamResponse>> read_upstream_response(Response response, std::string_view provider);

}  // namespace sorvane::http
