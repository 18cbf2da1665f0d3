/*
 * Feeds JSON texts to `read_client_config` and checks either the resulting `ClientConfig` or the
 * exact error text, position included. Two small helpers turn a result into a plain value, so the
 * tables can compare it row by row and carry on after a mismatch. The last tests go through
 * `client_from_config_json`, which runs the same kind of text on to a client and wraps a read
 * failure in a client error. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/config.h"
#include "json_client.h"

namespace sorvane {
namespace {

// Returns the error text, or "(read)" when the text was accepted. No row expects "(read)", so a
// bad text that is wrongly accepted shows up as an ordinary mismatch, and `error()` is never asked
// of a successful result.
std::string read_error(std::string_view text) {
  auto r = read_client_config(text);
  if (r) return "(read)";
  return r.error().to_string();
}

// Records a failure with the input and its error, then returns an empty config so that the
// caller's loop can go on. It uses EXPECT because the ASSERT macros return without a value and so
// can't be used in a function that returns one.
ClientConfig read_ok(std::string_view text) {
  auto r = read_client_config(text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r ? "" : r.error().to_string());
  return r ? *r : ClientConfig{};
}

using Providers = std::map<std::string, ProviderConfig>;

// A config is an object with named keys, or an array whose elements stand for specs_path,
// timeout_secs, stream_read_timeout_secs and providers, in that order. A null and a missing key
// both read as no value, while an empty providers object reads as a present, empty map; the two
// must stay distinct.
TEST(ClientConfig, ReadsBothForms) {
  struct Case {
    const char* text;
    ClientConfig want;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{ }\n", {}},
      {"[null,null,null,null]", {}},
      {R"({"specs_path":null,"timeout_secs":null,"stream_read_timeout_secs":null,"providers":null})", {}},
      {R"({"specs_path":"a\/b\u00e9.yaml","timeout_secs":0,"stream_read_timeout_secs":18446744073709551615})",
       {"a/b\xc3\xa9.yaml", 0, UINT64_MAX, std::nullopt}},
      {R"({"providers":{}})", {std::nullopt, std::nullopt, std::nullopt, Providers{}}},
      {R"(["", 5, 7, {"openai": {"api_key": "k", "base_url": "http://x"}}])",
       {"", 5, 7, Providers{{"openai", {"k", "http://x"}}}}},
      {R"({"providers":{"openai":["k",null],"kimi":[null,"u"],"x":{}}})",
       {std::nullopt, std::nullopt, std::nullopt,
        Providers{{"openai", {"k", std::nullopt}}, {"kimi", {std::nullopt, "u"}}, {"x", {}}}}},
      {R"({"providers":{"openai":{"api_key":null,"base_url":null}}})",
       {std::nullopt, std::nullopt, std::nullopt, Providers{{"openai", {}}}}},
      // A provider named twice keeps the later value.
      {R"({"providers":{"openai":{},"openai":{"api_key":"k"}}})",
       {std::nullopt, std::nullopt, std::nullopt, Providers{{"openai", {"k", std::nullopt}}}}},
      {R"({"timeout_secs":1,"specs_path":"p"})", {"p", 1, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.text), c.want) << c.text;
}

// The order is by byte value and not by position in the text: "B" (0x42) comes before "a" (0x61)
// and "b" (0x62), and the escaped name comes last because its first UTF-8 byte is 0xc3.
TEST(ClientConfig, ProvidersIterateByName) {
  ClientConfig c = read_ok(R"({"providers":{"b":{},"a":{},"B":{},"\u00e9":{}}})");
  std::vector<std::string> names;
  for (const auto& [name, _] : *c.providers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Compares whole messages, so wording, quoting, the list of expected fields and the position are
// all fixed here. A change to any of them in the reader has to be made in this table too.
TEST(ClientConfig, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // Nothing, or not an object or array.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"null", "invalid type: null, expected struct ClientConfig at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct ClientConfig at line 1 column 4"},
      {"42", "invalid type: integer `42`, expected struct ClientConfig at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct ClientConfig at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct ClientConfig at line 1 column 3"},
      // Keys.
      {R"({"Timeout_secs":1})",
       "unknown field `Timeout_secs`, expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, "
       "`providers` at line 1 column 15"},
      {"{\n  \"sp\xc3\xa9\": 1}",
       "unknown field `sp\xc3\xa9`, expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, "
       "`providers` at line 2 column 8"},
      {R"({"timeout_secs":1,"timeout_secs":null})", "duplicate field `timeout_secs` at line 1 column 32"},
      {R"({"providers":null,"providers":{}})", "duplicate field `providers` at line 1 column 29"},
      // Array form.
      {"[]", "invalid length 0, expected struct ClientConfig with 4 elements at line 1 column 2"},
      {"[null,null,null]", "invalid length 3, expected struct ClientConfig with 4 elements at line 1 column 16"},
      {"[null,null,null,null,null]", "trailing characters at line 1 column 22"},
      {"[null,null,null,null,]", "trailing comma at line 1 column 22"},
      // Field values.
      {R"({"timeout_secs":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
      {R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"timeout_secs":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36"},
      {R"({"timeout_secs":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 18"},
      {R"({"timeout_secs":true})", "invalid type: boolean `true`, expected u64 at line 1 column 20"},
      {R"({"timeout_secs":"a\"b"})", "invalid type: string \"a\\\"b\", expected u64 at line 1 column 22"},
      {R"({"stream_read_timeout_secs":{}})",
       "invalid type: map, expected u64 at line 1 column 28"},
      {R"({"specs_path":5})", "invalid type: integer `5`, expected path string at line 1 column 15"},
      {R"({"specs_path":[]})", "invalid type: sequence, expected path string at line 1 column 14"},
      {R"({"providers":[]})", "invalid type: sequence, expected a map at line 1 column 13"},
      {R"({"providers":1})", "invalid type: integer `1`, expected a map at line 1 column 14"},
      // ProviderConfig.
      {R"({"providers":{"openai":null}})",
       "invalid type: null, expected struct ProviderConfig at line 1 column 27"},
      {R"({"providers":{"openai":{"key":"x"}}})",
       "unknown field `key`, expected `api_key` or `base_url` at line 1 column 29"},
      {R"({"providers":{"openai":{"api_key":"a","api_key":"b"}}})",
       "duplicate field `api_key` at line 1 column 47"},
      {R"({"providers":{"openai":{"api_key":1}}})",
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"({"providers":{"openai":[]}})",
       "invalid length 0, expected struct ProviderConfig with 2 elements at line 1 column 25"},
      {R"({"providers":{"openai":["k","u","x"]}})", "trailing characters at line 1 column 33"},
      // Syntax.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"timeout_secs":})", "expected value at line 1 column 17"},
      {R"({"timeout_secs":1,})", "trailing comma at line 1 column 19"},
      {R"({"timeout_secs":1 "x":2})", "expected `,` or `}` at line 1 column 19"},
      {R"({"specs_path" 1})", "expected `:` at line 1 column 15"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"specs_path":"\q"})", "invalid escape at line 1 column 17"},
      {"[null,null,null,null", "EOF while parsing a list at line 1 column 20"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Empty text fails in the reader, before there is a configuration to build a client from. The
// reader's message is kept behind the prefix "invalid input: ".
TEST(ClientFromConfigJson, ReadFailureIsInvalidInput) {
  auto r = client_from_config_json("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidInput);
  // The serialized record is compared as a whole, which also fixes its key order, the empty
  // headers object and `param` being written as null instead of left out.
  EXPECT_EQ(serialize_openai_error(r.error()),
            R"json({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: EOF while parsing a value at line 1 column 0","type":"invalid_request_error","param":null,"code":"invalid_request"}})json");
}

// What was read must still be readable from the finished client, with fields that were not given
// left absent and not filled with defaults.
TEST(ClientFromConfigJson, KeepsTheConfiguration) {
  auto r = client_from_config_json(R"({"timeout_secs":5,"providers":{"openai":{"api_key":"k"}}})");
  ASSERT_TRUE(r.ok());
  // The result holds a pointer to the client, hence the `*` before the `->`. `r` stays in scope
  // for as long as `c` is used.
  const ClientConfig& c = (*r)->config();
  EXPECT_EQ(c.timeout_secs, 5u);
  EXPECT_EQ(c.providers, (Providers{{"openai", {"k", std::nullopt}}}));
}

}  // namespace
}  // namespace sorvane
