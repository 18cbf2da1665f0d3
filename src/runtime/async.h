// The coroutine side of the shared runtime. Only code that runs coroutines includes this
// header: it brings in Asio's awaitable.
//
// Every task started here (spawn, block_on) runs on a strand of its own, so one task never
// runs on two threads at once, and cancelling it is safe from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/async_mutex.h"
#include "runtime/function.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {

template <class T>
using Task = asio::awaitable<T>;

// The executor of the shared runtime's I/O context (starts the runtime).
asio::any_io_executor executor();

// Handle on a detached task: lets its owner abandon it. Dropping the handle does not.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop: the operation it waits on completes as cancelled and the
  // task unwinds. Safe from any thread, any number of times; no effect once it ended.
  void cancel() const;

  struct State;

 private:
  friend TaskHandle spawn(asio::awaitable<void>, UniqueFunction<void(std::exception_ptr)>);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `work` as a detached task on the shared runtime. `done` runs on a worker thread
// when the work ends, with null, or with the exception that ended it (a Defect, or the
// error of a cancelled wait once the task was cancelled).
TaskHandle spawn(asio::awaitable<void> work, UniqueFunction<void(std::exception_ptr)> done);

// Runs `work` on the shared runtime and waits for it on the calling thread, which only
// sleeps meanwhile. An exception that ends the work is rethrown here. Calling this on a
// worker thread of the runtime is a defect: a thread may not block on the runtime it drives.
void block_on_void(asio::awaitable<void> work);

namespace detail {
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T block_on(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(work));
  } else {
    std::optional<T> out;
    block_on_void(detail::store_into(std::move(work), out));
    return std::move(*out);
  }
}

// Waits for `duration` (a timer of the shared runtime); cancellable.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration);

// Waits for the mutex, in first-come order, and returns its ownership. A cancelled wait
// leaves the queue without taking the mutex.
asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& mutex);

}  // namespace sorvane::runtime
