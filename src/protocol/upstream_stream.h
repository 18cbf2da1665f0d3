// One open streamed reply of an upstream provider, and the event step that every protocol's
// stream reader shares. Nothing here depends on the protocol: its event reader
// (protocol/stream_reader.h) owns the protocol's end-of-stream state, and its row opens the
// stream with its terminator, if it has one.
//
// A streamed request whose status was accepted keeps its HTTP response here, body unread. The
// body is pulled one piece at a time as the reader asks for it (the HTTP layer pauses the
// transfer meanwhile), split into server-sent events by the decoder, and each event text is
// handed to the protocol's reader. Every way a stream can break off is reported here, once,
// naming the provider: a failed body read (Connection), a line that is not UTF-8 or a line or
// event beyond the decoder's limit (Decode; reading stops there), a
// body that ends before the stream's end (StreamTruncated) and silence longer than the idle
// timeout (StreamStalled). A body that ends once the protocol's reader has found the events read
// so far complete (`set_complete`) ends the stream instead. After the end or any error the
// stream is finished and every later step returns the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "error.h"
#include "http/client.h"
#include "http/sse.h"
#include "runtime/async.h"
#include "secrets.h"

namespace sorvane::protocol {

class UpstreamStream {
 public:
  // Wraps a received 2xx response. `terminator` is the event text that ends the stream (none: the
  // stream ends by its reader's judgement of the events); `provider` is a process-lifetime text
  // (the roster's name); `idle_timeout_secs` bounds each wait for a body piece (none: no idle
  // limit).
  // `secrets` (may be null) are masked in an error event's text before it is cut to its limit.
  UpstreamStream(http::Response body, std::optional<std::string_view> terminator, std::string_view provider,
                 std::optional<std::uint64_t> idle_timeout_secs,
                 std::shared_ptr<const secrets::SecretSet> secrets = nullptr);

  UpstreamStream(UpstreamStream&&) noexcept = default;
  UpstreamStream& operator=(UpstreamStream&&) noexcept = default;

  std::string_view provider() const { return provider_; }

  // The data of an error event as it is classified (see bounded_error_text, protocol/upstream.h).
  std::string_view error_text(std::string_view data, std::string& cut) const;

  // True once the stream is finished: every later step returns the end.
  bool done() const { return done_; }
  // Marks the stream finished (a reader does so when an event it was handed fails to parse).
  void finish() { done_ = true; }
  // Whether the events read so far make a complete stream, as the protocol's reader judges them:
  // a body that ends then (without the terminator) is the end of the stream, not a truncation.
  void set_complete(bool complete) { complete_ = complete; }

  // The next event text. None is the end of the stream: the terminator was read, the body ended
  // while the stream was complete, or the stream is finished. An error finishes the stream; it is
  // returned once.
  runtime::Task<Result<std::optional<std::string>>> next_event();
  // The "event:" type of the event text last returned by `next_event`; empty when it had none.
  std::string_view event_type() const { return decoder_.event_type(); }

 private:
  http::Response body_;
  http::SseDecoder decoder_;
  std::string_view provider_;
  std::optional<std::uint64_t> idle_timeout_secs_;
  std::shared_ptr<const secrets::SecretSet> secrets_;
  bool done_ = false;
  bool body_ended_ = false;
  bool complete_ = false;
};

}  // namespace sorvane::protocol
