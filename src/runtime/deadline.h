// Running a task under a deadline: the task runs until it ends or a timer fires at the deadline,
// whichever comes first.
#pragma once

#include <chrono>

#include "runtime/async.h"

namespace sorvane::runtime {

// Runs `work` until it ends or `deadline` (on the steady clock) passes. The work is advanced first
// each time the task wakes, so a result it reaches in that step is not lost to a timer that has
// fired too: the work records what it reached, and the caller reads that record afterwards (no
// record means the deadline won). When the deadline wins, the work is abandoned at its suspension
// point: what it waits on completes as cancelled and it unwinds (a request in flight is dropped).
// A deadline already past still lets the work run up to its first wait. On a loop that can hold no
// timer (ready_to_wait: the process is out of descriptors) the work runs without the deadline.
Task<void> run_until(Task<void> work, std::chrono::steady_clock::time_point deadline);

}  // namespace sorvane::runtime
