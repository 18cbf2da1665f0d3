// Waiting for a blocking job (reading a file, running a subprocess) from a coroutine.
//
// The job runs on the runtime's blocking pool, never on a worker thread; the coroutine waits
// without holding a thread. The wait is bounded: when the limit passes first, the coroutine
// goes on and the job finishes on its own, so a job must own (or share) everything it touches.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/async.h"
#include "runtime/function.h"

namespace sorvane::runtime {

// Runs `job` on the blocking pool and waits for it for at most `limit`. Returns true when the
// job finished in time, false when the limit passed first. Cancelling the waiting task stops
// the wait at once (the job still runs to its end).
asio::awaitable<bool> run_blocking(UniqueFunction<void()> job, std::chrono::nanoseconds limit);

// The same for a job that returns a value: the value, or none when the limit passed first. The job
// stores its value in a slot it shares with the wait (a job that finishes late stores it where
// nobody looks); what the job throws is rethrown here.
template <class Job, class T = std::invoke_result_t<Job&>>
Task<std::optional<T>> run_blocking_value(Job job, std::chrono::nanoseconds limit) {
  auto slot = std::make_shared<std::optional<T>>();
  UniqueFunction<void()> store = [slot, job = std::move(job)]() mutable { slot->emplace(job()); };
  const bool finished = co_await run_blocking(std::move(store), limit);
  if (!finished) co_return std::nullopt;
  co_return std::move(*slot);
}

}  // namespace sorvane::runtime
