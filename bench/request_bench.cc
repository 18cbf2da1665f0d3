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

namespace {

using namespace sorvane;

// A typical agent turn: system prompt, a few user and assistant turns, a tool call and its
// result, an image, three tools with schemas, sampling parameters and unknown keys.
const char* kRequest = R"({
  "model": "openai/gpt-4o-mini",
  "messages": [
    {"role": "system", "content": "You are a careful assistant. Answer briefly and cite the tools you used. Prefer metric units."},
    {"role": "user", "content": "What is the weather in Lisbon today, and should I take an umbrella to the afternoon meeting downtown?"},
    {"role": "assistant", "content": null, "tool_calls": [
      {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\":\"Lisbon\",\"unit\":\"celsius\"}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\":18.5,\"condition\":\"light rain\",\"precip_mm\":2.1,\"wind_kmh\":14}"},
    {"role": "assistant", "content": "It is 18.5 °C with light rain in Lisbon. Yes, take an umbrella."},
    {"role": "user", "name": "ana", "content": [
      {"type": "text", "text": "And what about this sky? Here is a photo from my window."},
      {"type": "image_url", "image_url": {"url": "https://example.com/photos/sky-1234.jpg", "detail": "low"}}]}
  ],
  "tools": [
    {"type": "function", "function": {"name": "get_weather", "description": "Current weather for a city",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}}, "required": ["city"]}}},
    {"type": "function", "function": {"name": "get_forecast", "description": "Hourly forecast for a city",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "hours": {"type": "integer", "minimum": 1, "maximum": 48}}, "required": ["city", "hours"]}, "strict": true}},
    {"type": "function", "function": {"name": "search", "description": "Web search",
      "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}}}
  ],
  "tool_choice": "auto",
  "temperature": 0.7,
  "max_tokens": 512,
  "top_p": 1,
  "stream": false,
  "user": "bench-user-42",
  "seed": 7,
  "parallel_tool_calls": true
})";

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
  std::string text = kRequest;
  auto parsed = openai_compat::deserialize_create_chat_completion_request(text);
  if (!parsed.ok()) {
    std::fprintf(stderr, "request does not read: %s\n", parsed.error().to_string().c_str());
    return 1;
  }
  const openai_compat::CreateChatCompletionRequest& request = *parsed;
  std::printf("request: %zu bytes, %zu messages, %zu tools\n", text.size(), request.messages.size(),
              request.tools ? request.tools->size() : 0);

  std::size_t sink = 0;
  per_second("read", [&] { return openai_compat::deserialize_create_chat_completion_request(text)->messages.size(); },
             sink);
  per_second("clone", [&] { return request.clone().messages.size(); }, sink);
  per_second("clone + lift", [&] {
    return openai_compat::openai_request_to_gateway(request.clone(), "gpt-4o-mini").messages.size();
  }, sink);
  auto lifted = openai_compat::openai_request_to_gateway(request.clone(), "gpt-4o-mini");
  per_second("render", [&] { return openai_compat::render_openai_request(lifted, "openai")->messages.size(); }, sink);
  auto rendered = openai_compat::render_openai_request(lifted, "openai");
  per_second("write body", [&] { return openai_compat::serialize_create_chat_completion_request(*rendered).size(); },
             sink);
  per_second("read + clone + lift + render + write", [&] {
    auto r = openai_compat::deserialize_create_chat_completion_request(text);
    auto g = openai_compat::openai_request_to_gateway(r->clone(), "gpt-4o-mini");
    auto up = openai_compat::render_openai_request(g, "openai");
    return openai_compat::serialize_create_chat_completion_request(*up).size();
  }, sink);
  std::printf("body: %s\n", openai_compat::serialize_create_chat_completion_request(*rendered).c_str());
  return sink == 0 ? 1 : 0;
}
