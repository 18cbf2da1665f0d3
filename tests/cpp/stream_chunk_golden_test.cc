// Streams end to end: each upstream event's data text is read, converted into the neutral chunk
// and rendered as the caller's chunk text, byte for byte, with one index state per stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/stream_convert.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"

namespace sorvane::openai_compat {
namespace {

// Runs one upstream event through the whole path: read, convert, render, serialize. A reader
// failure comes back as text starting with "ERROR: ", so a test compares it like any other result,
// and a chunk that unexpectedly fails shows its message in the mismatch. That return happens
// before rendering, so unreadable data leaves the index state untouched. The caller owns the state
// and must pass the same one for each chunk of a stream, in arrival order, because the tool
// indexes given out depend on what came before.
std::string caller_chunk(std::string_view data, ToolCallIndexState& state, std::string_view provider = "openai") {
  auto chunk = parse_openai_stream_chunk(provider, data);
  if (!chunk.ok()) return "ERROR: " + chunk.error().message();
  gateway::GatewayChunk neutral = openai_chunk_to_gateway(std::move(chunk).value());
  return create_chat_completion_stream_response_to_text(render_openai_chunk(neutral, provider, state));
}

// One event of a stream and the exact text expected for it. The comparison is on strings, so
// member order, number spelling and the presence of a null all count.
struct Step {
  std::string data;
  std::string chunk;
};

// Feeds the steps in order through one state that lives for this call. Steps therefore depend on
// the ones before them: removing or moving a step that carries tool calls can change the indexes
// expected later. Separate streams need separate calls.
void run_stream(const char* name, const std::vector<Step>& steps) {
  // Must stay outside the loop. With a new state per chunk, upstream tool 7 of choice 0 in the
  // "tools" stream would be numbered as that choice's first call instead of its second.
  ToolCallIndexState state;
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong chunk with its
  // position. After a failure, look at the first one reported, since later indexes may differ as a
  // result of it.
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(caller_chunk(steps[i].data, state), steps[i].chunk) << name << " chunk " << i;
}

// Builds an upstream chunk with "object" and "created" ahead of "choices", an order that differs
// from the caller's, so a match also proves the reordering. The members argument is pasted in
// after the choices and must bring its own leading comma, or be empty.
std::string up(std::string_view choices, std::string_view members = "") {
  // The choices text starts at column 78, after 77 characters of fixed members. The decode error
  // columns in this suite count from there, so editing this literal shifts them.
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":)" + std::string(choices) +
         std::string(members) + "}";
}
// Builds the expected caller chunk: id, choices, created, model, object, then the extra members.
// As in up(), those members start with a comma. They must be listed in output order, with declared
// ones such as "service_tier" and "usage" ahead of unknown keys.
std::string down(std::string_view choices, std::string_view members = "") {
  return R"({"id":"c","choices":)" + std::string(choices) + R"(,"created":1,"model":"m","object":"chat.completion.chunk")" +
         std::string(members) + "}";
}

// Covers an ordinary text stream: opening role, text, finish reason, then a usage chunk with no
// choices. It pins which absences survive. A null "logprobs" or "usage" is written back as null,
// an absent one stays absent, and a missing "finish_reason" is written as null. Escapes in the
// content come out as they went in.
TEST(StreamChunkGolden, TextStreamWithUsage) {
  // The unknown keys P and Q go in as P, Q and come out as Q, P. That is the order left once known
  // keys have been taken out and the last leftover moved into the gap, not a typo in the expected
  // text.
  run_stream("text",
             {
                 {up(R"([{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}])",
                     R"(,"system_fingerprint":"fp","service_tier":"default","P":1,"Q":2)"),
                  down(R"([{"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0,"logprobs":null}])",
                       R"(,"service_tier":"default","system_fingerprint":"fp","Q":2,"P":1)")},
                 {up(R"([{"index":0,"delta":{"content":"Hel\"lo\n"}}])"),
                  down(R"([{"delta":{"content":"Hel\"lo\n"},"finish_reason":null,"index":0}])")},
                 {up(R"([{"index":0,"delta":{},"finish_reason":"stop"}])", R"(,"usage":null)"),
                  down(R"([{"delta":{},"finish_reason":"stop","index":0}])", R"(,"usage":null)")},
                 {up("[]", R"(,"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":1},"x":0})"),
                  down("[]", R"(,"usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":1},"x":0})")},
             });
}

