#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include "base/defect.h"
#include "fork_support.h"
#include "log/log.h"
#include "runtime/async.h"
#include "runtime/async_mutex.h"
#include "runtime/completion.h"
#include "runtime/descriptor_budget.h"
#include "runtime/internal.h"  // a task's state, for a handle on a loop of the test's own
#include "runtime/local_wait.h"

namespace sorvane::runtime {

// How many coroutines are queued for a mutex (what the ordering tests wait for).
struct AsyncMutexTestPeer {
  static std::size_t waiting(AsyncMutex& m) {
    AsyncMutex::State& s = m.state();
    std::lock_guard lock(s.mutex);
    return s.waiters.size();
  }
};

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
  EXPECT_EQ(worker_count(), loops_for_cores(usable_cores()));
}

TEST(Runtime, LoopsFollowTheCoresTheProcessMayUse) {
  // cores -> loops: one per core up to four, a few cores left for the rest from eight on.
  const std::pair<std::size_t, std::size_t> table[] = {{1, 2}, {2, 2},  {3, 3},  {4, 4},  {7, 4},
                                                       {8, 5}, {12, 7}, {14, 8}, {64, 8}};
  for (auto [cores, loops] : table) EXPECT_EQ(loops_for_cores(cores), loops) << cores << " cores";

  // The affinity mask counts, not the machine: a child pinned to one core (the first this process
  // may use, which need not be core 0) sees one.
  EXPECT_TRUE(sorvane::testing::in_forked_child([] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return false;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 && usable_cores() == 1;
  }));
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

TEST(Runtime, ALightLoadKeepsToTheFirstLoopsAndMoreSpreadsEvenly) {
  const std::size_t n = worker_count();
  auto tasks_on = [](std::size_t i) { return loop_at(Placement{static_cast<std::uint32_t>(i)}).tasks.load(); };
  // The other tests' tasks have ended.
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < n; ++i)
      if (tasks_on(i) != 0) return false;
    return true;
  }));
  std::atomic<bool> reached_end{false};
  std::vector<TaskHandle> handles;
  std::atomic<int> ended{0};
  auto spawn_one = [&] {
    const Placement p = loop_for_task();
    handles.push_back(spawn(p, sleep_long(reached_end), [&](std::exception_ptr) { ++ended; }));
    return p.loop;
  };
  std::vector<std::uint32_t> placed;
  for (std::int64_t i = 0; i < 2 * kLightLoad; ++i) placed.push_back(spawn_one());
  std::vector<std::uint32_t> expected(kLightLoad, 0);
  expected.insert(expected.end(), kLightLoad, n > 1 ? 1 : 0);
  EXPECT_EQ(placed, expected);

  // Every loop at the light load, then as many again: one more each, whatever the order.
  while (handles.size() < n * kLightLoad) spawn_one();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tasks_on(i), kLightLoad) << "loop " << i;
  for (std::size_t i = 0; i < 3 * n; ++i) spawn_one();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(tasks_on(i), kLightLoad + 3) << "loop " << i;

  for (const TaskHandle& h : handles) h.cancel();
  ASSERT_TRUE(eventually([&] { return ended == static_cast<int>(handles.size()); }));
  EXPECT_FALSE(reached_end);
}

TEST(Runtime, BlockingJobsRunOffTheWorkerThreads) {
  std::promise<bool> on_worker;
  post_blocking([&] { on_worker.set_value(on_worker_thread()); }, nullptr);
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
    }, nullptr);
  }
  auto& finished = shared->finished;
  EXPECT_TRUE(eventually([&] { return finished == n; }));
}

asio::awaitable<std::vector<std::thread::id>> threads_across_waits(int waits) {
  std::vector<std::thread::id> seen{std::this_thread::get_id()};
  for (int i = 0; i < waits; ++i) {
    co_await sleep_for(1ms);
    seen.push_back(std::this_thread::get_id());
  }
  co_return seen;
}

TEST(Runtime, AForkedChildCountsOneGenerationMore) {
  start();  // loop threads exist when the process forks
  const std::uint64_t before = fork_generation();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(fork_generation() == before + 1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fork_generation(), before);
}

