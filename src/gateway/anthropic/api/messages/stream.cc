#include "gateway/anthropic/api/messages/stream.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/types/content.h"
#include "json/item_budget.h"

namespace sorvane::anthropic {
namespace {

// An error event arrives after the stream's 200: it is classified with that status.
constexpr std::uint16_t kErrorEventStatus = 200;

static_assert(gateway::kMaxReplyItems == 131072, "the text below names the budget");
constexpr std::string_view kTooManyItems = "a stream event holds more than 131072 content blocks in all";

}  // namespace

Result<MessageStreamEvent> parse_anthropic_stream_event(std::string_view provider, std::string_view data) {
  json::ItemBudget budget(gateway::kMaxReplyItems, kTooManyItems, gateway::kMaxReplyMembers,
                          gateway::kEventTooManyMembers);
  auto event = json::from_text<MessageStreamEvent>(data, json::Containers::AsText);
  if (!event.ok()) return err(ClientError::decode(provider, event.error().to_string()));
  return std::move(event).value();
}

ClientError anthropic_error_event_to_error(std::string_view provider, const ErrorEvent& event) {
  // The event's fields as an error reply's body would give them: its type and message, and a
  // top-level "request_id" when the event carries one as a string.
  gateway::ErrorReply reply;
  reply.status = kErrorEventStatus;
  reply.fields.error_type = event.error.type;
  reply.fields.message = event.error.message;
  if (const json::Value* rid = event.extra_fields.find("request_id"); rid != nullptr && rid->is_string())
    reply.fields.request_id.emplace(rid->as_string());
  return classify_anthropic_error(provider, std::move(reply));
}

void write_stream_event_json(std::string& out, const MessageStreamEvent& event) { json::write(out, event); }

json::Value content_block_delta_to_value(const ContentBlockDelta& delta) { return json::to_value(delta); }

}  // namespace sorvane::anthropic
