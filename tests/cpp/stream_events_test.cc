// The event step shared by the stream readers: events in order, the protocol's end, and every
// way a stream breaks off, read from a real HTTP body.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http_test_server.h"
#include "protocol/openai_compat/chat_completions/stream_reader.h"
#include "protocol/upstream_stream.h"
#include "runtime/async.h"

namespace sorvane::protocol {
namespace {

using namespace std::chrono_literals;
using openai_compat::OpenAiCompatStreamReader;
using sorvane::testing::chunk;
using sorvane::testing::Connection;
using sorvane::testing::TestServer;

using sorvane::testing::kStreamHead;
// The provider name is part of the expected error texts below, as in "openai ended the stream
// before it was complete", so a new value here means new strings in the tables.
constexpr std::string_view kProvider = "openai";
// The terminator an openai_compat stream is opened with; an anthropic stream has none.
constexpr std::optional<std::string_view> kDone = OpenAiCompatStreamReader::kTerminator;
constexpr std::optional<std::string_view> kNoTerminator = std::nullopt;

// Holds a server handler at a chosen point until the test thread lets it go on. It opens once: a
// second open() would throw std::future_error, because a promise takes its value a single time.
struct Gate {
  std::promise<void> promise;
  // Initialised from the promise, so the promise has to stay declared before it.
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  // Gives false when the time runs out instead of hanging. The handlers below ignore the result,
  // so after a timeout they simply go on with their script and the test's own expectations decide.
  bool wait(std::chrono::milliseconds d = 5s) { return future.wait_for(d) == std::future_status::ready; }
};

// Sends one request and wraps the response in a stream whose body is still unread. A failed
// exchange throws, which gtest reports as a failure of the calling test, so callers need no check
// of their own.
UpstreamStream open_stream(const http::HttpClient& client, const TestServer& server,
                           std::optional<std::string_view> terminator,
                           std::optional<std::uint64_t> idle_secs = std::nullopt) {
  http::Request request;
  request.url = server.url("/chat/completions");
  request.body = R"({"stream":true})";
  auto sent = runtime::block_on(http::send(client, std::move(request)));
  if (!sent.ok()) throw std::runtime_error(sent.error().description);
  return UpstreamStream(std::move(sent).value(), terminator, kProvider, idle_secs);
}

// One step's outcome as text: the event, "<end>", or "<error Kind: message>".
std::string step(UpstreamStream& stream) {
  // The step has three outcomes: an error, an event, or an empty optional for the end. Each gets
  // its own text, so a whole stream can be compared as a list of strings.
  Result<std::optional<std::string>> r = runtime::block_on(stream.next_event());
  if (!r) return "<error " + std::string(kind_name(r.error().kind())) + ": " + r.error().message() + ">";
  // The first star opens the result and the second the optional, which is why the optional is
  // tested in between.
  return *r ? **r : "<end>";
}

// Goes on calling after an error or the end, which is how the tables pin down that an error comes
// once and that the end repeats.
std::vector<std::string> steps(UpstreamStream& stream, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(step(stream));
  return out;
}

// A server that sends `pieces` as chunks of one streamed body; `finish` ends the body properly,
// otherwise the connection is dropped after the pieces.
TestServer serve(std::vector<std::string> pieces, bool finish = true) {
  // The closure takes over the pieces, because the handler uses them after serve() has returned.
  return TestServer([pieces = std::move(pieces), finish](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead);
    for (const std::string& p : pieces) {
      c.write(chunk(p));
      // The pause makes it likely that the client reads each piece separately, so that events
      // split across pieces really arrive split. The expected results do not depend on it.
      std::this_thread::sleep_for(5ms);
    }
    // The zero-length chunk is what ends a chunked body properly. Without it the client sees a
    // body that breaks off, and the step gives a Connection error instead of StreamTruncated.
    if (finish) c.write("0\r\n\r\n");
  });
}

// The length of `expected` is also the number of steps taken, so a case tests what follows its
// error or end by listing more entries.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  bool finish;
  std::vector<std::string> expected;
};