TEST(Runtime, ATaskKeepsToOneThread) {
  // Spawned: one loop thread for every step.
  std::promise<std::vector<std::thread::id>> spawned;
  spawn(
      [](std::promise<std::vector<std::thread::id>>& out) -> asio::awaitable<void> {
        out.set_value(co_await threads_across_waits(5));
      }(spawned),
      [](std::exception_ptr) {});
  std::vector<std::thread::id> on_loop = spawned.get_future().get();
  EXPECT_NE(on_loop.front(), std::this_thread::get_id());
  for (auto id : on_loop) EXPECT_EQ(id, on_loop.front());

  // Blocked on: the calling thread for every step, the waits included.
  for (auto id : block_on(threads_across_waits(5))) EXPECT_EQ(id, std::this_thread::get_id());
}

// --- InlineRun ---

asio::awaitable<std::string> no_wait(std::thread::id& ran_on) {
  ran_on = std::this_thread::get_id();
  co_return "at once";
}

TEST(InlineRun, WorkThatNeverWaitsEndsInTheConstructor) {
  std::thread::id ran_on;
  InlineRun<std::string> run(no_wait(ran_on));
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(run.take(), "at once");
}

asio::awaitable<int> wait_then_record(std::chrono::milliseconds wait, std::thread::id& after) {
  co_await sleep_for(wait);
  after = std::this_thread::get_id();
  co_return 7;
}

TEST(InlineRun, HandedOverWorkEndsOnALoop) {
  std::thread::id after;
  InlineRun<int> run(wait_then_record(5ms, after));
  ASSERT_FALSE(run.finished());
  std::promise<std::pair<bool, int>> done;
  run.hand_over([&](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    done.set_value({on_worker_thread(), run.take()});
  });
  auto [on_loop, value] = done.get_future().get();
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(value, 7);
  EXPECT_NE(after, std::this_thread::get_id());
}

TEST(InlineRun, CancellingHandedOverWorkAbandonsItsWait) {
  std::thread::id after;
  InlineRun<int> run(wait_then_record(std::chrono::hours(1), after));
  std::promise<std::exception_ptr> done;
  TaskHandle task = run.hand_over([&](std::exception_ptr e) { done.set_value(e); });
  task.cancel();
  EXPECT_NE(done.get_future().get(), nullptr);
  EXPECT_EQ(after, std::thread::id());
}

// The work records how it ended: reached its end, or unwound (cancelled) on some thread.
asio::awaitable<int> wait_and_note(std::chrono::milliseconds wait, std::shared_ptr<std::promise<std::string>> ended) {
  struct Note {
    std::shared_ptr<std::promise<std::string>> ended;
    bool reached = false;
    ~Note() { ended->set_value(reached ? "reached its end" : on_worker_thread() ? "unwound on a loop" : "unwound here"); }
  } note{std::move(ended)};
  co_await sleep_for(wait);
  note.reached = true;
  co_return 7;
}

TEST(InlineRun, AnInterruptIsAskedWhileTheWorkWaitsAndAbandonsIt) {
  auto ended = std::make_shared<std::promise<std::string>>();
  auto outcome = ended->get_future();
  InlineRun<int> run(wait_and_note(std::chrono::hours(1), ended));
  int asked = 0;
  Interrupt interrupt{1ms, [&] { return ++asked == 3; }};
  EXPECT_EQ(run.finish_here(interrupt), std::nullopt);
  EXPECT_EQ(asked, 3);
  // The work is cancelled on its loop, as a cancelled task is; the caller does not wait for that.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "unwound on a loop");
}

TEST(InlineRun, WorkThatEndsFirstIsNotInterrupted) {
  auto ended = std::make_shared<std::promise<std::string>>();
  InlineRun<int> run(wait_and_note(20ms, ended));
  int asked = 0;
  Interrupt interrupt{2ms, [&] { return ++asked > 1000; }};
  EXPECT_EQ(run.finish_here(interrupt), std::optional<int>(7));
  EXPECT_GT(asked, 0);  // asked while the work waited
  EXPECT_EQ(ended->get_future().get(), "reached its end");
}

