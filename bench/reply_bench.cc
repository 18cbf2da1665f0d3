// Throughput of the reply road: a ~20 KB whole reply (text, reasoning, tool calls, log
// probabilities, usage with details, unknown keys) read from upstream text, converted into the
// neutral reply, rendered for the caller and written as text; the same for a ~200 KB reply that is
// one long Markdown answer (pretty-printed, UTF-8 as it is, the usual escapes), for small stream
// chunks, for a ~1 MiB reply whose unknown key holds tiny values ([{},{},...]) and for a ~1 MiB
// reply of log probabilities (many small entries), with the heap memory each holds once read and
// once converted. Prints replies (chunks) per second and MB/s of upstream text.
#include <malloc.h>

#include <cstdio>
#include <string>

#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"

#include "bench_common.h"

namespace {

using namespace sorvane;
using namespace sorvane::openai_compat;

// The nested pieces are built first as JSON text and the return splices them into one object.
// Nothing here checks them; main reads the result once before timing it.
std::string make_reply() {
  // Each copy of the sentence is 54 bytes, so the loop stops at 75 copies, 4050 bytes. This is the
  // unescaped text: the lambda in the return turns its quotes and line ends into escapes, three
  // more bytes per copy.
  std::string content;
  while (content.size() < 4000) content += "The quick brown fox jumps over the lazy dog. \"Quoted\"\n";
  std::string logprobs = R"({"content":[)";
  for (int i = 0; i < 52; ++i) {
    if (i) logprobs += ',';
    logprobs += R"({"token":" word)" + std::to_string(i) + R"(","logprob":-0.)" + std::to_string(1000 + i * 37) +
                R"(,"bytes":[32,119,111,114,100],"top_logprobs":[{"token":" word","logprob":-0.25,"bytes":[32,119]},)"
                R"({"token":" other","logprob":-1.5,"bytes":[32,111]},{"token":" thing","logprob":-3,"bytes":null}]})";
  }
  logprobs += R"(],"refusal":null})";
  std::string tool_calls = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) tool_calls += ',';
    // In a raw string the backslashes stay as written, so the reply holds `arguments` as a JSON
    // string whose text is itself JSON. Without them the string would end at its first inner
    // quote.
    tool_calls += R"({"id":"call_)" + std::to_string(i) + R"(","type":"function","function":{"name":"lookup","arguments":"{\"query\":\"weather in city number )" +
                  std::to_string(i) + R"(\",\"units\":\"metric\"}"}})";
  }
  tool_calls += "]";
  std::string reasoning(2000, 'r');
  return R"({"id":"chatcmpl-123","object":"chat.completion","created":1700000000,"model":"deepseek-reasoner",)"
         R"("system_fingerprint":"fp_1","provider":"DeepSeek","choices":[{"index":0,"finish_reason":"tool_calls","logprobs":)" +
         logprobs + R"(,"message":{"role":"assistant","content":")" +
         [&] {
           std::string escaped;
           // Only quotes and line ends are escaped, which is enough because the sentence has no
           // backslash and no other control character. Text that brings one in needs its own case
           // here, or the reply stops being valid JSON.
           for (char c : content) {
             if (c == '"') escaped += "\\\"";
             else if (c == '\n') escaped += "\\n";
             else escaped += c;
           }
           return escaped;
         }() +
         R"(","reasoning_content":")" + reasoning + R"(","tool_calls":)" + tool_calls +
         R"(}}],"usage":{"prompt_tokens":1200,"completion_tokens":800,"total_tokens":2000,)"
         R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":500},"prompt_cache_hit_tokens":1024}})";
}