// Runs one framing variation per case through a terminated stream. A data line counts once its
// line feed has arrived, even without the blank line: "data: y\n" still gives "y" and "data:
// [DONE]\n" still ends the stream. "data: [DONE]" without the line feed is no terminator, and the
// body's end is then truncation.
TEST(StreamEvents, OpenAiCompatBodies) {
  const std::string truncated = "<error StreamTruncated: openai ended the stream before it was complete>";
  // In the split case the pieces join to "data: {"a":1}\r\n\r\n", with one CRLF cut in half
  // between two pieces. In the UTF-8 case the index counts from the start of the line: "data: "
  // takes bytes 0 to 5, so the bad byte is at 6.
  const Case cases[] = {
      {"events then the terminator", {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\ndata: [DONE]\n\n"}, true,
       {"{\"a\":1}", "{\"b\":2}", "<end>", "<end>"}},
      {"an event split across pieces", {"da", "ta: {\"a\"", ":1}\r", "\n\r\n", "data: [DONE]\n\n"}, true,
       {"{\"a\":1}", "<end>"}},
      {"the terminator without its blank line", {"data: x\n\ndata: [DONE]\n"}, true, {"x", "<end>", "<end>"}},
      {"the terminator without its line feed", {"data: x\n\ndata: [DONE]"}, true, {"x", truncated, "<end>"}},
      {"no terminator", {"data: x\n\n", "data: y\n\n"}, true, {"x", "y", truncated, "<end>"}},
      {"a last event without its blank line", {"data: x\n\ndata: y\n"}, true, {"x", "y", truncated, "<end>"}},
      {"an empty body", {}, true, {truncated, "<end>"}},
      {"events after the terminator", {"data: x\n\ndata: [DONE]\n\ndata: y\n\n"}, true, {"x", "<end>", "<end>"}},
      {"comments and other fields", {": keep-alive\n\nevent: e\nid: 1\ndata: x\n\n", "data: [DONE]\n\n"}, true,
       {"x", "<end>"}},
      {"not UTF-8", {"data: x\n\n", "data: \xff\n\n"}, true,
       {"x", "<error Decode: could not decode openai response: invalid utf-8 sequence of 1 bytes from index 6>",
        "<end>"}},
      {"a body that breaks off", {"data: x\n\n"}, false,
       {"x", "<error Connection: network error talking to openai: error decoding response body>", "<end>"}},
  };
  // One client serves all cases, while each case has its own server and stream. The ten seconds
  // bound a whole exchange, so a hanging case fails instead of blocking the run.
  http::HttpClient client(http::Settings{10s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = serve(c.pieces, c.finish);
    UpstreamStream stream = open_stream(client, server, kDone);
    EXPECT_EQ(steps(stream, static_cast<int>(c.expected.size())), c.expected);
    EXPECT_TRUE(stream.done() || c.expected.back() == "<end>");
  }
}

// The openai_compat reader's outcome of one step: "<chunk ID>", "<end>" or "<error Kind code:
// message>".
std::string read_step(OpenAiCompatStreamReader& reader, UpstreamStream& stream) {
  // The reader pulls its events from the stream it is given, so one step here may fail in the
  // transport, in the provider's own error event or in decoding the chunk.
  Result<std::optional<gateway::GatewayChunk>> r = runtime::block_on(reader.next(stream));
  if (!r) {
    // Null when the error carries nothing from the provider, and then the error's own message is
    // printed. So a provider error reads "<error RateLimitExceeded rate_limit_exceeded: slow
    // down>", and a decode error has no code: "<error Decode: ...>".
    const UpstreamError* up = r.error().upstream_error();
    return "<error " + std::string(kind_name(r.error().kind())) + (up && up->code ? " " + *up->code : "") + ": " +
           (up ? up->message : r.error().message()) + ">";
  }
  return *r ? "<chunk " + (*r)->id + ">" : "<end>";
}

// An error event (named "error", or whose data is an error object without "choices") ends the
// stream with the provider's own error; every later step is the end.
TEST(StreamEvents, OpenAiCompatErrorEvents) {
  // The blank line stands in a separate ordinary literal, because a raw string would keep the
  // backslashes as text. The choices may be empty, since read_step prints only the id.
  const std::string chunk_a = R"(data: {"id":"a","object":"chat.completion.chunk","created":1,"model":"m","choices":[]})"
                              "\n\n";
  // Used both with and without the event name, to show that the two forms give the same kind, code
  // and message.
  const std::string tool_use_failed =
      R"({"error":{"message":"Tool call validation failed: tool get_file is not in request.tools","type":"invalid_request_error","code":"tool_use_failed"}})";
  // The decode errors point at the object's closing brace, where the missing `id` becomes certain:
  // {"errors":1} is 12 characters long, and the object with `error` beside `choices` is 38.
  const Case cases[] = {
      {"named error event after a chunk", {chunk_a, "event: error\ndata: " + tool_use_failed + "\n\n", "data: [DONE]\n\n"}, true,
       {"<chunk a>",
        "<error UpstreamInvalid tool_use_failed: Tool call validation failed: tool get_file is not in request.tools>",
        "<end>", "<end>"}},
      {"error object without an event name", {"data: " + tool_use_failed + "\n\n", chunk_a}, true,
       {"<error UpstreamInvalid tool_use_failed: Tool call validation failed: tool get_file is not in request.tools>",
        "<end>"}},
      {"rate limit inside the stream", {R"(data: {"error":{"message":"slow down","code":"rate_limit_exceeded"}})" "\n\n"}, true,
       {"<error RateLimitExceeded rate_limit_exceeded: slow down>", "<end>"}},
      {"named error event whose data is no JSON", {"event: error\ndata: upstream failure\n\n"}, true,
       {"<error UpstreamStatus: upstream failure>", "<end>"}},
      {"other event names read chunks", {"event: message\n" + chunk_a, "data: [DONE]\n\n"}, true, {"<chunk a>", "<end>"}},
      {"an error member beside choices is no error event",
       {R"(data: {"error":{"message":"m"},"choices":[]})" "\n\n"}, true,
       {"<error Decode: could not decode openai response: missing field `id` at line 1 column 38>", "<end>"}},
      {"other unreadable data stays a decode error", {"data: {\"errors\":1}\n\n"}, true,
       {"<error Decode: could not decode openai response: missing field `id` at line 1 column 12>", "<end>"}},
  };
  http::HttpClient client(http::Settings{10s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server = serve(c.pieces, c.finish);
    UpstreamStream stream = open_stream(client, server, kDone);
    OpenAiCompatStreamReader reader;
    std::vector<std::string> got;
    // Steps go on past the error, so a chunk or a terminator sent after the error event would show
    // up here if the reader still read it.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(read_step(reader, stream));
    EXPECT_EQ(got, c.expected);
  }
}

// Both halves read without a terminator: the first lets the body run out, the second has the
// reader declare the end.
TEST(StreamEvents, WithoutATerminatorAStreamEndsOnlyByItsReader) {
  http::HttpClient client(http::Settings{10s});
  {
    // No terminator: "[DONE]" is an ordinary event, and a body that ends is truncation.
    TestServer server = serve({"event: message_start\ndata: {}\n\n", "data: [DONE]\n\n"});
    UpstreamStream stream = open_stream(client, server, kNoTerminator);
    EXPECT_EQ(steps(stream, 4), (std::vector<std::string>{
                                    "{}", "[DONE]",
                                    "<error StreamTruncated: openai ended the stream before it was complete>",
                                    "<end>"}));
  }
  {
    // Once its reader has seen the stop event and finished it, the stream has ended whatever
    // follows.
    TestServer server = serve({"data: {\"type\":\"message_stop\"}\n\ndata: more\n\n"});
    UpstreamStream stream = open_stream(client, server, kNoTerminator);
    EXPECT_EQ(step(stream), "{\"type\":\"message_stop\"}");
    // "data: more" came in the same piece as the stop event and may already be buffered. After
    // finish() it must not be handed out, and the body's end must not be reported as truncation.
    stream.finish();
    EXPECT_EQ(steps(stream, 2), (std::vector<std::string>{"<end>", "<end>"}));
  }
}

TEST(StreamEvents, EventsArriveWhileTheBodyIsStillComing) {
  // Declared before the server, whose handler refers to them, so they are destroyed after it.
  Gate first_read, done;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("data: one\n\n"));
    first_read.wait();
    c.write(chunk("data: two\n\ndata: [DONE]\n\n"));
    done.wait();
    c.write("0\r\n\r\n");
  });
  http::HttpClient client(http::Settings{10s});
  UpstreamStream stream = open_stream(client, server, kDone);
  EXPECT_EQ(step(stream), "one");
  // Opened only after the first step has returned, so "one" was handed out before the server went
  // on to write "two".
  first_read.open();
  EXPECT_EQ(step(stream), "two");
  // The terminator is the end even while the upstream keeps its body open.
  EXPECT_EQ(step(stream), "<end>");
  // Opened after the end was read, so what ended the stream was the terminator and not the body's
  // last chunk.
  done.open();
}

