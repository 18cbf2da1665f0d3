// What the C++ micro-benchmarks share: a typical agent request and the timing loops.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace bench {

// A typical agent turn: system prompt, a few user and assistant turns, a tool call and its
// result, an image, three tools with schemas, sampling parameters and unknown keys.
inline constexpr const char* kAgentRequest = R"({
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

// Calls of `f` per second: the best of rounds of about 20 ms over about `seconds`, after a short
// warm-up. On a shared machine the best round is the one least disturbed by others.
template <class F>
double per_second(F&& f, double seconds = 1.0) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 16; ++i) f();
  double best = 0;
  auto start = clock::now();
  do {
    std::size_t n = 0;
    auto round = clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < 4; ++i) f();
      n += 4;
      elapsed = std::chrono::duration<double>(clock::now() - round).count();
    } while (elapsed < 0.02);
    best = std::max(best, static_cast<double>(n) / elapsed);
  } while (std::chrono::duration<double>(clock::now() - start).count() < seconds);
  return best;
}

// MB/s of `bytes` handled per call of `f`, measured the same way over about half a second.
template <class F>
double mb_per_s(std::size_t bytes, F&& f) {
  return per_second(f, 0.5) * static_cast<double>(bytes) / 1e6;
}

}  // namespace bench