// One long answer of about `size` bytes, as a provider writes it: pretty-printed, UTF-8 kept.
std::string make_large_reply(std::size_t size) {
  const char* parts[] = {
      "## Section @\\n\\n",
      "The \\\"reply path\\\" of a client reads every byte the server sends, twice at least: once to find where "
      "each string ends and once to copy it out. On a long answer \u2014 like this one \u2014 the work per byte is what "
      "shows, not the work per request. ",
      "Na\u00efve code looks at one byte at a time; careful code looks at eight or sixteen, and copies whole runs of "
      "plain text in one go.\\n\\n",
      "- item @: a line of a list, with `inline code` and an em dash \u2014 here\\n- another item: \u00abquoted\u00bb "
      "text, a path C:\\\\Users\\\\bench\\\\file@.txt and a tab\\there\\n\\n",
      "```python\\ndef f@(x):\\n\\treturn \\\"value: %d\\\\n\\\" % x\\n```\\n\\n",
  };
  std::string content;
  // Whole rounds of all parts are added, so the content ends past `size` by less than one round.
  // The size counts escaped bytes and leaves out the envelope around them.
  for (int i = 0; content.size() < size; ++i) {
    for (const char* p : parts) {
      std::string part = p;
      // The search starts again from the front after each replacement and ends because digits
      // never bring in a new `@`. Round 12 turns `file@.txt` into `file12.txt`.
      for (std::size_t at; (at = part.find('@')) != std::string::npos;) part.replace(at, 1, std::to_string(i));
      content += part;
    }
  }
  return "{\n \"id\": \"chatcmpl-bench0000000000000000000000\",\n \"object\": \"chat.completion\",\n"
         " \"created\": 1700000000,\n \"model\": \"m\",\n \"choices\": [\n  {\n   \"index\": 0,\n"
         "   \"message\": {\n    \"role\": \"assistant\",\n    \"content\": \"" +
         content +
         "\",\n    \"refusal\": null,\n    \"annotations\": []\n   },\n   \"logprobs\": null,\n"
         "   \"finish_reason\": \"stop\"\n  }\n ],\n \"usage\": {\n  \"prompt_tokens\": 8,\n"
         "  \"completion_tokens\": 50000,\n  \"total_tokens\": 50008\n },\n \"service_tier\": \"default\",\n"
         " \"system_fingerprint\": \"fp_bench0001\"\n}";
}

// A small reply whose top level carries `size` bytes of tiny values under an unknown key.
std::string make_tiny_values_reply(std::size_t size) {
  // The opening and each addition are three bytes, so for a size of 1048576 the loop stops at
  // 1048578 bytes, which is 349526 empty objects. The closing bracket makes it 1048579.
  std::string pad = "[{}";
  while (pad.size() < size) pad += ",{}";
  pad += "]";
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"provider_extra":)" +
         pad + "}";
}

// A reply whose one choice carries log probabilities of about `size` bytes: many small entries,
// each with its bytes and two alternatives.
std::string make_logprobs_reply(std::size_t size) {
  std::string content;
  // The length is checked before an entry is added, so the text passes `size` by less than one
  // entry and its comma.
  for (int i = 0; content.size() < size; ++i) {
    if (i) content += ',';
    content += R"({"token":"t)" + std::to_string(i % 100) + R"(","bytes":[116,49],"logprob":-0.5,"top_logprobs":[)"
               R"({"token":"a","bytes":[97],"logprob":-1.25},{"token":"b","bytes":null,"logprob":-2.5}]})";
  }
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop","logprobs":{"content":[)" +
         content + "]}}]}";
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;  // large blocks are mapped apart
}

// The heap a reply holds once read, and once converted into the neutral reply.
struct HeapHeld {
  std::size_t read = 0;
  std::size_t converted = 0;
};
// Runs the first two steps of the road once and reads the counter while their results are still
// alive. `text` belongs to the caller and is already counted in `before`, so it is in neither
// figure. It must be a reply that reads, because the value is taken without a check.
HeapHeld heap_held(const std::string& text) {
  HeapHeld out;
  const std::size_t before = heap_in_use();
  auto reply = deserialize_create_chat_completion_response(text);
  out.read = heap_in_use() - before;
  gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
  // Counted from the same start as `read`, so this is a total and not what the conversion adds.
  // `reply` is still in scope, so what the move left in it is included.
  out.converted = heap_in_use() - before;
  return out;
}

}  // namespace

