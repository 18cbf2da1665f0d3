// The events of an Anthropic messages stream: one JSON object per server-sent event, tagged by
// its "type", and the content-block deltas inside them (tagged the same way).
//
// An event or delta of a kind not listed here is kept whole as its raw object. The tag is taken
// out by swap-removal before the member's struct is read, so the struct meets the object's last
// key in the tag's place. Every struct keeps the keys it does not name in `extra_fields`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "base/result.h"
#include "gateway/anthropic/api/messages/content.h"
#include "gateway/anthropic/api/messages/response.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::anthropic {

// ---- content-block deltas ------------------------------------------------------------------

struct TextDelta {
  std::string text;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<TextDelta>) {
  using T = TextDelta;
  return json::object<T>("struct TextDelta", json::required("text", &T::text), json::extras(&T::extra_fields));
}

// A piece of the JSON text of a tool_use block's input, never parsed here.
struct InputJsonDelta {
  std::string partial_json;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<InputJsonDelta>) {
  using T = InputJsonDelta;
  return json::object<T>("struct InputJsonDelta", json::required("partial_json", &T::partial_json),
                         json::extras(&T::extra_fields));
}

struct ThinkingDelta {
  std::string thinking;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ThinkingDelta>) {
  using T = ThinkingDelta;
  return json::object<T>("struct ThinkingDelta", json::required("thinking", &T::thinking),
                         json::extras(&T::extra_fields));
}

struct SignatureDelta {
  std::string signature;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<SignatureDelta>) {
  using T = SignatureDelta;
  return json::object<T>("struct SignatureDelta", json::required("signature", &T::signature),
                         json::extras(&T::extra_fields));
}

struct ContentBlockDelta : std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, json::Object> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ContentBlockDelta>) {
  return json::tagged<ContentBlockDelta>("type", {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"});
}

// ---- event payloads ------------------------------------------------------------------------

struct MessageStartEvent {
  Message message;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<MessageStartEvent>) {
  using T = MessageStartEvent;
  return json::object<T>("struct MessageStartEvent", json::required("message", &T::message),
                         json::extras(&T::extra_fields));
}

struct ContentBlockStartEvent {
  std::uint32_t index = 0;  // the block's position in the message
  ContentBlock content_block;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ContentBlockStartEvent>) {
  using T = ContentBlockStartEvent;
  return json::object<T>("struct ContentBlockStartEvent", json::required("index", &T::index),
                         json::required("content_block", &T::content_block), json::extras(&T::extra_fields));
}

struct ContentBlockDeltaEvent {
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ContentBlockDeltaEvent>) {
  using T = ContentBlockDeltaEvent;
  return json::object<T>("struct ContentBlockDeltaEvent", json::required("index", &T::index),
                         json::required("delta", &T::delta), json::extras(&T::extra_fields));
}

struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ContentBlockStopEvent>) {
  using T = ContentBlockStopEvent;
  return json::object<T>("struct ContentBlockStopEvent", json::required("index", &T::index),
                         json::extras(&T::extra_fields));
}

struct MessageDelta {
  json::ThreeState<std::string> stop_reason;
  json::ThreeState<std::string> stop_sequence;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<MessageDelta>) {
  using T = MessageDelta;
  return json::object<T>("struct MessageDelta", json::three_state("stop_reason", &T::stop_reason),
                         json::three_state("stop_sequence", &T::stop_sequence), json::extras(&T::extra_fields));
}

struct MessageDeltaUsage {
  std::optional<std::uint32_t> output_tokens = 0;  // must be there; null reads as no count
  json::ThreeState<std::uint32_t> input_tokens;
  json::ThreeState<std::uint32_t> cache_creation_input_tokens;
  json::ThreeState<std::uint32_t> cache_read_input_tokens;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<MessageDeltaUsage>) {
  using T = MessageDeltaUsage;
  return json::object<T>("struct MessageDeltaUsage", json::required("output_tokens", &T::output_tokens),
                         json::three_state("input_tokens", &T::input_tokens),
                         json::three_state("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                         json::three_state("cache_read_input_tokens", &T::cache_read_input_tokens),
                         json::extras(&T::extra_fields));
}

struct MessageDeltaEvent {
  MessageDelta delta;
  MessageDeltaUsage usage;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<MessageDeltaEvent>) {
  using T = MessageDeltaEvent;
  return json::object<T>("struct MessageDeltaEvent", json::required("delta", &T::delta),
                         json::required("usage", &T::usage), json::extras(&T::extra_fields));
}

struct MessageStopEvent {
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<MessageStopEvent>) {
  return json::object<MessageStopEvent>("struct MessageStopEvent", json::extras(&MessageStopEvent::extra_fields));
}

struct PingEvent {
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<PingEvent>) {
  return json::object<PingEvent>("struct PingEvent", json::extras(&PingEvent::extra_fields));
}

struct ErrorBody {
  std::string type;     // the upstream's error kind
  std::string message;  // the upstream's error text
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ErrorBody>) {
  using T = ErrorBody;
  return json::object<T>("struct ErrorBody", json::required("type", &T::type), json::required("message", &T::message),
                         json::extras(&T::extra_fields));
}

struct ErrorEvent {
  ErrorBody error;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ErrorEvent>) {
  using T = ErrorEvent;
  return json::object<T>("struct ErrorEvent", json::required("error", &T::error), json::extras(&T::extra_fields));
}

// One event; the last member is the raw object of an event of an unknown kind.
struct MessageStreamEvent
    : std::variant<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent,
                   MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent, json::Object> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<MessageStreamEvent>) {
  return json::tagged<MessageStreamEvent>("type", {"message_start", "content_block_start", "content_block_delta",
                                                   "content_block_stop", "message_delta", "message_stop", "ping",
                                                   "error"});
}

// ---- reading and writing -------------------------------------------------------------------

// The data text of one server-sent event (never empty) as an event. A syntax error carries its
// position; an error in a payload does not; after the event only whitespace may follow
// ("trailing characters", with its position), which is checked once the event has been read.
// Every failure is the `Decode` error of `provider` (a process-lifetime text).
Result<MessageStreamEvent> parse_anthropic_stream_event(std::string_view provider, std::string_view data);

// The upstream error that an `error` event stands for: its error's type and message (and a
// top-level string "request_id") classified as those of an Anthropic error reply of status 200,
// so the error's `type` decides the kind. `provider` is the serving provider's name (a
// process-lifetime text).
ClientError anthropic_error_event_to_error(std::string_view provider, const ErrorEvent& event);

// Appends any event as compact JSON: "type" first, members in declared order, unknown keys last;
// a raw event unchanged.
void write_stream_event_json(std::string& out, const MessageStreamEvent& event);

json::Value content_block_delta_to_value(const ContentBlockDelta& delta);

}  // namespace sorvane::anthropic
