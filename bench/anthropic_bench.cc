// The Anthropic road against the OpenAI-compatible one, in the same run, on the same content:
// per request (render the lifted request for the candidate and write the upstream body), per
// whole reply (read the upstream body and convert it into the neutral reply; then also render
// and write the caller's reply), and per stream chunk (parse one event's data and convert it;
// then also render and write the caller's chunk).
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON -DSORVANE_PYTHON=OFF
//   ninja -C build/rel anthropic_bench && ./build/rel/anthropic_bench
#include <cstdio>
#include <string>

#include "gateway/anthropic/api/messages/renderer.h"
#include "gateway/anthropic/api/messages/response_convert.h"
#include "gateway/anthropic/api/messages/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/openai_compat/api/chat_completions/response_convert.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "gateway/openai_compat/api/chat_completions/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"
#include "gateway/openai_compat/renderer.h"

#include "bench_common.h"

namespace {

using namespace sorvane;

// The text is kept in its JSON-escaped form, with each quote as backslash-quote and the line end
// as backslash-n in two characters, so the reply builders can paste it between quotes as it is.
// The size is tested before each append, so no escape is ever cut in half: a sentence is 57 bytes,
// 70 of them give 3990, and the 71st ends the loop at 4047.
std::string escaped_text() {
  std::string content;
  while (content.size() < 4000) content += "The quick brown fox jumps over the lazy dog. \\\"Quoted\\\"\\n";
  return content;
}

// Gives a plain, unescaped JSON object. The Anthropic reply embeds it directly as an object, while
// the OpenAI reply carries it inside a string and has to escape it first.
std::string tool_input(int i) {
  return R"({"query":"weather in city number )" + std::to_string(i) + R"(","units":"metric"})";
}

// The same reply twice: about 4 KB of text, 2 KB of reasoning, four tool calls, usage with
// cache and reasoning counts.
std::string anthropic_reply() {
  // Commas are part of the literals: the thinking block ends with one and each tool_use block
  // below starts with one, so the array stays valid whatever the number of tools.
  std::string blocks = R"([{"type":"thinking","thinking":")" + std::string(2000, 'r') + R"(","signature":"c2lnbmF0dXJl"},)"
                       R"({"type":"text","text":")" + escaped_text() + R"("})";
  for (int i = 0; i < 4; ++i)
    blocks += R"(,{"type":"tool_use","id":"toolu_)" + std::to_string(i) + R"(","name":"lookup","input":)" + tool_input(i) + "}";
  blocks += "]";
  // The counts match openai_reply() although they are split differently: 176 uncached input tokens
  // plus 1024 read from the cache are the 1200 prompt_tokens there, and both report 800 output
  // tokens with 500 of them for reasoning.
  return R"({"id":"msg_123","type":"message","role":"assistant","model":"claude-x","content":)" + blocks +
         R"(,"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":176,"cache_creation_input_tokens":0,)"
         R"("cache_read_input_tokens":1024,"output_tokens":800,"output_tokens_details":{"thinking_tokens":500},"service_tier":"standard"}})";
}

std::string openai_reply() {
  std::string calls = "[";
  for (int i = 0; i < 4; ++i) {
    if (i) calls += ',';
    std::string args;
    // Escaping only the quotes is enough because tool_input() yields no backslashes or control
    // characters; {"query" becomes {\"query\". Other input would need full JSON escaping here.
    for (char c : tool_input(i)) {
      if (c == '"') args += '\\';
      args += c;
    }
    calls += R"({"id":"call_)" + std::to_string(i) + R"(","type":"function","function":{"name":"lookup","arguments":")" + args + R"("}})";
  }
  calls += "]";
  // The totals have to agree with each other as well: 1200 + 800 = 2000, with the 1024 cached
  // tokens counted inside the 1200.
  return R"({"id":"chatcmpl-123","object":"chat.completion","created":1700000000,"model":"deepseek-reasoner","system_fingerprint":"fp_1",)"
         R"("choices":[{"index":0,"finish_reason":"tool_calls","logprobs":null,"message":{"role":"assistant","content":")" +
         escaped_text() + R"(","reasoning_content":")" + std::string(2000, 'r') + R"(","tool_calls":)" + calls +
         R"(}}],"usage":{"prompt_tokens":1200,"completion_tokens":800,"total_tokens":2000,)"
         R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":500}}})";
}

