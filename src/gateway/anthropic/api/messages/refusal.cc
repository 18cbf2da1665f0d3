/*
 * Finds OpenAI-only parameters that a caller set to a value with an effect, and turns the first
 * one into an InvalidInput error. A table pairs each parameter name with a test on its JSON value,
 * and one loop walks it over the request's extras.
 */
#include "gateway/anthropic/api/messages/refusal.h"

#include <array>
#include <string>
#include <utility>

#include "gateway/openai_compat/protocol.h"

namespace sorvane::anthropic {
namespace {

// Guards the u64() reads in the table: the kind has to be U64 before the value is read as one.
bool is_non_negative_integer(const json::Value& v) {
  return v.is_number() && v.number_kind() == json::NumberKind::U64;
}

struct Row {
  std::string_view name;
  bool (*refused)(const json::Value&);
};

// Table order, not the order in the caller's object, picks the name reported: {"seed": 1, "n": 2}
// reports `n`. A value of an unexpected type, such as a string for `n`, fails its test and is not
// refused.
constexpr std::array kRows{
    Row{"n", [](const json::Value& v) { return is_non_negative_integer(v) && v.u64() >= 2; }},
    Row{"frequency_penalty", [](const json::Value& v) { return json_number_is_nonzero(v); }},
    Row{"presence_penalty", [](const json::Value& v) { return json_number_is_nonzero(v); }},
    Row{"logprobs", [](const json::Value& v) { return v.is_bool() && v.as_bool(); }},
    Row{"top_logprobs", [](const json::Value& v) { return is_non_negative_integer(v) && v.u64() != 0; }},
    Row{"logit_bias", [](const json::Value& v) { return v.is_object() && !v.as_object().empty(); }},
    Row{"seed", [](const json::Value& v) { return v.is_number(); }},
};

}  // namespace

bool json_number_is_nonzero(const json::Value& v) {
  auto d = v.get_f64();
  return d.has_value() && *d != 0.0;
}

std::optional<std::string_view> first_openai_only_parameter(const json::Value* ns) {
  if (ns == nullptr) return std::nullopt;
  const json::Object* fields = ns->if_object();
  if (fields == nullptr) return std::nullopt;
  for (const Row& row : kRows) {
    const json::Value* v = fields->find(row.name);
    if (v != nullptr && row.refused(*v)) return row.name;
  }
  return std::nullopt;
}

std::optional<ClientError> openai_only_parameter(const gateway::GatewayRequest& request) {
  // A missing namespace needs no check here, since the callee accepts null.
  auto name = first_openai_only_parameter(request.extras.find(openai_compat::kProtocol.name()));
  if (!name) return std::nullopt;
  return openai_only_parameter_error(*name);
}

ClientError openai_only_parameter_error(std::string_view parameter) {
  // Built front to back by appends: prefixing a literal to a temporary string (`"`" + s`) makes
  // the library insert at the front, which GCC 12 misreads as an overlapping copy (-Wrestrict).
  constexpr std::string_view kTail =
      "` has no equivalent on Anthropic's Messages API, which is what serves this model; sorvane refuses it "
      "rather than answering as though it were never written";
  // The 1 counts the opening backtick; the closing one is the first character of kTail.
  std::string detail;
  detail.reserve(1 + parameter.size() + kTail.size());
  detail.append("`").append(parameter).append(kTail);
  return ClientError::invalid_input(std::move(detail));
}

}  // namespace sorvane::anthropic
