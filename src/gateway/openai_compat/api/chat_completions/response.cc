#include "gateway/openai_compat/api/chat_completions/response.h"

#include <variant>

#include "base/text_buffer.h"
#include "gateway/types/content.h"
#include "json/item_budget.h"
#include "json/messages.h"

namespace sorvane::openai_compat {

namespace {

static_assert(gateway::kMaxReplyItems == 131072, "the text below names the budget");
constexpr std::string_view kTooManyItems =
    "a reply holds more than 131072 choices, tool calls, annotations, content parts and moderation entries in all";

}  // namespace

Result<CreateChatCompletionResponse, json::Error> deserialize_create_chat_completion_response(std::string_view body) {
  json::ItemBudget budget(gateway::kMaxReplyItems, kTooManyItems, gateway::kMaxReplyMembers,
                          gateway::kReplyTooManyMembers);
  return json::from_text<CreateChatCompletionResponse>(body, json::Containers::AsText);
}

void serialize_create_chat_completion_response(std::string& out, const CreateChatCompletionResponse& reply) {
  json::write(out, reply);
}

namespace {

// Room enough for the reply's text in the common case, so that it is written without growing:
// its fixed members and usage take well under 1 KiB, its message texts the rest.
std::size_t text_room(const CreateChatCompletionResponse& reply) {
  std::size_t room = 1024;
  for (const Choice& choice : reply.choices) {
    if (!choice.message || !choice.message->content) continue;
    if (const auto* text = std::get_if<std::string>(&*choice.message->content)) room += text->size();
  }
  return room;
}

}  // namespace

std::string create_chat_completion_response_to_text(const CreateChatCompletionResponse& reply) {
  // A long reply is written into the room this thread kept from the last one (see
  // base/text_buffer.h); its reader gives it back once done with the text. A fresh buffer is
  // sized once for the reply; a kept one (1 KiB or more) grows only if it must.
  std::string out = take_text_buffer();
  if (out.capacity() < 1024) out.reserve(text_room(reply));
  serialize_create_chat_completion_response(out, reply);
  return out;
}

namespace {

// Completes a choice read without its message: one filtered on output gets an assistant message
// without content; any other is refused.
bool complete_choice(Choice& choice, std::string& err) {
  if (choice.message) return true;
  if (choice.finish_reason && *choice.finish_reason == "content_filter") {
    choice.message.emplace().role = "assistant";
    return true;
  }
  err = json::missing_field("message");
  return false;
}

}  // namespace

bool ReplyChoiceCodec::read(json::Reader& r, Choice& out) {
  if (!json::read(r, out)) return false;
  std::string err;
  if (complete_choice(out, err)) return true;
  r.fail_unplaced(std::move(err));
  return r.place_error();  // where a missing member is reported: just after the choice
}

bool ReplyChoiceCodec::from_value(const json::Value& v, Choice& out, std::string& err) {
  return json::Codec<Choice>::from_value(v, out, err) && complete_choice(out, err);
}

json::Value serialize_function_call_value(const std::optional<FunctionCall>& call) {
  return call ? json::to_value(*call) : json::Value();
}

json::Value serialize_chat_completion_audio_value(const std::optional<ChatCompletionAudio>& audio) {
  return audio ? json::to_value(*audio) : json::Value();
}

json::Value serialize_annotation_value(const std::vector<MessageAnnotation>& annotations) {
  if (annotations.empty()) return json::Value(json::Array());
  return json::to_held_text(annotations);
}

Result<std::vector<MessageAnnotation>, json::Error> annotations_from_value(const json::Value& value) {
  return json::from_value<std::vector<MessageAnnotation>>(value);
}

Result<ChatCompletionAudio, json::Error> chat_completion_audio_from_value(const json::Value& value) {
  return json::from_value<ChatCompletionAudio>(value);
}

Result<FunctionCall, json::Error> function_call_from_value(const json::Value& value) {
  return json::from_value<FunctionCall>(value);
}

}  // namespace sorvane::openai_compat

