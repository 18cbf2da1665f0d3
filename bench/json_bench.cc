// Throughput of the JSON core on the library's two typical texts: a ~2 KB chat request and a
// ~20 KB whole reply (with log probabilities), each read into and written from declared structs
// shaped like the library's wire types; then one long string of three kinds (plain ASCII prose,
// prose with the usual escapes, text mostly beyond ASCII) written as JSON and read back.
// Prints MB/s of JSON text (of the string's bytes for the string writer).
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "json/schema.h"

#include "bench_common.h"

namespace bench {

using namespace sorvane;
using json::Object;
using json::Tag;
using json::ThreeState;
using json::Value;

// ---- request -----------------------------------------------------------------------------

struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  // Left as a generic value because a tool's parameters are themselves a JSON schema of arbitrary
  // shape.
  std::optional<Value> parameters;
  ThreeState<bool> strict;
  // The place for keys that the schema does not declare. The structs here all have one, so
  // undeclared parts of the texts are included in the measured work.
  Object extra_fields;
};
// The Tag argument carries no data and only selects the overload. Argument-dependent lookup finds
// it through the namespace of the tagged type, so each overload belongs in the same namespace as
// its struct.
constexpr auto json_schema(Tag<FunctionObject>) {
  return json::object<FunctionObject>("struct FunctionObject", json::required("name", &FunctionObject::name),
                                      json::optional("description", &FunctionObject::description),
                                      json::optional("parameters", &FunctionObject::parameters),
                                      json::three_state("strict", &FunctionObject::strict),
                                      json::extras(&FunctionObject::extra_fields));
}

// Only type is required, so a tool that has no function object can still be read.
struct Tool {
  std::string type;
  std::optional<FunctionObject> function;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Tool>) {
  return json::object<Tool>("struct ChatCompletionTool", json::required("type", &Tool::type),
                            json::optional("function", &Tool::function), json::extras(&Tool::extra_fields));
}

struct Function {
  // A string that holds JSON text, not a nested object: the reader undoes its escapes, as in
  // {\"city\":\"Paris\",\"days\":2}, but the content is not parsed any further.
  std::string arguments;
  std::string name;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Function>) {
  return json::object<Function>("struct Function", json::required("arguments", &Function::arguments),
                                json::required("name", &Function::name), json::extras(&Function::extra_fields));
}

struct ToolCall {
  std::string id;
  std::string type;
  Function function;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ToolCall>) {
  return json::object<ToolCall>("struct ChatCompletionMessageToolCall", json::required("id", &ToolCall::id),
                                json::required("type", &ToolCall::type),
                                json::required("function", &ToolCall::function),
                                json::extras(&ToolCall::extra_fields));
}

// Neither request_text() nor reply_text() contains a custom call; the type is there to give
// ToolCallUnion its second alternative, as in the wire format.
struct Custom {
  std::string input;
  std::string name;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Custom>) {
  return json::object<Custom>("struct Custom", json::required("input", &Custom::input),
                              json::required("name", &Custom::name), json::extras(&Custom::extra_fields));
}

struct CustomToolCall {
  std::string id;
  std::string type;
  Custom custom;
  Object extra_fields;
};
constexpr auto json_schema(Tag<CustomToolCall>) {
  return json::object<CustomToolCall>(
      "struct ChatCompletionMessageCustomToolCall", json::required("id", &CustomToolCall::id),
      json::required("type", &CustomToolCall::type), json::required("custom", &CustomToolCall::custom),
      json::extras(&CustomToolCall::extra_fields));
}

// A type of its own rather than an alias for the variant, so that a json_schema overload can be
// attached to it. Both alternatives require id and type and differ in the required key function or
// custom, which is what tells them apart without a tag: call_8f2a has function and no custom, so
// it fits only ToolCall.
struct ToolCallUnion : std::variant<ToolCall, CustomToolCall> {
  using variant::variant;
};
constexpr auto json_schema(Tag<ToolCallUnion>) {
  return json::untagged<ToolCallUnion>("ChatCompletionMessageToolCallUnion");
}

