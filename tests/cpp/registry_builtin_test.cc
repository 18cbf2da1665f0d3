// The built-in roster document and the process-wide Registry loaded from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registry/builtin_roster.h"
#include "registry/check.h"
#include "registry/load.h"

namespace sorvane::registry {
namespace {

TEST(RegistryBuiltin, HoldsSevenProvidersAndEightyEightModels) {
  auto reg = builtin_roster();
  EXPECT_EQ(reg->providers.size(), 7u);
  EXPECT_EQ(reg->models.size(), 88u);

  // The same text is loaded again through the general loader, as the only source, so no entry may
  // be reported as replacing another.
  const RosterSource source{kBuiltinSourceName, builtin_roster_text()};
  auto loaded = load_roster(std::span<const RosterSource>(&source, 1));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->replaced.empty());
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(check_roster(*reg)) << check_roster(*reg).error();
}

TEST(RegistryBuiltin, ProvidersAndTheirModels) {
  // The model counts must add up to the 88 checked above: 14 + 3 + 4 + 6 + 22 + 26 + 13. When a
  // model is added to the roster, both places need the change.
  struct Want {
    const char* key_variable;
    const char* path;  // of the https base URL
    std::size_t models;
    bool anthropic;
  };
  const std::map<std::string, Want> want = {
      {"anthropic", {"ANTHROPIC_API_KEY", "/v1", 14, true}},   {"deepseek", {"DEEPSEEK_API_KEY", "", 3, false}},
      {"kimi", {"MOONSHOT_API_KEY", "/v1", 4, false}},         {"mistral", {"MISTRAL_API_KEY", "/v1", 6, false}},
      {"openai", {"OPENAI_API_KEY", "/v1", 22, false}},        {"opencode", {"OPENCODE_API_KEY", "/zen/v1", 26, false}},
      {"openrouter", {"OPENROUTER_API_KEY", "/api/v1", 13, false}},
  };
  auto reg = builtin_roster();
  std::map<std::string, std::size_t> counts;
  for (const auto& [key, model] : reg->models) {
    ++counts[std::string(model.provider)];
    // at() throws for a provider missing from the table, so a new provider cannot slip in without
    // a row here.
    const Want& w = want.at(std::string(model.provider));
    // The vectors are compared in order, so a model must list the plain call before the streaming
    // one.
    const std::vector<Api> surfaces =
        w.anthropic ? std::vector<Api>{Api::AnthropicMessages, Api::AnthropicMessagesStream}
                    : std::vector<Api>{Api::OpenAiCompatChatCompletions, Api::OpenAiCompatChatCompletionsStream};
    EXPECT_EQ(model.surfaces, surfaces) << key;
    // The slash is part of the comparison, so the provider name must be the whole first segment.
    // Later slashes belong to the model name, as in openrouter/anthropic/claude-opus-4.
    EXPECT_EQ(key.substr(0, model.provider.size() + 1), std::string(model.provider) + "/") << key;
  }
  for (const auto& [name, w] : want) {
    const ProviderSpec* p = reg->find_provider(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->name, name);
    EXPECT_EQ(p->key_source, KeySource::env(w.key_variable)) << name;
    EXPECT_EQ(p->base_url.substr(0, 8), "https://") << name;
    const std::string path = w.path;
    // The search starts after the eight characters of the scheme, so its own slashes are not taken
    // for the path. A URL that ends with the host gives npos, which stands for the empty path
    // expected of deepseek.
    const std::size_t host_end = p->base_url.find('/', 8);
    EXPECT_EQ(host_end == std::string::npos ? "" : p->base_url.substr(host_end), path) << name;
    // A provider without models has no entry in counts; the lookup then creates a zero, and the
    // comparison fails with the provider's name.
    EXPECT_EQ(counts[name], w.models) << name;
  }
}

TEST(RegistryBuiltin, ModelRows) {
  struct Row {
    const char* key;
    const char* upstream;
    // An empty optional means that the roster records no such limit, which is different from a
    // limit of 0.
    std::optional<std::uint32_t> input, output, concurrent;
    const char* deprecation;  // null for none
  };
  // A sample of the models, picked to differ in form: upstream names that add a date to the key's
  // name, limits left out, and upstream names that contain a slash or a leading '~'.
  const Row rows[] = {
      {"anthropic/claude-sonnet-4-5", "claude-sonnet-4-5-20250929", 200000, 64000, {}, "2026-11-30"},
      {"anthropic/claude-haiku-4-5", "claude-haiku-4-5-20251001", 200000, 64000, {}, nullptr},
      {"anthropic/claude-opus-4-5", "claude-opus-4-5-20251101", 200000, 64000, {}, nullptr},
      {"anthropic/claude-opus-4-8", "claude-opus-4-8", 1000000, 128000, {}, nullptr},
      {"anthropic/claude-fable-5-1", "claude-fable-5-1", 1000000, 128000, {}, nullptr},
      {"deepseek/deepseek-flash", "deepseek-flash", 1000000, 384000, 2500, nullptr},
      {"deepseek/deepseek-v4-pro", "deepseek-v4-pro", 1000000, 384000, 500, nullptr},
      {"kimi/kimi-k2.7-code-highspeed", "kimi-k2.7-code-highspeed", 262144, {}, {}, nullptr},
      {"kimi/kimi-k3", "kimi-k3", 1048576, {}, {}, nullptr},
      {"mistral/codestral-2508", "codestral-2508", 128000, {}, {}, nullptr},
      {"mistral/mistral-small-2603", "mistral-small-2603", 256000, {}, {}, nullptr},
      {"openai/gpt-4.1-mini", "gpt-4.1-mini", 1047576, 32768, {}, nullptr},
      {"openai/gpt-4o", "gpt-4o", 128000, 16384, {}, nullptr},
      {"openai/gpt-5.1", "gpt-5.1", 400000, 128000, {}, "2027-04-01"},
      {"openai/gpt-5.4-nano", "gpt-5.4-nano", 400000, 128000, {}, "2027-04-01"},
      {"openai/gpt-5.4-mini", "gpt-5.4-mini", 400000, 128000, {}, nullptr},
      {"openai/gpt-6.1-sol", "gpt-6.1-sol", 1050000, 128000, {}, nullptr},
      {"openai/o3", "o3", 200000, 100000, {}, nullptr},
      {"opencode/big-pickle", "big-pickle", {}, {}, {}, nullptr},
      {"opencode/step-5-preview-free", "step-5-preview-free", {}, {}, {}, nullptr},
      {"openrouter/anthropic/claude-opus-4", "anthropic/claude-opus-4", 200000, 32000, {}, nullptr},
      {"openrouter/google/gemini-3.1-pro-preview", "google/gemini-3.1-pro-preview", 1048576, 65536, {}, nullptr},
      {"openrouter/moonshotai/kimi-k3", "moonshotai/kimi-k3", 974842, {}, {}, nullptr},
      {"openrouter/~deepseek/deepseek-v4-flash-latest", "~deepseek/deepseek-v4-flash-latest", 1048576, {}, {}, nullptr},
      {"openrouter/auto", "auto", {}, {}, {}, nullptr},
  };
  auto reg = builtin_roster();
  for (const Row& row : rows) {
    const ModelSpec* m = reg->find_model(row.key);
    ASSERT_NE(m, nullptr) << row.key;
    EXPECT_EQ(m->upstream_model, row.upstream) << row.key;
    // The three limits are compared as one value, so a limit that appears where the row has {}
    // fails as well.
    EXPECT_EQ(m->capabilities, (Capabilities{row.input, row.output, row.concurrent})) << row.key;
    EXPECT_EQ(m->deprecation_date, row.deprecation ? std::optional<std::string>(row.deprecation) : std::nullopt)
        << row.key;
  }

  // Only deepseek records concurrency; only the three rows above carry a deprecation date.
  std::set<std::string> dated, concurrent;
  // The rows above cover only some models, so this pass over the whole registry finds a date or
  // concurrency limit on any other one. deepseek-v4-flash, for example, has no row and is checked
  // only here.
  for (const auto& [key, m] : reg->models) {
    if (m.deprecation_date) dated.insert(key);
    if (m.capabilities.max_concurrent_requests) concurrent.insert(key);
  }
  EXPECT_EQ(dated, (std::set<std::string>{"anthropic/claude-sonnet-4-5", "openai/gpt-5.1", "openai/gpt-5.4-nano"}));
  EXPECT_EQ(concurrent, (std::set<std::string>{"deepseek/deepseek-flash", "deepseek/deepseek-v4-flash",
                                                "deepseek/deepseek-v4-pro"}));
}

TEST(RegistryBuiltin, DocumentKeepsItsConventions) {
  const std::string_view text = builtin_roster_text();
  // A comment header before the providers, dates quoted, models and providers in ascending order.
  EXPECT_EQ(text.substr(0, 2), "# ");
  EXPECT_NE(text.find("deprecation_date: \"2026-11-30\""), std::string_view::npos);
  std::vector<std::string> keys;
  // The leading newline ties the match to the start of a line, and scanning from here leaves out
  // the header.
  std::size_t pos = text.find("\nproviders:\n");
  ASSERT_NE(pos, std::string_view::npos);
  // The raw text is read line by line because the order under test is that of the document itself.
  // Each step moves to the next newline, and the line begins one character after it.
  for (std::size_t line = pos; line != std::string_view::npos; line = text.find('\n', line + 1)) {
    std::string_view rest = text.substr(line + 1);
    // A model key is taken to be a line indented by exactly six spaces; deeper lines, list items
    // and comments are passed over. The name runs up to the first colon: with "a/b:" after the
    // indent, the colon is at 9 and the name is 9 - 6 = 3 characters long. Changing the document's
    // indentation breaks this scan.
    if (rest.substr(0, 6) == "      " && rest[6] != ' ' && rest[6] != '-' && rest[6] != '#') {
      keys.emplace_back(rest.substr(6, rest.find(':') - 6));
    }
  }
  ASSERT_EQ(keys.size(), 88u);
  // The keys of all providers form one list, compared byte by byte, so a name that starts with '~'
  // belongs after those that start with a letter.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(RegistryBuiltin, LoadedOnceAndSharedAcrossThreads) {
  constexpr int kThreads = 8;
  std::vector<const Registry*> seen(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed,
  // and the joins come before the reads. The raw pointer outlives the temporary it came from
  // because the process holds its own reference.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([i, &seen] { seen[i] = builtin_roster().get(); });
  for (auto& t : threads) t.join();
  for (const Registry* r : seen) EXPECT_EQ(r, builtin_roster().get());
  auto a = builtin_roster();
  auto b = builtin_roster();
  EXPECT_EQ(a, b);
  // a and b account for two references, so a count of at least three shows the one that keeps the
  // registry alive between calls.
  EXPECT_GE(a.use_count(), 3);  // the process keeps one reference of its own
}

}  // namespace
}  // namespace sorvane::registry
