// Opening a streamed request with failover up to its first item, and the open stream's steps,
// against local servers: which failures move on (with their log events), what commits the
// stream, what its steps hand out, the deadline, and the stream's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/stream_failover.h"
#include "client_support.h"
#include "http_test_server.h"
#include "json_client.h"
#include "json_stream.h"
#include "runtime/async.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::chunk;
using sorvane::testing::Connection;
using sorvane::testing::LogCapture;
using sorvane::testing::make_client;
using sorvane::testing::plain_response;
using sorvane::testing::RecordedRequest;
using sorvane::testing::TempFile;
using sorvane::testing::TestServer;

// The limit of 100 output tokens comes back in the anthropic test, where the upstream body must
// carry "max_tokens":100 although the caller gave no limit.
const std::string kRoster =
    sorvane::testing::alpha_beta_roster(/*stream=*/true, "        capabilities:\n          max_output_tokens: 100\n");

// Every reply closes its connection, so no server thread waits on a pooled connection.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";

// An upstream chunk in the caller's member order, so that the caller's chunk is the same text
// with its model replaced.
std::string chunk_json(const std::string& id, const std::string& content, const std::string& model) {
  // The id, content and model go in unescaped, so they must not contain quotes or backslashes. A
  // test sends chunk_json("c1", "He", "up") and expects chunk_json("c1", "He", "alpha/m") back,
  // compared as whole text.
  return R"({"id":")" + id + R"(","choices":[{"delta":{"content":")" + content +
         R"("},"finish_reason":null,"index":0}],"created":1,"model":")" + model + R"(","object":"chat.completion.chunk"})";
}
// Frames one line of data. A line feed inside the data would split it into a second line that is
// no longer part of the field.
std::string event(const std::string& data) { return "data: " + data + "\n\n"; }

// What one upstream does with each request it reads.
using Script = std::function<void(Connection&)>;

// A server that runs `script` for each request (one per connection) and records the bodies.
struct Upstream {
  // The handler keeps `this`, so the object must stay where it was built; its mutex already rules
  // out copying and moving. The request is recorded before the script replies, so a caller that
  // has seen any part of a reply can count on requests() including it.
  explicit Upstream(Script script)
      : server([this, script = std::move(script)](Connection& c) {
          auto request = c.read_request();
          if (!request) return;
          {
            // The lock ends before the script runs. A script may block for seconds, and requests()
            // must not wait for it.
            std::lock_guard lock(mutex);
            bodies.push_back(request->body);
          }
          script(c);
        }) {}
  // Takes the lock because handlers append to the list on the server's side while the test asks.
  int requests() {
    std::lock_guard lock(mutex);
    return static_cast<int>(bodies.size());
  }
  std::mutex mutex;
  std::vector<std::string> bodies;
  // Declared last, so it starts after the mutex and the list its handler uses exist, and is
  // destroyed before them.
  TestServer server;
};

// A streamed reply of `pieces` (one chunk each); the body ends properly unless `drop`.
Script stream_reply(std::vector<std::string> pieces, bool drop = false, std::chrono::milliseconds gap = 0ms) {
  // The closure owns its pieces and only reads them, so the same script can answer any number of
  // requests.
  return [pieces = std::move(pieces), drop, gap](Connection& c) {
    c.write(kStreamHead);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The gap falls between pieces and not before the first: three pieces with a gap of 20ms
      // take two pauses.
      if (i && gap.count()) std::this_thread::sleep_for(gap);
      c.write(chunk(pieces[i]));
    }
    // Closing without the zero-length chunk makes the client report a broken body. With that chunk
    // the body is whole, and only the protocol can find it truncated.
    if (drop) c.close();
    else c.write("0\r\n\r\n");
  };
}
Script whole_reply(int status, std::string body) {
  // The reply is rendered once, when the script is made, and then written unchanged for each
  // request.
  return [text = plain_response(status, body, "Connection: close\r\n")](Connection& c) { c.write(text); };
}
// Answers 200 and then sends nothing until the peer goes away (bounded).
Script silent_stream() {
  return [](Connection& c) {
    c.write(kStreamHead);
    // Returns early when the client abandons the transfer, so a test that fails over or times out
    // does not hold the handler for the full ten seconds.
    c.peer_closes(10s);
    c.close();
  };
}

