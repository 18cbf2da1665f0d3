// The failover deadline: the work runs first, and only a work still waiting is abandoned.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "client/deadline.h"
#include "runtime/async.h"

namespace sorvane::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Trace {
  int steps = 0;
  bool finished = false;
  bool dropped = false;
};

// Sets `dropped` when the work's frame is destroyed, however it ends.
struct DropFlag {
  Trace* trace;
  ~DropFlag() { trace->dropped = true; }
};

runtime::Task<void> work(Trace& trace, std::chrono::nanoseconds wait, int waits) {
  DropFlag flag{&trace};
  for (int i = 0; i < waits; ++i) {
    ++trace.steps;
    co_await runtime::sleep_for(wait);
  }
  trace.finished = true;
}

bool run(Clock::time_point deadline, runtime::Task<void> w) {
  return runtime::block_on(run_before(deadline, std::move(w)));
}

TEST(StreamDeadline, AWorkThatEndsFirstWins) {
  Trace trace;
  EXPECT_TRUE(run(Clock::now() + 10s, work(trace, 1ms, 3)));
  EXPECT_TRUE(trace.finished);
  EXPECT_EQ(trace.steps, 3);
}

TEST(StreamDeadline, APassedDeadlineStillLetsTheWorkRunToItsFirstWait) {
  Trace quick;  // never waits: its result stands
  EXPECT_TRUE(run(Clock::now() - 1s, work(quick, 1ms, 0)));
  EXPECT_TRUE(quick.finished);

  Trace waiting;  // reaches its first wait, then is abandoned there
  EXPECT_FALSE(run(Clock::now() - 1s, work(waiting, 10s, 2)));
  EXPECT_EQ(waiting.steps, 1);
  EXPECT_FALSE(waiting.finished);
  EXPECT_TRUE(waiting.dropped);
}

TEST(StreamDeadline, AWorkStillWaitingAtTheDeadlineIsAbandoned) {
  Trace trace;
  EXPECT_FALSE(run(Clock::now() + 50ms, work(trace, 1h, 3)));
  EXPECT_EQ(trace.steps, 1);
  EXPECT_FALSE(trace.finished);
  EXPECT_TRUE(trace.dropped);
}

TEST(StreamDeadline, AFailureOfTheWorkItselfIsRethrown) {
  auto failing = []() -> runtime::Task<void> {
    co_await runtime::sleep_for(1ms);
    throw std::logic_error("broken invariant");
  };
  EXPECT_THROW(run(Clock::now() + 10s, failing()), std::logic_error);
}

}  // namespace
}  // namespace sorvane::client
