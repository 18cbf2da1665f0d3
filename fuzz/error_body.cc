// An upstream's error reply: its body classified the way each protocol does it, and the error
// record written for the caller, which must be JSON. The first two bytes give the status, the
// third the provider (one with a classification quirk or not) and the protocol.
#include "fuzz_support.h"
#include "gateway/types/error.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const std::uint8_t high = fuzz::take_byte(input);
  const auto status = static_cast<std::uint16_t>(high << 8 | fuzz::take_byte(input));
  const std::uint8_t pick = fuzz::take_byte(input);
  static constexpr std::string_view kProviders[] = {"openai", "deepseek", "opencode", "anthropic"};
  const std::string_view provider = kProviders[pick & 3];
  const std::optional<std::uint64_t> retry_after = (pick & 8) ? std::optional<std::uint64_t>(pick) : std::nullopt;
  const std::optional<std::string_view> request_id = (pick & 16) ? std::optional<std::string_view>("req-1") : std::nullopt;

  ClientError error = (pick & 4) ? gateway::classify_anthropic_error(provider, status, input, retry_after, request_id)
                                 : gateway::classify_openai_compat_error(provider, status, input, retry_after, request_id);
  fuzz::require_json(serialize_openai_error(error), "the error record is not JSON");
  return 0;
}