// A caller that passes `error` expects a failure and gets its record there. Without it a failure
// is added to the test at once. Null comes back either way, so the result has to be checked before
// it is stepped.
std::shared_ptr<SharedStream> open(std::shared_ptr<const Client> client, const std::string& request,
                                   std::string* error = nullptr) {
  auto opened = runtime::block_on(chat_completions_stream_json(std::move(client), request));
  if (!opened) {
    if (error) *error = opened.error();
    else ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return std::move(opened).value();
}

// One step as text: the chunk, "<none>", or "<error {record}>".
std::string step(const std::shared_ptr<SharedStream>& stream) {
  // An error here is already the JSON text of the record, so tests can compare it whole or by its
  // beginning.
  auto r = runtime::block_on(next_chunk_json(stream));
  if (!r) return "<error " + r.error() + ">";
  return r.value() ? *r.value() : "<none>";
}

// A list of models forms a chain with failover, while kOne names a single model. The form also
// decides how a failure is reported: the exhausted chain for the list, the model's own error for
// the single one.
constexpr const char* kTwo = R"({"models":["alpha/m","beta/m"],"messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kOne = R"({"model":"alpha/m","messages":[{"role":"user","content":"hi"}]})";

// A stream of kTwo opened on alpha (running `upstream`), beta behind it ready to serve.
struct CommittedStream {
  // The members are initialised in the order they are declared, so both servers are up before the
  // stream is opened against them. The fixture keeps no client, and the stream is null if the
  // opening failed.
  CommittedStream(const TempFile& roster, const Script& upstream)
      : alpha(upstream),
        beta(stream_reply({"data: [DONE]\n\n"})),
        stream(open(make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1")), kTwo)) {}
  Upstream alpha;
  Upstream beta;
  // Declared last, so it is dropped first and closes its transfer while the servers still exist.
  std::shared_ptr<SharedStream> stream;
};

TEST(StreamFailover, ChunksReachTheCallerInOrderWithTheRequestedModelThenTheEnd) {
  TempFile roster(kRoster);
  Upstream alpha(stream_reply({event(chunk_json("c1", "He", "up")), event(chunk_json("c1", "llo", "up")),
                               "data: [DONE]\n\n"}));
  // Both providers point at the same server, because this request names only alpha and beta plays
  // no part.
  auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
  LogCapture logs;
  // Goes through the member left out, false, null and true. The entry point asks for a stream by
  // itself, so all four must behave alike.
  for (const char* stream_member : {"", R"("stream":false,)", R"("stream":null,)", R"("stream":true,)"}) {
    SCOPED_TRACE(stream_member);
    std::string request = std::string(R"({"model":"alpha/m",)") + stream_member + R"("messages":[{"role":"user","content":"hi"}]})";
    auto stream = open(client, request);
    ASSERT_TRUE(stream);
    EXPECT_EQ(step(stream), chunk_json("c1", "He", "alpha/m"));
    EXPECT_EQ(step(stream), chunk_json("c1", "llo", "alpha/m"));
    EXPECT_EQ(step(stream), "<none>");
    // A second step after the end checks that the end repeats and is not turned into an error.
    EXPECT_EQ(step(stream), "<none>");
  }
  // Whatever the caller wrote, the upstream is asked for a stream.
  ASSERT_EQ(alpha.requests(), 4);
  for (const auto& body : alpha.bodies) EXPECT_NE(body.find(R"("stream":true)"), std::string::npos) << body;
  auto events = logs.from("sorvane::client");
  // One event for each of the four requests: serving is logged when the stream opens, and neither
  // the chunks nor the end add another.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "failover candidate serving (stream)");
  EXPECT_EQ(events[0].field("candidate"), "alpha/m");
}

struct MoveOnCase {
  const char* name;
  Script first;
  const char* message;  // the WARN event's message
  std::string error;    // the error field (a prefix of it for connection errors)
};

// Each case gives alpha one way to fail before it has handed out an item. The caller must see only
// beta's chunk, and the log must hold one warning for alpha followed by the serving event for
// beta.
TEST(StreamFailover, FailuresBeforeTheFirstChunkMoveOnToTheNextCandidate) {
  TempFile roster(kRoster);
  // Logged when the candidate never gave a stream, as with an error status. The text below is for
  // a candidate that answered 200 and then failed before its first item. The table keeps c_str()
  // pointers into both strings, so they must outlive it.
  const std::string opening = "failover stream candidate failed, trying next";
  const std::string before_first = "failover stream candidate failed before its first chunk, trying next";
  // ": hello" is an event-stream comment and gives no event, so a body with nothing else fails
  // before its first chunk.
  const MoveOnCase cases[] = {
      {"429", whole_reply(429, R"({"error":{"message":"slow down"}})"), opening.c_str(),
       "alpha returned HTTP 429: slow down"},
      {"503", whole_reply(503, R"({"error":{"message":"busy"}})"), opening.c_str(), "alpha"},
      {"500", whole_reply(500, "oops"), opening.c_str(), "alpha"},
      {"truncated before any chunk", stream_reply({": hello\n\n"}), before_first.c_str(),
       "alpha ended the stream before it was complete"},
      {"[DONE] without its line feed", stream_reply({"data: [DONE]"}), before_first.c_str(),
       "alpha ended the stream before it was complete"},
      {"broken before any chunk", stream_reply({": hello\n\n"}, /*drop=*/true), before_first.c_str(),
       "network error talking to alpha: error decoding response body"},
      {"stalled", silent_stream(), before_first.c_str(), "alpha sent nothing for 1s"},
  };
  for (const MoveOnCase& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream alpha(c.first);
    Upstream beta(stream_reply({event(chunk_json("b1", "hi", "up")), "data: [DONE]\n\n"}));
    // The read timeout of one second is there for the stalled case, whose server would otherwise
    // stay silent for up to ten.
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"), R"(,"stream_read_timeout_secs":1)");
    LogCapture logs;
    auto stream = open(client, kTwo);
    ASSERT_TRUE(stream);
    EXPECT_EQ(step(stream), chunk_json("b1", "hi", "beta/m"));
    EXPECT_EQ(step(stream), "<none>");
    // Exactly one request means the failed candidate was not tried a second time before the chain
    // moved on.
    EXPECT_EQ(alpha.requests(), 1);
    EXPECT_EQ(beta.requests(), 1);
    auto events = logs.from("sorvane::client");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].field("candidate"), "alpha/m");
    // rfind with position 0 tests only for a beginning, so the case for 503 can ask for no more
    // than "alpha" while others give the full text.
    EXPECT_EQ(events[0].field("error").value_or("").rfind(c.error, 0), 0u) << *events[0].field("error");
    EXPECT_EQ(events[1].message, "failover candidate serving (stream)");
    EXPECT_EQ(events[1].field("candidate"), "beta/m");
  }
}

TEST(StreamFailover, AnUnreachableCandidateMovesOn) {
  TempFile roster(kRoster);
  Upstream beta(stream_reply({event(chunk_json("b1", "hi", "up")), "data: [DONE]\n\n"}));
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails at
  // once instead of waiting for a timeout.
  auto client = make_client(roster, "http://127.0.0.1:1/v1", beta.server.url("/v1"));
  LogCapture logs;
  auto stream = open(client, kTwo);
  ASSERT_TRUE(stream);
  EXPECT_EQ(step(stream), chunk_json("b1", "hi", "beta/m"));
  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "failover stream candidate failed, trying next");
  // The url in the message is the one actually requested: the roster's base with /chat/completions
  // appended.
  EXPECT_EQ(events[0].field("error"),
            "network error talking to alpha: error sending request for url (http://127.0.0.1:1/v1/chat/completions)");
}

