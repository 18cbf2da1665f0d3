// One open streamed reply of an upstream provider, and the event step that both stream
// readers share.
//
// A streamed request whose status was accepted keeps its HTTP response here, body unread. The
// body is pulled one piece at a time as the reader asks for it (the HTTP layer pauses the
// transfer meanwhile), split into server-sent events by the decoder, and each event text is
// handed to the protocol's reader. Every way a stream can break off is reported here, once,
// naming the provider: a failed body read (Connection), a line that is not UTF-8 (Decode), a
// body that ends before the protocol's end (StreamTruncated) and silence longer than the idle
// timeout (StreamStalled). After the end or any error the stream is finished and every later
// step returns the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "http/client.h"
#include "http/sse.h"
#include "registry/lookup.h"
#include "runtime/async.h"

namespace sorvane::protocol {

using registry::Protocol;

// The terminator event of an OpenAI-compatible stream.
inline constexpr std::string_view kOpenAiCompatTerminator = "[DONE]";

class UpstreamStream {
 public:
  // Wraps a received 2xx response. `provider` is a process-lifetime text (the roster's name);
  // `idle_timeout_secs` bounds each wait for a body piece (none: no idle limit).
  UpstreamStream(http::Response body, Protocol protocol, std::string_view provider,
                 std::optional<std::uint64_t> idle_timeout_secs);

  UpstreamStream(UpstreamStream&&) noexcept = default;
  UpstreamStream& operator=(UpstreamStream&&) noexcept = default;

  Protocol protocol() const { return protocol_; }
  std::string_view provider() const { return provider_; }
  std::optional<std::uint64_t> idle_timeout_secs() const { return idle_timeout_secs_; }

  // True once the stream is finished: every later step returns the end.
  bool done() const { return done_; }
  // Marks the stream finished (a reader does so when an event it was handed fails to parse).
  void finish() { done_ = true; }

  // Anthropic only: a message_stop or error event has been read, so the stream has ended.
  bool stop_seen() const { return stop_seen_; }
  void mark_stop_seen() { stop_seen_ = true; }

  // The next event text. None is the end of the stream: the protocol's end was reached (the
  // terminator, or the stop event that its reader marked), or the stream is finished. An error
  // finishes the stream; it is returned once.
  runtime::Task<Result<std::optional<std::string>>> next_event();

 private:
  // The protocol's own end: the terminator read (openai_compat) or a stop event (anthropic).
  bool protocol_ended() const;

  http::Response body_;
  http::SseDecoder decoder_;
  Protocol protocol_;
  std::string_view provider_;
  std::optional<std::uint64_t> idle_timeout_secs_;
  bool done_ = false;
  bool body_ended_ = false;
  bool stop_seen_ = false;
};

}  // namespace sorvane::protocol