// The server keeps the connection open and says nothing after "one", so the step can fail only by
// a time limit and not by a closed connection.
TEST(StreamEvents, SilenceLongerThanTheIdleLimitStallsTheStream) {
  Gate release;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("data: one\n\n"));
    release.wait(10s);
  });
  // Longer than the idle limit of one second, so the stall is reported and not the exchange's own
  // timeout, which would give a Connection error.
  http::HttpClient client(http::Settings{20s});
  UpstreamStream stream = open_stream(client, server, kDone, 1);
  EXPECT_EQ(step(stream), "one");
  EXPECT_EQ(step(stream), "<error StreamStalled: openai sent nothing for 1s>");
  EXPECT_EQ(step(stream), "<end>");
  // Lets the handler return at once instead of sitting out its ten seconds.
  release.open();
}

TEST(StreamEvents, TheWholeExchangeTimeoutEndsASilentStreamWithoutAnIdleLimit) {
  Gate release;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    c.write(kStreamHead + chunk("data: one\n\n"));
    release.wait(10s);
  });
  // This limit covers the exchange from its start, so "one" has to arrive within it too. When it
  // expires the step reports the same error as for a body that breaks off.
  http::HttpClient client(http::Settings{500ms});
  UpstreamStream stream = open_stream(client, server, kDone, std::nullopt);
  EXPECT_EQ(step(stream), "one");
  EXPECT_EQ(step(stream), "<error Connection: network error talking to openai: error decoding response body>");
  release.open();
}