// Either plain text or a list of parts. The parts stay generic values, so the text and image parts
// of the last user message are not read into declared structs.
struct Content : std::variant<std::string, std::vector<Value>> {
  using variant::variant;
};
constexpr auto json_schema(Tag<Content>) { return json::untagged<Content>("ChatCompletionRequestMessageContent"); }

struct Message {
  std::string role;
  // The request text uses this key in three ways: null in the assistant turn that makes a tool
  // call, an array in the last user message, and a string in the other messages. The type has to
  // hold them all.
  ThreeState<Content> content;
  std::optional<std::vector<ToolCallUnion>> tool_calls;
  std::optional<std::string> tool_call_id;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Message>) {
  return json::object<Message>("struct ChatCompletionRequestMessage", json::required("role", &Message::role),
                               json::three_state("content", &Message::content),
                               json::optional("tool_calls", &Message::tool_calls),
                               json::optional("tool_call_id", &Message::tool_call_id),
                               json::extras(&Message::extra_fields));
}

struct Request {
  std::string model;
  std::optional<std::vector<std::string>> models;
  std::vector<Message> messages;
  ThreeState<double> temperature;
  ThreeState<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Request>) {
  // The model is declared as defaulted while messages is required, so a request that lacks a model
  // can still be read but one without messages can't. Keys such as tool_choice, seed and metadata
  // are not declared and fall to extra_fields.
  return json::object<Request>(
      "struct CreateChatCompletionRequest", json::defaulted("model", &Request::model),
      json::optional("models", &Request::models), json::required("messages", &Request::messages),
      json::three_state("temperature", &Request::temperature), json::three_state("max_tokens", &Request::max_tokens),
      json::optional("stream", &Request::stream), json::optional("tools", &Request::tools),
      json::extras(&Request::extra_fields));
}

// ---- reply -------------------------------------------------------------------------------

struct TopLogprob {
  std::string token;
  // Each element has to fit in a byte, so the accepted range is 0 to 255. The list as a whole may
  // be null.
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;
  Object extra_fields;
};
constexpr auto json_schema(Tag<TopLogprob>) {
  return json::object<TopLogprob>("struct TopLogprob", json::required("token", &TopLogprob::token),
                                  json::nullable("bytes", &TopLogprob::bytes),
                                  json::required("logprob", &TopLogprob::logprob),
                                  json::extras(&TopLogprob::extra_fields));
}

struct TokenLogprob {
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;
  // The reply text has 80 tokens with three alternatives each, so 240 TopLogprob objects are built
  // per read; these small structs make up much of the reply's cost.
  std::vector<TopLogprob> top_logprobs;
  Object extra_fields;
};
constexpr auto json_schema(Tag<TokenLogprob>) {
  return json::object<TokenLogprob>("struct ChatCompletionTokenLogprob", json::required("token", &TokenLogprob::token),
                                    json::nullable("bytes", &TokenLogprob::bytes),
                                    json::required("logprob", &TokenLogprob::logprob),
                                    json::required("top_logprobs", &TokenLogprob::top_logprobs),
                                    json::extras(&TokenLogprob::extra_fields));
}

struct ChoiceLogprobs {
  // The reply text fills this with the token list and gives refusal as null, so both forms of a
  // ThreeState member are met in one object.
  ThreeState<std::vector<TokenLogprob>> content;
  ThreeState<std::vector<TokenLogprob>> refusal;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ChoiceLogprobs>) {
  return json::object<ChoiceLogprobs>("struct ChoiceLogprobs", json::three_state("content", &ChoiceLogprobs::content),
                                      json::three_state("refusal", &ChoiceLogprobs::refusal),
                                      json::extras(&ChoiceLogprobs::extra_fields));
}

