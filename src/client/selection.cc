/*
 * Turns the caller's model or models into a chain of resolved candidates with one shared deadline,
 * and builds the error for a chain that fails. requested_models checks and deduplicates the names,
 * then resolve_candidates looks them up in order. Attempts recorded later are moved out by finish
 * or deadline_exceeded, so only one of them should be called, once.
 */
#include "client/selection.h"

#include <algorithm>
#include <utility>

#include "client/client.h"

namespace sorvane::client {

// An empty model counts as not set, but an empty models list is an error, even beside a model.
Result<ModelList, std::string> requested_models(std::string_view model,
                                                const std::optional<std::vector<std::string>>& models) {
  const bool model_set = !model.empty();
  const bool models_set = models.has_value();
  if (models_set && models->empty()) return err(std::string("models must not be empty"));
  if (model_set && models_set) return err(std::string("both model and models are set; use exactly one"));
  if (!model_set && !models_set) return err(std::string("either model or models is required"));

  ModelList list;
  if (model_set) {
    list.names.emplace_back(model);
    return list;
  }
  list.from_models = true;
  list.names.reserve(std::min(models->size(), kMaxCandidates + 1));
  for (const auto& name : *models) {
    // Duplicates are skipped before the limit is tested, so they never count towards it: a, b, a
    // gives a, b.
    if (std::find(list.names.begin(), list.names.end(), name) != list.names.end()) continue;
    if (list.names.size() == kMaxCandidates)
      return err("models must not exceed " + std::to_string(kMaxCandidates) + " candidates");
    list.names.push_back(name);
  }
  return list;
}

void CandidateChain::record_attempt(std::string name, ClientError error) {
  attempts.emplace_back(std::move(name), std::move(error));
}

// A single failed model reports its own error; a models list of one name still reports
// candidates_exhausted.
ClientError CandidateChain::finish() {
  std::vector<std::string> taken_names = std::exchange(names, {});
  std::vector<FailoverAttempt> taken = std::exchange(attempts, {});
  if (!from_models && taken.size() == 1) return std::move(*taken.front().error);
  return ClientError::candidates_exhausted(std::move(taken_names), std::move(taken));
}

ClientError CandidateChain::deadline_exceeded() { return ClientError::deadline_exceeded(std::exchange(attempts, {})); }

MonotonicInstant failover_deadline(MonotonicInstant now, std::uint64_t timeout_secs) {
  using Duration = MonotonicInstant::duration;
  const auto room = MonotonicInstant::max() - now;  // never negative: now is at most max
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Keeps the addition below from overflowing: with 10.7 seconds of room, room_secs is 10, so a
  // timeout of 10 gives max and 9 gives now + 9.
  if (timeout_secs >= static_cast<std::uint64_t>(room_secs)) return MonotonicInstant::max();
  return now + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(timeout_secs)));
}

Result<CandidateChain> resolve_candidates(const Client& client, ModelList list,
                                          std::span<const SurfacePreference> surfaces) {
  CandidateChain chain;
  chain.candidates.reserve(list.names.size());
  for (const auto& name : list.names) {
    SORVANE_TRY(Candidate candidate, registry::lookup_candidate(name, client, surfaces));
    chain.candidates.push_back(std::move(candidate));
  }
  // Moved only after the loop has read them; names[i] and candidates[i] must stay paired.
  chain.names = std::move(list.names);  // each candidate's key is the name it was looked up by
  chain.from_models = list.from_models;
  chain.deadline = failover_deadline(std::chrono::steady_clock::now(), client.timeout_secs());
  return chain;
}

}  // namespace sorvane::client