// Upstream tool indexes (choice 0, tool 3), (0, 3), (0, 7), (1, 7), (0, 3), spread over the
// stream, reach the caller as 0, 0, 1, 0, 0; a fragment kept opaque takes the next index of its
// choice (2 for tool 4).
TEST(StreamChunkGolden, ToolCallIndexesStayStableAcrossChunksAndChoices) {
  // All five chunks share one state. The third holds both kinds of fragment: tool 7 is new to
  // choice 0 and gets 1, then tool 4, kept whole for its "extra" key, gets 2. Choice 1 counts
  // separately, so its tool 7 gets 0. The last chunk names tool 3 again and still gets 0.
  run_stream(
      "tools",
      {
          {up(R"([{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":3,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]}}])"),
           down(R"([{"delta":{"content":null,"role":"assistant","tool_calls":[{"index":0,"id":"call_a","function":{"arguments":"","name":"f"},"type":"function"}]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{\"a\""}}]}}])"),
           down(R"([{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"tool_calls":[{"index":7,"id":"call_b","type":"function","function":{"name":"g","arguments":""}},)"
              R"({"index":4,"type":"custom","function":{"arguments":"x"},"extra":1}]}}])"),
           down(R"([{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"arguments":"","name":"g"},"type":"function"},)"
                R"({"index":2,"function":{"arguments":"x"},"type":"custom","extra":1}]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":1,"delta":{"tool_calls":[{"index":7,"id":"call_c","type":"function","function":{"name":"h"}}]}}])"),
           down(R"([{"delta":{"tool_calls":[{"index":0,"id":"call_c","function":{"name":"h"},"type":"function"}]},"finish_reason":null,"index":1}])")},
          {up(R"([{"index":0,"delta":{"tool_calls":[{"index":3,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}])"),
           down(R"([{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls","index":0}])")},
      });
}

// Checks delta and choice keys that need no tool numbering. Unknown keys survive, though their
// order can change, and a null "role" is dropped while a null "refusal" is kept. The finish reason
// keeps its spelling, so "STOP" is not lowered.
TEST(StreamChunkGolden, DeltaPassThrough) {
  run_stream(
      "delta",
      {
          // The delta's leftovers: "role" then "refusal" are taken out of role, refusal, P, Q.
          {up(R"([{"index":0,"delta":{"role":"developer","refusal":"no","P":1,"Q":2}}])"),
           down(R"([{"delta":{"refusal":"no","role":"developer","Q":2,"P":1},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"reasoning_content":"think","content":"say"}}])"),
           down(R"([{"delta":{"content":"say","reasoning_content":"think"},"finish_reason":null,"index":0}])")},
          // An empty tool-call list stays an unknown key; taking "refusal" out moves the last
          // leftover ("reasoning_content") into its place.
          {up(R"([{"index":0,"delta":{"reasoning_content":"","refusal":null,"tool_calls":[]}}])"),
           down(R"([{"delta":{"refusal":null,"reasoning_content":"","tool_calls":[]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"function_call":{"name":"f","arguments":"{}","fx":true},"role":null}}])"),
           down(R"([{"delta":{"function_call":{"arguments":"{}","name":"f","fx":true}},"finish_reason":null,"index":0}])")},
          // Choice leftovers: "index" then "logprobs" are taken out of index, logprobs, c1, c2.
          {up(R"([{"c1":1,"index":0,"delta":{},"finish_reason":"STOP","c2":2,"logprobs":{"content":[{"token":"a","bytes":null,"logprob":-1,"top_logprobs":[]}]}}])"),
           down(R"([{"delta":{},"finish_reason":"STOP","index":0,"logprobs":{"content":[{"token":"a","bytes":null,"logprob":-1.0,"top_logprobs":[]}]},"c2":2,"c1":1}])")},
      });
}

// The first chunk sends "object" as "chat.completion" and must get it back, which a renderer
// writing a fixed value would fail. In the second, null "moderation" and "service_tier" stay as
// null, but a null "system_fingerprint" disappears.
TEST(StreamChunkGolden, ModerationAndObjectKeptAsSent) {
  run_stream("moderation",
             {
                 {R"({"object":"chat.completion","id":"c","created":1,"model":"m","choices":[],"moderation":{"input":{"code":"c","message":"m","type":"t","param":"p"},"output":{"model":"o","results":[],"type":"t","id":"i"}}})",
                  R"({"id":"c","choices":[],"created":1,"model":"m","object":"chat.completion","moderation":{"input":{"code":"c","message":"m","type":"t","param":"p"},"output":{"model":"o","results":[],"type":"t","id":"i"}}})"},
                 {up("[]", R"(,"moderation":null,"service_tier":null,"system_fingerprint":null)"),
                  down("[]", R"(,"moderation":null,"service_tier":null)")},
             });
}

