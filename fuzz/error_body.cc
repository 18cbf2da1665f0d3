// An upstream's error reply: the body classified the way each protocol does it, and the error
// record written for the caller, which must be JSON. The first two bytes give the status, the
// third the provider (one with a classification quirk or not), the protocol, and whether a
// retry-after and a request id came with the reply.
#include "caller_text.h"
#include "gateway/anthropic/api/messages/error_classifier.h"
#include "gateway/openai_compat/api/chat_completions/error_classifier.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::as_text(data, size);
  const std::uint8_t high = fuzz::take_byte(body);
  const auto status = static_cast<std::uint16_t>(high << 8 | fuzz::take_byte(body));
  const std::uint8_t pick = fuzz::take_byte(body);
  static constexpr std::string_view kProviders[] = {"openai", "deepseek", "opencode", "anthropic"};
  const std::string_view provider = kProviders[pick & 3];
  const std::optional<std::uint64_t> retry_after = (pick & 16) ? std::optional<std::uint64_t>(pick) : std::nullopt;
  const std::optional<std::string_view> request_id = (pick & 32) ? std::optional<std::string_view>("req-1") : std::nullopt;

  (void)openai_compat::is_openai_compat_error_object(body);
  gateway::ErrorReply reply{status, gateway::read_error_body(body), retry_after, request_id};
  const ClientError error = (pick & 4) ? anthropic::classify_anthropic_error(provider, std::move(reply))
                                       : openai_compat::classify_openai_compat_error(provider, std::move(reply));
  fuzz::require_error_record(error);
  return 0;
}
