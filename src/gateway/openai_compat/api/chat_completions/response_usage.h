// Token usage of a whole reply or a stream chunk, with its two breakdowns. Counts are carried
// through unchanged: nothing is summed or compared. Some providers send a count they do not know
// as null: each of the three counts must be there, and null reads as no count, which is written
// back as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::openai_compat {

struct CompletionTokensDetails {
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CompletionTokensDetails>) {
  using T = CompletionTokensDetails;
  return json::object<T>("struct CompletionTokensDetails",
                         json::optional("accepted_prediction_tokens", &T::accepted_prediction_tokens),
                         json::optional("audio_tokens", &T::audio_tokens),
                         json::optional("reasoning_tokens", &T::reasoning_tokens),
                         json::optional("rejected_prediction_tokens", &T::rejected_prediction_tokens),
                         json::extras(&T::extra_fields));
}

struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  std::optional<std::uint32_t> cached_tokens;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<PromptTokensDetails>) {
  using T = PromptTokensDetails;
  return json::object<T>("struct PromptTokensDetails", json::optional("audio_tokens", &T::audio_tokens),
                         json::optional("cache_write_tokens", &T::cache_write_tokens),
                         json::optional("cached_tokens", &T::cached_tokens), json::extras(&T::extra_fields));
}

struct CompletionUsage {
  std::optional<std::uint32_t> completion_tokens = 0;  // none: sent as null
  std::optional<std::uint32_t> prompt_tokens = 0;
  std::optional<std::uint32_t> total_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CompletionUsage>) {
  using T = CompletionUsage;
  return json::object<T>("struct CompletionUsage", json::required("completion_tokens", &T::completion_tokens),
                         json::required("prompt_tokens", &T::prompt_tokens),
                         json::required("total_tokens", &T::total_tokens),
                         json::optional("completion_tokens_details", &T::completion_tokens_details),
                         json::optional("prompt_tokens_details", &T::prompt_tokens_details),
                         json::extras(&T::extra_fields));
}

// Writes the value of a "usage" member (its caller has written the key): null for none.
void serialize_completion_usage(std::string& out, const std::optional<CompletionUsage>& usage);

// The "usage" member of a whole reply (written only when there is a usage) or of a chunk
// (written unless absent, null as null): the key here, the value by `serialize_completion_usage`.
struct CompletionUsageMember : json::Codec<CompletionUsage> {
  static void write_member(json::ObjectWriter& w, const std::optional<CompletionUsage>& usage) {
    w.plain_key(R"(,"usage":)");
    serialize_completion_usage(w.out(), usage);
  }
  static void write_member(json::ObjectWriter& w, const json::ThreeState<CompletionUsage>& usage) {
    write_member(w, usage.as_optional());
  }
};

// JSON values: a details object holds its present counts in declared order, then its extras.
json::Value completion_tokens_details_to_value(const CompletionTokensDetails& details);
json::Value prompt_tokens_details_to_value(const PromptTokensDetails& details);

}  // namespace sorvane::openai_compat