// Shapes that providers send beside the usual ones reach the caller in the usual shape.
TEST(StreamChunkGolden, ProviderShapes) {
  // The second fragment has an id and a function name, so it opens a call and gains a type; the
  // third, with arguments alone, does not. Both carry index 1, already the caller's number for
  // that call.
  run_stream(
      "tool call without type",
      {
          // The fragment that opens a call gets "type":"function"; later fragments stay as sent.
          {up(R"([{"index":0,"delta":{"role":"assistant","content":"","tool_calls":[{"id":"hY8Kay6xf","function":{"name":"get_file","arguments":"{}"},"index":0}]}}])"),
           down(R"([{"delta":{"content":"","role":"assistant","tool_calls":[{"index":0,"id":"hY8Kay6xf","function":{"arguments":"{}","name":"get_file"},"type":"function"}]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"tool_calls":[{"id":"b","function":{"name":"find"},"index":1}]}}])"),
           down(R"([{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"find"},"type":"function"}]},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"{}"},"index":1}]},"finish_reason":"tool_calls"}])"),
           down(R"([{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls","index":0}])")},
      });
  // Text parts join into "content" and the texts inside thinking parts join into
  // "reasoning_content": "two." and " Four." become "two. Four.". A kind with no text leaves its
  // key out, so an empty part list gives an empty delta, not an empty string.
  run_stream(
      "content as parts",
      {
          {up(R"([{"index":0,"delta":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Two and "}]}]}}])"),
           down(R"([{"delta":{"role":"assistant","reasoning_content":"Two and "},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"two."},{"type":"text","text":" Four."}]},{"type":"text","text":"4"}]}}])"),
           down(R"([{"delta":{"content":"4","reasoning_content":"two. Four."},"finish_reason":null,"index":0}])")},
          // Texts join; a part of another kind is not shown.
          {up(R"([{"index":0,"delta":{"content":[{"type":"text","text":" is"},{"type":"reference","reference_ids":[1]},{"type":"text","text":" it"}]}}])"),
           down(R"([{"delta":{"content":" is it"},"finish_reason":null,"index":0}])")},
          {up(R"([{"index":0,"delta":{"content":[]},"finish_reason":"stop"}])"),
           down(R"([{"delta":{},"finish_reason":"stop","index":0}])")},
      });
}

// Checks that reader errors pass through this path unchanged and name the provider given to it,
// "mistral" in the first case and the default in the others.
TEST(StreamChunkGolden, UnreadableDataIsTheProvidersDecodeError) {
  // One state can serve all three cases because each fails in the reader, before anything uses it.
  ToolCallIndexState state;
  EXPECT_EQ(caller_chunk("{}", state, "mistral"), "ERROR: could not decode mistral response: missing field `id` at line 1 column 2");
  // A null index is refused, although a missing one is accepted and replaced by the fragment's
  // position. Column 134 is the last letter of that null: 77 characters before the choices, then
  // 57 within them.
  EXPECT_EQ(caller_chunk(up(R"([{"index":0,"delta":{"tool_calls":[{"id":"t","index":null}]}}])"), state),
            "ERROR: could not decode openai response: invalid type: null, expected u32 at line 1 column 134");
  EXPECT_EQ(caller_chunk(up(R"([{"index":0,"delta":null}])"), state),
            "ERROR: could not decode openai response: invalid type: null, expected struct "
            "ChatCompletionStreamResponseDelta at line 1 column 101");
}

// Covers two omissions that are filled in. In the mixed chunk, the second fragment has no index
// and sits at position 1, so it counts as upstream call 1, the same as the fragment before it.
// Both come out as 1, the number call "b" got in the first chunk. In the last chunk a lone
// fragment sits at position 0 and therefore belongs to the first call, whatever its id says.
TEST(StreamChunkGolden, ChoicesWithoutDeltaAndFragmentsWithoutIndex) {
  // A choice that carries only its content filter results reads as an empty delta; its other
  // keys pass through.
  run_stream("choice without delta",
             {
                 {up(R"([{"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}},"finish_reason":null,"index":0}])"),
                  down(R"([{"delta":{},"finish_reason":null,"index":0,"content_filter_results":{"hate":{"filtered":false,"severity":"safe"}}}])")},
                 {up(R"([{"index":0,"content_filter_results":{},"logprobs":null}])"),
                  down(R"([{"delta":{},"finish_reason":null,"index":0,"logprobs":null,"content_filter_results":{}}])")},
             });
  // A fragment without an index is the call at its position in its chunk's list; the caller's
  // indexes stay stable across the stream as for any other fragment.
  run_stream("fragments without index",
             {
                 {up(R"([{"index":0,"delta":{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":""}},)"
                     R"({"id":"b","type":"function","function":{"name":"g","arguments":""}}]}}])"),
                  down(R"([{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"a","function":{"arguments":"","name":"f"},"type":"function"},)"
                       R"({"index":1,"id":"b","function":{"arguments":"","name":"g"},"type":"function"}]},"finish_reason":null,"index":0}])")},
                 {up(R"([{"index":0,"delta":{"tool_calls":[{"function":{"arguments":"{}"}},{"function":{"arguments":"{\"x\":1}"}}]}}])"),
                  down(R"([{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}},{"index":1,"function":{"arguments":"{\"x\":1}"}}]},"finish_reason":null,"index":0}])")},
                 // Mixed with indexed fragments, and kept whole for a key of its own.
                 {up(R"([{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}},{"function":{"arguments":""},"k":1}]}}])"),
                  down(R"([{"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}},{"index":1,"function":{"arguments":""},"k":1}]},"finish_reason":null,"index":0}])")},
                 {up(R"([{"index":0,"delta":{"tool_calls":[{"id":"t"}]},"finish_reason":"tool_calls"}])"),
                  down(R"([{"delta":{"tool_calls":[{"index":0,"id":"t"}]},"finish_reason":"tool_calls","index":0}])")},
             });
}

}  // namespace
}  // namespace sorvane::openai_compat