namespace sorvane::json {

using openai_compat::Annotation;
using openai_compat::MessageAnnotation;

namespace {

constexpr std::string_view kAnnotationType = "struct Annotation";
constexpr std::string_view kCitation = "url_citation";

// Whether an annotation is of the url_citation form, from what it holds.
bool is_citation(bool has_citation, const std::optional<std::string>& type) {
  return has_citation || (type && *type == kCitation);
}

}  // namespace

// Reads the members one by one, as the `Annotation` reader does (same messages at the same
// places), keeping "type" and the other members so that an annotation of another kind can be
// rebuilt whole, "type" in its place.
bool Codec<MessageAnnotation>::read(Reader& r, MessageAnnotation& out) {
  int c = r.peek_ws();
  if (c < 0) return r.fail_ahead(kEofValue);
  if (c != '{') return r.invalid_type_ahead(kAnnotationType);
  if (!r.enter()) return false;
  r.eat();
  Annotation a;
  std::optional<std::string> type;
  std::size_t type_at = 0;  // how many other members came before "type"
  bool has_citation = false, first = true, ok = true;
  for (;;) {
    std::string_view key;
    int k = r.next_key(first, key);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    if (key == "type") {
      if (type) {
        ok = r.fail_unplaced(duplicate_field("type"));
        break;
      }
      type_at = a.extra_fields.size();
      if (!r.object_colon() || !r.read_string(type.emplace())) {
        ok = false;
        break;
      }
    } else if (key == kCitation) {
      if (has_citation) {
        ok = r.fail_unplaced(duplicate_field(kCitation));
        break;
      }
      has_citation = true;
      if (!r.object_colon() || !json::read(r, a.url_citation)) {
        ok = false;
        break;
      }
    } else {
      std::string owned(key);
      Value v;
      if (!r.object_colon() || !r.take_member() || !r.read_value(v)) {
        ok = false;
        break;
      }
      a.extra_fields.put(std::move(owned), std::move(v));
    }
  }
  if (ok && is_citation(has_citation, type)) {
    if (!type)
      ok = r.fail_unplaced(missing_field("type"));
    else if (!has_citation)
      ok = r.fail_unplaced(missing_field(kCitation));
  }
  r.leave();
  if (!r.finish_object(ok)) return false;
  if (is_citation(has_citation, type)) {
    a.type = std::move(*type);
    out = std::move(a);
    return true;
  }
  Object whole;
  whole.reserve(a.extra_fields.size() + (type ? 1 : 0));
  std::size_t i = 0;
  for (Member& m : a.extra_fields) {
    if (type && i++ == type_at) whole.put("type", Value(std::move(*type)));
    whole.put(std::move(m.key), std::move(m.value));
  }
  if (type && type_at == a.extra_fields.size()) whole.put("type", Value(std::move(*type)));
  out = std::move(whole);
  return true;
}

bool Codec<MessageAnnotation>::from_value(const Value& v, MessageAnnotation& out, std::string& err) {
  if (v.is_text()) {
    Value opened;
    return open_counted(v, opened, err) && from_value(opened, out, err);
  }
  const Object* o = v.if_object();
  if (!o) {
    err = invalid_type(describe(v), kAnnotationType);
    return false;
  }
  std::optional<std::string> type;
  if (const Value* t = o->find("type")) {
    if (!t->is_string()) {
      err = invalid_type(describe(*t), "a string");
      return false;
    }
    type = t->as_string();
  }
  if (is_citation(o->contains(kCitation), type)) {
    Annotation a;
    if (!Codec<Annotation>::from_value(v, a, err)) return false;
    out = std::move(a);
    return true;
  }
  out = merged_copy(v).as_object();
  return true;
}

void Codec<MessageAnnotation>::write(std::string& out, const MessageAnnotation& a) {
  if (const auto* citation = std::get_if<Annotation>(&a))
    json::write(out, *citation);
  else
    json::write(out, std::get<Object>(a));
}

Value Codec<MessageAnnotation>::to_value(const MessageAnnotation& a) {
  if (const auto* citation = std::get_if<Annotation>(&a)) return json::to_value(*citation);
  return Value(std::get<Object>(a));
}

}  // namespace sorvane::json
