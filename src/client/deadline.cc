#include "client/deadline.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace sorvane::client {
namespace {

bool is_abandoned(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

runtime::Task<bool> run_before(std::chrono::steady_clock::time_point deadline, runtime::Task<void> work) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // Both run on this task's strand; the first to finish cancels the other, and the group
  // waits for both before it completes.
  auto [order, work_failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // A work that reached its end wins, even when the timer fired in the same moment.
  if (!work_failure) co_return true;
  // The timer fired and the work unwound from the wait it was abandoned at.
  if (!timer_error && is_abandoned(work_failure)) co_return false;
  std::rethrow_exception(work_failure);
}

}  // namespace sorvane::client
