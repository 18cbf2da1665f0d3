// The whole request road for the module bench's small request and ~1 KB reply, on the calling
// thread as a blocking call runs it: `chat_completions_json` (read the request, select and resolve
// the model, lift, render, write the body, the exchange, read the reply, convert, render, write
// the caller's text) against a bare HttpClient exchange of the same bodies on the same loopback
// server. The difference is the road's own cost per request. Wall time and the process's CPU
// time per request (every thread: the exchange may finish on a runtime loop thread, and the
// loopback server's thread is the same in every row), best of several rounds.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/cpp/http_test_server.h"
#include "client/client.h"
#include "client/failover.h"
#include "client/selection.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "http/exchange.h"
#include "http/upstream.h"
#include "json_client.h"
#include "protocol/wire.h"
#include "runtime/async.h"

using namespace sorvane;

namespace {

constexpr const char* kRequest = R"({"model": "bench/m", "messages": [{"role": "user", "content": "hi"}]})";
constexpr const char* kAnthropicRequest =
    R"({"model": "bench/claude", "messages": [{"role": "user", "content": "hi"}]})";

constexpr const char* kText =
    "Loopback benchmarks measure what a client adds on top of the network: parsing the request, routing it, "
    "writing the body, reading the reply and handing it back to Python. The server answers every request with "
    "this same canned completion, so it never limits the client. This paragraph is long enough to make the "
    "whole reply about one kilobyte, which is a typical size for a short chat answer with usage figures attached.";

std::string openai_reply() {
  return std::string(R"({
 "id": "chatcmpl-bench0000000000000000000000",
 "object": "chat.completion",
 "created": 1700000000,
 "model": "m",
 "choices": [
  {
   "index": 0,
   "message": {
    "role": "assistant",
    "content": ")") + kText + R"(",
    "refusal": null,
    "annotations": []
   },
   "logprobs": null,
   "finish_reason": "stop"
  }
 ],
 "usage": {
  "prompt_tokens": 8,
  "completion_tokens": 92,
  "total_tokens": 100,
  "prompt_tokens_details": {
   "cached_tokens": 0,
   "audio_tokens": 0
  },
  "completion_tokens_details": {
   "reasoning_tokens": 0,
   "audio_tokens": 0,
   "accepted_prediction_tokens": 0,
   "rejected_prediction_tokens": 0
  }
 },
 "service_tier": "default",
 "system_fingerprint": "fp_bench0001"
})";
}

std::string anthropic_reply() {
  return std::string(R"({
 "id": "msg_bench0000000000000000000000",
 "type": "message",
 "role": "assistant",
 "model": "claude",
 "content": [
  {
   "type": "text",
   "text": ")") + kText + R"("
  }
 ],
 "stop_reason": "end_turn",
 "stop_sequence": null,
 "usage": {
  "input_tokens": 8,
  "cache_creation_input_tokens": 0,
  "cache_read_input_tokens": 0,
  "output_tokens": 92,
  "service_tier": "standard"
 }
})";
}

double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct PerRequest {
  double wall_us;
  double cpu_us;
};

// The best (lowest) wall and CPU per call of `f` over `rounds` rounds of `n` calls, after a warm-up.
template <class F>
PerRequest measure(F&& f, int n = 1000, int rounds = 7) {
  for (int i = 0; i < 200; ++i) f();
  PerRequest best{1e18, 1e18};
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    double c = process_cpu_us();
    for (int i = 0; i < n; ++i) f();
    double cpu = (process_cpu_us() - c) / n;
    double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count() / n;
    best.wall_us = std::min(best.wall_us, wall);
    best.cpu_us = std::min(best.cpu_us, cpu);
  }
  return best;
}

asio::awaitable<bool> bare_exchange(http::HttpClient client, std::string url, std::string body) {
  http::Request r;
  r.url = std::move(url);
  r.set_header("Content-Type", "application/json");
  r.set_header("Authorization", "Bearer x");
  r.body = std::move(body);
  auto sent = co_await http::send(client, std::move(r));
  if (!sent.ok()) co_return false;
  auto whole = co_await http::read_whole_response(std::move(sent).value());
  co_return whole.ok() && whole->status == 200;
}

