/*
 * Builds clients from small configurations and checks what construction settles for good: the
 * roster, the declared providers, each provider's credential and base URL, and the timeouts. The
 * usual path is to fill a ClientConfig, hand it to Client::create through `build`, then look at
 * the client, the logged events or the candidates that `resolve` returns. The process environment
 * is shared state, so every test holds an EnvGuard, and a variable a client should see is set
 * before that client is built. A LogCapture must also exist first, because the startup events are
 * emitted during construction. Only the zero-timeout test sends a request, to a local server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/selection.h"
#include "credentials.h"
#include "client_support.h"
#include "http/exchange.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing::TempFile;
using Providers = std::map<std::string, ProviderConfig>;

// Sorted by name and joined with a comma and a space, just as the undeclared-provider message
// prints the roster. A provider added to the built-in roster must be added here in its sorted
// place, or the message comparisons fail.
constexpr const char* kBuiltinNames = "anthropic, deepseek, kimi, mistral, openai, opencode, openrouter";

// A roster file adding one provider, `local`, with one whole-reply model.
const char* kLocalRoster = R"(providers:
  local:
    base_url: http://127.0.0.1:8080/v1
    env_api_key: LOCAL_API_KEY
    models:
      local/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
)";

// An empty map still counts as a declaration: `providers` is then set and holds nothing, and no
// request can be routed. A default ClientConfig leaves it absent, which serves the whole roster.
ClientConfig with_providers(Providers p) {
  ClientConfig c;
  c.providers = std::move(p);
  return c;
}

// Records a test failure with the error text and returns null if construction fails. EXPECT_TRUE
// does not stop the test, so callers assert on the pointer before they use it.
std::shared_ptr<const Client> build(ClientConfig config) {
  auto r = Client::create(std::move(config));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : nullptr;
}

std::string build_error(ClientConfig config) {
  auto r = Client::create(std::move(config));
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().message();
}

// The header a request to `provider` would carry, or the error text applying it gives.
std::string header_of(const Client& client, std::string_view provider) {
  const credentials::Credential* c = client.credential(provider);
  if (c == nullptr) return "<none>";
  // Answered before anything is applied: std::get on the next line throws when the value holds the
  // OAuth alternative.
  if (c->is_oauth()) return "<oauth>";
  auto h = credentials::apply_static_credential(std::get<credentials::StaticCredential>(c->value));
  if (!h.ok()) return h.error().message();
  return std::string(h->name) + ": " + h->value;
}

// The whole-reply surfaces are fixed here, so a model that can only stream would not resolve. The
// `from_models` flag is true even for a single name, which does not matter to these tests: they
// look only at candidates and resolution errors.
Result<client::CandidateChain> resolve(const Client& client, std::vector<std::string> names) {
  client::ModelList list{std::move(names), true};
  return client::resolve_candidates(client, list, registry::kWholeReplySurfaces);
}

// Names are matched with their case, and when several are unknown the first in the map's order is
// reported. With `zeta`, `openai` and `alpha` declared, `openai` is known and `alpha` sorts before
// `zeta`, so `alpha` is named.
TEST(ClientConstruction, UndeclaredProviderNamesTheRoster) {
  EnvGuard env;
  struct Case {
    const char* label;
    Providers providers;
    std::optional<std::string> roster;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown", {{"nope", {}}}, std::nullopt,
       std::string("invalid input: providers: `nope` is not a provider sorvane serves; the roster has ") + kBuiltinNames},
      {"other case", {{"OpenAI", {}}}, std::nullopt,
       std::string("invalid input: providers: `OpenAI` is not a provider sorvane serves; the roster has ") +
           kBuiltinNames},
      {"first missing in ascending order", {{"zeta", {}}, {"openai", {}}, {"alpha", {}}}, std::nullopt,
       std::string("invalid input: providers: `alpha` is not a provider sorvane serves; the roster has ") +
           kBuiltinNames},
      {"a roster file's providers listed too", {{"lokal", {}}}, kLocalRoster,
       "invalid input: providers: `lokal` is not a provider sorvane serves; the roster has anthropic, deepseek, kimi, "
       "local, mistral, openai, opencode, openrouter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the `if` so that the temporary roster lives to the end of the iteration.
    // Client::create reads the path further down, and the file must still be there.
    std::optional<TempFile> file;
    ClientConfig config = with_providers(c.providers);
    if (c.roster) {
      file.emplace(*c.roster);
      config.specs_path = file->path();
    }
    // Started before the call, so that events from the failing path would be caught too.
    LogCapture logs;
    auto r = Client::create(std::move(config));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing was resolved, so nothing was reported about credentials.
    EXPECT_TRUE(logs.from(log::kCredentials).empty());
  }
}

// Both the provider name and the roster path are bad here. A name can only be looked up in a
// roster that has been loaded, so the roster error is the one reported.
TEST(ClientConstruction, RosterErrorComesFirst) {
  EnvGuard env;
  ClientConfig config = with_providers({{"nope", {}}});
  config.specs_path = "/nonexistent/sorvane/roster.yaml";
  auto r = Client::create(std::move(config));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidRoster);
  EXPECT_EQ(r.error().message(),
            "could not load the model roster: /nonexistent/sorvane/roster.yaml: No such file or directory (os error 2)");
}

// An empty map is accepted and only warned about. OPENAI_API_KEY is set to show that a key in the
// environment does not bring a provider back.
TEST(ClientConstruction, EmptyProvidersWarnsTwiceAndRoutesNothing) {
  EnvGuard env;
  env.set("OPENAI_API_KEY", "sk-env");
  LogCapture logs;
  auto client = build(with_providers({}));
  ASSERT_TRUE(client);
  // The checks below index the events, so both the count and the order matter: the warning about
  // `providers` comes first, the one about credentials second.
  ASSERT_EQ(logs.events().size(), 2u);
  EXPECT_EQ(logs.events()[0].target, "sorvane::client");
  EXPECT_EQ(logs.events()[0].level, log::Level::Warn);
  EXPECT_EQ(logs.events()[0].message,
            "`providers` is declared and empty, so no request can be routed; leave it absent to serve sorvane's whole "
            "roster");
  EXPECT_TRUE(logs.events()[0].fields.empty());
  EXPECT_EQ(logs.events()[1].target, "sorvane::credentials");
  EXPECT_EQ(logs.events()[1].level, log::Level::Warn);
  EXPECT_EQ(logs.events()[1].message,
            "no provider API keys found; every request will fail until one is set in the environment or declared "
            "under `providers`");
  EXPECT_TRUE(logs.events()[1].fields.empty());

  EXPECT_TRUE(client->credential_providers().empty());
  for (const char* key : {"openai/gpt-5", "anthropic/claude-opus-4-8", "deepseek/deepseek-v4-pro"}) {
    SCOPED_TRACE(key);
    // These are models the roster knows, so the refusal comes from the declaration check and not
    // from an unknown name.
    auto chain = resolve(*client, {key});
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().kind(), ClientError::Kind::ProviderNotDeclared);
  }
  auto chain = resolve(*client, {"openai/gpt-5"});
  EXPECT_EQ(chain.error().message(),
            "openai is not declared on this client: add it to `providers` in the client configuration, or route "
            "openai/gpt-5 to a provider that is");
}

TEST(ClientConstruction, StartupReport) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::optional<Providers> providers;
    std::optional<std::string> listed;  // the INFO event's field, or none for the WARN
  };
  // An absent `providers` reports on the whole roster, while a declared map narrows the report:
  // with the openai and mistral variables both set and only mistral declared, the field reads
  // `[mistral]`. A declared key counts as much as a variable, so kimi is listed with nothing set
  // in the environment. The names come out sorted, whatever order the variables were set in.
  const std::vector<Case> cases = {
      {"only openai's variable", {{"OPENAI_API_KEY", "sk"}}, std::nullopt, "[openai]"},
      {"sorted names", {{"OPENROUTER_API_KEY", "a"}, {"ANTHROPIC_API_KEY", "b"}, {"DEEPSEEK_API_KEY", "c"}},
       std::nullopt, "[anthropic, deepseek, openrouter]"},
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"empty variable counts as unset", {{"OPENAI_API_KEY", ""}}, std::nullopt, std::nullopt},
      {"declared providers only", {{"OPENAI_API_KEY", "sk"}, {"MISTRAL_API_KEY", "m"}},
       Providers{{"mistral", {}}}, "[mistral]"},
      {"declared key without the variable", {}, Providers{{"kimi", {"k", std::nullopt}}}, "[kimi]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so that variables do not carry over. The case with nothing set
    // follows two that set keys, and it passes only if those are gone again.
    EnvGuard env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    ClientConfig config;
    config.providers = c.providers;
    LogCapture logs;
    auto client = build(std::move(config));
    ASSERT_TRUE(client);
    auto events = logs.from(log::kCredentials);
    // Exactly one credentials event per client: either the list of providers or the warning, not
    // both.
    ASSERT_EQ(events.size(), 1u);
    if (c.listed) {
      EXPECT_EQ(events[0].level, log::Level::Info);
      EXPECT_EQ(events[0].message, "providers available");
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, "providers");
      EXPECT_EQ(events[0].fields[0].value, *c.listed);
    } else {
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].message,
                "no provider API keys found; every request will fail until one is set in the environment or "
                "declared under `providers`");
    }
    // No event ever carries a key.
    for (const auto& e : logs.events()) {
      for (const auto& f : e.fields) {
        // The key is searched for with a leading `=`, because a one-letter key such as `a` also
        // occurs inside names like `anthropic`. Empty values are skipped, since a bare `=` would
        // match any text with an equals sign.
        for (const auto& [k, v] : c.env)
          if (!v.empty()) EXPECT_EQ(f.value.find("=" + v), std::string::npos);
      }
    }
    // The client target stays silent because no case declares an empty map, which is what triggers
    // its warning.
    EXPECT_TRUE(logs.from(log::kClient).empty());
  }
}

// One client covers four situations: a declared key with the variable also set, an empty declared
// key with the variable set, a declared provider with neither, and a set variable whose provider
// is not declared.
TEST(ClientConstruction, DeclaredProvidersAndTheirOverrides) {
  EnvGuard env;
  env.set("OPENAI_API_KEY", "sk-env");
  env.set("ANTHROPIC_API_KEY", "ak-env");
  env.set("MISTRAL_API_KEY", "mk-env");

  auto client = build(with_providers({
      {"openai", {"sk-declared", "http://127.0.0.1:9/v1"}},
      {"anthropic", {"", std::nullopt}},  // an empty key falls back to the variable
      {"deepseek", {std::nullopt, std::nullopt}},
  }));
  ASSERT_TRUE(client);
  // A declared key beats the variable; an empty one does not.
  EXPECT_EQ(header_of(*client, "openai"), "authorization: Bearer sk-declared");
  // Anthropic's key travels bare in `x-api-key`, while openai's goes into `authorization` behind
  // `Bearer `.
  EXPECT_EQ(header_of(*client, "anthropic"), "x-api-key: ak-env");
  EXPECT_EQ(header_of(*client, "deepseek"), "<none>");
  // An undeclared provider is neither resolved nor routable, even with its variable set.
  EXPECT_EQ(header_of(*client, "mistral"), "<none>");
  auto chain = resolve(*client, {"mistral/codestral-2508"});
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().kind(), ClientError::Kind::ProviderNotDeclared);

  // A declared base_url replaces the roster's for that provider only.
  const auto& reg = client->registry();
  EXPECT_EQ(client->base_url(*reg.find_provider("openai")), "http://127.0.0.1:9/v1");
  EXPECT_EQ(client->base_url(*reg.find_provider("anthropic")), "https://api.anthropic.com/v1");
  // Declaring providers does not shrink the registry. An undeclared one can still be looked up
  // there, and its base URL falls through to the roster's.
  EXPECT_EQ(client->base_url(*reg.find_provider("mistral")), reg.find_provider("mistral")->base_url);

  EXPECT_TRUE(client->declares_providers());
  EXPECT_TRUE(client->is_declared("openai"));
  EXPECT_FALSE(client->is_declared("mistral"));
  // The lookup is exact, so a different case is a different name.
  EXPECT_FALSE(client->is_declared("OpenAI"));

  // Without `providers`, every roster provider is resolved and routable; base URLs are the roster's.
  auto open = build(ClientConfig{});
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->declares_providers());
  EXPECT_EQ(header_of(*open, "openai"), "authorization: Bearer sk-env");
  EXPECT_EQ(header_of(*open, "mistral"), "authorization: Bearer mk-env");
  EXPECT_EQ(open->base_url(*open->registry().find_provider("openai")), "https://api.openai.com/v1");
}

// Variables are read while the client is built, not for each request. A later change leaves the
// old key in use, and a variable set late gives its provider no credential on this client; a new
// client has to be built to pick it up.
TEST(ClientConstruction, KeysAreReadOnce) {
  EnvGuard env;
  env.set("OPENAI_API_KEY", "sk-first");
  auto client = build(ClientConfig{});
  ASSERT_TRUE(client);
  env.set("OPENAI_API_KEY", "sk-second");
  env.set("DEEPSEEK_API_KEY", "ds");
  EXPECT_EQ(header_of(*client, "openai"), "authorization: Bearer sk-first");
  EXPECT_EQ(header_of(*client, "deepseek"), "<none>");
}

// A key that cannot go into a header does not stop construction; the failure appears when the
// credential is applied. Each case pairs a model with the header its provider uses, because the
// error text names that header.
TEST(ClientConstruction, KeyWithANewlineFailsEveryRequestNamingTheHeader) {
  EnvGuard env;
  env.set("OPENAI_API_KEY", "sk-secret-value\n");
  env.set("ANTHROPIC_API_KEY", "ak-secret-value\n");
  // Covers construction as well as the applications further down, so the final loop checks the
  // events of both.
  LogCapture logs;
  auto client = build(ClientConfig{});
  ASSERT_TRUE(client);
  struct Case {
    const char* model;
    const char* header;
  };
  for (const Case& c : {Case{"openai/gpt-5", "authorization"}, Case{"anthropic/claude-opus-4-8", "x-api-key"}}) {
    SCOPED_TRACE(c.model);
    // The candidate resolves: the key is taken unchanged at construction ...
    auto chain = resolve(*client, {c.model});
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    ASSERT_NE(chain->candidates[0].credential, nullptr);
    // ... and applying it fails, every time, naming the header and never the key.
    for (int i = 0; i < 2; ++i) {
      // Applied twice to show that a failure neither uses up nor alters the stored credential: the
      // second attempt gives the same text.
      auto h = credentials::apply_static_credential(std::get<credentials::StaticCredential>(chain->candidates[0].credential->value));
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), std::string("internal error: the credential for `") + c.header +
                                         "` holds a byte that cannot be sent in a header");
      // The serialized form is searched as well as the message. Both keys contain the word
      // `secret`, so one search serves either case.
      EXPECT_EQ(serialize_openai_error(h.error()).find("secret"), std::string::npos);
    }
  }
  for (const auto& e : logs.events())
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("secret"), std::string::npos);
}

TEST(ClientConstruction, OAuthProviderGetsAnHonestCredential) {
  EnvGuard env;
  // The roster's `auth: oauth` decides which kind of credential is built, so the key declared for
  // this provider further down has no effect.
  TempFile file(R"(providers:
  vertex:
    base_url: https://vertex.example/v1
    auth: oauth
    models:
      vertex/gemini:
        supported_apis:
          - {api: openai_compat_chat_completions}
)");
  ClientConfig config = with_providers({{"vertex", {"declared-key-ignored", std::nullopt}}});
  config.specs_path = file.path();
  auto client = build(std::move(config));
  ASSERT_TRUE(client);
  auto chain = resolve(*client, {"vertex/gemini"});
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_NE(chain->candidates[0].credential, nullptr);
  // An OAuth credential with a token cache of its own: the declared key is not kept at all. (It
  // is not applied here: that would look for this machine's Google credentials.)
  const credentials::Credential& credential = *chain->candidates[0].credential;
  ASSERT_TRUE(credential.is_oauth());
  // The assertion above leaves the test if the credential is of another kind, so std::get cannot
  // throw here.
  EXPECT_NE(std::get<credentials::OAuthCredential>(credential.value).cache, nullptr);
}

// `timeout` is the duration the HTTP client gets and `reported` the number of seconds the client
// gives back. They part at the largest value: 18446744073709551615 seconds does not fit in
// milliseconds, so the duration is capped at max() while the reported number stays exact. An
// absent setting means 600, and 0 stays a timeout of zero rather than meaning no limit.
TEST(ClientConstruction, HttpTimeout) {
  EnvGuard env;
  struct Case {
    std::optional<std::uint64_t> secs;
    std::chrono::milliseconds timeout;
    std::uint64_t reported;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::chrono::seconds(600), 600},
      {5, std::chrono::seconds(5), 5},
      {0, std::chrono::milliseconds(0), 0},
      {18446744073709551615ull, std::chrono::milliseconds::max(), 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    ClientConfig config;
    config.timeout_secs = c.secs;
    // Differs from every total timeout in the table, so a mix-up of the two settings would show.
    config.stream_read_timeout_secs = 7;
    auto client = build(std::move(config));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->http().settings().timeout, c.timeout);
    EXPECT_EQ(client->timeout_secs(), c.reported);
    EXPECT_EQ(client->stream_read_timeout_secs(), 7u);
  }
}

// `client` is held by reference and must outlive the coroutine. That holds below because block_on
// runs it to completion while the caller still owns the client. `url` is taken by value, so the
// coroutine keeps a copy of its own across suspension.
asio::awaitable<Result<std::uint16_t, http::HttpError>> exchange(const http::HttpClient& client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.body = "{}";
  auto sent = co_await http::send(client, std::move(request));
  // The HttpError is handed on unchanged, so the caller can compare its description.
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return sent->status();
}

// The client's HTTP client carries `timeout_secs`: 0 makes every exchange time out at once.
TEST(ClientConstruction, ZeroTimeoutFailsEveryExchangeAtOnce) {
  EnvGuard env;
  // Answers each request it can read with 200. The 30 second run shows that the exchange works,
  // which leaves the timeout as the cause of the failure at 0 seconds.
  sorvane::testing::TestServer server([](sorvane::testing::Connection& c) {
    if (c.read_request()) c.write(sorvane::testing::plain_response(200, "{}"));
  });
  for (std::uint64_t secs : {std::uint64_t{0}, std::uint64_t{30}}) {
    SCOPED_TRACE(secs);
    ClientConfig config;
    config.timeout_secs = secs;
    auto client = build(std::move(config));
    ASSERT_TRUE(client);
    // Kept in a variable because the expected error text is built from the same URL as the
    // request.
    const std::string url = server.url("/v1/chat/completions");
    auto status = runtime::block_on(exchange(client->http(), url));
    if (secs == 0) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().description, http::sending_error(url));
    } else {
      ASSERT_TRUE(status.ok()) << status.error().description;
      EXPECT_EQ(*status, 200);
    }
  }
}

// Compares registry pointers, not contents: two clients on the built-in roster hold the same
// object, while a client given a roster file gets one of its own.
TEST(ClientConstruction, BuiltinRosterIsShared) {
  EnvGuard env;
  auto a = build(ClientConfig{});
  auto b = build(ClientConfig{});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->shared_registry(), b->shared_registry());

  TempFile file(kLocalRoster);
  ClientConfig config;
  config.specs_path = file.path();
  auto own = build(std::move(config));
  ASSERT_TRUE(own);
  EXPECT_NE(own->shared_registry(), a->shared_registry());
  EXPECT_NE(own->registry().find_provider("local"), nullptr);

  // SORVANE_SPECS names the roster when `specs_path` is absent.
  env.set("SORVANE_SPECS", file.path());
  // Built from a default configuration. The variable is set only at this point because `a` and `b`
  // are built the same way and would have read the file too.
  auto from_env = build(ClientConfig{});
  ASSERT_TRUE(from_env);
  EXPECT_NE(from_env->registry().find_provider("local"), nullptr);
}

}  // namespace
}  // namespace sorvane
