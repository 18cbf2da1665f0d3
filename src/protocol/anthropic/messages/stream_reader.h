// The reader state of one Anthropic messages stream.
#pragma once

namespace sorvane::protocol {

// What an anthropic stream's reader keeps between events. Such a stream has no terminator
// event: it ends once a message_stop or error event has been read, whatever follows.
struct AnthropicStreamReader {
  bool stop_seen = false;  // a message_stop or error event has been read
};

}  // namespace sorvane::protocol
