// The failover driver: the one loop that carries a request over its candidate chain, for whole
// replies and streams alike, and the whole-reply road over it.
//
// An attempt at one candidate has two parts. Its opening is the same for every request: the
// caller's request lifted for the candidate, rendered and sent, and an answer outside 2xx read
// whole and classified. From a 2xx head on, the request's road reads up to the point that commits
// the request to that candidate and says so in a verdict: a whole reply commits once its body is
// read and converted, a stream once its first item is in hand (stream_failover.h), and a failure
// on the way gives the candidate up or ends the request. The driver owns the rest: the candidates
// in order, the verdict on a failed opening, acting on each verdict (the attempt record, the log
// events), the deadline, and the error a request reports when no candidate commits.
//
// Each road's failover loop is one named function (`complete_with_failover`,
// `stream_with_failover`): the driver with that road. The request runner is given that loop.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"
#include "client/selection.h"
#include "error.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "http/client.h"
#include "log/log.h"
#include "protocol/wire.h"
#include "runtime/async.h"
#include "runtime/deadline.h"

namespace sorvane {
class Client;
}

namespace sorvane::client {

using openai_compat::CreateChatCompletionRequest;

// Where in an attempt a failure happened, which decides whether it moves on.
enum class Stage : std::uint8_t {
  // Up to the 2xx head, and for a whole reply up to its converted reply.
  Opening,
  // A stream after its 2xx head, before its first item.
  FirstItem,
};

// Whether a failure of `kind` at `stage` gives its candidate up for the next one: a failure another
// provider might not have (a network error, a rate limit, an exhausted quota, an overload, an
// upstream server error, a rejected key, a refused permission, an unknown model), and before a
// stream's first item also a truncated and a stalled stream.
bool moves_on(Stage stage, ClientError::Kind kind);

// What an attempt at one candidate comes to: the request committed to the candidate (with what
// the road commits to), the candidate given up for the next one (a failure that moves on at its
// stage), or the request ended by a failure that does not. The moves-on rule is asked once per
// failure, by whoever has the failure in hand (`failed`, or a road that commits to some failures).
template <class Committed>
class Verdict {
 public:
  Verdict(Committed committed) : v_(std::in_place_index<0>, std::move(committed)) {}
  static Verdict give_up(Stage stage, ClientError error) {
    return Verdict(std::in_place_index<1>, GivenUp{stage, std::move(error)});
  }
  static Verdict end(ClientError error) { return Verdict(std::in_place_index<2>, std::move(error)); }
  // `give_up` when a failure of that kind moves on at `stage`, else `end`.
  static Verdict failed(Stage stage, ClientError error) {
    return moves_on(stage, error.kind()) ? give_up(stage, std::move(error)) : end(std::move(error));
  }

  bool committed() const { return v_.index() == 0; }
  bool gives_up() const { return v_.index() == 1; }
  // Where the candidate was given up; only when `gives_up()`.
  Stage stage() const { return std::get<1>(v_).stage; }
  // What the request committed to; only when `committed()`.
  Committed&& value() && { return std::get<0>(std::move(v_)); }
  // The failure; only when not `committed()`.
  ClientError&& error() && { return gives_up() ? std::move(std::get<1>(v_).error) : std::get<2>(std::move(v_)); }

 private:
  struct GivenUp {
    Stage stage;
    ClientError error;
  };
  template <std::size_t I, class Failure>
  Verdict(std::in_place_index_t<I> index, Failure failure) : v_(index, std::move(failure)) {}

  std::variant<Committed, GivenUp, ClientError> v_;
};

// The messages of the events a road's requests log under sorvane::client: `serving` (INFO, field
// `candidate`) when a candidate commits, and for a candidate given up at each stage (WARN, fields
// `candidate` and `error`, the error's message masked with the client's secrets).
struct FailoverEvents {
  std::string_view serving;
  std::string_view failed_opening;
  std::string_view failed_first_item;

