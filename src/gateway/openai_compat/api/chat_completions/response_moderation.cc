/*
 * Moves a moderation record between its typed form and the JSON value kept among the pass-through
 * extras, and writes it out for the caller. Reading and writing both go through the schemas
 * declared with the types.
 */
#include "gateway/openai_compat/api/chat_completions/response_moderation.h"

#include <utility>

namespace sorvane::openai_compat {

// `as_optional` cannot tell absent from null, so an absent value that got this far would be
// written as null.
void serialize_moderation_field(json::ObjectWriter& w, const json::ThreeState<ChatCompletionModeration>& moderation) {
  w.plain_key(R"(,"moderation":)");
  json::write(w.out(), moderation.as_optional());
}

json::Value serialize_chat_completion_moderation_value(const std::optional<ChatCompletionModeration>& moderation) {
  return moderation ? json::to_held_text(*moderation) : json::Value();
}

Result<ModerationOutcome, json::Error> moderation_outcome_from_value(const json::Value& value) {
  return json::from_value<ModerationOutcome>(value);
}

json::ThreeState<ChatCompletionModeration> chat_completion_moderation_from_value(json::Object& merged) {
  std::optional<json::Value> taken = merged.take("moderation");
  if (!taken) return {};
  // Tested before the read as a record: null lacks the required members, so that read would fail
  // and turn a kept null into an absent member.
  if (taken->is_null()) return json::ThreeState<ChatCompletionModeration>::null();
  auto read = json::from_value<ChatCompletionModeration>(std::move(*taken));
  if (!read.ok()) return {};  // dropped without a report
  return std::move(read).value();
}

}  // namespace sorvane::openai_compat
