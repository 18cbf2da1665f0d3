// Tool calls of the chat-completions wire: the union of a function call and a custom tool call,
// shared by the assistant messages of a request and the message of a whole reply.
//
// Nothing on the wire names the form: a reader buffers one element whole and tries the function
// form first, then the custom form. `type` is kept as read and never compared, and `arguments` /
// `input` are opaque texts. Every record keeps the keys it does not model in `extra_fields`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/schema.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::openai_compat {

struct Function {
  std::string arguments;
  std::string name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Function>) {
  return json::object<Function>("struct Function", json::required("arguments", &Function::arguments),
                                json::required("name", &Function::name), json::extras(&Function::extra_fields));
}

// The function form (tried first).
struct ChatCompletionMessageToolCall {
  std::string id;
  std::string type;
  Function function;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionMessageToolCall>) {
  using T = ChatCompletionMessageToolCall;
  return json::object<T>("struct ChatCompletionMessageToolCall", json::required("id", &T::id),
                         json::required("type", &T::type), json::required("function", &T::function),
                         json::extras(&T::extra_fields));
}

struct Custom {
  std::string input;
  std::string name;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Custom>) {
  return json::object<Custom>("struct Custom", json::required("input", &Custom::input),
                              json::required("name", &Custom::name), json::extras(&Custom::extra_fields));
}

// The custom form.
struct ChatCompletionMessageCustomToolCall {
  std::string id;
  std::string type;
  Custom custom;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionMessageCustomToolCall>) {
  using T = ChatCompletionMessageCustomToolCall;
  return json::object<T>("struct ChatCompletionMessageCustomToolCall", json::required("id", &T::id),
                         json::required("type", &T::type), json::required("custom", &T::custom),
                         json::extras(&T::extra_fields));
}

struct ChatCompletionMessageToolCallUnion
    : std::variant<ChatCompletionMessageToolCall, ChatCompletionMessageCustomToolCall> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ChatCompletionMessageToolCallUnion>) {
  return json::untagged<ChatCompletionMessageToolCallUnion>("ChatCompletionMessageToolCallUnion");
}

using ToolCallList = std::vector<ChatCompletionMessageToolCallUnion>;

// One tool call of a provider's reply. Providers leave parts out that the two forms require, so
// after both forms failed the function form is tried once more with "type" read as "function"
// when it is missing or null, and the function's "arguments" read as "{}" (the arguments text of
// a call that takes none) when they are missing or null. Written back like any other call.
struct ReplyToolCallCodec {
  static bool read(json::Reader& r, ChatCompletionMessageToolCallUnion& out);
  static bool from_value(const json::Value& v, ChatCompletionMessageToolCallUnion& out, std::string& err);
  static void write(std::string& out, const ChatCompletionMessageToolCallUnion& call);
  static json::Value to_value(const ChatCompletionMessageToolCallUnion& call);
};

// Reads the value of a reply message's "tool_calls" member at the reader's position: null gives
// none, a list gives its calls in order, each read by `ReplyToolCallCodec`; an element that fits
// no form fails with "data did not match any variant of untagged enum
// ChatCompletionMessageToolCallUnion". Error: `r.error()`. The reply message's text reader hands
// the member to it (`ReplyToolCallListCodec::read_member`).
bool deserialize_message_tool_call_union(json::Reader& r, std::optional<ToolCallList>& out);

// Writes the whole "tool_calls" member (comma rule, key, value) into the object being written;
// none is written as null (callers write it only when the message has a list).
void serialize_tool_calls(json::ObjectWriter& w, const std::optional<ToolCallList>& calls);

// The "tool_calls" list of a reply message; the member is read from text by
// `deserialize_message_tool_call_union` and written by `serialize_tool_calls`.
struct ReplyToolCallListCodec : json::CountedListCodec<ChatCompletionMessageToolCallUnion, ReplyToolCallCodec> {
  static bool read_member(json::Reader& r, std::optional<ToolCallList>& calls) {
    return deserialize_message_tool_call_union(r, calls);
  }
  static void write_member(json::ObjectWriter& w, const std::optional<ToolCallList>& calls) {
    serialize_tool_calls(w, calls);
  }
};

// The JSON object of one call: "id", "type", "function" {"arguments", "name", extras} (or
// "custom" {"input", "name", extras}), then the call's extras.
json::Value message_tool_call_to_value(const ChatCompletionMessageToolCallUnion& call);
json::Value custom_tool_call_to_value(const ChatCompletionMessageCustomToolCall& call);
// A JSON array, one element per call in order.
json::Value serialize_tool_call_list_value(const ToolCallList& calls);

// Reads one call from a JSON value: the function form, else the custom form; a value that fits
// neither fails with "data did not match any variant of untagged enum
// ChatCompletionMessageToolCallUnion" (no position).
Result<ChatCompletionMessageToolCallUnion, json::Error> tool_call_union_from_value(const json::Value& value);

}  // namespace sorvane::openai_compat
