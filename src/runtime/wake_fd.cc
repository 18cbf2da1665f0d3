/*
 * Ties an eventfd to the fork generation it was made in, so the destructor closes it and returns
 * its budget slot only in that process.
 */
#include "runtime/wake_fd.h"

#include <unistd.h>

#include <utility>

#include "runtime/fork_close.h"
#include "runtime/runtime.h"

namespace sorvane::runtime {

WakeFd::WakeFd(int fd, std::shared_ptr<DescriptorBudget> budget, InForkedChild in_child)
    : fd_(fd),
      budget_(std::move(budget)),
      closed_in_child_(in_child == InForkedChild::kClosed),
      generation_(fork_generation()) {
  if (closed_in_child_) close_in_forked_child(fd_);
}

WakeFd::~WakeFd() {
  if (!made_here()) return;  // the parent's to close and to count
  // Must precede the close, after which another thread's open may get the same number.
  if (closed_in_child_) closing_here(fd_);
  ::close(fd_);
  budget_->give_back();
}

bool WakeFd::made_here() const { return generation_ == fork_generation(); }

void WakeFd::signal() const {
  const std::uint64_t one = 1;
  // A write that fails because the counter is full loses nothing: the descriptor is already
  // readable.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() const {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace sorvane::runtime
