// Waiting for a blocking job from a coroutine: the job's end, the limit, a defect, and an
// abandoned wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/defect.h"
#include "runtime/async.h"
#include "runtime/blocking.h"

namespace sorvane::runtime {
namespace {

using namespace std::chrono_literals;

// The state is shared because the job can outlive this coroutine: after a timeout or a cancel it
// still writes to it, so it needs its own reference.
asio::awaitable<bool> wait_for_job(std::shared_ptr<std::atomic<int>> state, std::chrono::milliseconds work,
                                   std::chrono::milliseconds limit) {
  UniqueFunction<void()> job = [state, work] {
    // A blocking job has to run away from the worker threads, or its sleep would hold up the
    // coroutines they serve.
    EXPECT_FALSE(on_worker_thread());
    std::this_thread::sleep_for(work);
    *state = 1;
  };
  // True means the job ended within the limit, false that the limit passed first.
  co_return co_await run_blocking(std::move(job), limit);
}

TEST(RunBlocking, WaitsForTheJobWithinItsLimit) {
  auto state = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(block_on(wait_for_job(state, 20ms, 10s)));
  EXPECT_EQ(*state, 1);
}

TEST(RunBlocking, GivesUpAtTheLimitAndTheJobRunsOn) {
  auto state = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on(wait_for_job(state, 500ms, 50ms)));
  // The bound lies between the 50ms limit and the 500ms job, so it fails if the wait lasts until
  // the job ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(*state, 0);
  // Polls for at most 500 × 10ms = 5s, and stops early once the job has stored its 1.
  for (int i = 0; i < 500 && *state == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*state, 1);
}

asio::awaitable<bool> failing_job() {
  UniqueFunction<void()> job = [] { raise_defect("a blocking job's defect"); };
  co_return co_await run_blocking(std::move(job), 10s);
}

// The exception is raised where the job runs, yet must surface from block_on with its type and
// text intact.
TEST(RunBlocking, ADefectOfTheJobReachesTheWaiter) {
  try {
    block_on(failing_job());
    FAIL() << "no defect";
  } catch (const Defect& d) {
    EXPECT_STREQ(d.what(), "a blocking job's defect");
  }
}

// A job's value reaches the waiter; a wait whose limit passes first has none, and the job, still
// running, stores its value where nobody looks.
TEST(RunBlockingValue, TheJobsValueOrNoneAtTheLimit) {
  EXPECT_EQ(block_on(run_blocking_value([] { return std::string("read"); }, 10s)), std::optional<std::string>("read"));

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto stored = std::make_shared<std::promise<int>>();
  auto job = [released, stored] {
    // Held here until released, the job cannot finish early, so the 10ms limit is sure to pass
    // first whatever the machine's load.
    released.wait();
    stored->set_value(7);
    return 7;
  };
  EXPECT_EQ(block_on(run_blocking_value(std::move(job), 10ms)), std::nullopt);
  // Releasing before the wait has returned would let the job deliver its 7 in time.
  release->set_value();
  auto late = stored->get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), 7);
}

TEST(RunBlocking, AnAbandonedWaitEndsAtOnce) {
  auto state = std::make_shared<std::atomic<int>>(0);
  std::promise<std::exception_ptr> ended;
  // The state is passed as an argument, not captured: the lambda object is gone after this
  // statement, while parameters live in the coroutine's own frame.
  TaskHandle handle = spawn(
      [](std::shared_ptr<std::atomic<int>> s) -> asio::awaitable<void> { co_await wait_for_job(s, 1s, 10s); }(state),
      [&](std::exception_ptr e) { ended.set_value(e); });
  // Gives the coroutine time to reach its wait, so that the cancel meets a job already under way.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  handle.cancel();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The job sleeps for 1s, so ending within 500ms shows the wait did not stay for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_NE(f.get(), nullptr);  // the wait ended as cancelled
}

}  // namespace
}  // namespace sorvane::runtime
