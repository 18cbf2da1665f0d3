// What a log event costs while no sink listens, on the request path: the failover loop's
// "serving" event (one field, the candidate's name) and its "failed" event (the error's text as a
// second field). Prints nanoseconds per event with no sink, and with a sink that drops the event.
#include <cstdio>
#include <string>

#include "log/log.h"

#include "bench_common.h"

namespace {

using namespace sorvane;

std::string name = "openrouter/anthropic/claude-sonnet";
std::string error_text() { return "rate limited by the provider: retry after 20 seconds (request id req_0123456789)"; }

// The events as the library's call sites write them.
void serving() {
#ifdef SORVANE_LOG_INFO
  SORVANE_LOG_INFO(log::kClient, "failover candidate serving", {{"candidate", name}});
#else
  log::info(log::kClient, "failover candidate serving", {{"candidate", name}});
#endif
}

void failed() {
#ifdef SORVANE_LOG_WARN
  SORVANE_LOG_WARN(log::kClient, "failover candidate failed, trying next", {{"candidate", name}, {"error", error_text()}});
#else
  if (log::enabled())
    log::warn(log::kClient, "failover candidate failed, trying next", {{"candidate", name}, {"error", error_text()}});
#endif
}

// Nanoseconds per call of `event`, timed in batches of a thousand.
template <class F>
double ns_per(F event) {
  return 1e6 / bench::per_second([&] {
    for (int i = 0; i < 1000; ++i) event();
  }, 0.5);
}

}  // namespace

int main() {
  std::size_t seen = 0;
  log::set_sink({});
  double quiet_serving = ns_per(serving);
  double quiet_failed = ns_per(failed);
  log::set_sink([&seen](const log::Event& e) { seen += e.fields.size(); });
  double heard_serving = ns_per(serving);
  double heard_failed = ns_per(failed);
  log::set_sink({});
  std::printf("event                      no sink      a sink\n");
  std::printf("serving (1 field)       %7.1f ns  %7.1f ns\n", quiet_serving, heard_serving);
  std::printf("failed (2 fields)       %7.1f ns  %7.1f ns\n", quiet_failed, heard_failed);
  return seen == 0 ? 2 : 0;
}
