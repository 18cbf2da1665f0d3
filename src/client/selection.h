// Model selection and the candidate chain of one request.
//
// `requested_models` turns a request's `model` / `models` into the ordered list of model keys to
// try; `resolve_candidates` resolves every key through the roster into a `Candidate` before
// anything is sent and sets the failover deadline. The failover loops then walk the chain,
// recording each failed candidate, and `CandidateChain::finish` picks the error a request
// reports once every candidate has failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sorvane::client {

// At most this many distinct names in `models`.
inline constexpr std::size_t kMaxCandidates = 8;

// The requested model keys in the caller's order, duplicates removed (1 to 8 entries).
struct ModelList {
  std::vector<std::string> names;
  bool from_models = false;  // true when the list came from `models`
};

// Validates the choice between `model` (an empty text counts as not set) and `models` (set when
// present, even empty). Fails with the plain message text; the caller wraps it as InvalidInput.
Result<ModelList, std::string> requested_models(std::string_view model,
                                                const std::optional<std::vector<std::string>>& models);

}  // namespace sorvane::client
