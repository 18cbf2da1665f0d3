/*
 * Reads and writes message content that is either a text or a list of parts, and sorts such a list
 * into answer text, reasoning and the rest. The codec turns an object into text on the way in, so
 * the sorting and writing code meets only the two variant forms. Sorting inspects an opened view
 * of each part but hands on the original, so parts it doesn't recognise leave as they came.
 */
#include "gateway/openai_compat/api/chat_completions/content_parts.h"

#include <string_view>
#include <utility>

#include "gateway/types/content.h"

namespace sorvane::openai_compat {

namespace {

// The member of a part {"type": kind, <member>: ...}, or null when the part is not of that kind
// (`part` is an opened part: an object held as text is opened first).
const json::Value* typed_member(const json::Value& part, std::string_view kind, std::string_view member) {
  // Null also when the member is missing. The result points into `part`, so whatever storage backs
  // an opened part must outlive it.
  const json::Object* o = part.if_object();
  if (!o) return nullptr;
  const json::Value* type = o->find("type");
  if (!type || !type->is_string() || type->as_string() != kind) return nullptr;
  return o->find(member);
}

// The first piece engages the optional even when it is empty, which keeps an empty text apart from
// no text at all.
void append_to(std::optional<std::string>& joined, std::string_view piece) {
  if (joined)
    joined->append(piece);
  else
    joined.emplace(piece);
}

// Adds the texts of a thinking part's "thinking" member; false when it holds none of the two
// forms (a text, or a list).
bool add_thinking(const json::Value& thinking, std::optional<std::string>& reasoning) {
  if (thinking.is_string()) {
    append_to(reasoning, thinking.as_string());
    return true;
  }
  json::Value storage;
  const json::Array* items = json::opened(thinking, storage).if_array();
  if (!items) return false;
  // An empty list still counts as a thinking part: "thinking": [] gives an empty reasoning, not
  // none.
  if (!reasoning) reasoning.emplace();
  for (const json::Value& item : *items) {
    if (item.is_string()) {
      reasoning->append(item.as_string());
      continue;
    }
    json::Value item_storage;
    const json::Value* text = typed_member(json::opened(item, item_storage), "text", "text");
    if (text && text->is_string()) reasoning->append(text->as_string());
  }
  return true;
}

}  // namespace

SortedContentParts sort_content_parts(json::Array parts) {
  SortedContentParts out;
  for (json::Value& part : parts) {
    json::Value storage;
    const json::Value& opened = json::opened(part, storage);
    if (const json::Value* text = typed_member(opened, "text", "text"); text && text->is_string()) {
      append_to(out.text, text->as_string());
      continue;
    }
    if (const json::Value* thinking = typed_member(opened, "thinking", "thinking"); thinking && add_thinking(*thinking, out.reasoning))
      continue;
    // Reached also by a text or thinking part whose member has the wrong form, such as "text": 5.
    // `part` is moved, not `opened`, so it keeps the form it was read in.
    out.other.push_back(std::move(part));
  }
  return out;
}

}  // namespace sorvane::openai_compat

namespace sorvane::json {

using openai_compat::MessageContent;

bool Codec<MessageContent>::read(Reader& r, MessageContent& out) {
  // The first character after whitespace picks the form. Whatever is neither a list nor an object
  // goes to the string reader, which reports the error if it isn't a string.
  const int c = r.peek_ws();
  if (c == '[')
    return LimitedListCodec<Value, gateway::kMaxContentParts, gateway::kContentListTooLong>::read(r, out.emplace<Array>());
  if (c == '{') {
    Value object;
    if (!r.read_value(object)) return false;
    out = to_text(object);
    return true;
  }
  return r.read_string(out.emplace<std::string>());
}

bool Codec<MessageContent>::from_value(const Value& v, MessageContent& out, std::string& err) {
  if (const std::string* s = v.if_string()) {
    out = *s;
    return true;
  }
  // A container may be held as unparsed text, so both forms are tested. This has to come before
  // the next branch, which takes any remaining text to be an object.
  if (v.is_array() || (v.is_text() && v.text_is_array())) return Codec<Array>::from_value(v, out.emplace<Array>(), err);
  if (v.is_object() || v.is_text()) {
    // Repeated keys are merged before writing: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    out = to_text(merged_copy(v));
    return true;
  }
  err = invalid_type(describe(v), "a string");
  return false;
}

void Codec<MessageContent>::write(std::string& out, const MessageContent& c) {
  if (const auto* s = std::get_if<std::string>(&c))
    append_string(out, *s);
  else
    Codec<Array>::write(out, std::get<Array>(c));
}

Value Codec<MessageContent>::to_value(const MessageContent& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return Value(*s);
  return Value(std::get<Array>(c));
}

}  // namespace sorvane::json