// "x" is a complete event but not JSON. Reading it is enough to commit alpha, so the decode error
// belongs to the caller and is no reason to fail over.
TEST(StreamFailover, AnUndecodableFirstChunkCommitsTheStreamAndIsRaisedByTheFirstStep) {
  TempFile roster(kRoster);
  Upstream alpha(stream_reply({event("x"), event(chunk_json("a", "x", "up")), "data: [DONE]\n\n"}));
  Upstream beta(stream_reply({"data: [DONE]\n\n"}));
  auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
  LogCapture logs;
  auto stream = open(client, kTwo);
  ASSERT_TRUE(stream);
  // Asked before the first step, to show that the decision was made while opening.
  EXPECT_EQ(beta.requests(), 0);
  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "failover candidate serving (stream)");
  EXPECT_EQ(events[0].field("candidate"), "alpha/m");
  const std::string first = step(stream);
  EXPECT_EQ(first.rfind(R"(<error {"class":"internal_server","status":502,"headers":{},"error":{"message":"could not decode alpha response: expected value at line 1 column 1")", 0), 0u) << first;
  EXPECT_NE(first.find(R"("code":"decode_error")"), std::string::npos) << first;
  // The valid chunk that alpha sent after "x" is not handed out: a decode error ends the stream.
  EXPECT_EQ(step(stream), "<none>");
  EXPECT_EQ(step(stream), "<none>");
}

TEST(StreamFailover, OnlyTheTerminatorCommitsTheStreamWithTheEnd) {
  TempFile roster(kRoster);
  Upstream alpha(stream_reply({"data: [DONE]\n\n"}));
  auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
  LogCapture logs;
  // The request lists both candidates, so a failover would show as a second request or a warning.
  // The stream has no chunk at all, yet it opens successfully and its first step is the end.
  auto stream = open(client, kTwo);
  ASSERT_TRUE(stream);
  // The end commits the first candidate like a chunk does.
  auto events = logs.from("sorvane::client");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "failover candidate serving (stream)");
  EXPECT_EQ(events[0].field("candidate"), "alpha/m");
  EXPECT_EQ(step(stream), "<none>");
  EXPECT_EQ(step(stream), "<none>");
  EXPECT_EQ(alpha.requests(), 1);
}

