#include "runtime/async_mutex.h"

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/defect.h"
#include "runtime/async.h"
#include "runtime/completion.h"

namespace sorvane::runtime {

struct AsyncMutex::Waiter {
  Completion completion;
};

struct AsyncMutexAccess {
  static Completion take_if_queued(AsyncMutex& m, const std::shared_ptr<AsyncMutex::Waiter>& w) {
    std::lock_guard lock(m.mutex_);
    auto it = std::find(m.waiters_.begin(), m.waiters_.end(), w);
    if (it == m.waiters_.end()) return {};  // already granted: the guard will release it
    m.waiters_.erase(it);
    return std::move(w->completion);
  }

  static asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& m) {
    if (auto guard = m.try_lock()) co_return guard;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&m](auto handler) {
          auto waiter = std::make_shared<AsyncMutex::Waiter>();
          on_cancel(handler, [&m, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) {
              if (Completion c = take_if_queued(m, w)) c.post(asio::error::operation_aborted);
            }
          });
          std::unique_lock lock(m.mutex_);
          if (!m.locked_) {
            // Released between the fast path and here: take it at once.
            m.locked_ = true;
            lock.unlock();
            Completion(std::move(handler)).post({});
            return;
          }
          waiter->completion = Completion(std::move(handler));
          m.waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    // Granted: ownership was handed over by the previous holder.
    co_return AsyncMutex::Guard(&m);
  }
};

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_ || !waiters_.empty()) return Guard();
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  Completion next;
  {
    std::lock_guard lock(mutex_);
    SORVANE_ASSERT(locked_, "an async mutex is released only by its holder");
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Hand the mutex straight to the longest waiter: it stays locked meanwhile, so a
    // newcomer cannot overtake the queue.
    next = std::move(waiters_.front()->completion);
    waiters_.pop_front();
  }
  next.post({});
}

asio::awaitable<AsyncMutex::Guard> lock(AsyncMutex& mutex) { return AsyncMutexAccess::lock(mutex); }

}  // namespace sorvane::runtime
