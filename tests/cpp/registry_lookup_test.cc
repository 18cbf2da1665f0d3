// Resolving a requested model key into a candidate against a client's roster, declared
// providers and credentials.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "gateway/anthropic/protocol.h"
#include "gateway/openai_compat/protocol.h"
#include "registry/builtin_roster.h"
#include "registry/load.h"
#include "registry/lookup.h"

namespace sorvane::registry {
namespace {

// Stand-ins for the client's credentials: the lookup only hands their addresses on.
const credentials::Credential* fake_credential(int i) {
  // Static, so the addresses stay valid and distinct for the whole run. There are eight slots, so
  // i has to be 0 to 7.
  static int slots[8];
  // An int lies behind the pointer, so tests may compare it but must not read a Credential through
  // it.
  return reinterpret_cast<const credentials::Credential*>(&slots[i]);
}

// A LookupClient whose answers the tests set by hand. declared_ and credentials_ are public so
// that a test can change them between lookups on one client, while the registry is fixed at
// construction.
class FakeClient : public LookupClient {
 public:
  explicit FakeClient(std::shared_ptr<const Registry> registry) : registry_(std::move(registry)) {}

  // The reference stays valid as long as some owner of the shared registry lives, which includes
  // this client and its copies.
  const Registry& registry() const override { return *registry_; }
  bool declares_providers() const override { return declared_.has_value(); }
  // Call this only when declares_providers() is true: the optional is dereferenced without a
  // check.
  bool is_declared(std::string_view provider) const override { return declared_->contains(provider); }
  // Null means that the client holds no credential for the provider; whether that is an error is
  // left to the lookup.
  const credentials::Credential* credential(std::string_view provider) const override {
    auto it = credentials_.find(provider);
    return it == credentials_.end() ? nullptr : it->second;
  }

  // Unset and empty differ. Unset means the client declares nothing and no provider is refused for
  // it; an empty set refuses each provider. std::less<> lets a string_view be looked up without
  // building a string.
  std::optional<std::set<std::string, std::less<>>> declared_;
  std::map<std::string, const credentials::Credential*, std::less<>> credentials_;

