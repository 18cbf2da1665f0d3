// Running a failover loop under the chain's deadline.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "base/result.h"
#include "client/selection.h"
#include "error.h"
#include "runtime/async.h"

namespace sorvane::client {

// Runs `work` (a failover loop over `chain`) until it ends or the chain's deadline passes. The
// loop is advanced first: a result it reaches is returned even when the timer has also fired, so
// a refusal made before the first wait is reported as it is. When the deadline wins, the loop is
// abandoned at its suspension point (its request in flight is dropped) and the result is
// DeadlineExceeded carrying the attempts recorded so far.
template <class T>
asio::awaitable<Result<T>> under_deadline(asio::awaitable<Result<T>> work, CandidateChain& chain) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Result<T>> outcome;
  auto run = [](asio::awaitable<Result<T>> w, std::optional<Result<T>>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(w));
  };
  auto wait = [](MonotonicInstant deadline) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  };
  co_await (run(std::move(work), outcome) || wait(chain.deadline));
  if (outcome) co_return std::move(*outcome);
  co_return err(chain.deadline_exceeded());
}

}  // namespace sorvane::client
