/*
 * Turns role codes into their canonical texts and role texts into codes, keeping the original text
 * only where the code alone would lose it.
 */
#include "gateway/types/request.h"

#include <utility>

namespace sorvane::gateway {

std::string_view canonical_role_text(GatewayRole role) noexcept {
  switch (role) {
    case GatewayRole::System:
      return "system";
    case GatewayRole::User:
      return "user";
    case GatewayRole::Assistant:
      return "assistant";
    case GatewayRole::Tool:
      return "tool";
  }
  // Reached only by a value outside the four enumerators.
  return "user";
}

ParsedRole parse_openai_role(std::string role) {
  if (role == "system") return {GatewayRole::System, std::nullopt};
  if (role == "user") return {GatewayRole::User, std::nullopt};
  if (role == "assistant") return {GatewayRole::Assistant, std::nullopt};
  if (role == "tool") return {GatewayRole::Tool, std::nullopt};
  if (role == "developer") return {GatewayRole::System, std::move(role)};
  // Matching is exact, so "User" lands here and is kept as written.
  return {GatewayRole::User, std::move(role)};
}

}  // namespace sorvane::gateway
