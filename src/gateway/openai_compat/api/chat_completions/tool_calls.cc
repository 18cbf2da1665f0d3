/*
 * Reads and writes tool calls on top of the schema-driven codecs, with two degrees of strictness.
 * Calls from a provider's reply go through `ReplyToolCallCodec`, which tries the strict union
 * first and then a copy of the value with its gaps filled. `tool_call_union_from_value` stays with
 * the strict union. Text input is buffered as a value first, so text and values follow the same
 * path through `from_value`.
 */
#include "gateway/openai_compat/api/chat_completions/tool_calls.h"

namespace sorvane::openai_compat {

namespace {

constexpr std::string_view kUnionName = "ChatCompletionMessageToolCallUnion";

// An explicit null counts as missing, since a required string cannot be read from it either.
bool missing_or_null(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return !v || v->is_null();
}

// The function form with the parts that providers leave out filled in; false when nothing is
// missing (the strict forms already decided) or the call does not read even so.
bool read_lenient_function_form(const json::Value& v, ChatCompletionMessageToolCall& out, std::string& err) {
  const json::Object* call = v.if_object();
  if (!call) return false;
  const json::Value* found = call->find("function");
  if (!found) return false;
  // The member may still be held as unopened text, so it is opened before its keys can be looked
  // up.
  json::Value function = json::open(*found);
  if (!function.is_object()) return false;
  const bool no_type = missing_or_null(*call, "type");
  const bool no_arguments = missing_or_null(function.as_object(), "arguments");
  if (!no_type && !no_arguments) return false;
  // The filling happens on a copy, so the caller's value stays as it was. For example,
  // {"id":"a","function":{"name":"f"}} is read with type "function" and arguments "{}".
  json::Value filled = v;  // repeated keys stay, so a repeated member still fails the form
  json::Object& o = filled.as_object();
  if (no_type) o.put("type", json::Value("function"));
  if (no_arguments) {
    function.as_object().put("arguments", json::Value("{}"));
    // `function` is a separate opened value, so it has to be put back for the filled arguments to
    // count.
    o.put("function", std::move(function));
  }
  return json::Codec<ChatCompletionMessageToolCall>::from_value(std::move(filled), out, err);
}

}  // namespace

bool ReplyToolCallCodec::from_value(const json::Value& v, ChatCompletionMessageToolCallUnion& out, std::string& err) {
  // A value held as text is opened once and then handled by the same function; if opening fails,
  // its own error is what the caller sees.
  if (v.is_text()) {
    json::Value opened;
    return json::open_counted(v, opened, err) && from_value(opened, out, err);
  }
  // Runs first, so a call that is complete in either form, custom ones included, never has
  // anything filled in.
  if (json::Codec<ChatCompletionMessageToolCallUnion>::from_value(v, out, err)) return true;
  // Out of the item budget, the call is refused for that (`err`), not read in a laxer form.
  std::string_view too_many;
  if (json::ItemBudget::spent(too_many)) return false;
  ChatCompletionMessageToolCall call;
  if (read_lenient_function_form(v, call, err)) {
    out = std::move(call);
    return true;
  }
  // Replaces whatever the lenient attempt left in `err`, so that the failure is reported against
  // the union and not against one of its forms.
  err = json::no_variant_matched(kUnionName);
  return false;
}

bool ReplyToolCallCodec::read(json::Reader& r, ChatCompletionMessageToolCallUnion& out) {
  json::Value buffered;
  // Nothing on the wire says which form follows, and a second attempt needs the data again, so the
  // element is buffered whole.
  if (!r.read_buffered_opened(buffered)) return false;
  std::string err;
  if (from_value(buffered, out, err)) return true;
  return r.fail_unplaced(std::move(err));
}

void ReplyToolCallCodec::write(std::string& out, const ChatCompletionMessageToolCallUnion& call) { json::write(out, call); }

json::Value ReplyToolCallCodec::to_value(const ChatCompletionMessageToolCallUnion& call) { return json::to_value(call); }

bool deserialize_message_tool_call_union(json::Reader& r, std::optional<ToolCallList>& out) {
  bool is_null;
  if (!r.read_null_or(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  // The list is created before it is read, so `out` holds one even when reading fails; only the
  // return value tells the two apart.
  return ReplyToolCallListCodec::read(r, out.emplace());
}

void serialize_tool_calls(json::ObjectWriter& w, const std::optional<ToolCallList>& calls) {
  w.plain_key(R"(,"tool_calls":)");
  if (calls)
    ReplyToolCallListCodec::write(w.out(), *calls);
  else
    w.out().append("null", 4);
}

json::Value message_tool_call_to_value(const ChatCompletionMessageToolCallUnion& call) {
  return json::to_value(call);
}

json::Value custom_tool_call_to_value(const ChatCompletionMessageCustomToolCall& call) {
  return json::to_value(call);
}

json::Value serialize_tool_call_list_value(const ToolCallList& calls) {
  json::Array a;
  a.reserve(calls.size());
  for (const auto& c : calls) a.push_back(message_tool_call_to_value(c));
  return json::Value(std::move(a));
}

// Does no filling in: a call without "type" fails here although `ReplyToolCallCodec` would accept
// it.
Result<ChatCompletionMessageToolCallUnion, json::Error> tool_call_union_from_value(const json::Value& value) {
  return json::from_value<ChatCompletionMessageToolCallUnion>(value);
}

}  // namespace sorvane::openai_compat
