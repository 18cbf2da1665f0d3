/*
 * Both ways of finishing a step ignore the result passed in and use the shared claim: blocking
 * collects the item at once, awaitable passes the claim on uncollected.
 */
#include "stream_step.h"

#include <optional>

#include "bridge.h"
#include "json_stream.h"

namespace sorvane::py {

PyObject* ClaimHandoff::to_py(Result<std::optional<std::string>, std::string>) {
  std::optional<StepItem> item = claim_->collect();
  // Empty here means no item at all, not an item without text.
  SORVANE_ASSERT(item.has_value(), "a finished stream step leaves its item for its caller");
  return result_to_py(std::move(*item), optional_text_to_py);
}

Outcome ClaimHandoff::outcome(Result<std::optional<std::string>, std::string>) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kClaimed;
  // Copied, not moved, so a later caller_gone() still has a claim to give back.
  outcome.claim = claim_;
  return outcome;
}

void ClaimHandoff::caller_gone() { claim_->give_back(); }

}  // namespace sorvane::py
