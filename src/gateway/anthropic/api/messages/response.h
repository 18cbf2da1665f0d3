// The whole reply of the Anthropic messages wire (`anthropic::Message`), also the payload of a
// stream's message_start event, with its token usage.
//
// Read from the reply text in one pass: the members of the message, its usage and the usage's
// details are read straight from the text (a known key given twice fails with "duplicate field"),
// every content element is first read whole as a JSON value and then dispatched on its "type".
// `type` and `role` are taken as sent, never compared. Written back (as a JSON value kept beside
// the neutral reply) with its known members in declared order, "stop_reason" and "stop_sequence"
// always present, and unknown keys last at every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gateway/anthropic/api/messages/content.h"
#include "gateway/types/content.h"
#include "json/error.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::anthropic {

struct OutputTokensDetails {
  json::ThreeState<std::uint32_t> thinking_tokens;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<OutputTokensDetails>) {
  using T = OutputTokensDetails;
  return json::object<T>("struct OutputTokensDetails", json::three_state("thinking_tokens", &T::thinking_tokens),
                         json::extras(&T::extra_fields));
}

// The two counts must be there; one sent as null (a provider that does not know it) reads as no
// count and is written back as null.
struct Usage {
  std::optional<std::uint32_t> input_tokens = 0;
  std::optional<std::uint32_t> output_tokens = 0;
  json::ThreeState<std::uint32_t> cache_creation_input_tokens;
  json::ThreeState<std::uint32_t> cache_read_input_tokens;
  json::ThreeState<OutputTokensDetails> output_tokens_details;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Usage>) {
  using T = Usage;
  return json::object<T>("struct Usage", json::required("input_tokens", &T::input_tokens),
                         json::required("output_tokens", &T::output_tokens),
                         json::three_state("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                         json::three_state("cache_read_input_tokens", &T::cache_read_input_tokens),
                         json::three_state("output_tokens_details", &T::output_tokens_details),
                         json::extras(&T::extra_fields));
}

// A message's content: at most `gateway::kMaxContentParts` blocks.
using ContentListCodec = json::LimitedListCodec<ContentBlock, gateway::kMaxContentParts, gateway::kContentListTooLong>;

struct Message {
  std::string id;
  std::string type;
  std::string role;
  std::vector<ContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;    // null reads as none; always written, none as null
  std::optional<std::string> stop_sequence;  // likewise
  Usage usage;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Message>) {
  using T = Message;
  return json::object<T>("struct Message", json::required("id", &T::id), json::required("type", &T::type),
                         json::required("role", &T::role), json::required<ContentListCodec>("content", &T::content),
                         json::required("model", &T::model), json::nullable("stop_reason", &T::stop_reason),
                         json::nullable("stop_sequence", &T::stop_sequence), json::required("usage", &T::usage),
                         json::extras(&T::extra_fields));
}

// Reads the whole body of a 2xx reply. Only whitespace may surround the message; arrays and
// objects nest at most 127 levels. The error carries the JSON reader's message and position
// ("... at line L column C").
Result<Message, json::Error> message_from_reply_text(std::string_view body);

// Reads a message out of a parsed JSON value, taken over. The error carries no position.
Result<Message, json::Error> message_from_value(json::Value value);

// The message as a JSON object value (cannot fail).
json::Value message_to_value(const Message& message);
json::Value output_tokens_details_to_value(const OutputTokensDetails& details);

}  // namespace sorvane::anthropic
