/*
 * Carries a choice's log probabilities out to JSON text or to a kept JSON value, and reads them
 * back from such a value with absent and null kept apart.
 */
#include "gateway/openai_compat/api/chat_completions/response_logprobs.h"

#include <utility>

namespace sorvane::openai_compat {

void serialize_choice_logprobs(json::ObjectWriter& w, const json::ThreeState<ChoiceLogprobs>& logprobs) {
  w.plain_key(R"(,"logprobs":)");
  json::write(w.out(), logprobs.as_optional());
}

json::Value serialize_choice_logprobs_value(const std::optional<ChoiceLogprobs>& logprobs) {
  return logprobs ? json::to_value(*logprobs) : json::Value();
}

json::ThreeState<ChoiceLogprobs> choice_logprobs_from_value(json::Object& merged) {
  // The key leaves `merged` even when its value fails to read, so a dropped value does not linger
  // among the remaining keys.
  std::optional<json::Value> taken = merged.take("logprobs");
  if (!taken) return {};
  if (taken->is_null()) return json::ThreeState<ChoiceLogprobs>::null();
  auto read = json::from_value<ChoiceLogprobs>(std::move(*taken));
  if (!read.ok()) return {};  // a value that does not read back is dropped
  return std::move(read).value();
}

}  // namespace sorvane::openai_compat
