// Throughput of the request road up to the upstream body: read the caller's text once, then per
// candidate copy, lift, render for an openai_compat provider and write the body.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON -DSORVANE_PYTHON=OFF
//   ninja -C build/rel request_bench && ./build/rel/request_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/renderer.h"

#include "bench_common.h"

namespace {

using namespace sorvane;

// Times `step`, prints one row under `label` and returns the rate. The sizes that `step` returns
// are added to `sink`, so the compiler cannot treat the work as unused.
template <class F>
double per_second(const char* label, F&& step, std::size_t& sink) {
  using clock = std::chrono::steady_clock;
  // Warm up, then run for about one second.
  for (int i = 0; i < 1000; ++i) sink += step();
  std::size_t n = 0;
  auto start = clock::now();
  auto end = start + std::chrono::seconds(1);
  clock::time_point now;
  do {
    // The clock is read once per 256 calls, so its own cost hardly shows. A slow step may run past
    // the second, but the rate divides by the time really elapsed: 102400 calls in 1.002 s print
    // as 102196 /s and 9.79 us.
    for (int i = 0; i < 256; ++i) sink += step();
    n += 256;
    now = clock::now();
  } while (now < end);
  double secs = std::chrono::duration<double>(now - start).count();
  double rate = static_cast<double>(n) / secs;
  std::printf("%-44s %10.0f /s  %8.2f us each\n", label, rate, 1e6 / rate);
  return rate;
}

}  // namespace

int main() {
  std::string text = bench::kAgentRequest;
  auto parsed = openai_compat::deserialize_create_chat_completion_request(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "request does not read: %s\n", parsed.error().to_string().c_str());
    return 1;
  }
  // The timed steps clone this request because the lift takes its argument over, and the parsed
  // one must stay whole for the next call.
  const openai_compat::CreateChatCompletionRequest& request = *parsed;
  std::printf("request: %zu bytes, %zu messages, %zu tools\n", text.size(), request.messages.size(),
              request.tools ? request.tools->size() : 0);

  std::size_t sink = 0;
  per_second("read", [&] { return openai_compat::deserialize_create_chat_completion_request(text)->messages.size(); },
             sink);
  per_second("clone", [&] { return request.clone().messages.size(); }, sink);
  // The lift alone is this row's time less the clone row's: 5 us and 3 us leave 2 us.
  per_second("clone + lift", [&] {
    return openai_compat::openai_request_to_gateway(request.clone(), "gpt-4o-mini").messages.size();
  }, sink);
  // Made once outside the timing, as `rendered` is below, so the render and write rows each
  // measure just their own step.
  auto lifted = openai_compat::openai_request_to_gateway(request.clone(), "gpt-4o-mini");
  per_second("render", [&] { return openai_compat::render_openai_request(lifted, "openai")->messages.size(); }, sink);
  auto rendered = openai_compat::render_openai_request(lifted, "openai");
  per_second("write body", [&] { return openai_compat::serialize_create_chat_completion_request(*rendered).size(); },
             sink);
  // Starts from the text on each call, and still clones the request, as a road with several
  // candidates has to.
  per_second("read + clone + lift + render + write", [&] {
    auto r = openai_compat::deserialize_create_chat_completion_request(text);
    auto g = openai_compat::openai_request_to_gateway(r->clone(), "gpt-4o-mini");
    auto up = openai_compat::render_openai_request(g, "openai");
    return openai_compat::serialize_create_chat_completion_request(*up).size();
  }, sink);
  std::printf("body: %s\n", openai_compat::serialize_create_chat_completion_request(*rendered).c_str());
  return sink == 0 ? 1 : 0;
}
