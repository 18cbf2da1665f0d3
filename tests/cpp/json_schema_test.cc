/*
 * Tests typed JSON reading and writing, where json_schema overloads tie struct members to key
 * names and say how a missing or null member is treated. Text goes through from_text into a struct
 * and back through to_text, and parsed values take the parallel path of from_value and to_value.
 * Table tests share `outcome`, which reads a text in both container modes, requires equal results
 * and returns either the error or the rewritten text. The wire types come first because the tests
 * need their schemas to be visible. The namespace is reopened near the end to add a tagged union
 * and its own test.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/schema.h"

// Wire types shaped like the library's request types, declared the way every module declares them.
namespace sorvane::json::schema_test {

// `strict` tells absent, null and a value apart, while the std::optional members fold null into
// absent. Keys the schema does not name are collected in `extra_fields` and written back after the
// known ones.
struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  std::optional<Value> parameters;
  ThreeState<bool> strict;
  Object extra_fields;
};
// The schema is chosen by the type of the Tag argument alone. An unqualified call can find it by
// argument-dependent lookup because the type and its overload share a namespace, so the two should
// move together. The order of the entries is the order in which keys are written.
constexpr auto json_schema(Tag<FunctionObject>) {
  return object<FunctionObject>("struct FunctionObject", required("name", &FunctionObject::name),
                                optional("description", &FunctionObject::description),
                                optional("parameters", &FunctionObject::parameters),
                                three_state("strict", &FunctionObject::strict),
                                extras(&FunctionObject::extra_fields));
}

// With `function` optional, a null there reads as absent, and the key is dropped when the tool is
// written again.
struct Tool {
  std::string type;
  std::optional<FunctionObject> function;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Tool>) {
  return object<Tool>("struct ChatCompletionTool", required("type", &Tool::type),
                      optional("function", &Tool::function), extras(&Tool::extra_fields));
}

struct Function {
  std::string arguments;
  std::string name;
  Object extra_fields;
};
// `arguments` comes before `name`, so a call read as `{"name":..,"arguments":..}` is written back
// with the two swapped.
constexpr auto json_schema(Tag<Function>) {
  return object<Function>("struct Function", required("arguments", &Function::arguments),
                          required("name", &Function::name), extras(&Function::extra_fields));
}

// What sets this apart from CustomToolCall is the required `function` object. The text of `type`
// is stored but not checked, so a `type` of "custom" still reads as this struct when `function`
// fits.
struct ToolCall {
  std::string id;
  std::string type;
  Function function;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ToolCall>) {
  return object<ToolCall>("struct ChatCompletionMessageToolCall", required("id", &ToolCall::id),
                          required("type", &ToolCall::type), required("function", &ToolCall::function),
                          extras(&ToolCall::extra_fields));
}

struct Custom {
  std::string input;
  std::string name;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Custom>) {
  return object<Custom>("struct Custom", required("input", &Custom::input), required("name", &Custom::name),
                        extras(&Custom::extra_fields));
}

// Requires `custom` where ToolCall requires `function`. When it is chosen, a stray `function` key
// is not an error but goes to `extra_fields` as it was.
struct CustomToolCall {
  std::string id;
  std::string type;
  Custom custom;
  Object extra_fields;
};
constexpr auto json_schema(Tag<CustomToolCall>) {
  return object<CustomToolCall>("struct ChatCompletionMessageCustomToolCall", required("id", &CustomToolCall::id),
                                required("type", &CustomToolCall::type), required("custom", &CustomToolCall::custom),
                                extras(&CustomToolCall::extra_fields));
}

// Forms are tried from left to right and the first that reads without error wins. An object with
// both a valid `function` and a valid `custom` is therefore a ToolCall, and reversing the order
// would change that.
struct ToolCallUnion : std::variant<ToolCall, CustomToolCall> {
  using variant::variant;
};
constexpr auto json_schema(Tag<ToolCallUnion>) { return untagged<ToolCallUnion>("ChatCompletionMessageToolCallUnion"); }

// Deriving from the variant gives a distinct type in this namespace. A plain alias would name only
// standard library types, and argument-dependent lookup would not reach the schema declared here.
// The inherited constructors keep it usable like the variant itself.
struct Stop : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};
constexpr auto json_schema(Tag<Stop>) { return untagged<Stop>("ChatCompletionStop"); }

// Array elements are held as raw values, so `[1,"x"]` is accepted without a look at what the parts
// are.
struct Content : std::variant<std::string, std::vector<Value>> {
  using variant::variant;
};
constexpr auto json_schema(Tag<Content>) { return untagged<Content>("ChatCompletionRequestMessageContent"); }

struct ToolChoiceFunction {
  std::string name;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ToolChoiceFunction>) {
  return object<ToolChoiceFunction>("struct ToolChoiceFunction", required("name", &ToolChoiceFunction::name),
                                    extras(&ToolChoiceFunction::extra_fields));
}

struct NamedToolChoice {
  std::string type;
  ToolChoiceFunction function;
  Object extra_fields;
};
constexpr auto json_schema(Tag<NamedToolChoice>) {
  return object<NamedToolChoice>("struct ChatCompletionNamedToolChoice", required("type", &NamedToolChoice::type),
                                 required("function", &NamedToolChoice::function),
                                 extras(&NamedToolChoice::extra_fields));
}

// The raw Value has to stay last. It accepts whatever valid JSON the two earlier forms refuse, and
// if it stood first they would never be chosen.
struct ToolChoice : std::variant<NamedToolChoice, std::string, Value> {
  using variant::variant;
};
constexpr auto json_schema(Tag<ToolChoice>) { return untagged<ToolChoice>("ChatCompletionToolChoiceOption"); }

// `content` combines both mechanisms: null and absent are settled by ThreeState, and only other
// values reach the union. A message without content and one with null content are therefore
// written back differently.
struct Message {
  std::string role;
  ThreeState<Content> content;
  std::optional<std::vector<ToolCallUnion>> tool_calls;
  std::optional<std::string> tool_call_id;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Message>) {
  return object<Message>("struct ChatCompletionRequestMessage", required("role", &Message::role),
                         three_state("content", &Message::content), optional("tool_calls", &Message::tool_calls),
                         optional("tool_call_id", &Message::tool_call_id), extras(&Message::extra_fields));
}

struct Request {
  std::string model;
  std::optional<std::vector<std::string>> models;
  std::vector<Message> messages;
  ThreeState<double> temperature;
  ThreeState<std::uint32_t> max_tokens;
  ThreeState<Stop> stop;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  ThreeState<std::string> reasoning_effort;
  Object extra_fields;
};
// A missing `model` reads as the empty string and is then written as `"model":""`, but an explicit
// null is still refused as a non-string. `messages` has no such default, and leaving it out is an
// error.
constexpr auto json_schema(Tag<Request>) {
  return object<Request>(
      "struct CreateChatCompletionRequest", defaulted("model", &Request::model), optional("models", &Request::models),
      required("messages", &Request::messages), three_state("temperature", &Request::temperature),
      three_state("max_tokens", &Request::max_tokens), three_state("stop", &Request::stop),
      optional("stream", &Request::stream), optional("tools", &Request::tools),
      optional("tool_choice", &Request::tool_choice), three_state("reasoning_effort", &Request::reasoning_effort),
      extras(&Request::extra_fields));
}

// A closed struct: unknown keys are refused, and the array form is read.
struct ProviderConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};
// There is no `extras` entry, and that is what closes the struct. The order of the entries also
// fixes the array form: the first element is `api_key` and the second `base_url`, so reordering
// them would change what an existing array means.
constexpr auto json_schema(Tag<ProviderConfig>) {
  return object<ProviderConfig>("struct ProviderConfig", optional("api_key", &ProviderConfig::api_key),
                                optional("base_url", &ProviderConfig::base_url));
}

// `providers` is an ordered map, so its entries are written sorted by name and not in order of
// arrival. A name given twice keeps its last value.
struct ClientConfig {
  std::optional<std::string> specs_path;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> stream_read_timeout_secs;
  std::optional<std::map<std::string, ProviderConfig>> providers;
};
constexpr auto json_schema(Tag<ClientConfig>) {
  // The codec changes how the expected type is worded: a number here fails with "expected path
  // string", where a plain string member says "expected a string".
  return object<ClientConfig>("struct ClientConfig", optional<StringCodec<"path string">>("specs_path", &ClientConfig::specs_path),
                              optional("timeout_secs", &ClientConfig::timeout_secs),
                              optional("stream_read_timeout_secs", &ClientConfig::stream_read_timeout_secs),
                              optional("providers", &ClientConfig::providers));
}

// Hash maps, nullable members, bytes.
struct Token {
  // `bytes` and `refusal` are nullable, which differs from optional when writing: an empty one is
  // written as null and not left out.
  std::string token;
  std::optional<std::vector<std::uint8_t>> bytes;
  double logprob = 0;
  // Hash order is unspecified, yet the expected text lists `a` before `b`, so the test relies on
  // the writer putting the keys in order.
  std::unordered_map<std::string, double> scores;
  std::optional<std::string> refusal;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Token>) {
  return object<Token>("struct Token", required("token", &Token::token), nullable("bytes", &Token::bytes),
                       required("logprob", &Token::logprob), required("scores", &Token::scores),
                       nullable("refusal", &Token::refusal), extras(&Token::extra_fields));
}

}  // namespace sorvane::json::schema_test

namespace sorvane::json {
namespace {

using namespace schema_test;

// The container mode applies only to reading. The result is written the same way in both modes, so
// a difference between them comes from the read.
template <class T>
std::string read_and_write(std::string_view text, Containers containers) {
  auto r = from_text<T>(text, containers);
  if (!r.ok()) return r.error().to_string();
  return "ok: " + to_text(*r);
}

// What reading `text` as a T gives: the error, or the T written back. Read with its pass-through
// arrays and objects held as text, the same text gives the same outcome.
template <class T>
std::string outcome(std::string_view text) {
  std::string got = read_and_write<T>(text, Containers::AsValues);
  // This is an EXPECT because gtest's fatal assertions can only be used in functions that return
  // void. A mismatch is recorded and the caller still gets the first result to compare.
  EXPECT_EQ(read_and_write<T>(text, Containers::AsText), got) << "held as text: " << text;
  return got;
}

// A refused scalar is reported at its last byte. A missing field is known only at the closing
// brace, so `{"model":"m"}` gives column 13. A duplicate key is reported after any spaces that
// follow it: the second `stream` ends at 23 and stays there, while the second `messages` ends at
// 25 and its space makes 26.
TEST(JsonSchema, RequestReadErrors) {
  // For a union that matched nothing, the column depends on what follows. `"stop":5` at the end of
  // the object includes the closing brace, column 24, but with more keys after it the column stays
  // on the value, 9. Inside an array the comma and space after the failed element are passed as
  // well, which gives 49 for the first tool call.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"messages\":[]}", "ok: {\"model\":\"\",\"messages\":[]}"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column 0"},
      {"  \"x\"", "invalid type: string \"x\", expected struct CreateChatCompletionRequest at line 1 column 5"},
      {"null", "invalid type: null, expected struct CreateChatCompletionRequest at line 1 column 4"},
      {"{\"messages\":[]} x", "trailing characters at line 1 column 17"},
      {"{\"model\":null,\"messages\":[]}", "invalid type: null, expected a string at line 1 column 13"},
      {"{\"messages\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"model\":\"m\"}", "missing field `messages` at line 1 column 13"},
      {"{\"model\":\"m\" }", "missing field `messages` at line 1 column 14"},
      {"{\"stream\":null,\"stream\":true,\"messages\":[]}", "duplicate field `stream` at line 1 column 23"},
      {"{\"messages\":[],\"messages\" :[]}", "duplicate field `messages` at line 1 column 26"},
      {"{\"messages\":[],\"max_tokens\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"{\"messages\":[],\"max_tokens\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"{\"messages\":[],\"max_tokens\":5.0}", "invalid type: floating point `5.0`, expected u32 at line 1 column 31"},
      {"{\"messages\":[],\"max_tokens\":1e20}", "invalid type: floating point `1e20`, expected u32 at line 1 column 32"},
      {"{\"messages\":[],\"max_tokens\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 31"},
      {"{\"messages\":[],\"temperature\":true}", "invalid type: boolean `true`, expected f64 at line 1 column 33"},
      {"{\"messages\":[],\"stream\":nul}", "expected ident at line 1 column 28"},
      {"{\"messages\":[],\"stream\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {"{\"messages\":[],\"tools\":{}}", "invalid type: map, expected a sequence at line 1 column 23"},
      {"{\"messages\":[],\"stop\":5}", "data did not match any variant of untagged enum ChatCompletionStop at line 1 column 24"},
      {"{\"stop\":5,\"messages\":[]}", "data did not match any variant of untagged enum ChatCompletionStop at line 1 column 9"},
      {"{\"stop\":[\"x\",null],\"messages\":[]}", "data did not match any variant of untagged enum ChatCompletionStop at line 1 column 18"},
      {"{\"messages\":[{\"role\":\"user\",\"content\":5}]}",
       "data did not match any variant of untagged enum ChatCompletionRequestMessageContent at line 1 column 40"},
      {"{\"messages\":[{\"content\":\"x\"}]}", "missing field `role` at line 1 column 28"},
      {"{\"messages\":[\"hi\"]}", "invalid type: string \"hi\", expected struct ChatCompletionRequestMessage at line 1 column 17"},
      {"{\"messages\":[{\"role\":\"a\",\"tool_calls\":[{\"id\":1}, {\"id\":\"x\"}]}]}",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 49"},
      {"{\"messages\":[],\"tools\":[{\"type\":\"function\",\"function\":5}]}",
       "invalid type: integer `5`, expected struct FunctionObject at line 1 column 55"},
      {"{\"messages\":[],\"tools\":[{\"function\":{\"name\":\"f\"}}]}", "missing field `type` at line 1 column 49"},
      {"{\"messages\":[],\"stop\":[\"a\",]}", "trailing comma at line 1 column 28"},
      {"{\"messages\":[],\"x\":{\"a\":1 \"b\"}}", "expected `,` or `}` at line 1 column 27"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Request>(text), want) << "input: " << text;
}

TEST(JsonSchema, RequestReadAndWriteBack) {
  const std::pair<std::string, std::string> cases[] = {
      // null for optional members reads as absent, for three-state members as null
      {"{\"messages\":[],\"stream\":null,\"tools\":null,\"tool_choice\":null,\"models\":null,\"stop\":null,"
       "\"max_tokens\":null,\"reasoning_effort\":null,\"temperature\":null}",
       "ok: {\"model\":\"\",\"messages\":[],\"temperature\":null,\"max_tokens\":null,\"stop\":null,"
       "\"reasoning_effort\":null}"},
      {"{\"temperature\":1,\"messages\":[],\"model\":\"m\",\"max_tokens\":4294967295}",
       "ok: {\"model\":\"m\",\"messages\":[],\"temperature\":1.0,\"max_tokens\":4294967295}"},
      // unknown keys: arrival order, a repeated one keeps its first place and its last value
      {"{\"seed\":1,\"messages\":[],\"Model\":\"x\",\"seed\":2,\"n\":{\"a\":1,\"a\":2}}",
       "ok: {\"model\":\"\",\"messages\":[],\"seed\":2,\"Model\":\"x\",\"n\":{\"a\":2}}"},
      {"{\"\\u006dodel\":\"m\",\"messages\":[],\"\":1}", "ok: {\"model\":\"m\",\"messages\":[],\"\":1}"},
      {"{\"messages\":[],\"stop\":\"x\"}", "ok: {\"model\":\"\",\"messages\":[],\"stop\":\"x\"}"},
      {"{\"messages\":[],\"stop\":[]}", "ok: {\"model\":\"\",\"messages\":[],\"stop\":[]}"},
      {"{\"messages\":[{\"role\":\"u\",\"content\":\"\"},{\"role\":\"u\",\"content\":[1,\"x\"]},"
       "{\"role\":\"u\",\"content\":null,\"name\":\"n\"},{\"role\":\"u\"}]}",
       "ok: {\"model\":\"\",\"messages\":[{\"role\":\"u\",\"content\":\"\"},{\"role\":\"u\",\"content\":[1,\"x\"]},"
       "{\"role\":\"u\",\"content\":null,\"name\":\"n\"},{\"role\":\"u\"}]}"},
      {"{\"messages\":[],\"tools\":[{\"type\":\"function\"},{\"type\":\"function\",\"function\":null},"
       "{\"type\":\"f\",\"function\":{\"parameters\":null,\"name\":\"n\",\"strict\":null,\"description\":null}}]}",
       "ok: {\"model\":\"\",\"messages\":[],\"tools\":[{\"type\":\"function\"},{\"type\":\"function\"},"
       "{\"type\":\"f\",\"function\":{\"name\":\"n\",\"strict\":null}}]}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Request>(text), want) << "input: " << text;
}

TEST(JsonSchema, UntaggedFormsAreTriedInOrder) {
  // Places the text as `tool_choice` in a minimal request and returns the index of the form that
  // was chosen. -1 means that the member is empty or that the read failed, and the failure is also
  // recorded by the EXPECT.
  auto choice = [](std::string_view text) {
    auto r = from_text<Request>(std::string("{\"messages\":[],\"tool_choice\":") + std::string(text) + "}");
    EXPECT_TRUE(r.ok()) << text;
    if (!r.ok() || !r->tool_choice) return -1;
    return static_cast<int>(r->tool_choice->index());
  };
  EXPECT_EQ(choice("{\"type\":\"function\",\"function\":{\"name\":\"f\"}}"), 0);
  // The text of `type` plays no part in the choice, and the unknown `x` goes to the extras, so the
  // named form still matches.
  EXPECT_EQ(choice("{\"type\":\"none\",\"function\":{\"name\":\"f\",\"x\":1}}"), 0);
  EXPECT_EQ(choice("\"auto\""), 1);
  // Without `type` the named form fails and the value falls through to the raw one. The next two
  // lines get there through a repeated key and through a missing `name`.
  EXPECT_EQ(choice("{\"function\":{\"name\":\"f\"}}"), 2);
  EXPECT_EQ(choice("{\"type\":\"function\",\"type\":\"function\",\"function\":{\"name\":\"f\"}}"), 2);
  EXPECT_EQ(choice("{\"type\":\"function\",\"function\":{}}"), 2);
  EXPECT_EQ(choice("[1]"), 2);
  // The raw form could hold a null, but the optional member takes it first, so the union is not
  // tried.
  EXPECT_EQ(choice("null"), -1);
  // The raw form is the value with a repeated key merged.
  auto r = from_text<Request>("{\"messages\":[],\"tool_choice\":{\"a\":1,\"b\":2,\"a\":3}}");
  ASSERT_TRUE(r.ok());
  // `a` stays in first place with its last value, 3.
  EXPECT_EQ(to_text(std::get<2>(*r->tool_choice)), "{\"a\":3,\"b\":2}");
}

// In the third row `function` is a string, so ToolCall fails, CustomToolCall matches and the
// string is kept as an extra. In the fourth both objects are valid, so ToolCall wins and `custom`
// becomes an extra, with its keys still in the order they arrived. A repeated `id` fails both
// forms, because neither struct accepts a duplicate known key.
TEST(JsonSchema, ToolCallForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"},\"id\":\"a\"}",
       "ok: {\"id\":\"a\",\"type\":\"function\",\"function\":{\"arguments\":\"{}\",\"name\":\"f\"}}"},
      {"{\"id\":\"a\",\"type\":\"custom\",\"function\":{\"arguments\":\"{}\",\"name\":\"f\"}}",
       "ok: {\"id\":\"a\",\"type\":\"custom\",\"function\":{\"arguments\":\"{}\",\"name\":\"f\"}}"},
      {"{\"id\":\"a\",\"type\":\"custom\",\"custom\":{\"name\":\"n\",\"input\":\"x\"},\"function\":\"oops\"}",
       "ok: {\"id\":\"a\",\"type\":\"custom\",\"custom\":{\"input\":\"x\",\"name\":\"n\"},\"function\":\"oops\"}"},
      {"{\"id\":\"a\",\"type\":\"t\",\"custom\":{\"name\":\"n\",\"input\":\"x\"},\"function\":{\"arguments\":\"\",\"name\":\"f\","
       "\"strict\":true}}",
       "ok: {\"id\":\"a\",\"type\":\"t\",\"function\":{\"arguments\":\"\",\"name\":\"f\",\"strict\":true},\"custom\":{\"name\":"
       "\"n\",\"input\":\"x\"}}"},
      {"{\"type\":\"function\",\"function\":{\"name\":\"f\"},\"id\":\"a\"}",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 54"},
      {"{\"id\":\"a\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":{}}}",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 69"},
      {"{\"id\":\"a\",\"id\":\"a\",\"type\":\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 78"},
      {"\"x\"", "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 5"},
  };
  // The text is wrapped in an array so that a failed union gets a position from the enclosing
  // container. The column takes in both brackets: `"x"` has 3 bytes and reports column 5. For
  // accepted rows the same brackets are put around the expected text, after its "ok: " prefix of
  // four bytes.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<std::vector<ToolCallUnion>>("[" + text + "]"), want.substr(0, 3) == "ok:" ? "ok: [" + want.substr(4) + "]" : want)
      << "input: " << text;
}

TEST(JsonSchema, FromValue) {
  // Dereferences the parse result unchecked, so it must be given valid JSON.
  auto value = [](std::string_view text) { return *parse_value(text); };
  auto r = from_value<ToolCallUnion>(value("{\"id\":\"a\",\"type\":\"function\",\"function\":{\"arguments\":\"{}\","
                                           "\"name\":\"f\",\"strict\":true},\"index\":0}"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->index(), 0u);
  // Unknown keys survive at both levels: `strict` stays inside `function`, and `index` at the end
  // of the call.
  EXPECT_EQ(to_text(to_value(*r)),
            "{\"id\":\"a\",\"type\":\"function\",\"function\":{\"arguments\":\"{}\",\"name\":\"f\",\"strict\":true},"
            "\"index\":0}");
  const std::pair<std::string, std::string> failures[] = {
      {"5", "invalid type: integer `5`, expected struct FunctionObject"},
      {"[\"f\"]", "invalid type: sequence, expected struct FunctionObject"},
      {"{}", "missing field `name`"},
      {"{\"name\":1}", "invalid type: integer `1`, expected a string"},
      {"{\"name\":\"f\",\"strict\":\"yes\"}", "invalid type: string \"yes\", expected a boolean"},
      {"{\"name\":\"f\",\"description\":-2.5}", "invalid type: floating point `-2.5`, expected a string"},
  };
  // These are the messages the text reader gives, without a line and column, since a parsed value
  // does not record where it came from.
  for (const auto& [text, want] : failures) {
    auto f = from_value<FunctionObject>(value(text));
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().to_string(), want) << text;
    EXPECT_FALSE(f.error().has_position());
  }
  auto u = from_value<ToolCallUnion>(value("{\"id\":\"a\"}"));
  ASSERT_FALSE(u.ok());
  // A failed union does not say why its forms were refused. The missing `type` is not mentioned,
  // only the name of the union.
  EXPECT_EQ(u.error().to_string(), "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion");
  // A buffered value keeps a repeated known key, which fails the struct.
  auto b = parse_buffered("{\"name\":\"f\",\"name\":\"g\"}");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(from_value<FunctionObject>(*b).error().to_string(), "duplicate field `name`");
  // ... and a repeated unknown key keeps its first place and last value.
  auto e = parse_buffered("{\"x\":1,\"name\":\"f\",\"y\":{\"k\":1,\"k\":2},\"x\":3}");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(to_text(*from_value<FunctionObject>(*e)), "{\"name\":\"f\",\"x\":3,\"y\":{\"k\":2}}");
  // Taking the value over gives the same result.
  EXPECT_EQ(to_text(*from_value<FunctionObject>(std::move(*e))), "{\"name\":\"f\",\"x\":3,\"y\":{\"k\":2}}");
  auto req = parse_value("{\"messages\":[{\"role\":\"u\",\"content\":[{\"a\":1}],\"tool_calls\":[{\"id\":\"i\","
                         "\"type\":\"t\",\"function\":{\"name\":\"n\",\"arguments\":\"{}\"}}]}],\"tools\":[{\"type\":\"f\"}],"
                         "\"stop\":[\"x\"],\"z\":[1]}");
  ASSERT_TRUE(req.ok());
  // The copying read has to come first, because the moving read on the next line may leave the
  // parsed request emptied. Comparing both results shows that taking the parts over loses nothing,
  // also in nested lists and extras.
  std::string copied = to_text(*from_value<Request>(*req));
  EXPECT_EQ(to_text(*from_value<Request>(std::move(*req))), copied);
  // `stop` precedes `tools` here although the input had them the other way round: the schema order
  // decides, and the unknown `z` comes last.
  EXPECT_EQ(copied, "{\"model\":\"\",\"messages\":[{\"role\":\"u\",\"content\":[{\"a\":1}],\"tool_calls\":[{\"id\":\"i\","
                    "\"type\":\"t\",\"function\":{\"arguments\":\"{}\",\"name\":\"n\"}}]}],\"stop\":[\"x\"],"
                    "\"tools\":[{\"type\":\"f\"}],\"z\":[1]}");
}

// The three texts are the three states of `strict`: absent, null and set. Each must come back
// unchanged from the text writer and from the value writer, and must still be the same state after
// a trip through a Value. If null and absent were merged anywhere, the second text would lose its
// key.
TEST(JsonSchema, ThreeStateRoundTrips) {
  for (const char* text : {"{\"name\":\"f\"}", "{\"name\":\"f\",\"strict\":null}", "{\"name\":\"f\",\"strict\":false}"}) {
    auto f = from_text<FunctionObject>(text);
    ASSERT_TRUE(f.ok()) << text;
    EXPECT_EQ(to_text(*f), text);
    EXPECT_EQ(to_text(to_value(*f)), text);
    auto back = from_value<FunctionObject>(to_value(*f));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->strict, f->strict) << text;
  }
  // The round trips would also pass if the two states were consistently swapped, so they are
  // checked by name here.
  auto f = from_text<FunctionObject>("{\"name\":\"f\",\"strict\":null}");
  EXPECT_TRUE(f->strict.is_null());
  EXPECT_TRUE(from_text<FunctionObject>("{\"name\":\"f\"}")->strict.is_absent());
}

// An extra key that repeats a known one shows where the two writers differ. In a Value the extra
// replaces the member but keeps its place, so `name` stays first and reads "override". In text
// both are written, and reading that text back as a FunctionObject would fail on the duplicate
// `name`. Callers that fill `extra_fields` by hand should keep known keys out of it.
TEST(JsonSchema, ValueWriterPutsExtrasInPlace) {
  FunctionObject f;
  f.name = "n";
  f.strict = ThreeState<bool>::null();
  f.extra_fields.put("x", 1);
  f.extra_fields.put("name", "override");
  EXPECT_EQ(to_text(to_value(f)), "{\"name\":\"override\",\"strict\":null,\"x\":1}");
  // The text writer does not compare extra keys with known ones.
  EXPECT_EQ(to_text(f), "{\"name\":\"n\",\"strict\":null,\"x\":1,\"name\":\"override\"}");
}

// `refusal` is missing from the input and is still accepted, then written as null. The repeated
// score `b` takes its last value, 2.0. The failures after that show that null is fine for `bytes`
// but not for the plain double `logprob`, and that an error inside a list points at the element:
// 256 ends at column 25.
TEST(JsonSchema, NullableMembersAndMaps) {
  auto t = from_text<Token>(
      "{\"token\":\"a\",\"logprob\":-1,\"bytes\":null,\"scores\":{\"b\":1,\"a\":0.5,\"b\":2e0},\"z\":true}");
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->logprob, -1.0);
  EXPECT_EQ(to_text(*t), "{\"token\":\"a\",\"bytes\":null,\"logprob\":-1.0,\"scores\":{\"a\":0.5,\"b\":2.0},"
                         "\"refusal\":null,\"z\":true}");
  EXPECT_EQ(to_text(to_value(*t)), to_text(*t));
  EXPECT_EQ(outcome<Token>("{\"token\":\"a\",\"bytes\":[256],\"logprob\":0,\"scores\":{}}"),
            "invalid value: integer `256`, expected u8 at line 1 column 25");
  EXPECT_EQ(outcome<Token>("{\"token\":\"a\",\"logprob\":null,\"scores\":{}}"),
            "invalid type: null, expected f64 at line 1 column 27");
  EXPECT_EQ(outcome<Token>("{\"token\":\"a\",\"logprob\":1,\"scores\":[]}"),
            "invalid type: sequence, expected a map at line 1 column 34");
}

// The array form needs one element for each member, with null standing for an absent one. Too few
// elements are counted and reported at the closing bracket: `[null,null]` gives length 2 at column
// 11. With too many, the text reader stops at the first surplus element, so a fifth one fails at
// column 22 as trailing characters. An unknown key is reported right after the key, before its
// value is read.
TEST(JsonSchema, ClosedStructs) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "ok: {}"},
      {"[null,null,null,null]", "ok: {}"},
      {"[\"p\",1,2,{}]", "ok: {\"specs_path\":\"p\",\"timeout_secs\":1,\"stream_read_timeout_secs\":2,\"providers\":{}}"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[]", "invalid length 0, expected struct ClientConfig with 4 elements at line 1 column 2"},
      {"[null,null]", "invalid length 2, expected struct ClientConfig with 4 elements at line 1 column 11"},
      {"[null,null,null,null,5]", "trailing characters at line 1 column 22"},
      {"[null,null,null,null,]", "trailing comma at line 1 column 22"},
      {"{\"timeout_secs\":1,\"x\":2}",
       "unknown field `x`, expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, `providers` at "
       "line 1 column 21"},
      {"{\"Timeout_secs\":1}",
       "unknown field `Timeout_secs`, expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, "
       "`providers` at line 1 column 15"},
      {"{\"timeout_secs\":1,\"timeout_secs\":null}", "duplicate field `timeout_secs` at line 1 column 32"},
      {"{\"timeout_secs\":1.0}", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
      {"{\"timeout_secs\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"{\"timeout_secs\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {"{\"specs_path\":5}", "invalid type: integer `5`, expected path string at line 1 column 15"},
      {"\"x\"", "invalid type: string \"x\", expected struct ClientConfig at line 1 column 3"},
      {"{\"providers\":{\"openai\":null}}", "invalid type: null, expected struct ProviderConfig at line 1 column 27"},
      {"{\"providers\":[]}", "invalid type: sequence, expected a map at line 1 column 13"},
      {"{\"providers\":{\"x\":{\"key\":1}}}",
       "unknown field `key`, expected `api_key` or `base_url` at line 1 column 24"},
      {"{\"providers\":{\"x\":[\"k\"]}}", "invalid length 1, expected struct ProviderConfig with 2 elements at line 1 column 23"},
      {"{\"providers\":{\"x\":[\"k\",null,1]}}", "trailing characters at line 1 column 29"},
      {"{\"providers\":{\"b\":{},\"a\":{\"api_key\":\"k\"},\"b\":{\"base_url\":\"u\"}}}",
       "ok: {\"providers\":{\"a\":{\"api_key\":\"k\"},\"b\":{\"base_url\":\"u\"}}}"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<ClientConfig>(text), want) << "input: " << text;
  // The same mistake is worded differently for a parsed value. Its full length is already known,
  // so the message gives the count of 3 and does not speak of trailing characters.
  auto v = from_value<ClientConfig>(*parse_value("{\"providers\":{\"p\":[null,\"u\",3]}}"));
  EXPECT_EQ(v.error().to_string(), "invalid length 3, expected fewer elements in array");
  auto u = from_value<ProviderConfig>(*parse_value("{\"x\":1}"));
  EXPECT_EQ(u.error().to_string(), "unknown field `x`, expected `api_key` or `base_url`");
}

// Returns a request that is `levels` containers deep at its deepest point: 127 puts 123 brackets
// into `parameters`. `levels` must be at least 5, because with 4 no bracket is written and the
// text is no longer valid JSON.
std::string nested_parameters(int levels) {
  // The request object is level 1, "tools" 2, the tool 3, "function" 4; `parameters` adds the rest.
  std::string p;
  for (int i = 0; i < levels - 4; ++i) p += "[";
  for (int i = 0; i < levels - 4; ++i) p += "]";
  return "{\"messages\":[],\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\",\"parameters\":" + p + "}}]}";
}

// The failing request has only 124 brackets in the raw value, which would be within the limit
// alone. It fails because the four typed levels around them count too, so typed and raw reading
// have to share one depth count.
TEST(JsonSchema, NestingLimitCountsEveryLevel) {
  EXPECT_TRUE(from_text<Request>(nested_parameters(127)).ok());
  auto r = from_text<Request>(nested_parameters(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace sorvane::json

namespace sorvane::json::schema_test {

// There is no `type` member, because the union takes the tag out before this struct is read and
// writes it back in front. Read by itself, the struct would treat `type` as an unknown key.
struct TextBlock {
  std::string text;
  Object extra_fields;
};
constexpr auto json_schema(Tag<TextBlock>) {
  return object<TextBlock>("struct TextBlock", required("text", &TextBlock::text), extras(&TextBlock::extra_fields));
}

// `source` is required but may be any JSON value: an explicit null satisfies it, while leaving the
// key out is an error.
struct ImageBlock {
  Value source;
  std::optional<Value> cache_control;
  Object extra_fields;
};
constexpr auto json_schema(Tag<ImageBlock>) {
  return object<ImageBlock>("struct ImageBlock", required("source", &ImageBlock::source),
                            optional("cache_control", &ImageBlock::cache_control), extras(&ImageBlock::extra_fields));
}

// The trailing Object takes the blocks whose tag is not listed. It keeps the whole object with the
// tag in its original place, so unknown kinds are written back unchanged.
struct Block : std::variant<TextBlock, ImageBlock, Object> {
  using variant::variant;
};
// The tags pair with the alternatives by position: "text" with TextBlock and "image" with
// ImageBlock. A new kind needs its tag and its alternative at the same index, with Object kept
// last.
constexpr auto json_schema(Tag<Block>) { return tagged<Block>("type", {"text", "image"}); }

}  // namespace sorvane::json::schema_test

namespace sorvane::json {
namespace {

using namespace schema_test;

// Taking the tag out of `type, a, text, b, c` leaves `c, a, text, b`, and with `text` read as a
// member the extras are `c, a, b`. A repeated tag counts with its last value. Tags match by exact
// case, so "Text" lands in the Object form. Unlike an untagged union, a listed tag settles the
// choice, and the error of that one alternative is reported as it is.
TEST(JsonSchema, TaggedUnionDispatch) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"text\",\"text\":\"hi\"}", "ok: {\"type\":\"text\",\"text\":\"hi\"}"},
      {"{\"text\":\"hi\",\"type\":\"text\"}", "ok: {\"type\":\"text\",\"text\":\"hi\"}"},
      // the tag is taken out by swap-remove: the last key moves into its place
      {"{\"type\":\"text\",\"a\":1,\"text\":\"hi\",\"b\":2,\"c\":3}",
       "ok: {\"type\":\"text\",\"text\":\"hi\",\"c\":3,\"a\":1,\"b\":2}"},
      {"{\"type\":\"note\",\"a\":1,\"text\":\"hi\",\"b\":2,\"c\":3}",
       "ok: {\"type\":\"note\",\"a\":1,\"text\":\"hi\",\"b\":2,\"c\":3}"},
      {"{\"a\":1,\"type\":\"Text\"}", "ok: {\"a\":1,\"type\":\"Text\"}"},
      {"{\"type\":\"\"}", "ok: {\"type\":\"\"}"},
      {"{\"type\":\"image\",\"source\":null}", "ok: {\"type\":\"image\",\"source\":null}"},
      {"{\"type\":\"text\",\"type\":\"image\",\"source\":{}}", "ok: {\"type\":\"image\",\"source\":{}}"},
      {"{\"text\":\"hi\"}", "missing field `type`"},
      {"\"text\"", "missing field `type`"},
      {"{\"type\":7}", "`type` must be a string naming the variant, found 7"},
      {"{\"type\":null}", "`type` must be a string naming the variant, found null"},
      {"{\"type\":{\"a\": 1}}", "`type` must be a string naming the variant, found {\"a\":1}"},
      {"{\"type\":\"text\"}", "missing field `text`"},
      {"{\"type\":\"text\",\"text\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"type\":\"image\"}", "missing field `source`"},
  };
  // At the top level a dispatch failure has no enclosing array or object to give it a position.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Block>(text), want) << "input: " << text;

  auto list = from_text<std::vector<Block>>("[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"x\"}, {\"text\":\"b\"}]");
  ASSERT_FALSE(list.ok());
  // Inside a list the dispatch failure gets a position. The failed block is the last element and
  // ends at column 54, and the closing bracket after it makes 55.
  EXPECT_EQ(list.error().to_string(), "missing field `type` at line 1 column 55");

  auto v = parse_value("{\"type\":\"image\",\"source\":{\"k\":1},\"x\":true}");
  ASSERT_TRUE(v.ok());
  auto b = from_value<Block>(*v);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->index(), 1u);
  EXPECT_EQ(to_text(to_value(*b)), "{\"type\":\"image\",\"source\":{\"k\":1},\"x\":true}");
  // Passes a temporary copy, so the path that takes the value over is used while the parsed
  // original stays intact.
  auto moved = from_value<Block>(Value(*v));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(to_text(*moved), to_text(*b));
  // A scalar has no keys, so it is reported as lacking the tag and not as having the wrong type.
  EXPECT_EQ(from_value<Block>(Value(5)).error().to_string(), "missing field `type`");
}

}  // namespace
}  // namespace sorvane::json