// The std::optional members are declared in two ways. With nullable the key is there and may hold
// null, as refusal does in the reply text; with optional the key may be missing, as tool_calls is
// there. Swapping the two would change which texts are accepted or what gets written.
struct ReplyMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::string role;
  std::optional<std::vector<ToolCallUnion>> tool_calls;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ReplyMessage>) {
  return json::object<ReplyMessage>("struct ChatCompletionResponseMessage",
                                    json::nullable("content", &ReplyMessage::content),
                                    json::nullable("refusal", &ReplyMessage::refusal),
                                    json::required("role", &ReplyMessage::role),
                                    json::optional("tool_calls", &ReplyMessage::tool_calls),
                                    json::extras(&ReplyMessage::extra_fields));
}

struct Choice {
  std::string finish_reason;
  std::uint32_t index = 0;
  ThreeState<ChoiceLogprobs> logprobs;
  ReplyMessage message;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Choice>) {
  return json::object<Choice>("struct Choice", json::required("finish_reason", &Choice::finish_reason),
                              json::required("index", &Choice::index), json::three_state("logprobs", &Choice::logprobs),
                              json::required("message", &Choice::message), json::extras(&Choice::extra_fields));
}

// The nested token details in the reply text have no members here, so they go the generic way
// through extra_fields, while the three totals are read as typed integers.
struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Usage>) {
  return json::object<Usage>("struct CompletionUsage", json::required("completion_tokens", &Usage::completion_tokens),
                             json::required("prompt_tokens", &Usage::prompt_tokens),
                             json::required("total_tokens", &Usage::total_tokens), json::extras(&Usage::extra_fields));
}

struct Reply {
  std::string id;
  std::vector<Choice> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;
  ThreeState<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<Usage> usage;
  Object extra_fields;
};
// The member order differs from the key order of the reply text, where object comes second and
// choices fifth, so reading can't rely on the two being the same.
constexpr auto json_schema(Tag<Reply>) {
  return json::object<Reply>(
      "struct CreateChatCompletionResponse", json::required("id", &Reply::id), json::required("choices", &Reply::choices),
      json::required("created", &Reply::created), json::required("model", &Reply::model),
      json::required("object", &Reply::object), json::three_state("service_tier", &Reply::service_tier),
      json::optional("system_fingerprint", &Reply::system_fingerprint), json::optional("usage", &Reply::usage),
      json::extras(&Reply::extra_fields));
}

// ---- texts -------------------------------------------------------------------------------

std::string request_text() {
  std::string s =
      R"({"model":"openai/gpt-4o-mini","messages":[)"
      R"({"role":"system","content":"You are a helpful assistant. Answer briefly and cite the tools you used."},)"
      R"({"role":"user","content":"What is the weather like in Paris today? I need to know whether to take an umbrella \u2014 and what about tomorrow?"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_8f2a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":2}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_8f2a","content":"{\"today\":{\"sky\":\"rain\",\"high\":14.5,\"low\":9},\"tomorrow\":{\"sky\":\"clouds\",\"high\":16,\"low\":10}}"},)"
      R"({"role":"assistant","content":"Paris is rainy today (high 14.5\u00b0C, low 9\u00b0C), so yes, take an umbrella. Tomorrow looks cloudy but dry, with a high of 16\u00b0C."},)"
      R"({"role":"user","content":[{"type":"text","text":"Thanks. Also summarise this image for me."},{"type":"image_url","image_url":{"url":"https://example.com/images/paris-skyline-at-dusk.jpg","detail":"low"}}]})"
      R"(],"temperature":0.7,"max_tokens":512,"stream":false,"tools":[)"
      R"({"type":"function","function":{"name":"get_weather","description":"Current weather and a short forecast for a city.","parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"},"days":{"type":"integer","minimum":1,"maximum":7}},"required":["city"]},"strict":true}},)"
      R"({"type":"function","function":{"name":"search_web","description":"Search the web and return the top results with titles, links and snippets.","parameters":{"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer","default":5}},"required":["query"],"additionalProperties":false}}})"
      R"(],"tool_choice":"auto","parallel_tool_calls":true,"frequency_penalty":0,"presence_penalty":0.1,"seed":42,"user":"user-1234","metadata":{"session":"abc-123","trace":"5f1c2d"}})";
  return s;
}