  constexpr std::string_view failed(Stage stage) const {
    return stage == Stage::Opening ? failed_opening : failed_first_item;
  }
};

// One candidate's upstream request, ready to send: the caller's request (moved from: the driver
// hands over a copy while a later candidate may still need the request, the request itself on
// the last one) lifted into the neutral request with the candidate's upstream model name, then
// handed to the protocol seam (protocol/wire.h) with the provider's base URL, which renders it,
// checks its `stream` flag against `streamed`, builds the POST and puts the credential on it.
// Every failure is this attempt's error. `client`, `request` and `candidate` must outlive the step.
runtime::Task<Result<protocol::PreparedRequest>> prepare_attempt(const Client& client,
                                                                 CreateChatCompletionRequest& request,
                                                                 const Candidate& candidate, bool streamed);

// An attempt whose upstream answered with a 2xx head; its body is unread.
struct Opened {
  http::Response response;
  bool include_usage = false;  // the prepared request's (protocol::PreparedRequest)
};

// The opening of one attempt: the request (moved from) prepared (`prepare_attempt`) and sent, and
// a status outside 2xx, decided from the head, read whole and classified by the candidate's
// protocol. Every failure is this attempt's error at Stage::Opening.
runtime::Task<Result<Opened>> open_attempt(const Client& client, CreateChatCompletionRequest& request,
                                           const Candidate& candidate, bool streamed);

// A road is what sets one kind of request (a whole reply, a stream) apart on the failover driver:
// what it commits to; the surfaces its candidates are resolved over; whether its rendered request
// asks for a stream; its events; its check of the caller's request before selection (which may
// also mark the request); and its commit: reading on from a candidate's 2xx head to the committed
// value, or the verdict on the failure met on the way. The road copies `name` (the candidate's
// requested key) into what it commits to, as its `model`.
template <class Road>
concept FailoverRoad = requires(const Road road, const Client& client, CreateChatCompletionRequest& request,
                                const Candidate& candidate, std::string_view name, Opened opened) {
  typename Road::Committed;
  { Road::kSurfaces } -> std::convertible_to<std::span<const SurfacePreference>>;
  { Road::kStreamed } -> std::convertible_to<bool>;
  { Road::kEvents } -> std::convertible_to<FailoverEvents>;
  { Road::admit(request) } -> std::same_as<Result<void>>;
  { road.commit(client, candidate, name, std::move(opened)) }
      -> std::same_as<runtime::Task<Verdict<typename Road::Committed>>>;
};

// Tries the chain's candidates in order and returns what the first one to commit yields. A
// candidate given up is logged and recorded in `chain`; a failure that ends the request is
// returned at once. When the chain runs out, the request reports `CandidateChain::finish`. The
// errors it returns are not masked yet: `run_request` does that. `client`, `request` and `chain`
// must outlive the loop. Every candidate but the chain's last is sent a copy of `request`; the
// last one's attempt consumes `request` itself, which no later attempt needs.
template <FailoverRoad Road>
runtime::Task<Result<typename Road::Committed>> drive_failover(const Client& client,
                                                               CreateChatCompletionRequest& request,
                                                               CandidateChain& chain, Road road);

// A road's failover loop over a resolved chain: `complete_with_failover`, or
// `stream_with_failover` with its idle timeout given.
template <class Loop>
concept FailoverLoop = std::invocable<Loop&, const Client&, CreateChatCompletionRequest&, CandidateChain&>;

template <FailoverLoop Loop>
using LoopResult = std::invoke_result_t<Loop&, const Client&, CreateChatCompletionRequest&, CandidateChain&>;

// Runs `loop` over a resolved chain: under the chain's deadline when it holds two or more
// candidates (DeadlineExceeded with the attempts so far when the deadline passes before a
// candidate commits); a lone candidate is bounded by the HTTP client's own timeout alone.
template <FailoverLoop Loop>
LoopResult<Loop> run_over_chain(const Client& client, CreateChatCompletionRequest& request,
                                CandidateChain& chain, Loop loop);

// A request of the road's kind on a parsed request: the road's check, the models selected and
// resolved over the road's surfaces, then `loop`, the road's failover loop, over the chain. Its
// error carries no secret of the client (masked with `Client::secrets`). `request` is lent for the
// whole task, which may change it (the last candidate takes its parts): its owner, the entry point
// that parsed it, keeps it until the task has ended, so no frame below takes a copy of it.
template <FailoverRoad Road, FailoverLoop Loop>
runtime::Task<Result<typename Road::Committed>> run_request(std::shared_ptr<const Client> client,
                                                            CreateChatCompletionRequest& request, Loop loop);

// Whole replies: a request refused when it asks for a stream, resolved over the whole-reply
// surfaces, committed once a 2xx body is read and converted into the caller's reply.
struct WholeReply {
  // Held on the heap: the reply goes up through every frame of the road, and a pointer is what
  // each of them takes over instead of the whole object.
  using Committed = std::unique_ptr<openai_compat::CreateChatCompletionResponse>;
  static constexpr std::span<const SurfacePreference> kSurfaces = registry::kWholeReplySurfaces;
  static constexpr bool kStreamed = false;
  static constexpr FailoverEvents kEvents{"failover candidate serving", "failover candidate failed, trying next",
                                          /*failed_first_item=*/{}};  // a whole reply has no first item

