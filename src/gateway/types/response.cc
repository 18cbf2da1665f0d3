/*
 * Gives the canonical text of a finish reason code.
 */
#include "gateway/types/response.h"

namespace sorvane::gateway {

std::string_view canonical_finish_reason_text(FinishReason reason) noexcept {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    case FinishReason::ContentFilter: return "content_filter";
    case FinishReason::Other: break;
  }
  // Reached by Other, and by a value outside the enumerators.
  return {};
}

}  // namespace sorvane::gateway