// After a chunk has reached the caller, another candidate could only start the answer again. So
// the failure is handed to the caller, and beta must stay without a request.
TEST(StreamFailover, AnErrorAfterTheFirstChunkIsRaisedOnceThenTheStreamEnds) {
  TempFile roster(kRoster);
  // The complete record, compared character by character. A truncated stream counts as the
  // upstream's fault with status 502, while a broken connection, further down, has no status at
  // all.
  const std::string truncated =
      R"(<error {"class":"internal_server","status":502,"headers":{},"error":{"message":"alpha ended the stream before it was complete","type":"api_error","param":null,"code":"stream_truncated"}}>)";
  struct Case {
    const char* name;
    Script upstream;
    std::string error;
  } cases[] = {
      {"truncated", stream_reply({event(chunk_json("a", "1", "up")), event(chunk_json("a", "2", "up"))}), truncated},
      {"[DONE] without its line feed",
       stream_reply({event(chunk_json("a", "1", "up")), event(chunk_json("a", "2", "up")), "data: [DONE]"}), truncated},
      {"broken", stream_reply({event(chunk_json("a", "1", "up")), event(chunk_json("a", "2", "up"))}, true),
       R"(<error {"class":"api_connection","status":null,"headers":{},"error":{"message":"network error talking to alpha: error decoding response body","type":"api_connection_error","param":null,"code":"connection_error"}}>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers and a new stream for each case, so the request count of beta starts from zero.
    CommittedStream s(roster, c.upstream);
    ASSERT_TRUE(s.stream);
    EXPECT_EQ(step(s.stream), chunk_json("a", "1", "alpha/m"));
    EXPECT_EQ(step(s.stream), chunk_json("a", "2", "alpha/m"));
    // Two chunks were already taken, so this is the point where alpha's body ends. The next step
    // gives the plain end, which shows that the error is not repeated.
    EXPECT_EQ(step(s.stream), c.error);
    EXPECT_EQ(step(s.stream), "<none>");
    EXPECT_EQ(s.beta.requests(), 0);
  }
}

// A chunk whose choices are (index, finish reason or none), as data text.
std::string choices_chunk(std::vector<std::pair<int, std::optional<std::string>>> choices,
                          std::string_view object = "chat.completion.chunk") {
  std::string list;
  for (const auto& [index, finish] : choices) {
    // A comma goes before every choice but the first, and an empty list gives "choices":[].
    if (!list.empty()) list += ',';
    // A missing reason is written as null and an empty one as "", which lets a test send both. For
    // example {{0, "stop"}} becomes {"index":0,"delta":{"content":"x"},"finish_reason":"stop"}.
    list += R"({"index":)" + std::to_string(index) + R"(,"delta":{"content":"x"},"finish_reason":)" +
            (finish ? "\"" + *finish + "\"" : std::string("null")) + "}";
  }
  return R"({"id":"c","object":")" + std::string(object) + R"(","created":1,"model":"up","choices":[)" + list + "]}";
}

TEST(StreamFailover, ABodyThatEndsOnceEveryChoiceHasFinishedIsComplete) {
  // Some providers end the body after the chunk that finishes the last choice (or after one more
  // with the usage) without "[DONE]": the stream is complete then. Ending before that is still a
  // truncation, and a broken body still a network error.
  TempFile roster(kRoster);
  const std::string truncated =
      R"(<error {"class":"internal_server","status":502,"headers":{},"error":{"message":"alpha ended the stream before it was complete","type":"api_error","param":null,"code":"stream_truncated"}}>)";
  // Has no choices, so it neither finishes one nor reopens one. After a finished choice it leaves
  // the stream complete; alone it leaves a stream that never had a choice, and that is truncated.
  const std::string usage_only =
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"up","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  // The same framing as event() but with CRLF line ends.
  auto crlf = [](const std::string& data) { return "data: " + data + "\r\n\r\n"; };
  // `chunks` is the number of steps that must give a chunk before the one that gives `end`.
  const struct Case {
    const char* name;
    Script upstream;
    std::size_t chunks;
    std::string end;
  } cases[] = {
      {"the one choice finished", stream_reply({event(choices_chunk({{0, std::nullopt}})), event(choices_chunk({{0, "stop"}}))}), 2,
       "<none>"},
      {"then a usage chunk", stream_reply({event(choices_chunk({{0, "stop"}})), event(usage_only)}), 2, "<none>"},
      {"CRLF framing, a last event of its own kind",
       stream_reply({crlf(choices_chunk({{0, std::nullopt}})), crlf(choices_chunk({{0, "stop"}}, "chat.completion.done"))}), 2,
       "<none>"},
      {"a finished choice stays finished", stream_reply({event(choices_chunk({{0, "length"}})), event(choices_chunk({{0, std::nullopt}}))}),
       2, "<none>"},
      {"both of two choices finished",
       stream_reply({event(choices_chunk({{0, std::nullopt}, {1, std::nullopt}})), event(choices_chunk({{1, "stop"}})),
                     event(choices_chunk({{0, "stop"}}))}),
       3, "<none>"},
      {"one of two choices finished",
       stream_reply({event(choices_chunk({{0, std::nullopt}, {1, std::nullopt}})), event(choices_chunk({{0, "stop"}}))}), 2,
       truncated},
      {"an empty finish reason is none", stream_reply({event(choices_chunk({{0, ""}}))}), 1, truncated},
      {"no choice at all", stream_reply({event(usage_only)}), 1, truncated},
      {"broken after the last choice finished", stream_reply({event(choices_chunk({{0, "stop"}}))}, true), 1,
       R"(<error {"class":"api_connection","status":null,"headers":{},"error":{"message":"network error talking to alpha: error decoding response body","type":"api_connection_error","param":null,"code":"connection_error"}}>)"},
  };
  // With two choices, the first chunk announces 0 and 1, the second finishes 1 and the third
  // finishes 0, so the body may end there. In the next case only 0 is finished and 1 is still
  // open, so the same ending is truncation. A later null does not undo "length", and "" does not
  // finish a choice.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommittedStream s(roster, c.upstream);
    ASSERT_TRUE(s.stream);
    for (std::size_t i = 0; i < c.chunks; ++i) EXPECT_EQ(step(s.stream).rfind(R"({"id":"c",)", 0), 0u) << i;
    EXPECT_EQ(step(s.stream), c.end);
    EXPECT_EQ(step(s.stream), "<none>");
    EXPECT_EQ(s.beta.requests(), 0);
  }
}

