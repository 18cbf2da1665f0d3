// The process's descriptors: the budget every descriptor of the library counts in (slots taken at
// once, or waited for in order within a limit; a wait given up leaves the line; spare slots for
// wake-up descriptors never crowd connections out; holders of idle descriptors asked to give them
// back when someone waits), and the descriptors a forked child closes (only those still noted, only
// in the child).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fork_support.h"
#include "runtime/async.h"
#include "runtime/descriptor_budget.h"
#include "runtime/fork_close.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {
namespace {

using namespace std::chrono_literals;

// Waits in `budget`'s line on a loop; the future holds whether a slot came.
std::future<bool> wait_on_a_loop(const std::shared_ptr<DescriptorBudget>& budget, std::chrono::milliseconds limit,
                                 TaskHandle* handle = nullptr) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> got = result->get_future();
  const Placement loop{0};
  TaskHandle task = spawn(
      loop,
      [](std::shared_ptr<DescriptorBudget> b, std::chrono::milliseconds l,
         std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
        out->set_value(co_await wait_for_descriptor(b, executor(Placement{0}), l));
      }(budget, limit, result),
      [result](std::exception_ptr e) {
        if (e) result->set_value(false);  // abandoned
      });
  if (handle) *handle = task;
  return got;
}

// Returns once what was handed to the loop that `wait_on_a_loop` uses before this call has run
// (that loop runs its work in order, on one thread): a wait started there is in line by then.
void settle_the_waiting_loop() {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  spawn(Placement{0}, []() -> asio::awaitable<void> { co_return; }(), [ran](std::exception_ptr) { ran->set_value(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Waits (bounded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(DescriptorBudget, FreeSlotsAreTakenAtOnceAndGivenBack) {
  auto budget = std::make_shared<DescriptorBudget>(2);
  EXPECT_TRUE(budget->try_take());
  EXPECT_TRUE(budget->try_take());
  EXPECT_FALSE(budget->try_take());
  budget->give_back();
  EXPECT_EQ(budget->available(), 1);
  EXPECT_TRUE(budget->try_take());
  budget->take_anyway(2);  // descriptors that exist whatever the budget says
  EXPECT_EQ(budget->available(), -2);
  budget->give_back(4);
  EXPECT_EQ(budget->available(), 2);
}

TEST(DescriptorBudget, WaitersAreGrantedInTheOrderTheyAsked) {
  auto budget = std::make_shared<DescriptorBudget>(1);
  ASSERT_TRUE(budget->try_take());
  std::vector<std::future<bool>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(wait_on_a_loop(budget, 10s));
    ASSERT_TRUE(eventually([&] { return budget->contended(); }));
  }
  EXPECT_FALSE(budget->try_take()) << "a free slot goes to those in line first";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waits[i].wait_for(50ms), std::future_status::timeout) << i;
    budget->give_back();
    ASSERT_EQ(waits[i].wait_for(10s), std::future_status::ready) << i;
    EXPECT_TRUE(waits[i].get()) << i;
  }
  EXPECT_FALSE(budget->contended());
}

TEST(DescriptorBudget, AWaitGivenUpLeavesTheLine) {
  // A wait that timed out, and one that was abandoned: neither stays in line, so a slot given
  // back afterwards is free for anyone (a line that still counted them would keep every slot for
  // waiters that are gone).
  for (bool timed_out : {true, false}) {
    auto budget = std::make_shared<DescriptorBudget>(1);
    ASSERT_TRUE(budget->try_take());
    TaskHandle handle;
    std::future<bool> wait = wait_on_a_loop(budget, timed_out ? 50ms : 10s, &handle);
    ASSERT_TRUE(eventually([&] { return budget->contended(); }));
    if (!timed_out) handle.cancel();
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(wait.get());
    EXPECT_FALSE(budget->contended()) << timed_out;
    budget->give_back();
    EXPECT_TRUE(budget->try_take()) << timed_out;
  }
}

TEST(DescriptorBudget, SpareSlotsLeaveHalfTheBudgetFree) {
  auto budget = std::make_shared<DescriptorBudget>(10);
  int spared = 0;
  while (budget->try_take_spare()) ++spared;
  EXPECT_EQ(spared, 5);
  EXPECT_TRUE(budget->try_take()) << "the other half stays for connections";
}

class CountingHolder final : public IdleDescriptors {
 public:
  void release_idle() override { ++asked; }
  std::atomic<int> asked{0};
};

TEST(DescriptorBudget, HoldersOfIdleDescriptorsAreAskedWhenARequestStartsWaiting) {
  auto budget = std::make_shared<DescriptorBudget>(1);
  auto holder = std::make_shared<CountingHolder>();
  budget->add_idle_holder(holder);
  ASSERT_TRUE(budget->try_take());
  EXPECT_EQ(holder->asked, 0);
  std::future<bool> first = wait_on_a_loop(budget, 10s);
  ASSERT_TRUE(eventually([&] { return holder->asked == 1; }));
  std::future<bool> second = wait_on_a_loop(budget, 10s);  // the line was not empty: not asked again
  settle_the_waiting_loop();  // both in line before a slot comes back
  budget->give_back();
  budget->give_back();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(holder->asked, 1);
}

TEST(DescriptorBudget, TheProcessBudgetIsSizedFromTheDescriptorLimit) {
  EXPECT_EQ(DescriptorBudget::process()->slots(), DescriptorBudget::slots_for(soft_descriptor_limit()));
  EXPECT_EQ(DescriptorBudget::process(), DescriptorBudget::process());
}

// --- what a forked child closes ---

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ForkClose, AForkedChildClosesItsCopiesOfTheNotedDescriptorsOnly) {
  int noted[2], other[2];
  ASSERT_EQ(::pipe2(noted, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  EXPECT_NE(close_in_forked_child(noted[0]), 0u);
  EXPECT_TRUE(sorvane::testing::in_forked_child([&] {
    return !is_open(noted[0]) && is_open(noted[1]) && is_open(other[0]) && is_open(other[1]);
  }));
  // The parent's are untouched: the pipe still carries what is written into it.
  EXPECT_EQ(::write(noted[1], "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(noted[0], &byte, 1), 1);
  closing_here(noted[0]);
  for (int fd : {noted[0], noted[1], other[0], other[1]}) ::close(fd);
}

TEST(ForkClose, ANumberClosedBehindTheNotesBackAndUsedAgainIsLeftOpen) {
  // libcurl closes a connection attempt it gives up on without a word: its number may name another
  // descriptor by the time the process forks, which the child must not close.
  int first[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  const std::uint64_t identity = close_in_forked_child(first[0]);
  ::close(first[0]);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // The number names another descriptor now (it may have been given to `other` at once).
  const int again = other == first[0] ? other : ::dup3(other, first[0], O_CLOEXEC);
  if (other != again) ::close(other);
  ASSERT_EQ(again, first[0]);
  EXPECT_FALSE(still_open(again, identity));
  EXPECT_TRUE(sorvane::testing::in_forked_child([&] { return is_open(again); }));
  closed_elsewhere(first[0], identity);
  ::close(again);
  ::close(first[1]);
}

}  // namespace
}  // namespace sorvane::runtime
