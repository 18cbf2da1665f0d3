// Sending requests and reading bodies, as coroutine operations on the shared runtime.
// Abandoning any of them (cancelling the awaiting task) stops waiting at once; a request
// whose send is abandoned is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "base/result.h"
#include "http/client.h"
#include "runtime/async.h"

namespace sorvane::http {

// Sends `request` and returns once the status line and headers have arrived, whatever
// the status. Errors: builder_error (nothing sent) or sending_error.
asio::awaitable<Result<Response, HttpError>> send(const HttpClient& client, Request request);

// A body read whole, or its start when it went on beyond the limit it was read with.
struct WholeBody {
  std::string bytes;
  bool cut = false;  // more followed: `bytes` holds exactly the limit's worth, the rest was not read
};

// Reads the rest of the body whole, at most `max_bytes` of it: once more has arrived, reading
// stops there (the transfer is closed) and the first `max_bytes` are returned, marked cut.
// Error: kBodyError.
asio::awaitable<Result<WholeBody, HttpError>> read_body(
    Response& response, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// One step of reading a body piece by piece.
struct BodyPiece {
  enum class Kind { Data, End, Failed, IdleTimeout };
  Kind kind = Kind::End;
  std::string data;   // Data: every byte that arrived since the last piece, never empty
  HttpError error;    // Failed: kBodyError
};

// Waits for the next piece of the body. Bytes already received are returned without
// waiting; otherwise the wait is bounded by `idle_timeout` when given, counted from this
// call. Time between calls is not counted. Reading is paused upstream while the caller
// does not ask, so at most a bounded amount of the body is held here.
asio::awaitable<BodyPiece> next_piece(Response& response, std::optional<std::chrono::nanoseconds> idle_timeout);

}  // namespace sorvane::http
