/*
 * Writes usage as JSON text and turns its two details objects into JSON values, leaving member
 * order and absent counts to the schemas declared with the types.
 */
#include "gateway/openai_compat/api/chat_completions/response_usage.h"

namespace sorvane::openai_compat {

void serialize_completion_usage(std::string& out, const std::optional<CompletionUsage>& usage) {
  json::write(out, usage);
}

json::Value completion_tokens_details_to_value(const CompletionTokensDetails& details) {
  return json::to_value(details);
}

json::Value prompt_tokens_details_to_value(const PromptTokensDetails& details) { return json::to_value(details); }

}  // namespace sorvane::openai_compat
