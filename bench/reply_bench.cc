// Throughput of the reply road: a ~20 KB whole reply (text, reasoning, tool calls, log
// probabilities, usage with details, unknown keys) read from upstream text, converted into the
// neutral reply, rendered for the caller and written as text; and the same for small stream
// chunks. Prints replies (chunks) per second and MB/s of upstream text.
#include <cstdio>
#include <string>

#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"

#include "bench_common.h"

namespace {

using namespace sorvane;
using namespace sorvane::openai_compat;

std::string make_reply() {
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

}  // namespace

int main() {
  const std::string body = make_reply();
  std::size_t sink = 0;

  auto check = deserialize_create_chat_completion_response(body);
  if (!check.ok()) {
    std::fprintf(stderr, "bench reply does not read: %s\n", check.error().to_string().c_str());
    return 1;
  }

  double read = bench::per_second([&] { sink += deserialize_create_chat_completion_response(body)->choices.size(); });
  double whole = bench::per_second([&] {
    auto reply = deserialize_create_chat_completion_response(body);
    gateway::GatewayResponse neutral = openai_response_to_gateway(std::move(reply).value());
    CreateChatCompletionResponse out = render_openai_response(neutral, "deepseek");
    out.model = "deepseek/deepseek-reasoner";
    sink += create_chat_completion_response_to_text(out).size();
  });

  const std::string chunk =
      R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1700000000,"model":"deepseek-chat","system_fingerprint":"fp_1",)"
      R"("choices":[{"index":0,"delta":{"content":" jumps over the"},"logprobs":null,"finish_reason":null}]})";
  ToolCallIndexState state;
  double chunks = bench::per_second([&] {
    auto parsed = parse_openai_stream_chunk("deepseek", chunk);
    gateway::GatewayChunk neutral = openai_chunk_to_gateway(std::move(parsed).value());
    CreateChatCompletionStreamResponse out = render_openai_chunk(neutral, "deepseek", state);
    sink += create_chat_completion_stream_response_to_text(out).size();
  });

  std::printf("whole reply of %zu bytes: read %.0f/s (%.0f MB/s); read+convert+render+write %.0f/s (%.0f MB/s)\n",
              body.size(), read, read * body.size() / 1e6, whole, whole * body.size() / 1e6);
  std::printf("stream chunk of %zu bytes: parse+convert+render+write %.0f/s (%.0f MB/s)\n", chunk.size(), chunks,
              chunks * chunk.size() / 1e6);
  return sink == 0 ? 2 : 0;
}
