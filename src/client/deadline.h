// Running a failover loop against its deadline.
#pragma once

#include <chrono>

#include "runtime/async.h"

namespace sorvane::client {

// Runs `work` until it ends or `deadline` passes. The work starts at once and runs up to its
// first wait even when the deadline has already passed. Each time it is woken it is advanced
// first; only a work still waiting when the deadline has passed is abandoned at that wait (its
// waits unwind as cancelled, dropping what they hold). Returns true when the work ran to its
// end, false when it was abandoned. An exception that ends the work on its own (a defect) is
// rethrown.
runtime::Task<bool> run_before(std::chrono::steady_clock::time_point deadline, runtime::Task<void> work);

}  // namespace sorvane::client
