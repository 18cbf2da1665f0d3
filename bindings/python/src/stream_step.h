// How a ChatStream step's item reaches its caller (the hand-off of stream steps, see bridge.h).
//
// A step starts on the calling thread with the interpreter lock held: an item already buffered is
// returned without waiting (a str or None; a done future for the awaitable form). A step that
// must wait releases the lock (blocking: interruptible by a signal on the main thread, see
// unlocked_wait.h) or goes on on the stream's runtime loop (awaitable). The step's item is claimed
// (StepClaim, json_stream.h): a caller that goes away before it has the item (a cancelled future,
// an interrupted wait) gives it back to the stream for its next step.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "binding.h"
#include "outcome.h"

namespace sorvane::py {

// The step's work leaves its item in the claim (its own result is none), and the caller collects
// it from there. Made per step; the claim is shared with the step's work, and given back
// by the bridge when the caller goes away.
class ClaimHandoff {
 public:
  static constexpr bool kStartsWithLockHeld = true;

  explicit ClaimHandoff(std::shared_ptr<StepClaim> claim) : claim_(std::move(claim)) {}

  // Blocking, interpreter lock held: the item as a str or None, or its error raised.
  PyObject* to_py(Result<std::optional<std::string>, std::string> result);
  // Awaitable: the claim, collected when the outcome reaches its future.
  Outcome outcome(Result<std::optional<std::string>, std::string> result);
  // The item goes back to the stream (now, or when the step takes it).
  void caller_gone();
  const std::shared_ptr<StepClaim>& claim() const { return claim_; }

 private:
  std::shared_ptr<StepClaim> claim_;
};

}  // namespace sorvane::py