// Takes rates in calls per second, not times, so the ratio is inverted to compare durations. Rates
// of 50000 and 40000 print 20.00 us, 25.00 us and +25.0%; a positive figure means the Anthropic
// side took longer.
void row(const char* what, double openai, double anthropic) {
  std::printf("%-46s %9.2f us  %9.2f us  %+6.1f%%\n", what, 1e6 / openai, 1e6 / anthropic,
              (openai / anthropic - 1.0) * 100.0);
}

}  // namespace

int main() {
  // Every timed body adds a size to this, and the exit status depends on it, so the compiler can't
  // drop the measured work as unused. Six rows of two loops at about a second each make a run of
  // roughly twelve seconds.
  std::size_t sink = 0;
  std::printf("%-46s %12s  %12s  %7s\n", "per item", "openai", "anthropic", "extra");

  // ---- request ----
  auto parsed = openai_compat::deserialize_create_chat_completion_request(bench::kAgentRequest);
  // Checked once here because the timed bodies below read the same text and take the value without
  // looking at the result.
  if (!parsed.ok()) return 1;
  // Both render loops share this one constant request, so their row leaves out the cost of reading
  // and lifting.
  const auto lifted = openai_compat::openai_request_to_gateway(parsed->clone(), "claude-x");
  // Rendered once ahead of the loops to prove that it succeeds, since the timed bodies dereference
  // the result unchecked. The body is also kept for the size line at the end.
  auto anthropic_body = anthropic::render_anthropic_request(lifted, "anthropic", 4096);
  if (!anthropic_body.ok()) {
    std::fprintf(stderr, "request does not render: %s\n", anthropic_body.error().message().c_str());
    return 1;
  }
  double o = bench::per_second([&] {
    auto up = openai_compat::render_openai_request(lifted, "openai");
    sink += openai_compat::serialize_create_chat_completion_request(*up).size();
  });
  double a = bench::per_second([&] {
    auto up = anthropic::render_anthropic_request(lifted, "anthropic", 4096);
    sink += anthropic::serialize_messages_request(*up).size();
  });
  row("request: render + write body", o, a);
  // Both sides now pay for the same read and lift, which shrinks the percentage but not the
  // difference in time: 10 us against 15 us is +50%, but with 20 us of shared work it becomes 30
  // against 35, or +16.7%.
  o = bench::per_second([&] {
    auto r = openai_compat::deserialize_create_chat_completion_request(bench::kAgentRequest);
    auto g = openai_compat::openai_request_to_gateway(std::move(r).value(), "claude-x");
    auto up = openai_compat::render_openai_request(g, "openai");
    sink += openai_compat::serialize_create_chat_completion_request(*up).size();
  });
  a = bench::per_second([&] {
    auto r = openai_compat::deserialize_create_chat_completion_request(bench::kAgentRequest);
    auto g = openai_compat::openai_request_to_gateway(std::move(r).value(), "claude-x");
    auto up = anthropic::render_anthropic_request(g, "anthropic", 4096);
    sink += anthropic::serialize_messages_request(*up).size();
  });
  row("request: read + lift + render + write", o, a);

  // ---- whole reply ----
  const std::string a_reply = anthropic_reply();
  const std::string o_reply = openai_reply();
  // Both texts are put together by hand, so they are tried before timing; the loops call value()
  // without asking whether the read worked.
  if (!anthropic::message_from_reply_text(a_reply).ok() ||
      !openai_compat::deserialize_create_chat_completion_response(o_reply).ok()) {
    std::fprintf(stderr, "bench replies do not read\n");
    return 1;
  }
  o = bench::per_second([&] {
    auto reply = openai_compat::deserialize_create_chat_completion_response(o_reply);
    sink += openai_compat::openai_response_to_gateway(std::move(reply).value()).choices.size();
  });
  a = bench::per_second([&] {
    auto reply = anthropic::message_from_reply_text(a_reply);
    sink += anthropic::anthropic_message_to_gateway(std::move(reply).value()).choices.size();
  });
  row("whole reply: read + convert", o, a);
  // Each side ends with the same OpenAI-style rendering and writing, since that is the form the
  // caller gets. What differs is the reading and converting before it, and the neutral reply those
  // yield.
  o = bench::per_second([&] {
    auto reply = openai_compat::deserialize_create_chat_completion_response(o_reply);
    auto neutral = openai_compat::openai_response_to_gateway(std::move(reply).value());
    sink += openai_compat::create_chat_completion_response_to_text(openai_compat::render_openai_response(neutral, "deepseek")).size();
  });
  a = bench::per_second([&] {
    auto reply = anthropic::message_from_reply_text(a_reply);
    auto neutral = anthropic::anthropic_message_to_gateway(std::move(reply).value());
    sink += openai_compat::create_chat_completion_response_to_text(openai_compat::render_openai_response(neutral, "anthropic")).size();
  });
  row("whole reply: read + convert + render + write", o, a);

  // ---- stream chunk ----
  const std::string o_chunk =
      R"({"id":"chatcmpl-123","object":"chat.completion.chunk","created":1700000000,"model":"deepseek-chat","system_fingerprint":"fp_1",)"
      R"("choices":[{"index":0,"delta":{"content":" jumps over the"},"logprobs":null,"finish_reason":null}]})";
  const std::string a_event = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" jumps over the"}})";
  // One state serves all the Anthropic stream calls. In a real stream the id and model arrive with
  // message_start, but only a content_block_delta is replayed here, so they are filled in by hand.
  anthropic::AnthropicStreamState state(true);
  state.id = "msg_123";
  state.model = "claude-x";
  o = bench::per_second([&] {
    auto chunk = openai_compat::parse_openai_stream_chunk("deepseek", o_chunk);
    sink += openai_compat::openai_chunk_to_gateway(std::move(chunk).value()).choices.size();
  });
  a = bench::per_second([&] {
    auto event = anthropic::parse_anthropic_stream_event("anthropic", a_event);
    // Unlike the OpenAI converter, this one takes the stream state and its result is dereferenced;
    // the replayed text delta is relied on to produce a chunk.
    sink += anthropic::anthropic_event_to_gateway(std::move(event).value(), state)->choices.size();
  });
  row("stream chunk: parse + convert", o, a);
  // Each road has its own index state, which lives across all calls of its loop, so neither run
  // can affect the other's tool call numbering.
  openai_compat::ToolCallIndexState o_index, a_index;
  o = bench::per_second([&] {
    auto chunk = openai_compat::parse_openai_stream_chunk("deepseek", o_chunk);
    auto neutral = openai_compat::openai_chunk_to_gateway(std::move(chunk).value());
    sink += openai_compat::create_chat_completion_stream_response_to_text(
                openai_compat::render_openai_chunk(neutral, "deepseek", o_index))
                .size();
  });
  a = bench::per_second([&] {
    auto event = anthropic::parse_anthropic_stream_event("anthropic", a_event);
    auto neutral = anthropic::anthropic_event_to_gateway(std::move(event).value(), state);
    sink += openai_compat::create_chat_completion_stream_response_to_text(
                openai_compat::render_openai_chunk(*neutral, "anthropic", a_index))
                .size();
  });
  row("stream chunk: parse + convert + render + write", o, a);

  // The OpenAI body is rendered afresh here, outside any timing, because only the Anthropic one
  // was kept.
  std::printf("sizes: request body %zu / %zu B, whole reply %zu / %zu B, chunk %zu / %zu B (openai / anthropic)\n",
              openai_compat::serialize_create_chat_completion_request(*openai_compat::render_openai_request(lifted, "openai")).size(),
              anthropic::serialize_messages_request(*anthropic_body).size(), o_reply.size(), a_reply.size(),
              o_chunk.size(), a_event.size());
  // Status 1 is left for setup failures above; 2 means the loops produced nothing at all.
  return sink == 0 ? 2 : 0;
}