// Drives inline work as an event loop of the owner's would: watches what it lists (nothing here:
// the work waits on a timer of its loop) and steps when roused, until it ends. The number of
// steps taken.
template <class T>
int drive_to_end(InlineRun<T>& run, std::atomic<int>& roused) {
  int steps = 0;
  while (!run.finished()) {
    const std::vector<pollfd>* fds = run.watch();
    if (fds) {
      EXPECT_TRUE(fds->empty());
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (roused.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (roused.exchange(0) == 0) {
        ADD_FAILURE() << "never roused";
        break;
      }
    }
    run.step();
    ++steps;
  }
  return steps;
}

TEST(InlineRun, DrivenWorkIsRousedForWhatReachesItAndGoesOnHereInItsSteps) {
  std::thread::id after;
  InlineRun<int> run(wait_then_record(5ms, after));
  ASSERT_FALSE(run.finished());
  std::atomic<int> roused{0};
  run.drive([&] { roused.fetch_add(1); });
  EXPECT_GE(drive_to_end(run, roused), 1);
  EXPECT_EQ(run.take(), 7);
  EXPECT_EQ(after, std::this_thread::get_id());  // the timer's handler ran in a step, here
}

TEST(InlineRun, DrivenWorkHandedOverEndsOnALoop) {
  std::thread::id after;
  InlineRun<int> run(wait_then_record(20ms, after));
  std::atomic<int> roused{0};
  run.drive([&] { roused.fetch_add(1); });
  ASSERT_NE(run.watch(), nullptr);
  std::promise<int> done;
  run.hand_over([&](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    done.set_value(run.take());
  });
  EXPECT_EQ(done.get_future().get(), 7);
  EXPECT_NE(after, std::this_thread::get_id());
  EXPECT_EQ(roused.load(), 0);  // once handed over, nothing rouses the owner
}

// Takes `mutex` and holds it for `hold`, then waits as long again without it.
asio::awaitable<int> hold_then_wait(AsyncMutex& mutex, std::chrono::milliseconds hold) {
  {
    auto guard = co_await lock(mutex);
    co_await sleep_for(hold);
  }
  co_await sleep_for(hold);
  co_return 1;
}

TEST(InlineRun, DrivenWorkTellsWhileItHoldsAnAsyncMutexItTookHere) {
  AsyncMutex mutex;
  InlineRun<int> run(hold_then_wait(mutex, 20ms));
  ASSERT_FALSE(run.finished());
  EXPECT_TRUE(run.holds_mutexes());  // taken here, held across the wait
  std::atomic<int> roused{0};
  run.drive([&] { roused.fetch_add(1); });
  bool released_while_waiting = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!run.finished() && std::chrono::steady_clock::now() < until) {
    if (run.watch() && roused.exchange(0) == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    run.step();
    if (!run.finished() && !run.holds_mutexes()) released_while_waiting = true;
  }
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.take(), 1);
  EXPECT_TRUE(released_while_waiting);
  EXPECT_FALSE(run.holds_mutexes());

  // Taken on a loop, it is no inline work's.
  auto held = std::make_shared<AsyncMutex::Guard>();
  std::promise<void> taken;
  spawn(
      [](AsyncMutex& m, std::shared_ptr<AsyncMutex::Guard> g, std::promise<void>& t) -> asio::awaitable<void> {
        *g = co_await lock(m);
        t.set_value();
      }(mutex, held, taken),
      [](std::exception_ptr) {});
  taken.get_future().get();
  InlineRun<int> waiting(hold_then_wait(mutex, 1ms));  // waits for the mutex the loop's task holds
  EXPECT_FALSE(waiting.holds_mutexes());
  held->reset();
  EXPECT_EQ(waiting.finish_here(), 1);
}

TEST(InlineRun, StartingInlineWorkFromInlineWorkIsADefect) {
  auto nested = []() -> asio::awaitable<std::string> {
    try {
      InlineRun<std::string> inner([]() -> asio::awaitable<std::string> { co_return "ran"; }());
      co_return "no defect";
    } catch (const Defect& d) {
      co_return d.what();
    }
  };
  InlineRun<std::string> outer(nested());
  ASSERT_TRUE(outer.finished());
  EXPECT_NE(outer.take().find("a runtime cannot be started from within a runtime"), std::string::npos);
}

asio::awaitable<std::thread::id> lock_after_release(AsyncMutex& mutex) {
  auto guard = co_await lock(mutex);
  co_return std::this_thread::get_id();
}

// Takes `mutex`, and has a task on a loop release it a moment later.
void release_from_a_loop(AsyncMutex& mutex) {
  auto held = std::make_shared<AsyncMutex::Guard>(mutex.try_lock());
  ASSERT_TRUE(*held);
  spawn(
      [](std::shared_ptr<AsyncMutex::Guard> g) -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        g->reset();
      }(held),
      [](std::exception_ptr) {});
}

TEST(BlockOn, AWakeUpFromALoopReachesTheWaitingCaller) {
  // The mutex is released by a task on a loop; the caller, asleep in its wait, runs the rest.
  AsyncMutex mutex;
  release_from_a_loop(mutex);
  EXPECT_EQ(block_on(lock_after_release(mutex)), std::this_thread::get_id());
}