std::string reply_text() {
  std::string s = R"({"id":"chatcmpl-9xYzAbCdEf","object":"chat.completion","created":1718040000,"model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":{"role":"assistant","content":")";
  const char* words[] = {"The", "weather", "in", "Paris", "today", "is", "rainy,", "with", "a", "high", "of",
                         "14.5\u00b0C", "and", "a", "low", "of", "9\u00b0C.", "Take", "an", "umbrella;", "tomorrow",
                         "looks", "cloudier", "but", "drier.\\n"};
  std::string content;
  // Sixty words are two passes over the 25 entries plus the first ten again.
  for (int i = 0; i < 60; ++i) {
    content += words[i % 25];
    content += ' ';
  }
  s += content;
  s += R"(","refusal":null,"annotations":[]},"logprobs":{"content":[)";
  for (int i = 0; i < 80; ++i) {
    if (i) s += ',';
    s += R"({"token":")";
    s += words[i % 25];
    // The offset of 1000 keeps the fraction at four digits, from -0.1000 for the first token to
    // -0.3923 for the last, so every number parses to a different value at the same length.
    s += R"(","logprob":-0.)" + std::to_string(1000 + i * 37) + R"(,"bytes":[84,104,101],"top_logprobs":[)";
    for (int k = 0; k < 3; ++k) {
      if (k) s += ',';
      s += R"({"token":")";
      // The alternatives are the three words after the chosen one, wrapping at the end of the
      // table: for i = 24 the last word gets "The", "weather" and "in".
      s += words[(i + k + 1) % 25];
      // Gives values from -1.2345 (k = 0, i = 0) to -3.2424 (k = 2, i = 79), so a token's
      // alternatives are listed in falling order.
      s += R"(","logprob":-)" + std::to_string(k + 1) + "." + std::to_string(2345 + i) + R"(,"bytes":[32,116,104,101]})";
    }
    s += "]}";
  }
  s += R"(],"refusal":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":412,"completion_tokens":96,"total_tokens":508,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},"service_tier":"default","system_fingerprint":"fp_0123456789"})";
  return s;
}

// ---- timing ------------------------------------------------------------------------------

volatile std::size_t sink;

// Set by main before anything is timed. Only run() looks at it; strings() measures both directions
// regardless.
bool read_only = false;  // measure the typed read alone (for profiling)

template <class T>
void run(const char* name, const std::string& text) {
  // A first untimed read supplies the value that the write loops work on, and a text that fails to
  // read is reported here instead of being timed as a fast failure.
  auto parsed = json::from_text<T>(text);
  if (!parsed.ok()) {
    std::printf("%s: read failed: %s\n", name, parsed.error().to_string().c_str());
    return;
  }
  // What the library writes need not be as long as the input text, for instance where escapes are
  // spelled differently, so the write rates are based on the size of this string and the read
  // rates on that of the input.
  std::string written = json::to_text(*parsed);
  // Each call builds the whole struct and destroys it again, so allocating and freeing are part of
  // the figure. The store into the volatile sink keeps the call from being optimised away.
  double read = mb_per_s(text.size(), [&] {
    auto r = json::from_text<T>(text);
    sink = r.ok();
  });
  if (read_only) {
    std::printf("%-8s %6zu bytes  read %7.1f MB/s\n", name, text.size(), read);
    return;
  }
  // Every call asks for a new buffer, so obtaining and growing it is counted, in contrast to
  // strings(), which reuses one.
  double write = mb_per_s(written.size(), [&] {
    std::string out = json::new_text_buffer();
    json::write(out, *parsed);
    sink = out.size();
  });
  // No text is produced here; the rate uses the size of the written text so that it can be
  // compared directly with the write figure.
  double to_value = mb_per_s(written.size(), [&] {
    Value v = json::to_value(*parsed);
    sink = v.is_object();
  });
  // Reads the same text without a schema, as a yardstick for the typed read.
  double dom = mb_per_s(text.size(), [&] {
    auto v = json::parse_value(text);
    sink = v.ok();
  });
  std::printf("%-8s %6zu bytes  read %7.1f MB/s  write %7.1f MB/s  to_value %7.1f MB/s  (generic value read %7.1f MB/s)\n",
              name, text.size(), read, write, to_value, dom);
}

