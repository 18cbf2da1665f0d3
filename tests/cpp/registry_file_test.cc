// Reading one roster text: the types it is read into and every reading message, with its path
// and position, in the order the two readings report them.
#include <gtest/gtest.h>

#include <string>

#include "registry/roster_file.h"

namespace sorvane::registry {
namespace {

// One row of a message table. `want` is compared whole, path and position included, so changing
// the indentation or line count of a `text` also changes the numbers its message must carry.
struct Case {
  const char* name;
  std::string text;
  std::string want;  // the error text
};

// Success turns into `<read>`, which no row expects, so a text that reads although it should be
// refused fails its row.
std::string read_error(const std::string& text) {
  auto r = read_roster_text(text);
  return r ? std::string("<read>") : r.error();
}

// A provider `a` with one model `a/m`, whose entry body is `model` (indented by 8 spaces).
std::string with_model(const std::string& model) {
  return "providers:\n  a:\n    base_url: http://h\n    models:\n      a/m:\n" + model;
}

std::string with_limit(const std::string& value) {
  return with_model("        supported_apis: []\n        capabilities:\n          max_input_tokens: " + value + "\n");
}

// Mapping keys are joined by dots and taken as they are, so the slash in `a/m` stays and the model
// key remains one step of the path.
constexpr const char* kLimitPath = "providers.a.models.a/m.capabilities.max_input_tokens: ";

// A single text covers block and flow style, quoted and bare scalars, and optional fields that are
// given, empty or left out.
TEST(RegistryFile, ReadsTheTypes) {
  auto file = read_roster_text(
      "providers:\n"
      "  openai:\n"
      "    base_url: https://api.example.com/v1\n"
      "    env_api_key: OPENAI_API_KEY\n"
      "    models:\n"
      "      openai/gpt-5:\n"
      "        supported_apis:\n"
      "          - {api: openai_compat_chat_completions}\n"
      "          - {api: openai_compat_responses}\n"
      "        model: gpt-5-2025\n"
      "        deprecation_date: 2026-11-30\n"
      "        capabilities: {max_input_tokens: 0x10, max_output_tokens: +7, max_concurrent_requests: 4294967295}\n"
      "      openai/o3:\n"
      "        supported_apis: [{api: anthropic_messages_stream}]\n"
      "        deprecation_date: \"2026-11-30\"\n"
      "        capabilities:\n"
      "  local:\n"
      "    base_url: 12\n"
      "    auth: none\n"
      "    models:\n"
      "  google:\n"
      "    base_url: x\n"
      "    auth: oauth\n");
  // Fatal, because everything below reads through `file`, which holds no roster after a failure.
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->providers.size(), 3u);

  // The references taken here and below point into `file`, so they are valid only as long as it
  // is.
  const ProviderEntry& openai = file->providers.at("openai");
  EXPECT_EQ(openai.base_url, "https://api.example.com/v1");
  EXPECT_EQ(openai.env_api_key, "OPENAI_API_KEY");
  // An omitted `auth` stays an empty optional, which is different from the `Auth::None` that
  // `auth: none` gives further down.
  EXPECT_FALSE(openai.auth);
  ASSERT_TRUE(openai.models);
  const ModelEntry& gpt = openai.models->at("openai/gpt-5");
  ASSERT_EQ(gpt.supported_apis.size(), 2u);
  // Compared through `roster_name`, which gives the spelling used in roster files. The order of
  // the list is kept as written.
  EXPECT_EQ(roster_name(gpt.supported_apis[0].api), "openai_compat_chat_completions");
  EXPECT_EQ(roster_name(gpt.supported_apis[1].api), "openai_compat_responses");
  EXPECT_EQ(gpt.model, "gpt-5-2025");
  // An unquoted date is the text as written, like a quoted one.
  EXPECT_EQ(gpt.deprecation_date, "2026-11-30");
  ASSERT_TRUE(gpt.capabilities);
  // 0x10 is hexadecimal for 16, and `+7` below is read as 7. The third limit, 4294967295, is 2^32
  // - 1, the largest value a 32-bit field can hold.
  EXPECT_EQ(gpt.capabilities->max_input_tokens, 16u);
  EXPECT_EQ(gpt.capabilities->max_output_tokens, 7u);
  EXPECT_EQ(gpt.capabilities->max_concurrent_requests, 4294967295u);
  const ModelEntry& o3 = openai.models->at("openai/o3");
  EXPECT_EQ(o3.deprecation_date, "2026-11-30");
  EXPECT_FALSE(o3.model);
  EXPECT_FALSE(o3.capabilities);  // a null capabilities is absent

