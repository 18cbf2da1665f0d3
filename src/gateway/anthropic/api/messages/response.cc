#include "gateway/anthropic/api/messages/response.h"

#include <utility>

namespace sorvane::anthropic {

Result<Message, json::Error> message_from_reply_text(std::string_view body) {
  return json::from_text<Message>(body, json::Containers::AsText);
}

Result<Message, json::Error> message_from_value(json::Value value) {
  return json::from_value<Message>(std::move(value));
}

json::Value message_to_value(const Message& message) { return json::to_value(message); }

json::Value output_tokens_details_to_value(const OutputTokensDetails& details) { return json::to_value(details); }

}  // namespace sorvane::anthropic
