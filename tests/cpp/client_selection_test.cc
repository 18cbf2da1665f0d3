/*
 * Follows model selection from the names in a request to the error reported at the end.
 * requested_models turns `model` or `models` into a ModelList, resolve_candidates turns that list
 * into a chain of candidates with one shared deadline, and the chain records failed attempts until
 * it is finished or runs out of time. The tests take these stages in order. Names are not judged
 * before resolution, where a single bad one fails the whole chain. Ending a chain moves its
 * attempts into the error and leaves the chain without them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/selection.h"
#include "client_support.h"
#include "gateway/anthropic/protocol.h"
#include "gateway/openai_compat/protocol.h"

namespace sorvane::client {
namespace {

using Names = std::vector<std::string>;

// `names` decides what is compared. When it is set, the list and `from_models` must match; when it
// is absent, only `message` counts and `from_models` is ignored.
struct SelectionCase {
  const char* label;
  std::string model;
  std::optional<Names> models;
  // Either the accepted list or the refusal text.
  std::optional<Names> names;
  bool from_models = false;
  std::string message;
};

TEST(ClientSelection, RequestedModelsTable) {
  // Duplicates are dropped before the limit of 8 is applied. Nine entries with `1` twice leave
  // eight and pass, a hundred times `a` leaves one, and nine distinct names are refused. The first
  // occurrence is the one kept, so `a, b, a` becomes `a, b` and the caller's order of preference
  // survives.
  const std::vector<SelectionCase> cases = {
      // The checks in their order: empty models first, even when model is also set.
      {"models empty, model set", "openai/gpt-5", Names{}, {}, false, "models must not be empty"},
      {"models empty alone", "", Names{}, {}, false, "models must not be empty"},
      {"both set", "openai/gpt-5", Names{"a"}, {}, false, "both model and models are set; use exactly one"},
      {"neither", "", std::nullopt, {}, false, "either model or models is required"},
      {"model alone", "openai/gpt-5", std::nullopt, Names{"openai/gpt-5"}, false, ""},
      {"model kept verbatim", " OpenAI/GPT-5 ", std::nullopt, Names{" OpenAI/GPT-5 "}, false, ""},
      // An empty model counts as not set.
      {"empty model with models", "", Names{"a"}, Names{"a"}, true, ""},
      {"duplicates keep first", "", Names{"a", "b", "a"}, Names{"a", "b"}, true, ""},
      {"entries not judged here", "", Names{"", "x", ""}, Names{"", "x"}, true, ""},
      {"exactly eight", "", Names{"1", "2", "3", "4", "5", "6", "7", "8"},
       Names{"1", "2", "3", "4", "5", "6", "7", "8"}, true, ""},
      {"nine with a repeat", "", Names{"1", "2", "3", "4", "1", "5", "6", "7", "8"},
       Names{"1", "2", "3", "4", "5", "6", "7", "8"}, true, ""},
      {"nine distinct", "", Names{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}, false,
       "models must not exceed 8 candidates"},
      {"many repeats of one", "", Names(100, "a"), Names{"a"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = requested_models(c.model, c.models);
    if (c.names) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->names, *c.names);
      EXPECT_EQ(r->from_models, c.from_models);
    } else {
      ASSERT_FALSE(r.ok());
      // The error at this stage is plain text rather than a ClientError, so it is compared
      // directly.
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(ClientSelection, ReadsARequestsMembers) {
  // A local type with nothing but these two members, which shows that the one-argument form needs
  // no more than that from a request.
  struct Request {
    std::string model;
    std::optional<Names> models;
  };
  auto r = requested_models(Request{"", Names{"b", "a", "b"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->names, (Names{"b", "a"}));
  EXPECT_EQ(requested_models(Request{"x", Names{}}).error(), "models must not be empty");
}

using sorvane::testing::EnvGuard;
using sorvane::testing::TempFile;

// A roster file over the built-in one: a provider without credential rule, one marked
// `auth: none`, one whose variable is unset, and models that serve only some surfaces.
const char* kRoster = R"(providers:
  bare:
    base_url: http://127.0.0.1:1/v1
    models:
      bare/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
  free:
    base_url: http://127.0.0.1:2/v1
    auth: none
    models:
      free/both-orders:
        supported_apis:
          - {api: anthropic_messages}
          - {api: openai_compat_chat_completions}
      free/stream-only:
        supported_apis:
          - {api: openai_compat_chat_completions_stream}
      free/responses-only:
        supported_apis:
          - {api: openai_compat_responses}
      free/anthropic:
        supported_apis:
          - {api: anthropic_messages}
          - {api: anthropic_messages_stream}
  keyed:
    base_url: http://127.0.0.1:3/v1
    env_api_key: SORVANE_TEST_KEYED_KEY
    models:
      keyed/m:
        supported_apis:
          - {api: openai_compat_chat_completions}
      keyed/stream-only:
        supported_apis:
          - {api: openai_compat_chat_completions_stream}
)";

// Members are destroyed in reverse order: the client goes first, then its roster file, and the
// guard over the environment last. Keep `env` at the top, so that it is in place before the
// constructor sets a variable and builds the client.
struct Fixture {
  // Names the built-in key variables and the one this roster adds. The cases that expect a missing
  // key, such as `keyed/m`, need these unset whatever the machine running the test has in its
  // environment.
  EnvGuard env{[] {
    auto names = sorvane::testing::builtin_key_variables();
    names.push_back("SORVANE_TEST_KEYED_KEY");
    return names;
  }()};
  TempFile file{kRoster};
  std::shared_ptr<const Client> client;

  explicit Fixture(std::optional<std::map<std::string, ProviderConfig>> providers = std::nullopt) {
    // The only key that is set. It gives openai a credential and leaves anthropic and keyed
    // without one, which the missing-key cases rely on.
    env.set("OPENAI_API_KEY", "sk");
    ClientConfig config;
    config.specs_path = file.path();
    config.providers = std::move(providers);
    auto r = Client::create(std::move(config));
    // A failed expectation does not leave the constructor, so `client` stays null and the tests
    // assert on it before use.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (r.ok()) client = std::move(r).value();
  }
};

// An empty `message` marks a case that must resolve, with one protocol for each name in the same
// order. Otherwise `protocols` is left empty and only the error text is compared.
struct ResolveCase {
  const char* label;
  Names names;
  bool stream;
  // Either the protocols of the resolved chain or the error message.
  std::vector<registry::Protocol> protocols;
  std::string message;
};

TEST(ClientSelection, ResolveCandidatesTable) {
  constexpr registry::Protocol kOpenAiCompat = openai_compat::kProtocol;
  constexpr registry::Protocol kAnthropic = anthropic::kProtocol;
  Fixture f;
  ASSERT_TRUE(f.client);
  // Cases with two faults fix the order of the checks. A name must be known, then serve one of the
  // wanted surfaces, then have its key: `keyed/stream-only` asked for a whole reply has neither
  // surface nor key, and the surface is what gets reported. Across a list the earliest failing
  // name wins, so `nope/a` is reported and `bare/m`, which lacks a key, is not.
  const std::vector<ResolveCase> cases = {
      {"openai whole", {"openai/gpt-5"}, false, {kOpenAiCompat}, ""},
      {"openai stream", {"openai/gpt-5"}, true, {kOpenAiCompat}, ""},
      {"auth none has no credential", {"free/anthropic"}, false, {kAnthropic}, ""},
      {"the preference list decides, not the model's order", {"free/both-orders"}, false, {kOpenAiCompat}, ""},
      {"chain in order", {"free/anthropic", "openai/gpt-5"}, false, {kAnthropic, kOpenAiCompat}, ""},
      {"stream-only model, streamed", {"free/stream-only"}, true, {kOpenAiCompat}, ""},
      {"unknown model", {"openai/gpt-99"}, false, {}, "invalid model string 'openai/gpt-99': no registered model spec"},
      {"case differs", {"OpenAI/gpt-5"}, false, {}, "invalid model string 'OpenAI/gpt-5': no registered model spec"},
      {"bare upstream name", {"gpt-5"}, false, {}, "invalid model string 'gpt-5': no registered model spec"},
      {"surrounding space", {" openai/gpt-5"}, false, {}, "invalid model string ' openai/gpt-5': no registered model spec"},
      {"empty name", {""}, false, {}, "invalid model string '': no registered model spec"},
      // Every name resolves before anything is sent: a bad later entry fails the whole chain.
      {"later entry unknown", {"openai/gpt-5", "nope/x"}, false, {},
       "invalid model string 'nope/x': no registered model spec"},
      {"first failure wins", {"nope/a", "bare/m"}, false, {}, "invalid model string 'nope/a': no registered model spec"},
      // MissingApiKey in both of its forms.
      {"variable unset", {"keyed/m"}, false, {},
       "missing API key for keyed: set the SORVANE_TEST_KEYED_KEY environment variable"},
      {"builtin variable unset", {"anthropic/claude-opus-4-8"}, false, {},
       "missing API key for anthropic: set the ANTHROPIC_API_KEY environment variable"},
      {"no variable named", {"bare/m"}, false, {},
       "missing API key for bare: its registry entry names no environment variable to read one from, so declare it "
       "under `providers` with an `api_key` instead"},
      // The no-surface text, checked before the credential.
      {"stream-only, whole", {"free/stream-only"}, false, {},
       "invalid input: free: free/stream-only serves none of openai_compat_chat_completions, anthropic_messages"},
      {"responses-only, whole", {"free/responses-only"}, false, {},
       "invalid input: free: free/responses-only serves none of openai_compat_chat_completions, anthropic_messages"},
      {"responses-only, stream", {"free/responses-only"}, true, {},
       "invalid input: free: free/responses-only serves none of openai_compat_chat_completions_stream, "
       "anthropic_messages_stream"},
      {"no surface beats no key", {"keyed/stream-only"}, false, {},
       "invalid input: keyed: keyed/stream-only serves none of openai_compat_chat_completions, anthropic_messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One name stands for a request with `model`, several for one with `models`.
    ModelList list{c.names, c.names.size() > 1};
    // The surface list is a preference as well as a filter. `free/both-orders` lists
    // anthropic_messages first in the roster, yet it gets the openai_compat protocol, because the
    // whole-reply list puts openai_compat_chat_completions first.
    auto chain = resolve_candidates(*f.client, list, c.stream ? std::span(registry::kStreamSurfaces)
                                                                : std::span(registry::kWholeReplySurfaces));
    if (c.message.empty()) {
      ASSERT_TRUE(chain.ok()) << chain.error().message();
      ASSERT_EQ(chain->candidates.size(), c.protocols.size());
      EXPECT_EQ(chain->names, c.names);
      for (std::size_t i = 0; i < c.protocols.size(); ++i) {
        EXPECT_EQ(chain->candidates[i].key, c.names[i]);
        EXPECT_EQ(chain->candidates[i].protocol, c.protocols[i]);
        EXPECT_EQ(chain->candidates[i].model, f.client->registry().find_model(c.names[i]));
        // The candidate carries the same credential the client holds for that provider. For
        // `free`, which is marked `auth: none`, there is none, and the candidate is still valid.
        EXPECT_EQ(chain->candidates[i].credential, f.client->credential(chain->candidates[i].provider->name));
      }
      // A new chain points at its first candidate and has no attempts recorded yet.
      EXPECT_EQ(chain->next, 0u);
      EXPECT_TRUE(chain->attempts.empty());
      EXPECT_EQ(chain->from_models, list.from_models);
    } else {
      ASSERT_FALSE(chain.ok());
      EXPECT_EQ(chain.error().message(), c.message);
    }
  }
}

TEST(ClientSelection, UndeclaredProviderIsCheckedBeforeTheKey) {
  // keyed's variable is unset, and keyed is not declared: ProviderNotDeclared wins.
  Fixture f(std::map<std::string, ProviderConfig>{{"openai", {}}, {"free", {}}});
  ASSERT_TRUE(f.client);
  auto chain = resolve_candidates(*f.client, ModelList{{"keyed/m"}, false}, registry::kWholeReplySurfaces);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().kind(), ClientError::Kind::ProviderNotDeclared);
  EXPECT_EQ(chain.error().message(),
            "keyed is not declared on this client: add it to `providers` in the client configuration, or route "
            "keyed/m to a provider that is");
  // The same client still resolves the providers it declares: `free` needs no key, and openai's is
  // set by the fixture.
  auto ok = resolve_candidates(*f.client, ModelList{{"free/anthropic", "openai/gpt-5"}, true},
                               registry::kWholeReplySurfaces);
  EXPECT_TRUE(ok.ok());
}

TEST(ClientSelection, DeadlineFollowsTimeout) {
  for (std::optional<std::uint64_t> secs : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5),
                                            std::optional<std::uint64_t>(0)}) {
    EnvGuard env;
    env.set("OPENAI_API_KEY", "sk");
    ClientConfig config;
    config.timeout_secs = secs;
    auto client = Client::create(std::move(config));
    ASSERT_TRUE(client.ok());
    // The deadline is counted from a clock reading taken inside the call, so its exact value
    // cannot be known here. Readings before and after give its bounds: with a timeout of 5, it
    // must lie between `before` plus 5 seconds and `after` plus 5 seconds. The clock is monotonic,
    // so an adjustment of the system time cannot upset this.
    const auto before = std::chrono::steady_clock::now();
    auto chain = resolve_candidates(**client, ModelList{{"openai/gpt-5"}, false}, registry::kWholeReplySurfaces);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(chain.ok());
    // An absent timeout counts as 600 seconds, the same default the client reports. With 0 the
    // deadline falls within the call itself, so it has already been reached when the chain is
    // returned.
    const auto length = std::chrono::seconds(secs.value_or(600));
    EXPECT_GE(chain->deadline, before + length);
    EXPECT_LE(chain->deadline, after + length);
  }
  // A timeout the clock cannot add saturates instead of overflowing.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(failover_deadline(now, 18446744073709551615ull), MonotonicInstant::max());
  // Even one second on top of the largest instant must stay there. A wrapped sum could land in the
  // past and end the failover before it began.
  EXPECT_EQ(failover_deadline(MonotonicInstant::max(), 1), MonotonicInstant::max());
  EXPECT_EQ(failover_deadline(now, 3), now + std::chrono::seconds(3));
}

// A rate-limit error that reads `p returned HTTP 429: slow down` for provider `p`. A new one is
// made for each attempt, because the chain takes it over.
ClientError upstream_kind_error(const char* provider) {
  UpstreamError u;
  u.provider = provider;
  u.status = 429;
  u.message = "slow down";
  return ClientError::rate_limit_exceeded(std::move(u));
}

// `from_models` decides the outcome, not the number of names. With `a` as the only name and the
// flag false, finish returns that attempt's own error; with the flag true, the same single attempt
// is reported as an exhausted chain with 1 attempted.
TEST(ClientSelection, FinishPicksTheReportedError) {
  struct Case {
    const char* label;
    Names names;
    bool from_models;
    std::size_t failed;  // attempts recorded
    std::string message;
  };
  const std::vector<Case> cases = {
      {"single model, one attempt: its own error", {"a"}, false, 1, "p returned HTTP 429: slow down"},
      {"models of one", {"a"}, true, 1, "all candidates exhausted for the [\"a\"] chain (1 attempted)"},
      {"models of two", {"a", "b"}, true, 2, "all candidates exhausted for the [\"a\", \"b\"] chain (2 attempted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CandidateChain chain;
    chain.names = c.names;
    chain.from_models = c.from_models;
    // Attempts are recorded in the order of the names, one for each, so the loop below can compare
    // them by index.
    for (std::size_t i = 0; i < c.failed; ++i) chain.record_attempt(c.names[i], upstream_kind_error("p"));
    ClientError e = chain.finish();
    EXPECT_EQ(e.message(), c.message);
    // finish empties both lists, so a chain can give its full report only once.
    EXPECT_TRUE(chain.names.empty());
    EXPECT_TRUE(chain.attempts.empty());
    // attempts() may return null, so the list is compared only where the error carries one.
    if (const auto* attempts = e.attempts()) {
      ASSERT_EQ(attempts->size(), c.failed);
      for (std::size_t i = 0; i < c.failed; ++i) {
        EXPECT_EQ((*attempts)[i].candidate, c.names[i]);
        EXPECT_EQ((*attempts)[i].error->kind(), ClientError::Kind::RateLimitExceeded);
      }
    }
  }
}

// The count is of attempts made, not of candidates: with two names and one recorded failure the
// text says 1 attempted.
TEST(ClientSelection, DeadlineErrorCarriesTheAttemptsSoFar) {
  CandidateChain chain;
  chain.names = {"a", "b"};
  chain.from_models = true;
  // Valid before any attempt, with a count of 0. The chain stays usable afterwards, as the next
  // line records into it.
  EXPECT_EQ(chain.deadline_exceeded().message(), "failover deadline exceeded (0 attempted)");
  chain.record_attempt("a", ClientError::connection("openai", "error sending request for url (x)"));
  ClientError e = chain.deadline_exceeded();
  EXPECT_EQ(e.message(), "failover deadline exceeded (1 attempted)");
  ASSERT_EQ(e.attempts()->size(), 1u);
  EXPECT_EQ((*e.attempts())[0].candidate, "a");
  // The recorded attempt now belongs to the error, and a second call would start again from 0.
  EXPECT_TRUE(chain.attempts.empty());
}

}  // namespace
}  // namespace sorvane::client