  const ProviderEntry& local = file->providers.at("local");
  EXPECT_EQ(local.base_url, "12");  // any scalar is taken as its text
  EXPECT_EQ(local.auth, Auth::None);
  EXPECT_FALSE(local.env_api_key);
  EXPECT_FALSE(local.models);  // an empty value is absent
  EXPECT_EQ(file->providers.at("google").auth, Auth::OAuth);
}

TEST(RegistryFile, EmptyValuesAndNulls) {
  // Nothing after the colon reads as an empty map, but a written `~` in the same place is refused
  // as a unit value. The typed message table holds that other half of the rule.
  auto none = read_roster_text("providers:\n");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->providers.empty());

  auto caps = read_roster_text(with_model("        supported_apis:\n        capabilities: {}\n"));
  ASSERT_TRUE(caps) << caps.error();
  const ModelEntry& m = caps->providers.at("a").models->at("a/m");
  // An empty value gives an empty list here, so the required field counts as present. Refusing a
  // model without surfaces is left to the roster checks.
  EXPECT_TRUE(m.supported_apis.empty());
  // `{}` gives a capabilities value with each limit at its default, while an empty or null one
  // leaves the optional unset.
  ASSERT_TRUE(m.capabilities);
  EXPECT_EQ(*m.capabilities, Capabilities{});

  // For optional fields the written nulls and the empty value mean the same, unlike for
  // `providers`. The empty string in this list produces a line that ends after the colon and a
  // space.
  for (const char* null : {"~", "null", "Null", "NULL", "", "!!null ~"}) {
    auto r = read_roster_text(std::string("providers:\n  a:\n    base_url: x\n    env_api_key: ") + null +
                              "\n    models: " + null + "\n");
    ASSERT_TRUE(r) << null << ": " << r.error();
    EXPECT_FALSE(r->providers.at("a").env_api_key) << null;
    EXPECT_FALSE(r->providers.at("a").models) << null;
  }
}

// An anchor may sit on a scalar, a mapping or an item within another anchored node, and an alias
// may use it from a different provider. `a/y` reads as if the entry of `a/x` had been written out
// again.
TEST(RegistryFile, AnchorsAndAliasesAreFollowed) {
  auto r = read_roster_text(
      "providers:\n"
      "  a:\n"
      "    base_url: &url http://h\n"
      "    models:\n"
      "      a/x: &entry\n"
      "        supported_apis: [&api {api: anthropic_messages}]\n"
      "      a/y: *entry\n"
      "      a/z: {supported_apis: [*api, *api]}\n"
      "  b: {base_url: *url}\n");
  ASSERT_TRUE(r) << r.error();
  const auto& models = *r->providers.at("a").models;
  EXPECT_EQ(models.at("a/y").supported_apis.size(), 1u);
  // Reading keeps both uses of `*api`. A surface listed twice is a fault for the roster checks and
  // not for this stage.
  EXPECT_EQ(models.at("a/z").supported_apis.size(), 2u);
  EXPECT_EQ(r->providers.at("b").base_url, "http://h");
}