// Covers openings that fail for good: a status that must not move on, and a chain in which nobody
// is left.
TEST(StreamFailover, ErrorsThatEndTheRequestAndExhaustedChains) {
  TempFile roster(kRoster);
  {
    // Outside the failover set: the request ends, the next candidate is never tried.
    Upstream alpha(whole_reply(400, R"({"error":{"message":"bad","type":"invalid_request_error"}})"));
    Upstream beta(stream_reply({"data: [DONE]\n\n"}));
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    std::string error;
    EXPECT_FALSE(open(client, kTwo, &error));
    EXPECT_NE(error.find(R"("status":400)"), std::string::npos) << error;
    EXPECT_NE(error.find("alpha returned HTTP 400: bad"), std::string::npos) << error;
    // A 400 blames the request itself, which is why beta must see nothing of it, unlike the 429
    // and 503 of the cases that move on.
    EXPECT_EQ(beta.requests(), 0);
  }
  {
    // A single model reports its own failure; a models list the exhausted chain.
    Upstream alpha(whole_reply(429, R"({"error":{"message":"slow down"}})"));
    Upstream beta(whole_reply(503, R"({"error":{"message":"busy"}})"));
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    std::string error;
    // The same two servers answer both requests. The single model gives alpha's 429 with its own
    // class, while the list tries alpha and then beta and names both in one error.
    EXPECT_FALSE(open(client, kOne, &error));
    EXPECT_EQ(error.rfind(R"({"class":"rate_limit","status":429,)", 0), 0u) << error;
    EXPECT_FALSE(open(client, kTwo, &error));
    EXPECT_NE(error.find(R"("code":"candidates_exhausted")"), std::string::npos) << error;
    EXPECT_NE(error.find("alpha/m"), std::string::npos) << error;
    EXPECT_NE(error.find("beta/m"), std::string::npos) << error;
  }
}

// An anthropic event as its server-sent event: the `event:` line, then the data.
std::string anthropic_event(const std::string& type, const std::string& data) {
  // event() adds the data line and the blank line that closes the event, so the name and the data
  // belong together.
  return "event: " + type + "\n" + event(data);
}