// The road without the exchange: everything `chat_completions_json` does on the calling thread
// for one request, with the upstream's reply handed over in memory. The caller's reply text.
std::string road_in_memory(const Client& client, const char* request_json, const std::string& reply_body) {
  auto request = parse_chat_request(request_json);
  auto models = client::requested_models(request->model, request->models);
  auto chain = client::resolve_candidates(client, models.value(), registry::kWholeReplySurfaces);
  const client::Candidate& candidate = chain->candidates.front();
  auto prepared = runtime::block_on(client::prepare_attempt(client, request.value(), candidate, false));
  if (!prepared || prepared->http.body.empty()) return {};
  http::UpstreamResponse upstream{200, reply_body, std::nullopt, std::nullopt};
  auto neutral = protocol::read_whole_reply(candidate, upstream, nullptr, gateway::KeepUpstream::No);
  if (!neutral) return {};
  auto reply = openai_compat::render_openai_response(std::move(neutral).value(), candidate.provider->name);
  reply.model = chain->names.front();
  return openai_compat::create_chat_completion_response_to_text(reply);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string openai = openai_reply(), anthropic = anthropic_reply();
  sorvane::testing::TestServer server([&](sorvane::testing::Connection& c) {
    while (auto r = c.read_request()) {
      const bool messages = r->target.find("/messages") != std::string::npos;
      c.write(sorvane::testing::plain_response(200, messages ? anthropic : openai,
                                               "Content-Type: application/json\r\n"));
    }
  });
  const std::string base = server.url("/v1");
  // The benchmarks' roster (bench/roster.yaml; CMake gives its path).
  const std::string config = std::string(R"({"specs_path": ")") + SORVANE_BENCH_ROSTER +
                             R"(", "providers": {"bench": {"api_key": "x", "base_url": ")" + base + R"("}}})";
  runtime::start();
  auto client = client_from_config_json(config);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }
  std::shared_ptr<const Client> shared = client.value();

  // The body the road sends, so that the bare exchange posts the same bytes.
  const std::string sent_body =
      R"({"messages":[{"role":"user","content":"hi"}],"model":"m"})";  // size only matters here
  http::HttpClient bare = shared->http();

  // Loops for `perf record`, OpenAI-compatible: `road_bench MODE SECONDS`, MODE one of `whole`
  // (the road with its exchange), `memory` (the road without the exchange), `bare` (the exchange).
  if (argc > 2) {
    const std::string mode = argv[1];
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    while (std::chrono::steady_clock::now() < until)
      for (int i = 0; i < 100; ++i) {
        if (mode == "whole")
          (void)runtime::block_on(chat_completions_json(shared, kRequest));
        else if (mode == "memory")
          (void)road_in_memory(*shared, kRequest, openai);
        else
          (void)runtime::block_on(bare_exchange(bare, base + "/chat/completions", sent_body));
      }
    return 0;
  }
  bool failed = false;
  auto exchange = measure([&] {
    failed |= !runtime::block_on(bare_exchange(bare, base + "/chat/completions", sent_body));
  });
  auto road = measure([&] { failed |= !runtime::block_on(chat_completions_json(shared, kRequest)).ok(); });
  auto exchange_a = measure([&] {
    failed |= !runtime::block_on(bare_exchange(bare, base + "/messages", sent_body));
  });
  auto road_a = measure([&] { failed |= !runtime::block_on(chat_completions_json(shared, kAnthropicRequest)).ok(); });
  auto memory = measure([&] { failed |= road_in_memory(*shared, kRequest, openai).empty(); }, 5000);
  auto memory_a = measure([&] { failed |= road_in_memory(*shared, kAnthropicRequest, anthropic).empty(); }, 5000);
  if (failed) std::printf("some requests failed\n");

  std::printf("per request                                    wall us    CPU us (process)\n");
  std::printf("bare exchange (openai reply)                  %7.1f   %7.1f\n", exchange.wall_us, exchange.cpu_us);
  std::printf("chat_completions_json, openai_compat          %7.1f   %7.1f\n", road.wall_us, road.cpu_us);
  std::printf("  road over the exchange                      %7.1f   %7.1f\n", road.wall_us - exchange.wall_us,
              road.cpu_us - exchange.cpu_us);
  std::printf("bare exchange (anthropic reply)               %7.1f   %7.1f\n", exchange_a.wall_us, exchange_a.cpu_us);
  std::printf("chat_completions_json, anthropic_messages     %7.1f   %7.1f\n", road_a.wall_us, road_a.cpu_us);
  std::printf("  road over the exchange                      %7.1f   %7.1f\n", road_a.wall_us - exchange_a.wall_us,
              road_a.cpu_us - exchange_a.cpu_us);
  std::printf("road without the exchange, openai_compat       %7.1f   %7.1f\n", memory.wall_us, memory.cpu_us);
  std::printf("road without the exchange, anthropic_messages  %7.1f   %7.1f\n", memory_a.wall_us, memory_a.cpu_us);
  return 0;
}
