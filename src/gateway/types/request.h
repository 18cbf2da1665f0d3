// The neutral request: what both renderers read. Built only by the lift of a chat request
// (`openai_request_to_gateway`), once per failover candidate, and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/types/content.h"
#include "gateway/types/extras.h"
#include "json/value.h"

namespace sorvane::gateway {

enum class GatewayRole : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "system", "user", "assistant", "tool".
std::string_view canonical_role_text(GatewayRole role) noexcept;

struct ParsedRole {
  GatewayRole role = GatewayRole::User;
  // The role text as written, whenever it is not one of the four canonical texts.
  std::optional<std::string> kept;
  friend bool operator==(const ParsedRole&, const ParsedRole&) = default;
};

// Byte-for-byte: the four canonical texts map to their roles; "developer" to System (kept);
// any other text, the empty text included, to User (kept).
ParsedRole parse_openai_role(std::string role);

struct GatewayMessage {
  GatewayRole role = GatewayRole::User;
  std::vector<ContentBlock> content;
  Extras extras;
  friend bool operator==(const GatewayMessage&, const GatewayMessage&) = default;
};

struct GatewayTool {
  std::string name;
  std::optional<std::string> description;
  json::Value parameters;  // JSON null: the tool has no arguments schema
  std::optional<bool> strict;
  std::optional<CacheHint> cache;
  Extras extras;
  friend bool operator==(const GatewayTool&, const GatewayTool&) = default;
};

struct GatewayToolChoice {
  enum class Kind : std::uint8_t { Auto, None, Required, Named };
  Kind kind = Kind::Auto;
  std::string name;  // Named only: the one tool to call

  static GatewayToolChoice named(std::string tool) { return {Kind::Named, std::move(tool)}; }
  friend bool operator==(const GatewayToolChoice&, const GatewayToolChoice&) = default;
};

struct GatewayResponseFormat {
  enum class Kind : std::uint8_t { Text, JsonObject, JsonSchema };
  Kind kind = Kind::Text;
  // JsonSchema only. The caller's schema description is not carried here (it reaches an
  // upstream only through the request's extras).
  std::string name;
  json::Value schema;  // null when the caller gave none
  std::optional<bool> strict;
  friend bool operator==(const GatewayResponseFormat&, const GatewayResponseFormat&) = default;
};

struct GatewayReasoning {
  std::optional<std::string> effort;  // as the caller spelled it
  std::optional<std::uint32_t> budget;
  std::optional<bool> enabled;
  std::optional<bool> exclude;
  friend bool operator==(const GatewayReasoning&, const GatewayReasoning&) = default;
};

// The caller's request written back as a JSON value, and the wire shape it was read in.
struct RequestSource {
  json::Value json;
  Protocol protocol;
  friend bool operator==(const RequestSource&, const RequestSource&) = default;
};

struct GatewayRequest {
  std::string model;  // the candidate's upstream model name
  std::vector<GatewayMessage> messages;
  std::vector<GatewayTool> tools;
  std::optional<GatewayToolChoice> tool_choice;
  std::optional<GatewayResponseFormat> response_format;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> top_k;
  std::vector<std::string> stop;  // empty: none
  bool stream = false;
  std::optional<bool> include_usage;
  std::optional<bool> parallel_tool_calls;
  std::optional<GatewayReasoning> reasoning;
  std::optional<CacheHint> cache;
  std::optional<RequestSource> source;
  Extras extras;
  friend bool operator==(const GatewayRequest&, const GatewayRequest&) = default;
};

}  // namespace sorvane::gateway