// The same roster holds an anthropic model beside the compatible ones. Its events go through a
// different reader, but the caller must notice neither in the shape of the chunks nor in the rules
// of failover.
TEST(StreamFailover, AnAnthropicCandidateStreamsItsEventsAndFailsOverLikeAnyOther) {
  TempFile roster(kRoster);
  const std::string start =
      anthropic_event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                                       R"("role":"assistant","content":[],"model":"claude-up","stop_reason":null,)"
                                       R"("stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}}})");
  const std::string text =
      anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":0,)"
                                             R"("delta":{"type":"text_delta","text":"Hi"}})");
  const std::string stop = anthropic_event("message_stop", R"({"type":"message_stop"})");
  const std::string overloaded =
      anthropic_event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})");
  {
    // An error event before the first chunk that moves on; the next candidate serves.
    Upstream alpha(stream_reply({overloaded}));
    Upstream beta(stream_reply({event(chunk_json("c1", "one", "up")), "data: [DONE]\n\n"}));
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    LogCapture logs;
    // The first model in the chain is the anthropic one, and the second speaks the other protocol,
    // so this failover also crosses protocols.
    auto stream = open(client, R"({"models":["alpha/claude","beta/m"],"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(stream);
    EXPECT_EQ(step(stream), chunk_json("c1", "one", "beta/m"));
    auto events = logs.from("sorvane::client");
    ASSERT_EQ(events.size(), 2u);
    // The upstream answered 200 and failed inside its stream, so the warning is the one for a
    // failure before the first chunk.
    EXPECT_EQ(events[0].message, "failover stream candidate failed before its first chunk, trying next");
    EXPECT_EQ(alpha.requests(), 1);
  }
  {
    // The anthropic candidate serves: its events become the caller's chunks, the ping and the
    // message_stop give none, nothing after message_stop is read.
    Upstream alpha(stream_reply({start, anthropic_event("ping", R"({"type":"ping"})"), text, stop,
                                 event(chunk_json("c1", "never", "up"))}));
    Upstream beta(stream_reply({"data: [DONE]\n\n"}));
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    auto stream = open(client, R"({"models":["alpha/claude","beta/m"],"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(stream);
    // message_start becomes a chunk with only the role. It carries the id that later chunks repeat
    // and no time, hence "created":0, and the model is the name the caller asked for, not
    // "claude-up".
    EXPECT_EQ(step(stream), R"({"id":"msg_1","choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}],)"
                            R"("created":0,"model":"alpha/claude","object":"chat.completion.chunk"})");
    EXPECT_EQ(step(stream), R"({"id":"msg_1","choices":[{"delta":{"content":"Hi"},"finish_reason":null,"index":0}],)"
                            R"("created":0,"model":"alpha/claude","object":"chat.completion.chunk"})");
    // Two steps gave the role and the text. The ping between them was passed over within a step,
    // and the chunk sent after message_stop must not appear here.
    EXPECT_EQ(step(stream), "<none>");
    EXPECT_EQ(step(stream), "<none>");
    ASSERT_EQ(alpha.bodies.size(), 1u);
    // The provider prefix is gone from the model, and max_tokens is the roster's 100, because the
    // request set no limit of its own.
    EXPECT_EQ(alpha.bodies[0],
              R"({"model":"claude","messages":[{"role":"user","content":"hi"}],"max_tokens":100,"stream":true})");
    EXPECT_EQ(beta.requests(), 0);
  }
  {
    // The OpenAI-only parameters are refused first, as for whole requests: nothing is sent.
    Upstream alpha(stream_reply({start, stop}));
    auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
    std::string error;
    EXPECT_FALSE(open(client, R"({"model":"alpha/claude","seed":1,"messages":[{"role":"user","content":"hi"}]})", &error));
    EXPECT_NE(error.find("seed"), std::string::npos) << error;
    EXPECT_NE(error.find(R"("status":400)"), std::string::npos) << error;
    // The 400 was made on the client's side, so the server must not have been contacted.
    EXPECT_EQ(alpha.requests(), 0);
  }
}

// Opens with the chain's deadline moved to `deadline_in` from now.
Result<client::StreamReply::Committed> open_with_deadline(const Client& c, std::chrono::milliseconds deadline_in) {
  // Goes through the stages of an opening by hand, parse, resolve and run, because the deadline
  // can be replaced only between the last two.
  auto request = parse_chat_request(kTwo);
  EXPECT_TRUE(request.ok());
  // Set here because this path does not go through chat_completions_stream_json, which asks for a
  // stream whatever the caller wrote.
  request->stream = true;
  auto models = client::requested_models(request->model, request->models);
  auto chain = client::resolve_candidates(c, models.value(), registry::kStreamSurfaces);
  EXPECT_TRUE(chain.ok());
  // Counted from after the resolving, so the time spent on parsing does not shorten it.
  chain->deadline = std::chrono::steady_clock::now() + deadline_in;
  // The lambda captures nothing and takes the request and the chain by value, so both live in the
  // coroutine's frame for as long as it runs. Captures would belong to the lambda object instead.
  // The client is a reference, which holds because block_on returns only when the task is done.
  return runtime::block_on([](const Client& c, openai_compat::CreateChatCompletionRequest r,
                              client::CandidateChain chain) -> runtime::Task<Result<client::StreamReply::Committed>> {
    co_return co_await client::run_over_chain(
        c, r, chain, [](const Client& c, openai_compat::CreateChatCompletionRequest& r, client::CandidateChain& chain) {
          return client::stream_with_failover(c, r, chain, c.stream_read_timeout_secs());
        });
  }(c, std::move(request).value(), std::move(chain).value()));
}

