/*
 * Reads a reply message from body text or from a parsed value, and writes messages and token
 * details back as JSON values. Only the text reader sets up an item budget.
 */
#include "gateway/anthropic/api/messages/response.h"

#include <utility>

#include "gateway/types/content.h"
#include "json/item_budget.h"

namespace sorvane::anthropic {

namespace {

static_assert(gateway::kMaxReplyItems == 131072, "the text below names the budget");
constexpr std::string_view kTooManyItems = "a reply holds more than 131072 content blocks in all";

}  // namespace

Result<Message, json::Error> message_from_reply_text(std::string_view body) {
  // Not handed to the parser: it works by being in scope, so it has to be constructed before
  // from_text and live until that returns.
  json::ItemBudget budget(gateway::kMaxReplyItems, kTooManyItems, gateway::kMaxReplyMembers,
                          gateway::kReplyTooManyMembers);
  return json::from_text<Message>(body, json::Containers::AsText);
}

Result<Message, json::Error> message_from_value(json::Value value) {
  return json::from_value<Message>(std::move(value));
}

json::Value message_to_value(const Message& message) { return json::to_value(message); }

json::Value output_tokens_details_to_value(const OutputTokensDetails& details) { return json::to_value(details); }

}  // namespace sorvane::anthropic