TEST(StreamEvents, AnIdleLimitTooLongToCountIsNoLimit) {
  TestServer server = serve({"data: one\n\n", "data: [DONE]\n\n"});
  http::HttpClient client(http::Settings{10s});
  // UINT64_MAX seconds do not fit a signed 64-bit count of nanoseconds, which ends at about 292
  // years. An overflowed sum could lie in the past and stall the stream at once, so getting "one"
  // shows that the limit was dropped.
  UpstreamStream stream = open_stream(client, server, kDone, UINT64_MAX);
  EXPECT_EQ(steps(stream, 3), (std::vector<std::string>{"one", "<end>", "<end>"}));
}

TEST(StreamEvents, AnOpenStreamKeepsNoneOfItsHeadsHeaders) {
  // A real provider's head carries a few KiB of headers (rate limits, cookies, tracing), all read as
  // the stream opened; a stream may then stay open for minutes, thousands at once. (The C library's
  // counters do not see a sanitizer's allocator: there they stay at zero, and this checks nothing.)
  Gate done;
  TestServer server([&](Connection& c) {
    if (!c.read_request()) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
    // Each line is about 225 bytes, so forty of them make the roughly 9 KB that the check below
    // looks for.
    for (int i = 0; i < 40; ++i) head += "X-Ratelimit-Detail-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
    c.write(head + "\r\n" + chunk("data: one\n\n"));
    // `head` lives until the gate opens, so the release of the server's own copy does not fall
    // between the two readings.
    done.wait();
  });
  http::HttpClient client;
  http::Request request;
  request.url = server.url("/chat/completions");
  request.body = R"({"stream":true})";
  auto sent = runtime::block_on(http::send(client, std::move(request)));
  ASSERT_TRUE(sent.ok()) << sent.error().description;
  // The forty made here plus Content-Type and Transfer-Encoding. This proves that the headers were
  // held before the stream took over the response.
  ASSERT_EQ(sent.value().headers().entries().size(), 42u);
  // Adds the bytes in use on the heap to those in separately mapped blocks, so a large allocation
  // is counted wherever the C library put it. Read just before the move, so that the difference
  // belongs to the stream's constructor.
  const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  {
    UpstreamStream stream(std::move(sent).value(), kDone, kProvider, std::nullopt);
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    // More than 8000 bytes must be gone on balance, after whatever the stream itself allocated.
    // The header values alone are 40 times 200, or 8000 bytes, and their names come on top.
    if (before != 0) EXPECT_LT(after + 8000, before) << "the headers' ~9 KB were kept";
    EXPECT_EQ(steps(stream, 1), (std::vector<std::string>{"one"}));
  }
  done.open();
}

}  // namespace
}  // namespace sorvane::protocol