  static Result<void> admit(CreateChatCompletionRequest& request);
  // The body read whole into the neutral reply, rendered for the caller with `model` set to `name`;
  // a failure on the way moves on as one of the opening does.
  runtime::Task<Verdict<Committed>> commit(const Client& client, const Candidate& candidate, std::string_view name,
                                           Opened opened) const;
};

// Tries the chain's candidates in order and returns the first reply a candidate delivers, rendered
// for the caller with `model` set to the candidate's requested key (the driver with WholeReply).
// The errors it returns are not masked yet: `complete` does that.
runtime::Task<Result<std::unique_ptr<openai_compat::CreateChatCompletionResponse>>> complete_with_failover(
    const Client& client, CreateChatCompletionRequest& request, CandidateChain& chain);

// The whole-reply operation on a parsed request: refuses `stream: true`, selects and resolves the
// models, then runs `complete_with_failover` (under the failover deadline when there are two or
// more candidates). Its error carries no secret of the client (masked with `Client::secrets`).
// `request` is lent until the task has ended (as to `run_request`).
runtime::Task<Result<std::unique_ptr<openai_compat::CreateChatCompletionResponse>>> complete(
    std::shared_ptr<const Client> client, CreateChatCompletionRequest& request);

namespace detail {
// One attempt at `candidate` with `request` (moved from): its opening (a failure there is judged
// at Stage::Opening), then the road's commit from the 2xx head.
template <FailoverRoad Road>
runtime::Task<Verdict<typename Road::Committed>> attempt(const Client& client, CreateChatCompletionRequest& request,
                                                         const Candidate& candidate, std::string_view name,
                                                         const Road& road) {
  auto opened = co_await open_attempt(client, request, candidate, Road::kStreamed);
  if (!opened) co_return Verdict<typename Road::Committed>::failed(Stage::Opening, std::move(opened).error());
  co_return co_await road.commit(client, candidate, name, std::move(opened).value());
}

// Runs `work` (a failover loop over `chain`) until it ends or the chain's deadline passes; when the
// deadline wins, the result is DeadlineExceeded carrying the attempts recorded so far.
template <class T>
runtime::Task<Result<T>> under_deadline(runtime::Task<Result<T>> work, CandidateChain& chain);

// The driver's steps that read the client, out of line. Logs the WARN of a candidate given up and records its attempt in `chain`.
void give_up(const Client& client, CandidateChain& chain, std::size_t index, std::string_view message,
             ClientError error);
// The models of `request` selected (InvalidInput on a bad choice) and resolved over `surfaces`.
Result<CandidateChain> select(const Client& client, const CreateChatCompletionRequest& request,
                              std::span<const SurfacePreference> surfaces);
// `error` masked with the client's secrets.
ClientError masked(const Client& client, ClientError error);
}  // namespace detail

template <FailoverRoad Road>
runtime::Task<Result<typename Road::Committed>> drive_failover(const Client& client,
                                                               CreateChatCompletionRequest& request,
                                                               CandidateChain& chain, Road road) {
  using Committed = typename Road::Committed;
  for (;;) {
    if (chain.next >= chain.size()) co_return err(chain.finish());
    const std::size_t i = chain.next++;
    const std::string_view name = chain.names[i];
    const Candidate& candidate = chain.candidates[i];

    // The last candidate lifts the request itself: no later attempt needs it.
    std::optional<CreateChatCompletionRequest> copy;
    if (chain.next < chain.size()) copy.emplace(request.clone());
    Verdict<Committed> verdict = co_await detail::attempt(client, copy ? *copy : request, candidate, name, road);
    if (verdict.committed()) {
      SORVANE_LOG_INFO(log::kClient, Road::kEvents.serving, {{"candidate", name}});
      co_return std::move(verdict).value();
    }
    if (!verdict.gives_up()) co_return err(std::move(verdict).error());
    const Stage stage = verdict.stage();
    detail::give_up(client, chain, i, Road::kEvents.failed(stage), std::move(verdict).error());
  }
}

template <class T>
runtime::Task<Result<T>> detail::under_deadline(runtime::Task<Result<T>> work, CandidateChain& chain) {
  std::optional<Result<T>> outcome;
  co_await runtime::run_until(runtime::store_result(std::move(work), &outcome), chain.deadline);
  if (outcome) co_return std::move(*outcome);
  co_return err(chain.deadline_exceeded());
}

template <FailoverLoop Loop>
LoopResult<Loop> run_over_chain(const Client& client, CreateChatCompletionRequest& request,
                                CandidateChain& chain, Loop loop) {
  if (chain.size() < 2) return loop(client, request, chain);
  return detail::under_deadline(loop(client, request, chain), chain);
}

template <FailoverRoad Road, FailoverLoop Loop>
runtime::Task<Result<typename Road::Committed>> run_request(std::shared_ptr<const Client> client,
                                                            CreateChatCompletionRequest& request, Loop loop) {
  auto admitted = Road::admit(request);
  if (!admitted) co_return err(detail::masked(*client, std::move(admitted).error()));
  auto chain = detail::select(*client, request, Road::kSurfaces);
  if (!chain) co_return err(detail::masked(*client, std::move(chain).error()));
  auto result = co_await run_over_chain(*client, request, chain.value(), std::move(loop));
  if (!result) co_return err(detail::masked(*client, std::move(result).error()));
  co_return result;
}

}  // namespace sorvane::client