// A local source over one pipe: the work waits for a byte; the caller's own poll() sees it.
class PipeSource final : public LocalSource {
 public:
  explicit PipeSource(int fd) : fd_(fd) {}

  // Parks `c` until the pipe is readable (owner thread only).
  void park(Completion c) { waiter_ = std::move(c); }

  void collect(std::vector<pollfd>& fds) override {
    ++collects;
    if (waiter_) fds.push_back(pollfd{fd_, POLLIN, 0});
  }
  void dispatch(const pollfd* fds, std::size_t count) override {
    ASSERT_EQ(count, 1u);
    if (fds[0].revents & POLLIN) {
      char byte;
      ASSERT_EQ(::read(fd_, &byte, 1), 1);
      ++dispatched;
      std::move(waiter_).post({});
    }
  }
  void release() override { ++releases; }

  int collects = 0;
  int dispatched = 0;
  int releases = 0;

 private:
  int fd_;
  Completion waiter_;
};

asio::awaitable<int> wait_on_pipe(int fd, std::shared_ptr<PipeSource>& made) {
  for (int i = 0; i < 3; ++i) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&](auto handler) {
          InlineContext* context = InlineContext::current();
          auto* source = static_cast<PipeSource*>(context->source(&made, [&]() -> std::shared_ptr<LocalSource> {
            made = std::make_shared<PipeSource>(fd);
            return made;
          }));
          source->park(Completion(std::move(handler)));
        },
        asio::use_awaitable);
  }
  co_return 3;
}

TEST(BlockOn, TheCallerWatchesItsWorksDescriptorsItself) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::thread writer([fd = pipe_fds[1]] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(10ms);
      [[maybe_unused]] ssize_t n = ::write(fd, "x", 1);
    }
  });
  std::shared_ptr<PipeSource> source;
  EXPECT_EQ(block_on(wait_on_pipe(pipe_fds[0], source)), 3);
  writer.join();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->dispatched, 3);
  EXPECT_GE(source->collects, 3);
  EXPECT_EQ(source->releases, 1);  // once, when the work ended
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(BlockOn, AThreadLeftNoWakeUpDescriptorWaitsWithoutOne) {
  // The budget spares no descriptor (its free half is taken): a new thread's inline work goes
  // without one. It still runs on the calling thread, is woken from the loops, and lends nothing
  // to watch (the loops watch its descriptors).
  const std::shared_ptr<DescriptorBudget>& budget = DescriptorBudget::process();
  const auto taken = static_cast<std::size_t>(std::max<std::int64_t>(budget->available(), 0));
  budget->take_anyway(taken);
  std::thread([] {
    EXPECT_EQ(block_on(add_after_sleep(2, 3)), 5);
    AsyncMutex mutex;
    release_from_a_loop(mutex);
    EXPECT_EQ(block_on(lock_after_release(mutex)), std::this_thread::get_id());
    const bool lends = block_on([]() -> asio::awaitable<bool> {
      static const int kKey = 0;
      co_return InlineContext::current()->source(&kKey, [] { return std::shared_ptr<LocalSource>(); }) != nullptr;
    }());
    EXPECT_FALSE(lends);
  }).join();
  budget->give_back(taken);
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
    ASSERT_TRUE(eventually([&] { return AsyncMutexTestPeer::waiting(mutex) == static_cast<std::size_t>(i + 1); }));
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
  ASSERT_TRUE(eventually([&] { return AsyncMutexTestPeer::waiting(mutex) == 1; }));
  spawn(lock_and_flag(mutex, second_got), [&](std::exception_ptr e) { second_done.set_value(e); });
  ASSERT_TRUE(eventually([&] { return AsyncMutexTestPeer::waiting(mutex) == 2; }));

  first.cancel();
  EXPECT_NE(first_done.get_future().get(), nullptr);
  EXPECT_EQ(AsyncMutexTestPeer::waiting(mutex), 1u);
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


// --- failures ---

// What a completion heard: the text of the exception it was handed, or none.
std::optional<std::string> heard(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

TEST(Runtime, WhatAJobThrowsReachesItsCompletionAfterTheJobIsGone) {
  for (const bool on_pool : {true, false}) {
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> gone = capture;
    std::promise<std::pair<std::optional<std::string>, bool>> done;
    UniqueFunction<void()> job = [capture = std::move(capture)] { raise_defect("the job threw"); };
    Done completion = [&](std::exception_ptr e) { done.set_value({heard(e), gone.expired()}); };
    if (on_pool) {
      post_blocking(std::move(job), std::move(completion));
    } else {
      run_after(Placement{1}, 0ns, std::move(job), std::move(completion));
    }
    auto [text, captures_gone] = done.get_future().get();
    EXPECT_EQ(text, "the job threw") << (on_pool ? "blocking pool" : "loop");
    EXPECT_TRUE(captures_gone);
  }
  std::promise<std::optional<std::string>> ended;
  run_after(Placement{0}, 0ns, [] {}, [&](std::exception_ptr e) { ended.set_value(heard(e)); });
  EXPECT_EQ(ended.get_future().get(), std::nullopt);
}

TEST(Runtime, AFailureThatNoCompletionTakesIsReportedAsAnErrorEvent) {
  std::mutex m;
  std::vector<log::Event> events;
  log::Sink previous = log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(m);
    if (e.target == log::kRuntime) events.push_back(e);
  });
  post_blocking([] { raise_defect("a job without a completion"); }, nullptr);
  run_after(Placement{0}, 0ns, [] {}, [](std::exception_ptr) { raise_defect("a completion that threw"); });
  spawn(sleep_for(1ms), [](std::exception_ptr) { raise_defect("a task's completion that threw"); });
  asio::post(executor(Placement{1}), [] { raise_defect("a handler of its own"); });
  const bool all = eventually([&] {
    std::lock_guard lock(m);
    return events.size() >= 4;
  });
  log::set_sink(std::move(previous));
  ASSERT_TRUE(all);
  std::vector<std::pair<std::string, std::string>> seen;  // (where, error)
  for (const log::Event& e : events) {
    EXPECT_EQ(e.level, log::Level::Error);
    EXPECT_EQ(e.message, "a failure on a runtime thread had no one to hear it");
    ASSERT_EQ(e.fields.size(), 2u);
    seen.emplace_back(e.fields[0].value, e.fields[1].value);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"blocking pool", "a job without a completion"},
                      {"runtime loop", "a completion that threw"},
                      {"runtime loop", "a handler of its own"},
                      {"spawned task", "a task's completion that threw"},
                  }));
  // The loops and the pool go on serving.
  EXPECT_EQ(block_on(add_after_sleep(2, 2), Placement{1}), 4);
}

