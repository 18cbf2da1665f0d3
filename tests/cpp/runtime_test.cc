#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/defect.h"
#include "runtime/async.h"

namespace sorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; the tests use it to sequence tasks, never to time them.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

asio::awaitable<int> add_after_sleep(int a, int b) {
  co_await sleep_for(1ms);
  co_return a + b;
}

TEST(Runtime, BlockOnReturnsTheValue) { EXPECT_EQ(block_on(add_after_sleep(2, 3)), 5); }

asio::awaitable<void> fail_with_defect() {
  co_await sleep_for(0ms);
  raise_defect("a fixed defect text");
}

TEST(Runtime, BlockOnRethrowsADefect) {
  try {
    block_on(fail_with_defect());
    FAIL() << "no defect";
  } catch (const Defect& d) {
    EXPECT_STREQ(d.what(), "a fixed defect text");
  }
}

asio::awaitable<std::string> nested_block_on() {
  try {
    block_on(add_after_sleep(1, 1));
    co_return "no defect";
  } catch (const Defect& d) {
    co_return d.what();
  }
}

TEST(Runtime, BlockOnFromAWorkerThreadIsADefect) {
  std::string text = block_on(nested_block_on());
  EXPECT_NE(text.find("a runtime cannot be started from within a runtime"), std::string::npos) << text;
}

TEST(Runtime, BlockOnFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { sum += block_on(add_after_sleep(i, 0)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum.load(), 28);
  EXPECT_GE(worker_count(), 2u);
  EXPECT_LE(worker_count(), 4u);
}

asio::awaitable<void> record_then_finish(std::atomic<bool>& ran) {
  co_await sleep_for(1ms);
  ran = true;
}

TEST(Runtime, SpawnCallsDoneWhenTheWorkEnds) {
  std::atomic<bool> ran{false};
  std::promise<std::exception_ptr> done;
  spawn(record_then_finish(ran), [&](std::exception_ptr e) {
    EXPECT_TRUE(on_worker_thread());
    done.set_value(e);
  });
  EXPECT_EQ(done.get_future().get(), nullptr);
  EXPECT_TRUE(ran);
}

asio::awaitable<void> sleep_long(std::atomic<bool>& reached_end) {
  co_await sleep_for(1h);
  reached_end = true;
}

TEST(Runtime, CancellingASpawnedTaskAbandonsItsWait) {
  std::atomic<bool> reached_end{false};
  std::promise<std::exception_ptr> done;
  TaskHandle handle = spawn(sleep_long(reached_end), [&](std::exception_ptr e) { done.set_value(e); });
  handle.cancel();
  handle.cancel();
  auto e = done.get_future().get();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(reached_end);
  handle.cancel();  // after the end: no effect
}

TEST(Runtime, BlockingJobsRunOffTheWorkerThreads) {
  std::promise<bool> on_worker;
  post_blocking([&] { on_worker.set_value(on_worker_thread()); });
  EXPECT_FALSE(on_worker.get_future().get());

  // Many jobs that wait on each other all get threads. The shared state outlives the test,
  // since the last job still releases the lock after it counts itself finished.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> finished{0};
  };
  auto shared = std::make_shared<Shared>();
  const int n = 6;
  for (int i = 0; i < n; ++i) {
    post_blocking([shared, n] {
      std::unique_lock lock(shared->m);
      ++shared->arrived;
      shared->cv.notify_all();
      shared->cv.wait_for(lock, 10s, [&] { return shared->arrived == n; });
      ++shared->finished;
    });
  }
  auto& finished = shared->finished;
  EXPECT_TRUE(eventually([&] { return finished == n; }));
}

// --- AsyncMutex ---

asio::awaitable<void> take_in_turn(AsyncMutex& mutex, int id, std::vector<int>& order, std::mutex& order_mutex) {
  auto guard = co_await lock(mutex);
  co_await sleep_for(1ms);  // hold it across a wait
  std::lock_guard l(order_mutex);
  order.push_back(id);
}

TEST(AsyncMutex, GrantsWaitersInTheOrderTheyAsked) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<int> done{0};
  const int n = 6;
  for (int i = 0; i < n; ++i) {
    spawn(take_in_turn(mutex, i, order, order_mutex), [&](std::exception_ptr e) {
      EXPECT_EQ(e, nullptr);
      ++done;
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  EXPECT_TRUE(eventually([&] { return done == n; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

asio::awaitable<void> lock_and_flag(AsyncMutex& mutex, std::atomic<bool>& got) {
  auto guard = co_await lock(mutex);
  got = true;
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<bool> first_got{false}, second_got{false};
  std::promise<std::exception_ptr> first_done, second_done;
  TaskHandle first = spawn(lock_and_flag(mutex, first_got), [&](std::exception_ptr e) { first_done.set_value(e); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  spawn(lock_and_flag(mutex, second_got), [&](std::exception_ptr e) { second_done.set_value(e); });
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));

  first.cancel();
  EXPECT_NE(first_done.get_future().get(), nullptr);
  EXPECT_EQ(mutex.waiting(), 1u);
  EXPECT_FALSE(first_got);

  held.reset();
  EXPECT_EQ(second_done.get_future().get(), nullptr);
  EXPECT_TRUE(second_got);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ManyTasksContendWithoutLosingAnUpdate) {
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  auto bump = [](AsyncMutex& m, int& c) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await lock(m);
      int seen = c;
      if (i % 7 == 0) co_await sleep_for(0ms);
      c = seen + 1;
    }
  };
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) spawn(bump(mutex, counter), [&](std::exception_ptr) { ++done; });
  ASSERT_TRUE(eventually([&] { return done == 8; }));
  EXPECT_EQ(counter, 400);
}

}  // namespace
}  // namespace sorvane::runtime
