// Running a helper program and keeping what it prints, with a time bound. Blocking: call it
// on the runtime's blocking pool (runtime/blocking.h), never on a worker thread.
//
// The program runs from a fixed argument list, with no shell, in a process group of its own;
// its standard input reads nothing (the null device) and its standard error goes to the null
// device; no other descriptor of this process reaches it; its standard output is kept in
// memory only. At the deadline, or when it prints more than allowed, the whole group is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace sorvane::auth {

struct ProcessResult {
  enum class Outcome {
    Exited,          // `code` is the exit status
    Signaled,        // `code` is the signal that ended it
    TimedOut,        // still running at the deadline: killed
    OutputTooLarge,  // printed more than allowed: killed
    NotStarted,      // `code` is the errno of the failed start
    Lost,            // its end could not be learnt (its status was taken by someone else)
  };
  Outcome outcome = Outcome::NotStarted;
  int code = 0;
  std::string output;  // standard output, all of it when Exited
};

// Runs the program at `path` with `argv` (argv[0] included) and `environment` (NAME=value entries).
ProcessResult run_process(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment,
                          std::chrono::steady_clock::time_point deadline, std::size_t max_output);

}  // namespace sorvane::auth
