// Test helper for neutral requests: a caller's chat-completions request text read and lifted, as
// the client does before it renders a request for a candidate.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/request_lift.h"
#include "gateway/types/request.h"

namespace sorvane::testing {

// `text` read as a chat-completions request and lifted with `model` as the upstream model name. A
// text that does not read fails the calling test and lifts to an empty request.
inline gateway::GatewayRequest lift(std::string_view text, std::string_view model = "up") {
  auto read = openai_compat::deserialize_create_chat_completion_request(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().to_string());
  if (!read.ok()) return {};
  return openai_compat::openai_request_to_gateway(std::move(read).value(), model);
}

}  // namespace sorvane::testing
