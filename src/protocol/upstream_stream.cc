#include "protocol/upstream_stream.h"

#include <utility>

#include "http/exchange.h"
#include "protocol/upstream.h"

namespace sorvane::protocol {
namespace {

// The wait for one body piece, or none when there is no idle limit. A limit too long for the
// clock to count in nanoseconds is no practical limit.
std::optional<std::chrono::nanoseconds> idle_wait(std::optional<std::uint64_t> secs) {
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (!secs || *secs >= kLongest) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

}  // namespace

UpstreamStream::UpstreamStream(http::Response body, std::optional<std::string_view> terminator,
                               std::string_view provider, std::optional<std::uint64_t> idle_timeout_secs,
                               std::shared_ptr<const secrets::SecretSet> secrets)
    : body_(std::move(body)),
      decoder_(terminator ? std::optional<std::string>(*terminator) : std::nullopt),
      provider_(provider),
      idle_timeout_secs_(idle_timeout_secs),
      secrets_(std::move(secrets)) {
  // What the head told (the status, a retry hint, the request's id) was read as the stream opened;
  // the stream may stay open for minutes, and a real provider's head holds a few KiB.
  body_.drop_headers();
}

std::string_view UpstreamStream::error_text(std::string_view data, std::string& cut) const {
  return bounded_error_text(data, secrets_.get(), cut);
}

runtime::Task<Result<std::optional<std::string>>> UpstreamStream::next_event() {
  for (;;) {
    if (done_ || decoder_.done()) co_return std::optional<std::string>();
    if (body_ended_) {
      done_ = true;
      if (complete_) co_return std::optional<std::string>();
      co_return err(ClientError::stream_truncated(provider_));
    }
    Result<std::optional<std::string>, http::SseError> event = decoder_.next_event();
    if (!event) {
      done_ = true;
      co_return err(ClientError::decode(provider_, event.error().text()));
    }
    if (*event) co_return std::move(event).value();
    // The terminator may just have been read: that is the end, whether or not the upstream
    // closes its body promptly, so nothing more is read.
    if (decoder_.done()) continue;

    http::BodyPiece piece = co_await http::next_piece(body_, idle_wait(idle_timeout_secs_));
    switch (piece.kind) {
      case http::BodyPiece::Kind::Data:
        decoder_.append(piece.data);
        break;
      case http::BodyPiece::Kind::End:
        body_ended_ = true;
        // An event whose closing blank line never came is still delivered.
        if (std::optional<std::string> last = decoder_.finish_event()) co_return std::move(last);
        break;
      case http::BodyPiece::Kind::Failed:
        done_ = true;
        co_return err(ClientError::connection(provider_, std::move(piece.error.description)));
      case http::BodyPiece::Kind::IdleTimeout:
        done_ = true;
        co_return err(ClientError::stream_stalled(provider_, idle_timeout_secs_.value_or(0)));
    }
  }
}

}  // namespace sorvane::protocol
