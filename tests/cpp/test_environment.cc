// Process-wide test setup. A peer that closes a TLS connection while it is being written to
// raises SIGPIPE in the writer; Python ignores that signal in every process it runs, and the
// test binary does the same so that a closed connection is an error value, not a dead process.
#include <gtest/gtest.h>

#include <csignal>

namespace {

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
