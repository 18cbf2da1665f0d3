// What the fuzz targets of upstream replies share: the last steps of the road, where a neutral
// reply or chunk (or the error a reader gave) is rendered as the caller's text, which must be
// JSON.
#pragma once

#include <string_view>

#include "base/result.h"
#include "error.h"
#include "fuzz_support.h"
#include "gateway/openai_compat/api/chat_completions/response_render.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"
#include "gateway/types/response.h"
#include "json/schema.h"

namespace sorvane::fuzz {

// The wire type T read from `text` with its pass-through arrays and objects held as text and as
// trees: the same outcome (the same failure, or the same text written back).
template <class T>
inline void require_same_held_as_text(std::string_view text, std::string_view what) {
  auto tree = json::from_text<T>(text, json::Containers::AsValues);
  auto held = json::from_text<T>(text, json::Containers::AsText);
  const std::string a = tree ? json::to_text(*tree) : "error: " + tree.error().to_string();
  const std::string b = held ? json::to_text(*held) : "error: " + held.error().to_string();
  check(a == b, what, a + "\n" + b);
}

inline void require_error_record(const ClientError& error) {
  require_json(serialize_openai_error(error), "the error record is not JSON");
}

// The caller's reply from a candidate `model` of `provider`, or the reader's error record.
inline void require_caller_reply(const Result<gateway::GatewayResponse>& neutral, std::string_view provider,
                                 std::string_view model) {
  if (!neutral) return require_error_record(neutral.error());
  openai_compat::CreateChatCompletionResponse rendered = openai_compat::render_openai_response(*neutral, provider);
  rendered.model = model;
  require_json(openai_compat::create_chat_completion_response_to_text(rendered), "the caller's reply is not JSON");
}

// The caller's chunk, with the stream's tool-call index record.
inline void require_caller_chunk(const gateway::GatewayChunk& chunk, std::string_view provider, std::string_view model,
                                 openai_compat::ToolCallIndexState& indexes) {
  openai_compat::CreateChatCompletionStreamResponse rendered = openai_compat::render_openai_chunk(chunk, provider, indexes);
  rendered.model = model;
  require_json(openai_compat::create_chat_completion_stream_response_to_text(rendered), "the caller's chunk is not JSON");
}

}  // namespace sorvane::fuzz
