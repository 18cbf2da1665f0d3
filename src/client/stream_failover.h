// Streams on the failover driver (client/failover.h): the stream road, which opens a stream with
// failover up to its first item, and the open stream that hands out the caller's chunks one step
// at a time.
//
// Failover happens only while a stream is being opened: a candidate is given up for an error of
// the whole-request failover set before it answers 2xx, and also for a stalled or truncated
// stream before its first item. The first item that is anything else (a chunk, the end, or
// another error) commits the stream to that candidate; the first step of the open stream hands
// it out. Every error after that belongs to the reader and finishes the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "client/failover.h"
#include "client/selection.h"
#include "error.h"
#include "gateway/types/response.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"
#include "gateway/openai_compat/api/chat_completions/stream_render.h"
#include "protocol/wire.h"
#include "runtime/async.h"
#include "secrets.h"

namespace sorvane {
class Client;
}

namespace sorvane::client {

// The end of a stream, as a first item.
struct StreamEnd {
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};

// What the first step of an open stream hands out before reading on: the rendered first chunk,
// the error held from the first read, or the end.
using FirstItem = std::variant<openai_compat::CreateChatCompletionStreamResponse, ClientError, StreamEnd>;

// A committed stream: the upstream stream's reader positioned after its first item, that item, and
// what rendering the rest for the caller needs (the tool-call index state of the caller's chunks,
// whatever the upstream protocol). Every chunk, the first included, is rendered for the caller
// by one function of this class. Used by one step at a time (the caller serialises the steps).
class OpenStream {
 public:
  // Commits to the stream of `reader`, whose first read gave `first`: a chunk, rendered now for the
  // caller with `model` set to `candidate` (the first chunk of an empty index state), the end, or
  // an error, held for the first step. `secrets` (the client's) masks every error the stream
  // hands out.
  OpenStream(protocol::StreamReader reader, Result<std::optional<gateway::GatewayChunk>> first,
             std::string candidate, std::string_view provider, std::shared_ptr<const secrets::SecretSet> secrets);

  OpenStream(OpenStream&&) noexcept = default;
  OpenStream& operator=(OpenStream&&) noexcept = default;

  // One step: the held first item if there is one (then never again), else the next item read
  // from upstream. A chunk is rendered for the caller with `model` set to the candidate's name;
  // none is the end of the stream; an error (masked with the client's secrets) finishes the
  // stream, so later steps return none.
  runtime::Task<Result<std::optional<openai_compat::CreateChatCompletionStreamResponse>>> next();

 private:
  // `chunk` as the caller receives it: rendered with the stream's index state, `model` the
  // candidate's name.
  openai_compat::CreateChatCompletionStreamResponse render(const gateway::GatewayChunk& chunk);

  protocol::StreamReader reader_;
  std::optional<FirstItem> first_;
  std::string candidate_;
  openai_compat::ToolCallIndexState chunk_state_;
  std::string_view provider_;
  std::shared_ptr<const secrets::SecretSet> secrets_;  // never null
};

// Streams: a request marked streamed (whatever `stream` said), resolved over the stream surfaces,
// committed to the first candidate that delivers a first item (see above).
struct StreamReply {
  // On the heap, as a whole reply (failover.h: WholeReply): each frame on the way up takes over a
  // pointer, not the open stream.
  using Committed = std::unique_ptr<OpenStream>;
  static constexpr std::span<const SurfacePreference> kSurfaces = registry::kStreamSurfaces;
  static constexpr bool kStreamed = true;
  static constexpr FailoverEvents kEvents{"failover candidate serving (stream)",
                                          "failover stream candidate failed, trying next",
                                          "failover stream candidate failed before its first chunk, trying next"};

  // Bounds every wait for body data of the streams it opens (none: no idle limit).
  std::optional<std::uint64_t> idle_timeout_secs;

  static Result<void> admit(openai_compat::CreateChatCompletionRequest& request);
  // The response wrapped in the reader of the candidate's protocol and its first item read: an
  // error that moves on before a first item gives the candidate up (dropping the stream closes its
  // connection); any other first item commits the stream (`OpenStream`), an error included.
  runtime::Task<Verdict<Committed>> commit(const Client& client, const Candidate& candidate, std::string_view name,
                                           Opened opened) const;
};

// Tries the chain's candidates in order until one answers 2xx and delivers its first item, then
// commits to it (the driver with StreamReply). `idle_timeout_secs` bounds every wait for body data
// of the streams it opens. The errors it returns are not masked yet: `open_stream` does that. The
// rendered request of every candidate must carry `stream: true`.
runtime::Task<Result<std::unique_ptr<OpenStream>>> stream_with_failover(
    const Client& client, openai_compat::CreateChatCompletionRequest& request, CandidateChain& chain,
    std::optional<std::uint64_t> idle_timeout_secs);

// The streamed operation on a parsed request: marks it streamed (whatever `stream` said), selects
// and resolves its models over the stream surfaces and opens the stream with
// `stream_with_failover` (under the failover deadline when there are two or more candidates,
// covering the opening only), with the client's `stream_read_timeout_secs` as the idle timeout. Its error carries no secret of the
// client (masked with `Client::secrets`). `request` is lent until the task has ended (as to
// `run_request`).
runtime::Task<Result<std::unique_ptr<OpenStream>>> open_stream(std::shared_ptr<const Client> client,
                                                               openai_compat::CreateChatCompletionRequest& request);

}  // namespace sorvane::client
