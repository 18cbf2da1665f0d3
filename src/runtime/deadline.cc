#include "runtime/deadline.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace sorvane::runtime {

namespace {

Task<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Task<void> run_until(Task<void> work, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (ready_to_wait(co_await asio::this_coro::executor) != 0) {
    // No timer can be had (the process is out of descriptors): the work runs unbounded here, its
    // exchanges bounded by their own timeout.
    co_await std::move(work);
    co_return;
  }
  // `||` starts its left operand first and, once either ends, cancels the other and waits for it.
  co_await (std::move(work) || wait_until(deadline));
}

}  // namespace sorvane::runtime
