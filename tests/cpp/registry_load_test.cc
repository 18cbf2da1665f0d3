// Loading roster texts: merging sources provider by provider, the name and key checks with
// their messages, the built Registry, and the interner.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/openai_compat/protocol.h"
#include "registry/intern.h"
#include "registry/load.h"

namespace sorvane::registry {
namespace {

// Turns roster texts into a Registry through load_roster and compares either the built specs or
// the exact error string. load wraps a braced list of sources for the loader, load_error reduces
// the outcome to one string, and provider and roster assemble texts that differ in names, keys and
// extra lines. Sources are listed in merge order, so a provider in a later one takes the place of
// its earlier namesake. The interner tests at the end call intern directly and compare addresses
// as well as contents, because sharing one copy is the point there.
Result<LoadedRoster, std::string> load(std::initializer_list<RosterSource> sources) {
  // The span views the caller's braced list, whose backing array lasts until the end of the full
  // expression that calls load. It holds for the whole call, but nothing may keep it afterwards.
  return load_roster(std::span<const RosterSource>(sources.begin(), sources.size()));
}

std::string load_error(std::initializer_list<RosterSource> sources) {
  auto r = load(sources);
  // The marker lets a test compare one string in both outcomes: a load that was meant to fail
  // shows up as `<loaded>` in the mismatch, and error() is read just when there is an error.
  return r ? std::string("<loaded>") : r.error();
}

// A provider named `name` with one model per key, each serving the chat surface.
std::string provider(const std::string& name, std::initializer_list<std::string> keys, const std::string& extra = "") {
  // `extra` lands between `base_url` and `models`, so it has to bring its own four-space indent
  // and final newline, as in "    auth: none\n". The name is quoted but not escaped; a quote or
  // backslash in it would change the YAML.
  std::string out = "  \"" + name + "\":\n    base_url: http://h\n" + extra + "    models:\n";
  // Six spaces put the key one level below `models:`. With no keys at all, `models:` would hold a
  // null, not an empty map.
  for (const std::string& key : keys) out += "      \"" + key + "\": {supported_apis: [{api: openai_compat_chat_completions}]}\n";
  return out;
}

std::string roster(std::initializer_list<std::string> providers) {
  std::string out = "providers:\n";
  // The blocks are joined with nothing between them, so each has to end in a newline and be
  // indented by two spaces, as the output of provider() is.
  for (const std::string& p : providers) out += p;
  return out;
}

TEST(RegistryLoad, BuildsSpecs) {
  // The four providers cover the credential settings one by one: a named variable, `auth: none`,
  // `auth: oauth`, and neither line. The last two also leave out `models`, which is allowed.
  const std::string text =
      "providers:\n"
      "  openrouter:\n"
      "    base_url: https://h/api/v1\n"
      "    env_api_key: OPENROUTER_API_KEY\n"
      "    models:\n"
      "      openrouter/anthropic/claude-opus-4:\n"
      "        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]\n"
      "        capabilities: {max_input_tokens: 200000}\n"
      "      openrouter/anthropic/claude-opus-5:\n"
      "        supported_apis: [{api: anthropic_messages}]\n"
      "        model: anthropic/claude-opus-5\n"
      "        deprecation_date: 2027-01-01\n"
      "  local:\n"
      "    base_url: http://127.0.0.1:8080/v1\n"
      "    auth: none\n"
      "    models: {local/m: {supported_apis: []}}\n"
      "  google:\n"
      "    base_url: https://g\n"
      "    auth: oauth\n"
      "  bare:\n"
      "    base_url: https://b\n";
  auto r = load({{"user.yaml", text}});
  ASSERT_TRUE(r) << r.error();
  const Registry& reg = r->registry;
  EXPECT_TRUE(r->replaced.empty());
  EXPECT_EQ(reg.providers.size(), 4u);
  // Two models from openrouter and one from local. google and bare add none, yet still count among
  // the four providers.
  EXPECT_EQ(reg.models.size(), 3u);

  const ProviderSpec* orp = reg.find_provider("openrouter");
  ASSERT_NE(orp, nullptr);
  EXPECT_EQ(orp->name, "openrouter");
  // The comparison above would pass for any copy of the text; equal data pointers show that the
  // spec holds the interned copy itself.
  EXPECT_EQ(orp->name.data(), intern("openrouter").data());
  EXPECT_EQ(orp->base_url, "https://h/api/v1");
  EXPECT_EQ(orp->key_source, KeySource::env(intern("OPENROUTER_API_KEY")));
  EXPECT_EQ(orp->key_source.variable().data(), intern("OPENROUTER_API_KEY").data());
  // Without an `env_api_key` line the `auth` value decides the kind, and with neither line the
  // kind is Unset.
  EXPECT_EQ(reg.find_provider("local")->key_source.kind(), KeySource::Kind::AuthNone);
  EXPECT_EQ(reg.find_provider("google")->key_source.kind(), KeySource::Kind::AuthOAuth);
  EXPECT_EQ(reg.find_provider("bare")->key_source.kind(), KeySource::Kind::Unset);

  const ModelSpec* opus4 = reg.find_model("openrouter/anthropic/claude-opus-4");
  ASSERT_NE(opus4, nullptr);
  EXPECT_EQ(opus4->provider, "openrouter");
  EXPECT_EQ(opus4->upstream_model, "claude-opus-4");  // the key's last segment
  // Vector equality also compares order, so the whole-reply surface has to come before the
  // streaming one, as in the text.
  EXPECT_EQ(opus4->surfaces,
            (std::vector<Api>{whole_surface(openai_compat::kProtocol), stream_surface(openai_compat::kProtocol)}));
  EXPECT_EQ(opus4->capabilities.max_input_tokens, 200000u);
  EXPECT_FALSE(opus4->capabilities.max_output_tokens);
  EXPECT_FALSE(opus4->deprecation_date);

  const ModelSpec* opus5 = reg.find_model("openrouter/anthropic/claude-opus-5");
  ASSERT_NE(opus5, nullptr);
  // An explicit `model:` is taken as written, slash included. Without it the last-segment rule
  // would have given `claude-opus-5`.
  EXPECT_EQ(opus5->upstream_model, "anthropic/claude-opus-5");
  EXPECT_EQ(opus5->deprecation_date, "2027-01-01");
  EXPECT_EQ(opus5->capabilities, Capabilities{});

  // An empty `supported_apis` list does not stop a model from being registered; it just has no
  // surface to offer.
  EXPECT_EQ(reg.find_model("local/m")->upstream_model, "m");
  EXPECT_EQ(reg.find_model("Local/m"), nullptr);
}

TEST(RegistryLoad, LaterSourceReplacesAProviderWhole) {
  const std::string first = roster({provider("openai", {"openai/a", "openai/b"}), provider("anthropic", {"anthropic/x"}),
                                    provider("kimi", {"kimi/k"})});
  auto r = load({{"specs.yaml", first},
                 {"user.yaml", roster({provider("openai", {"openai/c"}), provider("anthropic", {"anthropic/y"}),
                                       provider("local", {"local/l"})})}});
  ASSERT_TRUE(r) << r.error();
  // The replaced names come back sorted, although both sources list openai before anthropic. kimi
  // and local are absent because each occurs in one source.
  EXPECT_EQ(r->replaced, (std::vector<std::string>{"anthropic", "openai"}));
  const Registry& reg = r->registry;
  // Three providers from the first source plus local; openai and anthropic are overwritten in
  // place of being added again.
  EXPECT_EQ(reg.providers.size(), 4u);
  // openai/b is gone although the later source does not mention it: a provider's models are
  // swapped as a set, not merged key by key.
  for (const char* gone : {"openai/a", "openai/b", "anthropic/x"}) EXPECT_EQ(reg.find_model(gone), nullptr) << gone;
  for (const char* kept : {"openai/c", "anthropic/y", "kimi/k", "local/l"}) EXPECT_NE(reg.find_model(kept), nullptr) << kept;

  // Adding a provider replaces nothing.
  auto added = load({{"specs.yaml", first}, {"user.yaml", roster({provider("local", {"local/l"})})}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(added->replaced.empty());
  // Four models from the first source (openai/a, openai/b, anthropic/x, kimi/k) plus local/l.
  EXPECT_EQ(added->registry.models.size(), 5u);

  // Each replacement counts, so three sources naming one provider give it twice.
  auto thrice = load({{"a", first}, {"b", roster({provider("kimi", {"kimi/k"})})}, {"c", roster({provider("kimi", {"kimi/k"})})}});
  ASSERT_TRUE(thrice) << thrice.error();
  // The first source introduces kimi; `b` replaces that entry and `c` replaces the one from `b`,
  // which makes two replacements from three sources.
  EXPECT_EQ(thrice->replaced, (std::vector<std::string>{"kimi", "kimi"}));
}

TEST(RegistryLoad, ReadingFailureNamesTheSource) {
  // A text with no content is a read failure, not a roster without providers. The prefix is the
  // name of the source that failed, here the second.
  EXPECT_EQ(load_error({{"specs.yaml", roster({provider("openai", {"openai/a"})})}, {"/tmp/user.yaml", ""}}),
            "/tmp/user.yaml: EOF while parsing a value");
  // Every text is read before any key is checked, so a malformed later text wins over a bad key
  // in an earlier one.
  EXPECT_EQ(load_error({{"specs.yaml", roster({provider("openai", {"gpt"})})}, {"user.yaml", "providers: [\n"}}),
            "user.yaml: did not find expected node content at line 2 column 1, while parsing a flow node");
}

TEST(RegistryLoad, NameAndKeyMessages) {
  // Starts with the backtick that closes the quoted key, so a row supplies "user.yaml: `" and the
  // key, then appends this. It fits rows under provider `openai` alone.
  const std::string has_to_start =
      "`: a model key is the whole string a caller routes with, so one under provider `openai` has to start with "
      "`openai/`";
  const std::string star =
      "`: a `*` is matched literally, not as a pattern, so this key registers one model named `*` and nothing else. "
      "The roster is closed — write each model out under its own key";
  // The prefix test includes the slash, which is why `openaix/gpt` fails under `openai`. After the
  // prefix, `openai/` has nothing left and gets its own message, while `openai//` still has a
  // slash left and is reported as an empty segment.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {roster({provider("", {"/m"})}), "user.yaml: a provider name is empty"},
      {roster({provider("local/", {"local/m"})}),
       "user.yaml: `local/`: a provider name is one segment and carries no `/` — write `local`, and file its models "
       "under its own `models:` map"},
      {roster({provider("a/b//", {"a/b/m"})}),
       "user.yaml: `a/b//`: a provider name is one segment and carries no `/` — write `a/b`, and file its models "
       "under its own `models:` map"},
      {roster({provider("openai", {"openai"})}), "user.yaml: `openai" + has_to_start},
      {roster({provider("openai", {"openaix/gpt"})}), "user.yaml: `openaix/gpt" + has_to_start},
      {roster({provider("openai", {"gpt-5"})}), "user.yaml: `gpt-5" + has_to_start},
      {roster({provider("openai", {"open"})}), "user.yaml: `open" + has_to_start},
      {roster({provider("openai", {"openai/"})}),
       "user.yaml: `openai/`: nothing follows the `openai/` prefix, so this key names no model"},
      {roster({provider("openai", {"openai/a//b"})}), "user.yaml: `openai/a//b`: an empty path segment"},
      {roster({provider("openai", {"openai/a/"})}), "user.yaml: `openai/a/`: an empty path segment"},
      {roster({provider("openai", {"openai//"})}), "user.yaml: `openai//`: an empty path segment"},
      {roster({provider("openai", {"openai/*"})}), "user.yaml: `openai/*" + star},
      {roster({provider("openai", {"openai/gpt-*"})}), "user.yaml: `openai/gpt-*" + star},
      {roster({provider("p", {"p/m"}, "    env_api_key: K\n    auth: none\n")}),
       "user.yaml: `p`: `auth: none` says this provider is sent no credential, so there is no variable for it to "
       "read — drop whichever of the two lines is wrong"},
      // The provider's own checks come before its models'.
      {roster({provider("p", {"q/m"}, "    env_api_key: K\n    auth: oauth\n")}),
       "user.yaml: `p`: `auth: oauth` says this provider mints its own token, so there is no variable for it to "
       "read — drop whichever of the two lines is wrong"},
      // Of two faulty providers, the one whose name sorts first.
      {roster({provider("zeta", {"x/m"}), provider("alpha", {"y/m"})}),
       "user.yaml: `y/m`: a model key is the whole string a caller routes with, so one under provider `alpha` has "
       "to start with `alpha/`"},
  };
  // Whole messages are compared, so rewording one in the loader means changing its row here. The
  // roster text is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(load_error({{"user.yaml", c.text}}), c.want) << c.text;
}

TEST(RegistryLoad, FaultIsChargedToTheSourceOfTheEntry) {
  const std::string bad = roster({provider("openai", {"gpt-5"})});
  const std::string good = roster({provider("openai", {"openai/gpt-5"})});
  // A faulty entry that a later source replaces is never checked.
  EXPECT_EQ(load_error({{"specs.yaml", bad}, {"user.yaml", good}}), "<loaded>");
  // Here the faulty entry is the one that survives the merge, so the message names user.yaml even
  // though specs.yaml also defined openai.
  EXPECT_EQ(load_error({{"specs.yaml", good}, {"user.yaml", bad}}),
            "user.yaml: `gpt-5`: a model key is the whole string a caller routes with, so one under provider `openai` "
            "has to start with `openai/`");
  // user.yaml adds local and leaves openai alone. The blame follows the entry's origin, not the
  // last source loaded.
  EXPECT_EQ(load_error({{"specs.yaml", bad}, {"user.yaml", roster({provider("local", {"local/m"})})}}),
            "specs.yaml: `gpt-5`: a model key is the whole string a caller routes with, so one under provider "
            "`openai` has to start with `openai/`");
}

TEST(RegistryLoad, EmptyKeyVariableLoads) {
  // Its content is checked with the whole roster, not here.
  auto r = load({{"user.yaml", roster({provider("p", {"p/m"}, "    env_api_key: \"\"\n")})}});
  ASSERT_TRUE(r) << r.error();
  // The provider keeps an environment key source, unlike one with no `env_api_key` line, which
  // ends up as Unset.
  EXPECT_EQ(r->registry.find_provider("p")->key_source, KeySource::env(""));
}

TEST(RegistryIntern, EqualTextsShareOneCopy) {
  std::string a = "intern-test-provider";
  // A separate string with its own buffer, so equal pointers below cannot come from interning the
  // same address twice.
  std::string b = a;
  std::string_view x = intern(a);
  std::string_view y = intern(b);
  EXPECT_EQ(x, a);
  EXPECT_EQ(x.data(), y.data());
  a.assign("changed");  // the pool holds its own copy
  EXPECT_EQ(intern(b).data(), x.data());
  EXPECT_EQ(x, "intern-test-provider");
  EXPECT_NE(intern("intern-test-other").data(), x.data());
}

TEST(RegistryIntern, ManyThreadsGetOneCopyPerText) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 200;
  // Sized before any thread starts: each thread appends to its own inner vector and the outer one
  // does not grow, so no lock is needed around `seen`.
  std::vector<std::vector<const char*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. `seen` can be
    // captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kTexts; ++i) {
        // 7 and 200 share no factor, so i from 0 to 199 visits each text once. The term in t
        // shifts the start: thread 0 begins 0, 7, 14 and thread 1 begins 13, 20, 27, so threads
        // meet on the same texts at different moments.
        int n = (i * 7 + t * 13) % kTexts;  // each thread in its own order
        // The string passed in dies at the end of this statement; the address kept is that of the
        // pool's copy.
        seen[t].push_back(intern("intern-threads-" + std::to_string(n)).data());
      }
    });
  }
  // Joining first makes the threads' writes to `seen` visible here; reading it earlier would be a
  // data race.
  for (auto& th : threads) th.join();
  std::set<const char*> distinct;
  for (int t = 0; t < kThreads; ++t) distinct.insert(seen[t].begin(), seen[t].end());
  // 8 threads times 200 texts give 1600 pointers, which have to collapse to 200. More would mean a
  // text was stored twice, fewer that two texts shared an address.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) {
    std::string text = "intern-threads-" + std::to_string(i);
    // The set above counts addresses only; this confirms that the stored contents survived the
    // concurrent inserts.
    EXPECT_EQ(intern(text), text);
  }
}

}  // namespace
}  // namespace sorvane::registry