// --- fork ---

// What a forked child can do with the runtime: every kind of work, on threads of its own.
bool every_kind_of_work() {
  std::promise<int> spawned;
  spawn(sleep_for(1ms), [&](std::exception_ptr e) {
    if (!e) spawned.set_value(3);
  });
  std::promise<bool> pooled;
  post_blocking([&] { pooled.set_value(!on_worker_thread()); }, nullptr);
  std::promise<void> timed;
  run_after(Placement{1}, 1ms, [&] { timed.set_value(); }, nullptr);
  auto spawned_f = spawned.get_future();
  auto pooled_f = pooled.get_future();
  auto timed_f = timed.get_future();
  return block_on(add_after_sleep(2, 3)) == 5 && spawned_f.wait_for(10s) == std::future_status::ready &&
         spawned_f.get() == 3 && pooled_f.wait_for(10s) == std::future_status::ready && pooled_f.get() &&
         timed_f.wait_for(10s) == std::future_status::ready;
}

TEST(Fork, AChildRunsEveryKindOfWorkOnARuntimeOfItsOwn) {
  if (sorvane::testing::kUnderThreadSanitizer) GTEST_SKIP() << sorvane::testing::kNoThreadsAfterFork;
  if (sorvane::testing::kUnderAddressSanitizer) GTEST_SKIP() << sorvane::testing::kAllocatorLockedAcrossFork;
  // The parent's loops, pool threads and this thread's wake-up descriptor all exist and were used.
  ASSERT_TRUE(every_kind_of_work());
  // Forked while a task sleeps on a loop and a blocking job runs.
  std::promise<void> job_release;
  std::shared_future<void> release = job_release.get_future().share();
  post_blocking([release] { release.wait(); }, nullptr);
  std::promise<std::exception_ptr> sleeper;
  TaskHandle sleeping = spawn(sleep_for(1h), [&](std::exception_ptr e) { sleeper.set_value(e); });
  EXPECT_TRUE(sorvane::testing::in_forked_child([&] {
    sleeping.cancel();  // a task of the parent: nothing to cancel here, nothing of the parent touched
    return every_kind_of_work() &&
           sorvane::testing::in_forked_child(every_kind_of_work);  // and a child's child
  }));
  // The parent goes on: its task is still asleep until cancelled here, its loops serve.
  auto ended = sleeper.get_future();
  EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
  sleeping.cancel();
  EXPECT_NE(ended.get(), nullptr);
  job_release.set_value();
  EXPECT_TRUE(every_kind_of_work());
}

