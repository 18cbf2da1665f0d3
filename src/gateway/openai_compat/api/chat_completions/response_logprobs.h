// Log probabilities of a choice (whole reply or stream chunk): per generated token its text,
// bytes, log probability and the listed alternatives, for the content and for a refusal.
//
// The library carries them without looking into them, and a reply may hold a great many (one
// entry per generated token): each list is read entry by entry with every rule of its types and
// held as its compact text (json/text_list.h), so that it costs about its own bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"
#include "json/text_list.h"
#include "json/three_state.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::openai_compat {

struct TopLogprob {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;  // missing and null read as none; written as null
  double logprob = 0;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<TopLogprob>) {
  using T = TopLogprob;
  return json::object<T>("struct TopLogprob", json::required("token", &T::token), json::nullable("bytes", &T::bytes),
                         json::required("logprob", &T::logprob), json::extras(&T::extra_fields));
}

struct ChatCompletionTokenLogprob {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;
  json::TextList<TopLogprob> top_logprobs;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChatCompletionTokenLogprob>) {
  using T = ChatCompletionTokenLogprob;
  return json::object<T>("struct ChatCompletionTokenLogprob", json::required("token", &T::token),
                         json::nullable("bytes", &T::bytes), json::required("logprob", &T::logprob),
                         json::required("top_logprobs", &T::top_logprobs), json::extras(&T::extra_fields));
}

struct ChoiceLogprobs {
  json::ThreeState<json::TextList<ChatCompletionTokenLogprob>> content;
  json::ThreeState<json::TextList<ChatCompletionTokenLogprob>> refusal;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ChoiceLogprobs>) {
  using T = ChoiceLogprobs;
  return json::object<T>("struct ChoiceLogprobs", json::three_state("content", &T::content),
                         json::three_state("refusal", &T::refusal), json::extras(&T::extra_fields));
}

// Writes a choice's "logprobs" member (comma rule, key, value): null for null. Callers leave an
// absent value out.
void serialize_choice_logprobs(json::ObjectWriter& w, const json::ThreeState<ChoiceLogprobs>& logprobs);

// The "logprobs" member of a choice (whole reply or chunk), written by `serialize_choice_logprobs`.
struct ChoiceLogprobsMember : json::Codec<ChoiceLogprobs> {
  static void write_member(json::ObjectWriter& w, const json::ThreeState<ChoiceLogprobs>& logprobs) {
    serialize_choice_logprobs(w, logprobs);
  }
};

// The value the conversions keep for a choice's log probabilities: null for none, else the
// object whose lists are the texts the choice holds (shared, not copied).
json::Value serialize_choice_logprobs_value(const std::optional<ChoiceLogprobs>& logprobs);

// Takes "logprobs" out of a merged pass-through object (swap removal) and reads it back: absent
// when the key is missing or its value does not read, null for null. Never fails.
json::ThreeState<ChoiceLogprobs> choice_logprobs_from_value(json::Object& merged);

}  // namespace sorvane::openai_compat
