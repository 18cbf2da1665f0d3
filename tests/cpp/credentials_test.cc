/*
 * Checks how a provider's credential is chosen and how it travels on a request.
 * `resolve_provider_credential` picks from the provider's spec, its declared configuration and an
 * environment variable; a static credential then becomes one header, which `apply_credential` sets
 * on the request. The environment belongs to the whole process, so the tests that set variables do
 * so under an `EnvGuard`. Later tests build credentials directly and cover header choice, refused
 * bytes, failed application and printing.
 */
#include <gtest/gtest.h>

#include <string>
#include <sstream>
#include <vector>

#include "client/config.h"
#include "auth_support.h"
#include "client_support.h"
#include "credentials.h"
#include "http/client.h"
#include "registry/registry.h"
#include "runtime/async.h"

namespace sorvane::credentials {
namespace {

// The header of a static credential.
Result<CredentialHeader> credential_header(const Credential& credential) {
  // Works for static credentials only: `std::get` throws if the value holds another kind, so a
  // caller that may have an oauth credential must test `is_oauth()` first.
  return apply_static_credential(std::get<StaticCredential>(credential.value));
}

// Puts the credential on the request, waiting for the step.
Result<void> apply_now(http::Request& request, const Credential& credential) {
  // Blocks until the step is done, so the request passed by reference outlives it and can be
  // inspected as soon as this returns.
  return runtime::block_on(credentials::apply_credential(request, credential));
}

// The credential rule: oauth first, then a declared non-empty key, then the key variable.
TEST(Credentials, ResolutionTable) {
  using registry::KeySource;
  // A variable name used only for testing, so the table doesn't depend on real provider keys in
  // the environment.
  constexpr const char* kVar = "SORVANE_TEST_CRED_KEY";
  struct Case {
    const char* label;
    std::string provider;
    KeySource source;
    std::optional<std::optional<std::string>> declared;  // none: not declared; else the api_key
    std::optional<std::string> variable;                  // the variable's value, none: unset
    std::string header;                                   // "<none>", "<oauth>" or "name: value"
  };
  const auto env = KeySource::env(kVar);
  // In the declared column `std::optional<std::string>()` fills the outer optional with an empty
  // inner one, meaning declared without a key, while `std::nullopt` leaves the outer one empty. An
  // empty key counts as no key, so "" with the variable at "sk-env" gives `Bearer sk-env`. A
  // variable's value is not trimmed: " sk env\t" follows "Bearer " and so yields two spaces. A
  // value that is not UTF-8 is treated as unset.
  const std::vector<Case> cases = {
      {"oauth", "vertex", KeySource::auth_oauth(), std::nullopt, "sk-env", "<oauth>"},
      {"oauth ignores a declared key", "vertex", KeySource::auth_oauth(), std::optional<std::string>("decl"), "sk-env",
       "<oauth>"},
      {"declared key beats the variable", "openai", env, std::optional<std::string>("decl"), "sk-env",
       "authorization: Bearer decl"},
      {"declared key for auth none", "local", KeySource::auth_none(), std::optional<std::string>("decl"), std::nullopt,
       "authorization: Bearer decl"},
      {"declared key without variable", "local", KeySource::unset(), std::optional<std::string>("decl"), std::nullopt,
       "authorization: Bearer decl"},
      {"declared key for anthropic", "anthropic", env, std::optional<std::string>("decl"), std::nullopt,
       "x-api-key: decl"},
      {"empty declared key falls back", "openai", env, std::optional<std::string>(""), "sk-env",
       "authorization: Bearer sk-env"},
      {"declared without key falls back", "openai", env, std::optional<std::string>(), "sk-env",
       "authorization: Bearer sk-env"},
      {"auth none", "local", KeySource::auth_none(), std::nullopt, "sk-env", "<none>"},
      {"no variable named", "local", KeySource::unset(), std::nullopt, "sk-env", "<none>"},
      {"declared, no key, no variable", "local", KeySource::unset(), std::optional<std::string>(), "sk-env", "<none>"},
      {"variable set", "openai", env, std::nullopt, "sk-env", "authorization: Bearer sk-env"},
      {"variable for anthropic", "anthropic", env, std::nullopt, "ak", "x-api-key: ak"},
      {"variable kept unchanged", "openai", env, std::nullopt, " sk env\t", "authorization: Bearer  sk env\t"},
      {"variable unset", "openai", env, std::nullopt, std::nullopt, "<none>"},
      {"variable empty", "openai", env, std::nullopt, "", "<none>"},
      {"variable not UTF-8", "openai", env, std::nullopt, "sk\xff", "<none>"},
      {"variable non-ASCII UTF-8", "openai", env, std::nullopt, "sk-\xc3\xa9", "authorization: Bearer sk-\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each row: it clears the variable first, so a row without a value really sees
    // it unset, and restores it at the end of the row, so nothing carries over to the next.
    testing::EnvGuard guard({kVar});
    if (c.variable) guard.set(kVar, *c.variable);
    registry::ProviderSpec spec{c.provider, "https://x.example/v1", c.source};
    // Declared outside the `if` because its address is passed on below. A null pointer there
    // stands for a provider that the configuration doesn't mention.
    std::optional<ProviderConfig> declared;
    if (c.declared) declared = ProviderConfig{*c.declared, std::nullopt};
    auto cred = resolve_provider_credential(spec, declared ? &*declared : nullptr, http::HttpClient());
    std::string got;
    // Brings the three outcomes to one string for comparison. For oauth only the kind is checked,
    // since its header needs a token that the credential alone doesn't hold.
    if (!cred) {
      got = "<none>";
    } else if (cred->is_oauth()) {
      got = "<oauth>";
    } else {
      auto h = credential_header(*cred);
      ASSERT_TRUE(h.ok());
      got = std::string(h->name) + ": " + h->value;
    }
    EXPECT_EQ(got, c.header);
  }
}

TEST(Credentials, ImpossibleVariableNamesReadNothing) {
  // A roster may write any text as `env_api_key`; one that cannot name a variable must not read
  // another variable's value (getenv stops at a NUL, and "A=B" would match A="B=...").
  testing::EnvGuard guard({"SORVANE_TEST_CRED_A"});
  // The environment entry now reads `SORVANE_TEST_CRED_A=B=sk-of-a`, so a search for the text
  // "SORVANE_TEST_CRED_A=B" followed by "=" would find "sk-of-a".
  guard.set("SORVANE_TEST_CRED_A", "B=sk-of-a");
  // The second name is built with an explicit length because construction from a plain literal
  // would stop at the NUL and leave the valid name.
  for (std::string name : {std::string("SORVANE_TEST_CRED_A=B"), std::string("SORVANE_TEST_CRED_A\0X", 22)}) {
    registry::ProviderSpec spec{"openai", "https://x.example/v1", registry::KeySource::env(name)};
    EXPECT_FALSE(resolve_provider_credential(spec, nullptr, http::HttpClient()).has_value()) << name;
  }
  // The counterpart: the same variable under its proper name does give a credential, which shows
  // that the refusals above come from the names and not from a missing value.
  registry::ProviderSpec plain{"openai", "https://x.example/v1", registry::KeySource::env("SORVANE_TEST_CRED_A")};
  EXPECT_TRUE(resolve_provider_credential(plain, nullptr, http::HttpClient()).has_value());
}

// Only the exact name "anthropic" selects `x-api-key` with the bare key. The match is
// case-sensitive and takes no prefix, so "Anthropic" and "anthropic-vertex" get `authorization`
// with "Bearer " before the key, as does an empty name.
TEST(Credentials, HeaderFollowsProviderName) {
  struct Case {
    std::string provider;
    std::string_view header;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"anthropic", "x-api-key", "sk-1"},
      {"Anthropic", "authorization", "Bearer sk-1"},
      {"anthropic2", "authorization", "Bearer sk-1"},
      {"anthropic-vertex", "authorization", "Bearer sk-1"},
      {"openai", "authorization", "Bearer sk-1"},
      {"", "authorization", "Bearer sk-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    Credential cred{static_credential_for(c.provider, "sk-1")};
    auto h = credential_header(cred);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->name, c.header);
    EXPECT_EQ(h->value, c.value);
  }
}

// Refused are the control bytes below 0x20 except tab, and 0x7f. Bytes from 0x80 up pass even when
// they are not valid UTF-8. An empty key passes here too, because skipping empty keys is part of
// choosing a credential, not of building its header.
TEST(Credentials, HeaderUnsafeBytesAreRefusedNamingTheHeader) {
  struct Case {
    std::string key;
    bool sendable;
  };
  // Keys with an embedded NUL need the explicit length, or the string would end at "sk" and count
  // as sendable.
  const std::vector<Case> cases = {
      {"sk-plain", true},
      {"sk\twith-tab", true},
      {"sk-\xc3\xa9t\xc3\xa9", true},  // non-ASCII passes
      {std::string("sk\x80\xff"), true},
      {"sk-secret\n", false},
      {"sk\rx", false},
      {std::string("sk\0x", 4), false},
      {"sk\x08", false},
      {"sk\x0b", false},
      {"sk\x1f", false},
      {"sk\x7f", false},
      {"", true},
  };
  for (const char* provider : {"openai", "anthropic"}) {
    for (const auto& c : cases) {
      // The trace shows the key's length, as several of these keys hold bytes that don't print.
      SCOPED_TRACE(std::string(provider) + " key of " + std::to_string(c.key.size()) + " bytes");
      auto h = credential_header(Credential{static_credential_for(provider, c.key)});
      // Must be an ASSERT: the lines below read `error()`, which needs a failed result.
      ASSERT_EQ(h.ok(), c.sendable);
      if (c.sendable) continue;
      const std::string header = std::string(provider) == "anthropic" ? "x-api-key" : "authorization";
      // The fault lies in the configured key and not in the caller's request, hence an internal
      // error. All refused keys in the table begin with "sk", so the one search below covers each
      // of them.
      EXPECT_EQ(h.error().kind(), ClientError::Kind::Internal);
      EXPECT_EQ(h.error().message(),
                "internal error: the credential for `" + header + "` holds a byte that cannot be sent in a header");
      // The record the caller sees never carries the key.
      EXPECT_EQ(serialize_openai_error(h.error()).find("sk"), std::string::npos);
      EXPECT_EQ(h.error().to_openai_error().status, 500);
    }
  }
}

// Header names match without regard to case: the stale `Authorization` is replaced by
// `authorization`, which leaves two headers and not three. Only the credential is marked
// sensitive.
TEST(Credentials, ApplyingSetsOneSensitiveHeader) {
  http::Request request;
  request.set_header("content-type", "application/json");
  request.set_header("Authorization", "Bearer stale");
  ASSERT_TRUE(apply_now(request, Credential{static_credential_for("openai", "sk-1")}).ok());
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "content-type");
  EXPECT_FALSE(request.headers[0].sensitive);
  EXPECT_EQ(request.headers[1].name, "authorization");
  EXPECT_EQ(request.headers[1].value, "Bearer sk-1");
  EXPECT_TRUE(request.headers[1].sensitive);