// ---- long strings ------------------------------------------------------------------------

void strings() {
  // Each string grows by whole sentences until it reaches 65536 bytes, so it ends slightly above
  // that: the ASCII sentence has 87 bytes, and 754 of them make 65598.
  std::string ascii, escaped, wide;
  while (ascii.size() < 64 * 1024)
    ascii += "The quick brown fox jumps over the lazy dog, and then it rests for a while in the sun. ";
  // These are real quotes, tabs, backslashes and line breaks, not escaped ones, so the writer has
  // to find and escape each of them.
  while (escaped.size() < 64 * 1024)
    escaped += "A \"quoted\" word,\ta tab, a path C:\\tmp\\x and a new line.\nThen some prose that runs on. ";
  // Mixes UTF-8 sequences of two, three and four bytes. As only whole phrases are appended, none
  // of them is cut at the end.
  while (wide.size() < 64 * 1024)
    wide += "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3068 \u00e9t\u00e9 \u2014 caf\u00e9 \u00ab\u00bb \U0001F600 ";
  const std::pair<const char*, const std::string*> kinds[] = {{"ascii", &ascii}, {"escapes", &escaped},
                                                              {"utf-8", &wide}};
  for (const auto& [name, text] : kinds) {
    // Declared outside the timed body so that clear() can keep the capacity; after the warm-up the
    // figure shows escaping and copying rather than allocation.
    std::string out;
    double write = mb_per_s(text->size(), [&] {
      out.clear();
      json::append_string(out, *text);
      sink = out.size();
    });
    // Reading is rated on the bytes of this literal and writing on those of the raw string. For
    // the escapes kind the literal is longer, since a quote takes two bytes in it, so the two
    // rates have different bases.
    const std::string literal = out;  // the JSON text of the string
    double read = mb_per_s(literal.size(), [&] {
      // A new Reader starts at the beginning of the literal on every call. The view owns no
      // memory, so its size is taken while the Reader and the literal are still alive.
      json::Reader r(literal);
      std::string_view v;
      sink = r.read_string_view(v) ? v.size() : 0;
    });
    std::printf("string   %6zu bytes  %-7s  write %7.1f MB/s  read %7.1f MB/s\n", text->size(), name, write, read);
  }
}

}  // namespace bench

int main(int argc, char** argv) {
  // Optional arguments: the text ("request", "reply" or "strings"), then "read" to time the typed read alone.
  std::string only = argc > 1 ? argv[1] : "";
  // This is looked at only as the second argument, so timing the read alone requires naming a text
  // first, as in "reply read".
  bench::read_only = argc > 2 && std::string(argv[2]) == "read";
  // A name that matches none of the three runs nothing and still exits with 0. With no arguments
  // all of them run: four half-second loops for each typed text and six for the strings, about
  // seven seconds in total.
  if (only.empty() || only == "request") bench::run<bench::Request>("request", bench::request_text());
  if (only.empty() || only == "reply") bench::run<bench::Reply>("reply", bench::reply_text());
  if (only.empty() || only == "strings") bench::strings();
  return 0;
}
