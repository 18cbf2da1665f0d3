#include "gateway/anthropic/api/messages/stream.h"

#include <optional>
#include <utility>

#include "gateway/anthropic/api/messages/error_classifier.h"

namespace sorvane::anthropic {

Result<MessageStreamEvent> parse_anthropic_stream_event(std::string_view provider, std::string_view data) {
  auto event = json::from_text<MessageStreamEvent>(data, json::Containers::AsText);
  if (!event.ok()) return err(ClientError::decode(provider, event.error().to_string()));
  return std::move(event).value();
}

ClientError anthropic_error_event_to_error(std::string_view provider, const ErrorEvent& event) {
  std::string body = json::new_text_buffer();
  body.append(R"({"type":"error")");
  bool first = false;
  json::Codec<ErrorEvent>::write_fields(body, event, first);
  body.push_back('}');
  return classify_anthropic_error(provider, 200, body, std::nullopt, std::nullopt);
}

void write_stream_event_json(std::string& out, const MessageStreamEvent& event) { json::write(out, event); }

json::Value content_block_delta_to_value(const ContentBlockDelta& delta) { return json::to_value(delta); }

}  // namespace sorvane::anthropic