// Exits with 1 when one of the first two replies does not read, and with 2 when the sizes summed
// in `sink` come to nothing.
int main(int argc, char** argv) {
  const std::string body = make_reply();
  std::size_t sink = 0;
  // "large" as the one argument: only the large reply's whole road, for a profiler.
  if (argc > 1 && std::string(argv[1]) == "large") {
    const std::string large = make_large_reply(200000);
    double n = bench::per_second(
        [&] {
          auto reply = deserialize_create_chat_completion_response(large);
          gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
          CreateChatCompletionResponse out = render_openai_response(neutral, "deepseek");
          sink += create_chat_completion_response_to_text(out).size();
        },
        3.0);
    std::printf("large reply of %zu bytes: read+convert+render+write %.0f/s\n", large.size(), n);
    return sink == 0 ? 2 : 0;
  }

  // The timed steps take the parsed value without checking it, so a reply that fails to read has
  // to stop the program here.
  auto check = deserialize_create_chat_completion_response(body);
  if (!check.ok()) {
    std::fprintf(stderr, "bench reply does not read: %s\n", check.error().to_string().c_str());
    return 1;
  }

  // All four whole replies go through these same steps. The model is replaced after rendering and
  // before writing, so the caller's text carries the prefixed name.
  auto road = [&sink](const std::string& text) {
    auto reply = deserialize_create_chat_completion_response(text);
    gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
    CreateChatCompletionResponse out = render_openai_response(neutral, "deepseek");
    out.model = "deepseek/deepseek-reasoner";
    sink += create_chat_completion_response_to_text(out).size();
  };
  double read = bench::per_second([&] { sink += deserialize_create_chat_completion_response(body)->choices.size(); });
  // This includes the read again, so the other three steps cost the difference of the times per
  // reply: 10000/s read and 4000/s whole are 100 us and 250 us, which leaves 150 us.
  double whole = bench::per_second([&] { road(body); });

  const std::string large = make_large_reply(200000);
  if (auto r = deserialize_create_chat_completion_response(large); !r.ok()) {
    std::fprintf(stderr, "large bench reply does not read: %s\n", r.error().to_string().c_str());
    return 1;
  }
  double large_read = bench::per_second([&] { sink += deserialize_create_chat_completion_response(large)->choices.size(); });
  double large_whole = bench::per_second([&] { road(large); });

  const std::string chunk =
      R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1700000000,"model":"deepseek-chat","system_fingerprint":"fp_1",)"
      R"("choices":[{"index":0,"delta":{"content":" jumps over the"},"logprobs":null,"finish_reason":null}]})";
  // Lives outside the timed step, so all the renders share it, as the chunks of one stream would.
  ToolCallIndexState state;
  double chunks = bench::per_second([&] {
    auto parsed = parse_openai_stream_chunk("deepseek", chunk);
    gateway::GatewayChunk neutral = openai_chunk_to_gateway(std::move(parsed).value());
    CreateChatCompletionStreamResponse out = render_openai_chunk(neutral, "deepseek", state);
    sink += create_chat_completion_stream_response_to_text(out).size();
  });

  const std::string tiny = make_tiny_values_reply(1 << 20);
  double tiny_read = bench::per_second([&] { sink += deserialize_create_chat_completion_response(tiny)->choices.size(); });
  double tiny_whole = bench::per_second([&] { road(tiny); });
  // Measured after the timed runs, so anything the library set up on first use is already in the
  // starting count and is not charged to the reply.
  const HeapHeld tiny_held = heap_held(tiny);
  const std::size_t held_read = tiny_held.read, held_neutral = tiny_held.converted;

  const std::string logprobs = make_logprobs_reply(1 << 20);
  double logprobs_whole = bench::per_second([&] { road(logprobs); });
  const HeapHeld logprobs_held = heap_held(logprobs);
  const std::size_t logprobs_read = logprobs_held.read, logprobs_neutral = logprobs_held.converted;

  // MB/s multiplies the rate by the bytes of upstream text, not of the text written, in units of
  // 1e6 bytes: 5000/s of a 20000-byte reply is 100 MB/s.
  std::printf("whole reply of %zu bytes: read %.0f/s (%.0f MB/s); read+convert+render+write %.0f/s (%.0f MB/s)\n",
              body.size(), read, read * body.size() / 1e6, whole, whole * body.size() / 1e6);
  std::printf("large reply of %zu bytes: read %.0f/s (%.0f MB/s); read+convert+render+write %.0f/s (%.0f MB/s)\n",
              large.size(), large_read, large_read * large.size() / 1e6, large_whole,
              large_whole * large.size() / 1e6);
  std::printf("stream chunk of %zu bytes: parse+convert+render+write %.0f/s (%.0f MB/s)\n", chunk.size(), chunks,
              chunks * chunk.size() / 1e6);
  // The factor in brackets is heap bytes per byte of upstream text, so 10.5 MB held for 1048579
  // bytes prints as 10.0x. The cast comes before the division because both sides are integers and
  // the fraction would be lost.
  std::printf("tiny-values reply of %zu bytes: read %.0f/s (%.0f MB/s); read+convert+render+write %.0f/s (%.0f MB/s); "
              "heap held once read %.1f MB (%.1fx), once converted %.1f MB (%.1fx)\n",
              tiny.size(), tiny_read, tiny_read * tiny.size() / 1e6, tiny_whole, tiny_whole * tiny.size() / 1e6,
              held_read / 1e6, static_cast<double>(held_read) / tiny.size(), held_neutral / 1e6,
              static_cast<double>(held_neutral) / tiny.size());
  std::printf("logprobs reply of %zu bytes: read+convert+render+write %.0f/s (%.0f MB/s); heap held once read %.1f MB "
              "(%.1fx), once converted %.1f MB (%.1fx)\n",
              logprobs.size(), logprobs_whole, logprobs_whole * logprobs.size() / 1e6, logprobs_read / 1e6,
              static_cast<double>(logprobs_read) / logprobs.size(), logprobs_neutral / 1e6,
              static_cast<double>(logprobs_neutral) / logprobs.size());
  return sink == 0 ? 2 : 0;
}
