#include "gateway/openai_compat/api/chat_completions/content_parts.h"

#include <string_view>
#include <utility>

namespace sorvane::openai_compat {

namespace {

// The text of a part {"type": kind, <member>: "..."}, or null when the part is not of that kind
// or its member is not a text.
const json::Value* typed_member(const json::Value& part, std::string_view kind, std::string_view member) {
  const json::Object* o = part.if_object();
  if (!o) return nullptr;
  const json::Value* type = o->find("type");
  if (!type || !type->is_string() || type->as_string() != kind) return nullptr;
  return o->find(member);
}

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
  const json::Array* items = thinking.if_array();
  if (!items) return false;
  if (!reasoning) reasoning.emplace();
  for (const json::Value& item : *items) {
    if (item.is_string()) {
      reasoning->append(item.as_string());
    } else if (const json::Value* text = typed_member(item, "text", "text"); text && text->is_string()) {
      reasoning->append(text->as_string());
    }
  }
  return true;
}

}  // namespace

SortedContentParts sort_content_parts(json::Array parts) {
  SortedContentParts out;
  for (json::Value& part : parts) {
    if (const json::Value* text = typed_member(part, "text", "text"); text && text->is_string()) {
      append_to(out.text, text->as_string());
      continue;
    }
    if (const json::Value* thinking = typed_member(part, "thinking", "thinking"); thinking && add_thinking(*thinking, out.reasoning))
      continue;
    out.other.push_back(std::move(part));
  }
  return out;
}

}  // namespace sorvane::openai_compat

namespace sorvane::json {

using openai_compat::MessageContent;

bool Codec<MessageContent>::read(Reader& r, MessageContent& out) {
  if (r.peek_ws() != '[') return r.read_string(out.emplace<std::string>());
  return Codec<Array>::read(r, out.emplace<Array>());
}

bool Codec<MessageContent>::from_value(const Value& v, MessageContent& out, std::string& err) {
  if (const std::string* s = v.if_string()) {
    out = *s;
    return true;
  }
  if (v.is_array()) return Codec<Array>::from_value(v, out.emplace<Array>(), err);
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
