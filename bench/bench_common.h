// What the C++ micro-benchmarks share: a typical agent request and the timing loop.
#pragma once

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

// Calls of `f` per second, over about `seconds` after a short warm-up.
template <class F>
double per_second(F&& f, double seconds = 1.0) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 256; ++i) f();
  std::size_t n = 0;
  auto start = clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) f();
    n += 64;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(n) / elapsed;
}

}  // namespace bench