 private:
  // Shared ownership lets a FakeClient be returned by value while its copies go on using one
  // registry.
  std::shared_ptr<const Registry> registry_;
};

std::shared_ptr<const Registry> load_text(const std::string& text) {
  const RosterSource source{"user.yaml", text};
  auto loaded = load_roster(std::span<const RosterSource>(&source, 1));
  // EXPECT rather than ASSERT, because ASSERT expands to a bare return, which a function that
  // returns a value cannot use.
  EXPECT_TRUE(loaded) << loaded.error();
  // The registry is moved out of the result and is const from here on, so clients can share it;
  // the list of replaced names is dropped.
  return std::make_shared<const Registry>(std::move(loaded->registry));
}

// Every built-in provider holding a credential.
FakeClient builtin_client() {
  FakeClient client(builtin_roster());
  int i = 0;
  // The remainder keeps the index within the eight slots. From the ninth provider on slots repeat,
  // index 8 getting slot 0 again, so an equal pointer does not by itself identify a provider.
  for (const auto& [name, spec] : client.registry().providers) client.credentials_[name] = fake_credential(i++ % 8);
  return client;
}

std::string failure(const Result<Candidate>& r) {
  if (r) return "<resolved>";
  // Kind and message go into one string, so a single comparison checks both.
  return std::string(kind_name(r.error().kind())) + ": " + r.error().message();
}

TEST(RegistryLookup, ResolvesBuiltInModels) {
  FakeClient client = builtin_client();
  // The protocol belongs to the provider that serves the key, not to the model's maker: the
  // openrouter row names an Anthropic model and still expects openai_compat.
  struct Case {
    const char* key;
    Protocol whole, stream;
  } cases[] = {
      {"anthropic/claude-opus-4-8", anthropic::kProtocol, anthropic::kProtocol},
      {"openai/gpt-5", openai_compat::kProtocol, openai_compat::kProtocol},
      {"openrouter/anthropic/claude-opus-4", openai_compat::kProtocol, openai_compat::kProtocol},
  };
  for (const Case& c : cases) {
    auto whole = lookup_candidate(c.key, client, kWholeReplySurfaces);
    // ASSERT ends the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(whole) << failure(whole);
    EXPECT_EQ(whole->protocol, c.whole) << c.key;
    auto stream = lookup_candidate(c.key, client, kStreamSurfaces);
    ASSERT_TRUE(stream) << failure(stream);
    EXPECT_EQ(stream->protocol, c.stream) << c.key;

    EXPECT_EQ(whole->key, c.key);
    // Pointer equality: the candidate refers to the specs inside the client's registry instead of
    // copying them, so it must not outlive that registry.
    EXPECT_EQ(whole->model, client.registry().find_model(c.key));
    EXPECT_EQ(whole->provider, client.registry().find_provider(whole->model->provider));
    EXPECT_EQ(whole->credential, client.credential(whole->provider->name));
    // Two null pointers would satisfy the comparison above, so a real credential has to be
    // required separately.
    EXPECT_NE(whole->credential, nullptr);
  }
}

TEST(RegistryLookup, KeysMatchExactly) {
  FakeClient client = builtin_client();
  // Keys are neither trimmed nor case-folded, a bare model name gets no provider guessed for it,
  // and `*` is no wildcard. The message quotes the key unchanged, spaces included.
  for (const char* key : {"OpenAI/gpt-5", "openai/GPT-5", " openai/gpt-5", "openai/gpt-5 ", "gpt-5", "openai/*", ""}) {
    EXPECT_EQ(failure(lookup_candidate(key, client, kWholeReplySurfaces)),
              std::string("UnknownModel: invalid model string '") + key + "': no registered model spec");
  }
}

TEST(RegistryLookup, DeclaredProviders) {
  // Each provider in this client holds a credential, so the refusals below can come only from the
  // declared set.
  FakeClient client = builtin_client();
  client.declared_.emplace();  // declared, but empty: nothing routes
  EXPECT_EQ(failure(lookup_candidate("openai/gpt-5", client, kWholeReplySurfaces)),
            "ProviderNotDeclared: openai is not declared on this client: add it to `providers` in the client "
            "configuration, or route openai/gpt-5 to a provider that is");
  // The same client now routes openai, so the set is consulted at each lookup. anthropic stays
  // refused: declaring one provider does not open the others.
  client.declared_->insert("openai");
  EXPECT_TRUE(lookup_candidate("openai/gpt-5", client, kWholeReplySurfaces));
  EXPECT_EQ(lookup_candidate("anthropic/claude-opus-4-8", client, kWholeReplySurfaces).error().kind(),
            ClientError::Kind::ProviderNotDeclared);
}

// `local` needs no key, so its models isolate the choice of surface. The other providers differ in
// where a key could come from, and keyed/responses fails on both counts, which the order test
// relies on.
const std::string kUserRoster =
    "providers:\n"
    "  local:\n"
    "    base_url: http://127.0.0.1:8080/v1\n"
    "    auth: none\n"
    "    models:\n"
    "      local/stream-only: {supported_apis: [{api: openai_compat_chat_completions_stream}]}\n"
    "      local/responses: {supported_apis: [{api: openai_compat_responses}]}\n"
    "      local/anthropic-first: {supported_apis: [{api: anthropic_messages}, {api: openai_compat_chat_completions}]}\n"
    "      local/openai-first: {supported_apis: [{api: openai_compat_chat_completions}, {api: anthropic_messages}]}\n"
    "  keyed:\n"
    "    base_url: https://k\n"
    "    env_api_key: KEYED_API_KEY\n"
    "    models:\n"
    "      keyed/m: {supported_apis: [{api: openai_compat_chat_completions}]}\n"
    "      keyed/responses: {supported_apis: [{api: openai_compat_responses}]}\n"
    "  unkeyed:\n"
    "    base_url: https://u\n"
    "    models: {unkeyed/m: {supported_apis: [{api: anthropic_messages}]}}\n"
    "  google:\n"
    "    base_url: https://g\n"
    "    auth: oauth\n"
    "    models: {google/m: {supported_apis: [{api: openai_compat_chat_completions}]}}\n";

TEST(RegistryLookup, SurfaceChoice) {
  FakeClient client(load_text(kUserRoster));
  // The message lists the surfaces that were asked for, in preference order, not those the model
  // offers.
  EXPECT_EQ(failure(lookup_candidate("local/stream-only", client, kWholeReplySurfaces)),
            "InvalidInput: invalid input: local: local/stream-only serves none of openai_compat_chat_completions, "
            "anthropic_messages");
  auto stream = lookup_candidate("local/stream-only", client, kStreamSurfaces);
  ASSERT_TRUE(stream) << failure(stream);
  EXPECT_EQ(stream->protocol, openai_compat::kProtocol);

  // openai_compat_responses is in neither preference list, so a model offering nothing else fails
  // for whole replies and for streams alike, although its protocol is known.
  EXPECT_EQ(failure(lookup_candidate("local/responses", client, kWholeReplySurfaces)),
            "InvalidInput: invalid input: local: local/responses serves none of openai_compat_chat_completions, "
            "anthropic_messages");
  EXPECT_EQ(failure(lookup_candidate("local/responses", client, kStreamSurfaces)),
            "InvalidInput: invalid input: local: local/responses serves none of "
            "openai_compat_chat_completions_stream, anthropic_messages_stream");

  // The preference list decides, whatever order the model lists its surfaces in.
  for (const char* key : {"local/anthropic-first", "local/openai-first"}) {
    auto r = lookup_candidate(key, client, kWholeReplySurfaces);
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(r->protocol, openai_compat::kProtocol) << key;
  }
}

TEST(RegistryLookup, Credentials) {
  FakeClient client(load_text(kUserRoster));
  // `auth: none` resolves with no credential.
  auto local = lookup_candidate("local/openai-first", client, kWholeReplySurfaces);
  ASSERT_TRUE(local) << failure(local);
  EXPECT_EQ(local->credential, nullptr);

  // The variable's name comes from the provider's `env_api_key`, and a client without credentials
  // is told which one to set.
  EXPECT_EQ(failure(lookup_candidate("keyed/m", client, kWholeReplySurfaces)),
            "MissingApiKey: missing API key for keyed: set the KEYED_API_KEY environment variable");
  // Shared by the Unset and the oauth provider: neither has a variable to name, so the advice
  // turns to `api_key`.
  const std::string no_variable =
      ": its registry entry names no environment variable to read one from, so declare it under `providers` with an "
      "`api_key` instead";
  EXPECT_EQ(failure(lookup_candidate("unkeyed/m", client, kWholeReplySurfaces)),
            "MissingApiKey: missing API key for unkeyed" + no_variable);
  EXPECT_EQ(failure(lookup_candidate("google/m", client, kWholeReplySurfaces)),
            "MissingApiKey: missing API key for google" + no_variable);

  // The client is changed after its first lookups, so the lines below also show that credentials
  // are fetched anew each time.
  client.credentials_["keyed"] = fake_credential(3);
  client.credentials_["local"] = fake_credential(4);  // a declared key wins over `auth: none`
  auto keyed = lookup_candidate("keyed/m", client, kWholeReplySurfaces);
  ASSERT_TRUE(keyed) << failure(keyed);
  EXPECT_EQ(keyed->credential, fake_credential(3));
  // The same key resolved with a null credential above; the only difference is the entry added for
  // local.
  EXPECT_EQ(lookup_candidate("local/openai-first", client, kWholeReplySurfaces)->credential, fake_credential(4));
}

TEST(RegistryLookup, CheckOrder) {
  // Each case breaks two rules at once, so the reported kind tells which check runs first: both
  // the declaration and the surface come before the credential.
  FakeClient client(load_text(kUserRoster));
  // Undeclared and without a key: not declared.
  client.declared_ = std::set<std::string, std::less<>>{"local"};
  EXPECT_EQ(lookup_candidate("keyed/m", client, kWholeReplySurfaces).error().kind(),
            ClientError::Kind::ProviderNotDeclared);
  // No usable surface and no key: the surface.
  client.declared_.reset();
  // Without the reset, the declared set holding just `local` would refuse keyed first and hide the
  // surface error.
  EXPECT_EQ(lookup_candidate("keyed/responses", client, kWholeReplySurfaces).error().kind(),
            ClientError::Kind::InvalidInput);
}

// The surfaces and the preference lists are derived from the protocol rows: every surface in its
// fixed order with its two names and its protocol, and per protocol its whole and stream surface.
TEST(RegistryLookup, SurfacesFollowTheProtocolRows) {
  struct Want {
    std::string_view roster;
    std::string_view display;
    Protocol protocol;
  };
  // A row's position is its surface's index in Api::at, so a surface inserted in the middle has to
  // be inserted at the same place here.
  const Want want[] = {
      {"openai_compat_chat_completions", "OpenAiCompatChatCompletions", openai_compat::kProtocol},
      {"openai_compat_chat_completions_stream", "OpenAiCompatChatCompletionsStream", openai_compat::kProtocol},
      {"openai_compat_responses", "OpenAiCompatResponses", openai_compat::kProtocol},
      {"anthropic_messages", "AnthropicMessages", anthropic::kProtocol},
      {"anthropic_messages_stream", "AnthropicMessagesStream", anthropic::kProtocol},
  };
  // Checked before the loop because kApiCount bounds it: with more surfaces than rows, want[i]
  // would read past the end of the array.
  ASSERT_EQ(kApiCount, std::size(want));
  for (std::size_t i = 0; i < kApiCount; ++i) {
    SCOPED_TRACE(want[i].roster);
    EXPECT_EQ(roster_name(Api::at(i)), want[i].roster);
    EXPECT_EQ(display_name(Api::at(i)), want[i].display);
    // kSurfaces is indexed like Api::at, so entry i describes the same surface in both.
    EXPECT_EQ(kSurfaces[i].protocol, want[i].protocol);
  }
  // Most preferred first: the protocols in row order, each with its own surface.
  ASSERT_EQ(kWholeReplySurfaces.size(), 2u);
  // The sizes are asserted before the elements are indexed. Of the five surfaces two are for whole
  // replies and two for streams; openai_compat_responses is in neither list.
  ASSERT_EQ(kStreamSurfaces.size(), 2u);
  EXPECT_EQ(kWholeReplySurfaces[0].protocol, openai_compat::kProtocol);
  EXPECT_EQ(roster_name(kWholeReplySurfaces[0].api), "openai_compat_chat_completions");
  EXPECT_EQ(kWholeReplySurfaces[1].protocol, anthropic::kProtocol);
  EXPECT_EQ(roster_name(kWholeReplySurfaces[1].api), "anthropic_messages");
  EXPECT_EQ(kStreamSurfaces[0].protocol, openai_compat::kProtocol);
  EXPECT_EQ(roster_name(kStreamSurfaces[0].api), "openai_compat_chat_completions_stream");
  EXPECT_EQ(kStreamSurfaces[1].protocol, anthropic::kProtocol);
  EXPECT_EQ(roster_name(kStreamSurfaces[1].api), "anthropic_messages_stream");
  // A protocol's name is its pass-through namespace and names its row.
  EXPECT_EQ(openai_compat::kProtocol.name(), "openai_compat");
  EXPECT_EQ(anthropic::kProtocol.name(), "anthropic");
}

}  // namespace
}  // namespace sorvane::registry
