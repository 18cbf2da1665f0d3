// Model selection and the candidate chain of one request.
//
// `requested_models` turns a request's `model` / `models` into the ordered list of model keys to
// try; `resolve_candidates` resolves every key through the roster into a `Candidate` before
// anything is sent and sets the failover deadline. The failover driver (failover.h) then walks
// the chain, recording each failed candidate, and `CandidateChain::finish` picks the error a
// request reports once every candidate has failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "error.h"
#include "registry/lookup.h"

namespace sorvane {
class Client;
}

namespace sorvane::client {

// One routable target of a request (the candidate lookup's result).
using Candidate = registry::Candidate;
using SurfacePreference = registry::SurfacePreference;
using MonotonicInstant = std::chrono::steady_clock::time_point;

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

// The same over a request's `model` and `models` members.
template <class Request>
Result<ModelList, std::string> requested_models(const Request& request) {
  return requested_models(request.model, request.models);
}

// The validated, resolved candidates of one request, with the failover deadline and the record of
// failed attempts. Lives for one request: the entry point owns it and lends it to the failover
// driver, which reads `candidates` and `names`, advances `next` and records attempts.
struct CandidateChain {
  std::vector<Candidate> candidates;  // one per requested name, in order
  std::vector<std::string> names;     // each candidate's requested key, in order
  std::vector<FailoverAttempt> attempts;
  MonotonicInstant deadline;  // when the whole failover must have finished
  std::size_t next = 0;       // the next candidate to try
  bool from_models = false;

  std::size_t size() const { return candidates.size(); }

  // Appends a failed candidate's attempt.
  void record_attempt(std::string name, ClientError error);

  // The error a request reports once every candidate has failed: a single `model` with one
  // attempt reports that attempt's own error; anything else is CandidatesExhausted with the
  // names and attempts. Moves names and attempts out, leaving both empty.
  ClientError finish();

  // The deadline error: DeadlineExceeded carrying the attempts made so far, moved out.
  ClientError deadline_exceeded();
};

// The deadline of a failover that starts at `now` and may last `timeout_secs`. A deadline beyond
// what the clock can represent is the latest instant it can.
MonotonicInstant failover_deadline(MonotonicInstant now, std::uint64_t timeout_secs);

// Resolves every name of `list`, in order, through the candidate lookup; the first failure ends
// resolution and is returned unchanged, before anything is sent. The chain takes the list's
// names over as its own. The deadline is taken now: the client's `timeout_secs` (600 when absent)
// from the monotonic clock's present instant.
Result<CandidateChain> resolve_candidates(const Client& client, ModelList list,
                                          std::span<const SurfacePreference> surfaces);

}  // namespace sorvane::client
