// The "moderation" member some providers add to a whole reply or a stream chunk: an outcome
// for the input and one for the output, each either the check's results or its error.
//
// The category maps are ordered by category name, so a written reply is reproducible; a name
// given twice keeps its later value. Their entries, the results and the input types each count
// as an item of the reply's budget (json/item_budget.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/error.h"
#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::openai_compat {

struct ModerationResultBody {
  std::map<std::string, bool> categories;
  std::map<std::string, std::vector<std::string>> category_applied_input_types;
  std::map<std::string, double> category_scores;
  bool flagged = false;
  std::string model;
  std::string type;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ModerationResultBody>) {
  using T = ModerationResultBody;
  using InputTypes = std::map<std::string, std::vector<std::string>>;
  return json::object<T>("struct ModerationResultBody",
                         json::required<json::CountedMapCodec<std::map<std::string, bool>>>("categories", &T::categories),
                         json::required<json::CountedMapCodec<InputTypes, json::CountedListCodec<std::string>>>(
                             "category_applied_input_types", &T::category_applied_input_types),
                         json::required<json::CountedMapCodec<std::map<std::string, double>>>("category_scores",
                                                                                               &T::category_scores),
                         json::required("flagged", &T::flagged), json::required("model", &T::model),
                         json::required("type", &T::type), json::extras(&T::extra_fields));
}

// The results form (tried first).
struct ChatCompletionModerationResults {
  std::string model;
  std::vector<ModerationResultBody> results;
  std::string type;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionModerationResults>) {
  using T = ChatCompletionModerationResults;
  return json::object<T>("struct ChatCompletionModerationResults", json::required("model", &T::model),
                         json::required<json::CountedListCodec<ModerationResultBody>>("results", &T::results),
                         json::required("type", &T::type),
                         json::extras(&T::extra_fields));
}

// The error form; a "param" member travels among its extras.
struct ChatCompletionModerationError {
  std::string code;
  std::string message;
  std::string type;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionModerationError>) {
  using T = ChatCompletionModerationError;
  return json::object<T>("struct ChatCompletionModerationError", json::required("code", &T::code),
                         json::required("message", &T::message), json::required("type", &T::type),
                         json::extras(&T::extra_fields));
}

struct ModerationOutcome : std::variant<ChatCompletionModerationResults, ChatCompletionModerationError> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ModerationOutcome>) {
  return json::untagged<ModerationOutcome>("ModerationOutcome");
}

struct ChatCompletionModeration {
  ModerationOutcome input;
  ModerationOutcome output;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionModeration>) {
  using T = ChatCompletionModeration;
  return json::object<T>("struct ChatCompletionModeration", json::required("input", &T::input),
                         json::required("output", &T::output), json::extras(&T::extra_fields));
}

// Writes the "moderation" member (comma rule, key, value): null for null. Callers leave an
// absent value out.
void serialize_moderation_field(json::ObjectWriter& w, const json::ThreeState<ChatCompletionModeration>& moderation);

// The "moderation" member of a reply or chunk, written by `serialize_moderation_field`.
struct ModerationMember : json::Codec<ChatCompletionModeration> {
  static void write_member(json::ObjectWriter& w, const json::ThreeState<ChatCompletionModeration>& moderation) {
    serialize_moderation_field(w, moderation);
  }
};

// Reads one outcome from a JSON value: the results form, else the error form, else "data did
// not match any variant of untagged enum ModerationOutcome".
Result<ModerationOutcome, json::Error> moderation_outcome_from_value(const json::Value& value);

// The value the conversions keep for a reply's or chunk's moderation (held as its text): null
// for none.
json::Value serialize_chat_completion_moderation_value(const std::optional<ChatCompletionModeration>& moderation);

// Takes "moderation" out of a merged pass-through object (swap removal) and reads it back:
// absent when the key is missing or its value does not read, null for null. Never fails.
json::ThreeState<ChatCompletionModeration> chat_completion_moderation_from_value(json::Object& merged);

}  // namespace sorvane::openai_compat