TEST(RegistryFile, TypedMessages) {
  // `a:` with nothing after it counts as an empty mapping and so lacks `base_url`, while `a: ~` is
  // a unit value of the wrong type. Bare scalars are described by the type they resolve to: `5` is
  // an integer, but `yes` is a string and not a boolean.
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value"},
      {"comments only", "# nothing here\n\n", "EOF while parsing a value"},
      {"root not a mapping", "[providers]", "invalid type: sequence, expected struct RegistryFile"},
      {"root a scalar", "providers", "invalid type: string \"providers\", expected struct RegistryFile"},
      {"root missing providers", "{}", "missing field `providers`"},
      {"root unknown key", "providers:\nfoo: 1\n", "unknown field `foo`, expected `providers` at line 2 column 1"},
      {"providers null", "providers: ~\n", "providers: invalid type: unit value, expected a map at line 1 column 12"},
      {"providers a number", "providers: 5\n",
       "providers: invalid type: integer `5`, expected a map at line 1 column 12"},
      {"provider name a sequence", "providers:\n  ? [a]\n  : {}\n",
       "providers: invalid type: sequence, expected a string at line 2 column 5"},
      {"provider with nothing under it", "providers:\n  a:\n  b: {base_url: x}\n",
       "providers.a: missing field `base_url` at line 2 column 5"},
      {"provider null", "providers:\n  a: ~\n",
       "providers.a: invalid type: unit value, expected struct ProviderEntry at line 2 column 6"},
      {"provider a word", "providers:\n  a: yes\n",
       "providers.a: invalid type: string \"yes\", expected struct ProviderEntry at line 2 column 6"},
      {"base_url a sequence", "providers:\n  a:\n    base_url: [x]\n",
       "providers.a.base_url: invalid type: sequence, expected a string at line 3 column 15"},
      {"env_api_key a mapping", "providers:\n  a:\n    base_url: x\n    env_api_key: {a: 1}\n",
       "providers.a.env_api_key: invalid type: map, expected a string at line 4 column 18"},
      {"provider unknown key", "providers:\n  a:\n    base_url: x\n    api_key: k\n",
       "providers.a: unknown field `api_key`, expected one of `base_url`, `env_api_key`, `auth`, `models` at line 4 "
       "column 5"},
      {"auth with a capital", "providers:\n  a:\n    base_url: x\n    auth: None\n",
       "providers.a.auth: unknown variant `None`, expected `none` or `oauth` at line 4 column 11"},
      {"auth a sequence", "providers:\n  a:\n    base_url: x\n    auth: [none]\n",
       "providers.a.auth: invalid type: sequence, expected enum Auth at line 4 column 11"},
      {"models a sequence", "providers:\n  a:\n    base_url: x\n    models: []\n",
       "providers.a.models: invalid type: sequence, expected a map at line 4 column 13"},
      {"model with nothing under it", with_model(""),
       "providers.a.models.a/m: missing field `supported_apis` at line 5 column 11"},
      {"model unknown key", with_model("        supported_apis: []\n        max_tokens: 5\n"),
       "providers.a.models.a/m: unknown field `max_tokens`, expected one of `supported_apis`, `model`, "
       "`capabilities`, `deprecation_date` at line 7 column 9"},
      {"supported_apis a mapping", with_model("        supported_apis: {}\n"),
       "providers.a.models.a/m.supported_apis: invalid type: map, expected a sequence at line 6 column 25"},
      {"supported_apis a word", with_model("        supported_apis: anthropic_messages\n"),
       "providers.a.models.a/m.supported_apis: invalid type: string \"anthropic_messages\", expected a sequence at "
       "line 6 column 25"},
      {"surface written bare", with_model("        supported_apis: [anthropic_messages]\n"),
       "providers.a.models.a/m.supported_apis[0]: invalid type: string \"anthropic_messages\", expected struct "
       "SupportedApi at line 6 column 26"},
      {"surface without api", with_model("        supported_apis: [{api: anthropic_messages}, {}]\n"),
       "providers.a.models.a/m.supported_apis[1]: missing field `api` at line 6 column 53"},
      {"surface unknown key", with_model("        supported_apis: [{api: anthropic_messages, x: 1}]\n"),
       "providers.a.models.a/m.supported_apis[0]: unknown field `x`, expected `api` at line 6 column 52"},
      {"unknown surface", with_model("        supported_apis:\n          - {api: openai_compat_chat}\n"),
       "providers.a.models.a/m.supported_apis[0].api: unknown variant `openai_compat_chat`, expected one of "
       "`openai_compat_chat_completions`, `openai_compat_chat_completions_stream`, `openai_compat_responses`, "
       "`anthropic_messages`, `anthropic_messages_stream` at line 7 column 19"},
      {"surface a sequence", with_model("        supported_apis: [{api: [x]}]\n"),
       "providers.a.models.a/m.supported_apis[0].api: invalid type: sequence, expected enum Api at line 6 column 32"},
      {"model a mapping", with_model("        supported_apis: []\n        model: {}\n"),
       "providers.a.models.a/m.model: invalid type: map, expected a string at line 7 column 16"},
      {"capabilities a sequence", with_model("        supported_apis: []\n        capabilities: []\n"),
       "providers.a.models.a/m.capabilities: invalid type: sequence, expected struct Capabilities at line 7 column "
       "23"},
      {"capabilities unknown key", with_model("        supported_apis: []\n        capabilities: {max_tokens: 1}\n"),
       "providers.a.models.a/m.capabilities: unknown field `max_tokens`, expected one of `max_input_tokens`, "
       "`max_output_tokens`, `max_concurrent_requests` at line 7 column 24"},
      {"value under a sequence key", "providers:\n  ? [a]\n  : 1\n  b: 2\n",
       "providers: invalid type: sequence, expected a string at line 2 column 5"},
      {"text field under an alias", "providers:\n  a:\n    base_url: x\n    models: &m {}\n  b:\n    base_url: *m\n",
       "providers.b.base_url: invalid type: map, expected a string at line 4 column 13"},
  };
  // The row name is printed because many of these texts differ by only a word or two.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.name;
}