TEST(StreamFailover, TheDeadlineCoversOnlyTheOpening) {
  TempFile roster(kRoster);
  {
    // A first candidate that answers 200 and then stays silent past the deadline.
    Upstream alpha(silent_stream());
    Upstream beta(stream_reply({"data: [DONE]\n\n"}));
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    // Far shorter than the ten seconds for which alpha stays silent, so the deadline is what ends
    // the opening.
    auto opened = open_with_deadline(*client, 300ms);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ClientError::Kind::DeadlineExceeded);
    // Alpha was abandoned while waiting and had not failed, so it is not listed as an attempt.
    EXPECT_EQ(opened.error().attempts()->size(), 0u);
    EXPECT_EQ(beta.requests(), 0);
  }
  {
    // A failed first candidate is among the attempts the deadline error carries.
    Upstream alpha(whole_reply(429, R"({"error":{"message":"slow down"}})"));
    Upstream beta(silent_stream());
    auto client = make_client(roster, alpha.server.url("/v1"), beta.server.url("/v1"));
    auto opened = open_with_deadline(*client, 300ms);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ClientError::Kind::DeadlineExceeded);
    // Alpha's 429 is the one recorded failure. Beta was still silent when the time ran out and is
    // not listed, as alpha was not in the block above.
    ASSERT_EQ(opened.error().attempts()->size(), 1u);
    EXPECT_EQ((*opened.error().attempts())[0].candidate, "alpha/m");
  }
  {
    // Once the first chunk is in hand, the stream outlives the deadline.
    std::promise<void> deadline_passed;
    auto passed = deadline_passed.get_future().share();
    Upstream alpha([&](Connection& c) {
      c.write(kStreamHead + chunk(event(chunk_json("a", "1", "up"))));
      // Holds back the second chunk until the test has slept past the deadline, so that chunk can
      // only be read after it.
      passed.wait_for(10s);
      c.write(chunk(event(chunk_json("a", "2", "up")) + "data: [DONE]\n\n") + "0\r\n\r\n");
    });
    auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
    // Taken just before the call, so it lies a little earlier than the deadline set inside. The
    // 100ms added to the sleep cover that difference.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    auto opened = open_with_deadline(*client, 1s);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Wraps the committed stream so that step() can be used on it like on one opened through the
    // JSON entry point.
    auto stream = std::make_shared<SharedStream>(std::move(*opened.value()));
    EXPECT_EQ(step(stream), chunk_json("a", "1", "alpha/m"));
    std::this_thread::sleep_until(deadline + 100ms);
    deadline_passed.set_value();
    EXPECT_EQ(step(stream), chunk_json("a", "2", "alpha/m"));
    EXPECT_EQ(step(stream), "<none>");
  }
}

// A step whose item is left in a claim, as the Python binding runs steps.
std::shared_ptr<StepClaim> claimed_step(const std::shared_ptr<SharedStream>& stream,
                                        std::shared_ptr<StepClaim> claim = std::make_shared<StepClaim>()) {
  // Each call has a claim of its own unless the caller passes one, as the test does to give a
  // claim back before its step runs.
  auto r = runtime::block_on(next_chunk_json(stream, claim));
  // The item is in the claim; the step itself hands out nothing.
  EXPECT_TRUE(r.ok() && !r.value());
  return claim;
}

std::string collected(StepClaim& claim) {
  // Three layers are taken apart in turn: no item at all when the claim was given back, then an
  // error or a success, then a chunk or the end.
  std::optional<StepItem> item = claim.collect();
  if (!item) return "<given back>";
  if (!*item) return "<error " + item->error() + ">";
  return item->value() ? *item->value() : "<none>";
}