  // Applied to the same request, this adds a header of another name. The earlier `authorization`
  // stays in place, as the last check of this test relies on.
  ASSERT_TRUE(apply_now(request, Credential{static_credential_for("anthropic", "ak")}).ok());
  EXPECT_EQ(request.headers.back().name, "x-api-key");
  EXPECT_EQ(request.headers.back().value, "ak");
  EXPECT_TRUE(request.headers.back().sensitive);

  // A failure leaves the request untouched.
  const auto before = request.headers.size();
  // Two ways to fail: a key that can't be sent, and a token provider that returns an error instead
  // of a token.
  EXPECT_FALSE(apply_now(request, Credential{static_credential_for("openai", "sk\n")}).ok());
  EXPECT_FALSE(apply_now(request, testing::oauth_credential(std::make_shared<testing::FixedTokenProvider>(
                                              err(ClientError::credential_resolution("vertex", "none found")))))
                   .ok());
  EXPECT_EQ(request.headers.size(), before);
  // The count alone would miss a replaced value, since the refused key was also meant for
  // `authorization`.
  EXPECT_EQ(request.headers[1].value, "Bearer sk-1");
}

TEST(Credentials, PrintedFormsHideTheKey) {
  // All printed forms go into one stream, so a single search covers every type.
  std::ostringstream os;
  PrintTo(Credential{static_credential_for("openai", "sk-very-secret")}, &os);
  PrintTo(CredentialHeader{kAuthorization, "Bearer sk-very-secret"}, &os);
  // What tokens travel in is printed without them too, by test failures above all.
  os << ::testing::PrintToString(auth::OAuthToken{"sk-very-secret", std::nullopt, std::nullopt})
     << ::testing::PrintToString(auth::CachedToken{"sk-very-secret", std::nullopt, std::nullopt})
     << ::testing::PrintToString(auth::GcpAccessToken{"sk-very-secret", {}});
  EXPECT_EQ(os.str().find("sk-very-secret"), std::string::npos) << os.str();
  // For a type without a printer of its own, GoogleTest shows the object's raw bytes in hex, and a
  // short string may be stored inside the object itself. "s" is 0x73 and "k" is 0x6B.
  EXPECT_EQ(os.str().find("73-6B"), std::string::npos) << os.str();  // nor as a dump of its bytes ("sk")
  // The header's name must still be shown, so printing nothing at all would not pass.
  EXPECT_NE(os.str().find("authorization"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::credentials