TEST(Fork, CancellingATaskOfTheParentInTheChildPostsNothingToItsLoop) {
  // A task of the parent runs on the parent's loop, in the parent alone. In a child, cancelling it
  // posts nothing to that loop: its lock may have been held by a thread of the parent when the
  // process forked (the child would hang), and its reactor's descriptors are the parent's (the
  // post would wake the parent's loop). In the parent, it posts the cancellation there.
  asio::io_context parents_loop(1);
  TaskHandle handle(std::make_shared<TaskHandle::State>(parents_loop.get_executor()));
  EXPECT_TRUE(sorvane::testing::in_forked_child([&] {
    handle.cancel();
    return parents_loop.poll() == 0;
  }));
  handle.cancel();
  EXPECT_EQ(parents_loop.poll(), 1u);
}

// The eventfd descriptors this process holds.
std::vector<int> eventfds() {
  std::vector<int> out;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "anon_inode:[eventfd]")
      out.push_back(fd);
  }
  return out;
}

TEST(Fork, AThreadOfTheParentGetsAWakeUpDescriptorOfItsOwnInTheChild) {
  if (sorvane::testing::kUnderThreadSanitizer) GTEST_SKIP() << sorvane::testing::kNoThreadsAfterFork;
  if (sorvane::testing::kUnderAddressSanitizer) GTEST_SKIP() << sorvane::testing::kAllocatorLockedAcrossFork;
  // A thread's wake-up descriptor made in the parent is the parent's: the same thread in a child
  // makes its own, so that neither process wakes (or takes the wake-ups of) the other. In the
  // child the parent's number is made to name a pipe: work there, woken from a loop, must write
  // nothing into it.
  start();  // the loops' own descriptors exist before the count
  std::thread([] {
    const std::vector<int> before = eventfds();
    ASSERT_EQ(block_on(add_after_sleep(1, 1)), 2);  // this thread's first inline work makes it
    std::vector<int> made;
    for (int fd : eventfds())
      if (std::find(before.begin(), before.end(), fd) == before.end()) made.push_back(fd);
    ASSERT_EQ(made.size(), 1u);
    const int parents = made.front();
    EXPECT_TRUE(sorvane::testing::in_forked_child([parents] {
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      if (pipe_fds[1] != parents && ::dup3(pipe_fds[1], parents, O_CLOEXEC) != parents) return false;
      const bool ran = block_on(add_after_sleep(20, 22)) == 42;  // a loop's timer wakes it
      char byte;
      return ran && ::read(pipe_fds[0], &byte, 1) < 0;  // nothing was written through that number
    }, 10s));
  }).join();
}

TEST(Fork, AnAsyncMutexHeldOrAwaitedInTheParentIsFreeInTheChild) {
  if (sorvane::testing::kUnderThreadSanitizer) GTEST_SKIP() << sorvane::testing::kNoThreadsAfterFork;
  if (sorvane::testing::kUnderAddressSanitizer) GTEST_SKIP() << sorvane::testing::kAllocatorLockedAcrossFork;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::promise<void> granted;
  std::promise<void> ended;  // the waiter's task is over, its guard given back: the mutex may go
  spawn(
      [](AsyncMutex& m, std::promise<void>& p) -> asio::awaitable<void> {
        auto guard = co_await lock(m);
        p.set_value();
      }(mutex, granted),
      [&ended](std::exception_ptr) { ended.set_value(); });
  ASSERT_TRUE(eventually([&] { return AsyncMutexTestPeer::waiting(mutex) == 1; }));
  EXPECT_TRUE(sorvane::testing::in_forked_child([&] {
    held.reset();  // the parent's hold: void here, and its waiter (a task of the parent) is not granted
    if (AsyncMutexTestPeer::waiting(mutex) != 0) return false;
    auto mine = mutex.try_lock();
    if (!mine || mutex.try_lock()) return false;
    mine.reset();
    auto again = block_on(lock(mutex));
    return static_cast<bool>(again);
  }));
  // The parent's mutex is as it was: the hold is released here, and the waiter gets it.
  auto got = granted.get_future();
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  held.reset();
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
  ended.get_future().wait();
}

}  // namespace
}  // namespace sorvane::runtime