// A caller that goes away after its step has read an item must not lose that item for the next
// caller. The numbered chunks make a loss, a repeat or a wrong order visible.
TEST(StreamFailover, AnItemGivenBackIsHandedOutAgainInTheOrderItWasRead) {
  TempFile roster(kRoster);
  std::vector<std::string> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(event(chunk_json("c", std::to_string(i), "up")));
  pieces.push_back("data: [DONE]\n\n");
  Upstream alpha(stream_reply(pieces));
  auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
  auto stream = open(client, kOne);
  ASSERT_TRUE(stream);
  auto c = [](int i) { return chunk_json("c", std::to_string(i), "alpha/m"); };

  // Given back after the step took its item.
  auto first = claimed_step(stream);
  // The first chunk, c(0), was already in this claim, so it returns to the stream here.
  first->give_back();
  EXPECT_EQ(collected(*first), "<given back>");
  // Given back before the step took it: the step returns it at once.
  auto early = std::make_shared<StepClaim>();
  early->give_back();
  claimed_step(stream, early);
  EXPECT_EQ(collected(*early), "<given back>");
  // Two claims have been given back by now, one with an item and one without, and c(0) is still
  // next: nothing was skipped.
  EXPECT_EQ(step(stream), c(0));

  // Two items out, given back in the other order: handed out again in the order they were read.
  auto one = claimed_step(stream);
  auto two = claimed_step(stream);
  // `one` holds c(1) and `two` holds c(2). Returning c(2) first would put c(1) behind it if items
  // were queued by the time of return, but c(1) must still come out first.
  two->give_back();
  one->give_back();
  // Takes a returned item through a claim and the next one through a plain step, so both ways are
  // shown to look at the returned items first.
  EXPECT_EQ(collected(*claimed_step(stream)), c(1));
  EXPECT_EQ(step(stream), c(2));
  EXPECT_EQ(step(stream), c(3));
  auto end = claimed_step(stream);
  end->give_back();  // the end goes back too
  EXPECT_EQ(step(stream), "<none>");
  EXPECT_EQ(step(stream), "<none>");
}

// Six chunks are read by eight threads with one step each, so six steps must get a chunk and two
// the end. Two steps with the same chunk, or a lost one, would change the count.
TEST(StreamFailover, ConcurrentStepsOnOneStreamTakeConsecutiveDistinctChunks) {
  TempFile roster(kRoster);
  constexpr int kChunks = 6;
  std::vector<std::string> pieces;
  for (int i = 0; i < kChunks; ++i) pieces.push_back(event(chunk_json("c", std::to_string(i), "up")));
  pieces.push_back("data: [DONE]\n\n");
  // The 20ms between pieces make steps wait for the body while other threads already want the
  // stream.
  Upstream alpha(stream_reply(pieces, false, 20ms));
  auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
  auto stream = open(client, kOne);
  ASSERT_TRUE(stream);

  // Steps from several threads at once; each holds the stream's lock for its whole length.
  std::mutex m;
  std::vector<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kChunks + 2; ++t) {
    threads.emplace_back([&] {
      // Runs outside the test's own mutex; otherwise that mutex would put the steps in line and
      // hide a missing lock in the stream.
      std::string s = step(stream);
      std::lock_guard lock(m);
      seen.push_back(s);
    });
  }
  // After the joins no thread writes to `seen` any more, so it is read without the mutex.
  for (auto& t : threads) t.join();
  std::multiset<std::string> got(seen.begin(), seen.end());
  std::multiset<std::string> want;
  for (int i = 0; i < kChunks; ++i) want.insert(chunk_json("c", std::to_string(i), "alpha/m"));
  want.insert("<none>");
  want.insert("<none>");
  EXPECT_EQ(got, want);
}

TEST(StreamFailover, DroppingTheStreamClosesTheUpstreamTransfer) {
  TempFile roster(kRoster);
  // Carries the handler's finding to the test thread. Only one request may reach the handler,
  // since a second set_value would throw.
  std::promise<bool> closed;
  Upstream alpha([&](Connection& c) {
    c.write(kStreamHead + chunk(event(chunk_json("a", "1", "up"))));
    // Sends no further chunk and no end of the body, so the transfer is still open when the test
    // drops the stream.
    closed.set_value(c.peer_closes(5s));
    c.close();
  });
  auto client = make_client(roster, alpha.server.url("/v1"), alpha.server.url("/v1"));
  auto stream = open(client, kOne);
  ASSERT_TRUE(stream);
  EXPECT_EQ(step(stream), chunk_json("a", "1", "alpha/m"));
  client.reset();  // the stream does not need its client
  // The test holds the last reference, so the stream is destroyed here with its body unfinished.
  stream.reset();
  // Waits for the handler to report, which takes at most about the five seconds it allows for the
  // close.
  EXPECT_TRUE(closed.get_future().get());
}

}  // namespace
}  // namespace sorvane