// A whole number too large for the field is an invalid value, while a negative one is an invalid
// type. `1e3` counts as floating point although it is whole, and `0123` is a string, not octal.
// Quoting makes a number a string as well, unless an `!!int` tag turns it back.
TEST(RegistryFile, LimitMessages) {
  // 4294967296 is 2^32, one more than fits. The message prints the number in decimal, so
  // 0x100000000 shares this text with the decimal row.
  const std::string out_of_range = std::string(kLimitPath) + "invalid value: integer `4294967296`, expected u32 at line 8 column 29";
  const Case cases[] = {
      {"two to the 32nd", with_limit("4294967296"), out_of_range},
      {"out of range in hex", with_limit("0x100000000"), out_of_range},
      {"beyond every integer type", with_limit("123456789012345678901234567890123456789012"),
       std::string(kLimitPath) +
           "invalid value: integer `123456789012345678901234567890123456789012`, expected u32 at line 8 column 29"},
      {"quoted", with_limit("\"16\""),
       std::string(kLimitPath) + "invalid type: string \"16\", expected u32 at line 8 column 29"},
      {"negative", with_limit("-5"),
       std::string(kLimitPath) + "invalid type: integer `-5`, expected u32 at line 8 column 29"},
      {"fraction", with_limit("1.5"),
       std::string(kLimitPath) + "invalid type: floating point `1.5`, expected u32 at line 8 column 29"},
      {"exponent", with_limit("1e3"),
       std::string(kLimitPath) + "invalid type: floating point `1000.0`, expected u32 at line 8 column 29"},
      {"word", with_limit("many"),
       std::string(kLimitPath) + "invalid type: string \"many\", expected u32 at line 8 column 29"},
      {"leading zero", with_limit("0123"),
       std::string(kLimitPath) + "invalid type: string \"0123\", expected u32 at line 8 column 29"},
      {"boolean", with_limit("true"),
       std::string(kLimitPath) + "invalid type: boolean `true`, expected u32 at line 8 column 29"},
      {"sequence", with_limit("[1]"),
       std::string(kLimitPath) + "invalid type: sequence, expected u32 at line 8 column 29"},
      {"bad integer tag", with_limit("!!int lots"),
       std::string(kLimitPath) + "invalid value: string \"lots\", expected an integer at line 8 column 29"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.name;

  // The accepted spellings with their values: 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. Zero
  // passes, and the tagged `"7"` is read as a number although it is quoted.
  const std::pair<const char*, std::uint32_t> fits[] = {
      {"4294967295", 4294967295u}, {"0x10", 16}, {"0o17", 15}, {"0b101", 5}, {"+12", 12}, {"0", 0}, {"!!int \"7\"", 7}};
  for (const auto& [text, want] : fits) {
    // Asserted before the lookups below, so a refused spelling shows its error text instead of
    // reading from a failed result.
    auto r = read_roster_text(with_limit(text));
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(r->providers.at("a").models->at("a/m").capabilities->max_input_tokens, want) << text;
  }
}

// The first reading refuses a repeated key anywhere, and its faults come before any fault of
// the typed reading, wherever they sit in the text.
TEST(RegistryFile, GenericReadingMessages) {
  const Case cases[] = {
      {"repeated base_url", "providers:\n  a:\n    base_url: x\n    base_url: y\n",
       "providers.a: duplicate entry with key \"base_url\" at line 3 column 5"},
      {"repeated root key", "providers: {}\nproviders: {}\n", "duplicate entry with key \"providers\""},
      {"repeated provider after a typed fault", "providers:\n  a: {base_url: x, bogus: 1}\n  a: {}\n",
       "providers: duplicate entry with key \"a\" at line 2 column 3"},
      {"escaped key", "providers:\n  \"a\\tb\\\"c\": 1\n  \"a\\tb\\\"c\": 2\n",
       "providers: duplicate entry with key \"a\\tb\\\"c\" at line 2 column 3"},
      {"number keys compare as numbers", "providers:\n  1: {}\n  0x1: {}\n",
       "providers: duplicate entry with key 1 at line 2 column 3"},
      {"float key", "providers:\n  1.0: {}\n  1.00: {}\n",
       "providers: duplicate entry with key 1.0 at line 2 column 3"},
      {"null key", "providers:\n  ~: {}\n  null: {}\n", "providers: duplicate entry with null key at line 2 column 3"},
      {"boolean key", "providers:\n  true: {}\n  True: {}\n",
       "providers: duplicate entry with key `true` at line 2 column 3"},
      {"sequence key", "providers:\n  ? [a]\n  : {}\n  ? [a]\n  : {}\n",
       "providers: duplicate entry in YAML map at line 2 column 3"},
      {"mapping keys regardless of order", "x:\n  ? {a: 1, b: 2}\n  : 1\n  ? {b: 2, a: 1}\n  : 2\n",
       "x: duplicate entry in YAML map at line 2 column 3"},
      {"inside a sequence", "x: [{a: 1, a: 2}]\n", "x[0]: duplicate entry with key \"a\" at line 1 column 5"},
      {"unknown anchor", "providers:\n  a: *nope\n", "unknown anchor at line 2 column 6"},
      {"self-referencing alias", "providers: &p [*p]\n", "recursion limit exceeded at line 1 column 12"},
      {"two documents", "providers: {}\n---\nproviders: {}\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"empty second document", "providers: {}\n---\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"bad tag value", "providers: !!bool maybe\n",
       "providers: invalid value: string \"maybe\", expected a boolean at line 1 column 12"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.name;

  // `1` and "1" are different keys to the first reading; the typed reading keeps the later.
  auto r = read_roster_text("providers:\n  1: {base_url: first}\n  \"1\": {base_url: second}\n");
  ASSERT_TRUE(r) << r.error();
  // The typed reading takes both keys as the text `1`, so the second entry replaces the first
  // instead of being refused.
  EXPECT_EQ(r->providers.at("1").base_url, "second");
}

TEST(RegistryFile, SyntaxMessagesAreTheYamlReadersOwn) {
  const Case cases[] = {
      {"value after a value", "providers: a: b\n", "mapping values are not allowed in this context at line 1 column 13"},
      {"unclosed flow sequence", "providers: [a\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 12"},
      {"unclosed quote", "providers: 'x",
       "found unexpected end of stream at line 1 column 14, while scanning a quoted scalar at line 1 column 12"},
      {"stray text after the mapping", "providers: {}\n]\n",
       "did not find expected key at line 2 column 1, while parsing a block mapping"},
      {"tab as indentation", "providers:\n\ta: 1\n",
       "found character that cannot start any token at line 2 column 1, while scanning for the next token"},
      // A fault of the first reading before the syntax fault is reported first.
      {"repeated key before the fault", "a: 1\na: 2\nb: [\n", "duplicate entry with key \"a\""},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.want) << c.name;
}

// The depth check belongs to the first reading, so it applies even under a key that the typed
// reading would refuse.
TEST(RegistryFile, NestingLimit) {
  // The root mapping is the first level; 127 nested sequences make 128 levels, which read (and
  // then fail as an unknown key), one more is refused at the sequence that opens level 129.
  const std::string ok = "x: " + std::string(127, '[') + std::string(127, ']') + "\n";
  // Getting the unknown field message proves that the 128 levels were accepted. It has no position
  // because `x` is the first character of the text.
  EXPECT_EQ(read_error(ok), "unknown field `x`, expected `providers`");
  const std::string deep = "x: " + std::string(128, '[') + std::string(128, ']') + "\n";
  // `x: ` takes three columns, so the 128th bracket, which opens level 129, stands at column 3 +
  // 128 = 131.
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 131");
}

// The limit guards against growth through aliases, which neither the text length nor the nesting
// depth reveals: the text has eight lines and its levels stay far below 128.
TEST(RegistryFile, RepetitionLimit) {
  // Each level repeats the one before ten times: a short text that would expand to ten million
  // nodes.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // For i = 1 this adds `a1: &a1 [*a0, *a0, ...]` with ten aliases. The lines have to go in rising
  // order, because an alias can only refer to an anchor that comes before it.
  for (int i = 1; i <= 7; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The separator is left out for k = 0, so the list does not open with a comma.
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  // The keys `a0` to `a7` are unknown to the typed reading, yet the limit is what gets reported,
  // so it applies before that reading looks at the fields. The message has neither path nor
  // position.
  EXPECT_EQ(read_error(text), "repetition limit exceeded");
}

}  // namespace
}  // namespace sorvane::registry
