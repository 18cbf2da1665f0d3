// The Google Cloud token source against local fakes: credentials files (authorized_user and
// service_account grants to a local token endpoint), a local metadata server, fake `gcloud`
// scripts, the order in which they are looked for, each of them hanging, and the refresh
// margins seen through the token cache. No test reaches a real Google address: every one
// points GCE_METADATA_HOST at a local fake or a closed local port, HOME at a temporary
// directory and PATH at a directory without a real gcloud.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/gcp.h"
#include "auth/jwt.h"
#include "auth_support.h"
#include "client_support.h"
#include "json/reader.h"
#include "runtime/async.h"

namespace sorvane::auth {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::FakeEndpoint;
using sorvane::testing::FakeEnv;
using sorvane::testing::form_fields;
using sorvane::testing::json_reply;
using sorvane::testing::ManualClocks;
using sorvane::testing::plain_response;
using sorvane::testing::RecordedRequest;
using sorvane::testing::TempDir;
using sorvane::testing::token_reply;

int closed_port() { return sorvane::testing::unused_loopback_port(); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The secrets every credentials file of these tests holds: none may appear in any message.
constexpr const char* kSecrets[] = {"SECRET-client", "SECRET-refresh", "SECRET-token", "PRIVATE KEY"};

void expect_no_secret(const std::string& text, const std::string& context = "") {
  for (const char* s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << context << ": " << text;
}

std::string authorized_user(const std::string& token_uri) {
  return R"({"type":"authorized_user","client_id":"cid.apps","client_secret":"SECRET-client",)"
         R"("refresh_token":"SECRET-refresh","token_uri":")" +
         token_uri + R"("})";
}

// A machine with nothing on it: HOME an empty directory, the metadata host a closed port,
// PATH a directory without gcloud. Tests add what they need.
struct Machine {
  Machine() {
    env.set("HOME", dir.file("home"));
    env.set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    env.set("PATH", dir.file("bin"));
    dir.write("home/.keep", "");
    dir.write("bin/.keep", "");
  }

  GcpSettings settings(std::chrono::milliseconds bound = 10s) const { return GcpSettings{bound, env.lookup(), clocks}; }
  std::shared_ptr<GcpTokenProvider> provider(std::chrono::milliseconds bound = 10s) const {
    return std::make_shared<GcpTokenProvider>(settings(bound));
  }
  // A `gcloud` on PATH running `body`.
  std::string gcloud(const std::string& body) const { return dir.script("bin/gcloud", body); }

  TempDir dir;
  FakeEnv env;
  std::shared_ptr<ManualClocks> clocks = std::make_shared<ManualClocks>();
};

Result<OAuthToken> fetch(GcpTokenProvider& p) { return runtime::block_on(p.token()); }

std::string token_or_error(GcpTokenProvider& p) {
  auto t = fetch(p);
  if (!t.ok()) return "error: " + t.error().message();
  return t->token;
}

// A token endpoint that grants "SECRET-token-<n>" for the n-th grant.
FakeEndpoint granting_endpoint(long expires_in = 3600) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return FakeEndpoint([n, expires_in](const RecordedRequest&) {
    return token_reply("SECRET-token-" + std::to_string(++*n), expires_in);
  });
}

// ---- the refresh margins -------------------------------------------------------------------

TEST(GcpOAuthToken, CutsTheExpiryToSecondsAndRefreshesAMarginBeforeIt) {
  const WallTime now(std::chrono::sys_seconds(std::chrono::seconds(1893499200)));  // 2030-01-01 12:00:00
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> expiry;  // from now; none: not representable
    std::chrono::nanoseconds expires_at;             // from now
    std::chrono::nanoseconds refresh_at;             // from now
  };
  const Case cases[] = {
      {"an hour: five minutes before", 3600s, 3600s, 3300s},
      {"480 s: half of it", 480s, 480s, 240s},
      {"8 s: at least five seconds", 8s, 8s, 3s},
      {"3 s: never more than is left", 3s, 3s, 0s},
      {"a day: at most five minutes", 24h, 24h, 24h - 300s},
      {"passed: the expiry itself", -10s, -10s, -10s},
      {"a fraction of a second is dropped", 3600s + 900ms, 3600s, 3300s},
  };
  for (const auto& c : cases) {
    OAuthToken t = gcp_oauth_token(GcpAccessToken{"tok", now + std::chrono::duration_cast<WallTime::duration>(*c.expiry)}, now);
    EXPECT_EQ(t.token, "tok");
    EXPECT_EQ(t.expires_at, now + std::chrono::duration_cast<WallTime::duration>(c.expires_at)) << c.name;
    EXPECT_EQ(t.refresh_at, now + std::chrono::duration_cast<WallTime::duration>(c.refresh_at)) << c.name;
  }
  // An expiry before 1970 makes a token that has expired.
  for (WallTime expiry : {WallTime() - 1s, WallTime::min()}) {
    OAuthToken t = gcp_oauth_token(GcpAccessToken{"tok", expiry}, now);
    EXPECT_EQ(t.expires_at, WallTime());
    EXPECT_EQ(t.refresh_at, WallTime());
  }
  // The latest instant the clock holds (where an expiry too far off to represent is held) is one
  // like any other.
  OAuthToken t = gcp_oauth_token(GcpAccessToken{"tok", WallTime::max()}, now);
  EXPECT_EQ(t.expires_at, std::chrono::floor<std::chrono::seconds>(WallTime::max()));
  EXPECT_EQ(t.refresh_at, *t.expires_at - 300s);
}

TEST(GcpTokenSource, TheRefreshMarginsDecideWhenTheCacheFetchesAgain) {
  struct Case {
    long expires_in;
    std::chrono::seconds refresh_after;  // from the grant
  };
  for (const Case& c : {Case{3600, 3300s}, Case{480, 240s}, Case{8, 3s}, Case{3, 0s}}) {
    Machine m;
    FakeEndpoint endpoint = granting_endpoint(c.expires_in);
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("adc.json", authorized_user(endpoint.url("/token"))));
    TokenCache cache(m.provider(), m.clocks);
    auto bearer = [&] {
      auto h = runtime::block_on(cache.bearer_header());
      return h.ok() ? h.value() : "error: " + h.error().message();
    };
    EXPECT_EQ(bearer(), "Bearer SECRET-token-1") << c.expires_in;
    if (c.refresh_after > 0s) {
      m.clocks->advance(c.refresh_after - 1s);
      EXPECT_EQ(bearer(), "Bearer SECRET-token-1") << c.expires_in;
      EXPECT_EQ(endpoint.count(), 1u) << c.expires_in;
      m.clocks->advance(1s);
    }
    EXPECT_EQ(bearer(), "Bearer SECRET-token-2") << c.expires_in;
    EXPECT_EQ(endpoint.count(), 2u) << c.expires_in;
  }
}

TEST(GcpTokenSource, ATokenThatHasExpiredIsRefusedAndFetchedAgain) {
  for (const char* expires_in : {"-10", "-1e300"}) {
    Machine m;
    FakeEndpoint endpoint([&](const RecordedRequest&) {
      return json_reply(200, std::string(R"({"access_token":"SECRET-token","expires_in":)") + expires_in + "}");
    });
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("adc.json", authorized_user(endpoint.url("/token"))));
    TokenCache cache(m.provider(), m.clocks);
    for (int i = 0; i < 2; ++i) {
      auto h = runtime::block_on(cache.bearer_header());
      ASSERT_FALSE(h.ok()) << expires_in;
      EXPECT_EQ(h.error().message(), "internal error: the token provider returned a token that was already expired");
    }
    EXPECT_EQ(endpoint.count(), 2u) << expires_in;
  }
}

TEST(GcpTokenSource, AnExpiryTooFarOffToRepresentIsTheLatestTheClockHoldsAndOneGrantServes) {
  for (const char* expires_in : {"1e10", "1e300", "9223372036854775807"}) {
    Machine m;
    FakeEndpoint endpoint([&](const RecordedRequest&) {
      return json_reply(200, std::string(R"({"access_token":"SECRET-token","expires_in":)") + expires_in + "}");
    });
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("adc.json", authorized_user(endpoint.url("/token"))));
    auto t = fetch(*m.provider());
    ASSERT_TRUE(t.ok()) << expires_in << ": " << t.error().message();
    EXPECT_EQ(t->expires_at, std::chrono::floor<std::chrono::seconds>(WallTime::max())) << expires_in;
    TokenCache cache(m.provider(), m.clocks);
    for (int i = 0; i < 3; ++i) {
      auto h = runtime::block_on(cache.bearer_header());
      ASSERT_TRUE(h.ok()) << expires_in << ": " << h.error().message();
      EXPECT_EQ(h.value(), "Bearer SECRET-token");
      m.clocks->advance(24h * 365 * 50);
    }
    EXPECT_EQ(endpoint.count(), 2u) << expires_in;  // the fetch above, then one grant for the cache
  }
}

// ---- credentials files ---------------------------------------------------------------------

TEST(GcpTokenSource, AnAuthorizedUserFileMakesOneRefreshGrantPerTokenRequest) {
  Machine m;
  FakeEndpoint endpoint = granting_endpoint();
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("user.json", authorized_user(endpoint.url("/o/token"))));
  auto p = m.provider();
  EXPECT_EQ(token_or_error(*p), "SECRET-token-1");
  EXPECT_EQ(token_or_error(*p), "SECRET-token-2");  // no tokens kept here: one grant per call
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/o/token");
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form_fields(r.body), (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                                        {"client_id", "cid.apps"},
                                                                        {"client_secret", "SECRET-client"},
                                                                        {"refresh_token", "SECRET-refresh"}}));
  }
}

TEST(GcpTokenSource, TheExpiryIsTheArrivalPlusExpiresIn) {
  Machine m;
  FakeEndpoint endpoint = granting_endpoint(1000);
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("user.json", authorized_user(endpoint.url("/token"))));
  m.clocks->set_wall(WallTime(std::chrono::sys_seconds(std::chrono::seconds(1893456000))) + 400ms);
  auto t = fetch(*m.provider());
  ASSERT_TRUE(t.ok()) << t.error().message();
  const WallTime expected(std::chrono::sys_seconds(std::chrono::seconds(1893456000 + 1000)));
  EXPECT_EQ(t->expires_at, expected);  // arrival + 1000 s, cut to the second
  EXPECT_EQ(t->refresh_at, expected - 300s);
}

struct RsaKey {
  RsaKey() : key(EVP_RSA_gen(2048)) {}
  ~RsaKey() { EVP_PKEY_free(key); }
  std::string private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  }
  EVP_PKEY* key;
};

std::string base64url_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c);
    if (v < 0) return "<bad base64url>";
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Verifies an RS256 JWT with `key`'s public half; returns its header and claims, or an empty
// pair when the signature does not verify.
std::pair<json::Value, json::Value> verify_jwt(const std::string& jwt, EVP_PKEY* key) {
  auto first = jwt.find('.'), second = jwt.rfind('.');
  if (first == std::string::npos || second == first) return {};
  std::string input = jwt.substr(0, second);
  std::string signature = base64url_decode(jwt.substr(second + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  auto header = json::parse_value(base64url_decode(jwt.substr(0, first)));
  auto claims = json::parse_value(base64url_decode(jwt.substr(first + 1, second - first - 1)));
  if (!header.ok() || !claims.ok()) return {};
  return {std::move(header).value(), std::move(claims).value()};
}

TEST(Jwt, SignsRs256ThatThePublicKeyVerifies) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  EXPECT_EQ(base64url("\xfb\xff\xfe"), "-__-");

  RsaKey key;
  auto jwt = sign_rs256(R"({"alg":"RS256"})", R"({"a":1})", key.private_pem());
  ASSERT_TRUE(jwt.ok()) << jwt.error();
  auto [header, claims] = verify_jwt(jwt.value(), key.key);
  EXPECT_EQ(json::to_text(header), R"({"alg":"RS256"})");
  EXPECT_EQ(json::to_text(claims), R"({"a":1})");

  RsaKey other;
  EXPECT_TRUE(verify_jwt(jwt.value(), other.key).first.is_null());

  for (std::string bad : {std::string("not a key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
    auto r = sign_rs256("{}", "{}", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the private key is not a PEM RSA private key");
  }
}

TEST(GcpTokenSource, AServiceAccountFileSendsAnRs256AssertionTheEndpointCanVerify) {
  Machine m;
  RsaKey key;
  std::promise<std::string> assertion;
  std::atomic<bool> set{false};
  FakeEndpoint endpoint([&](const RecordedRequest& r) {
    auto fields = form_fields(r.body);
    if (!set.exchange(true)) assertion.set_value(fields["assertion"]);
    if (fields["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") return json_reply(400, "{}");
    return token_reply("SECRET-token-sa");
  });
  const std::string token_uri = endpoint.url("/token");
  json::Object file{{"type", "service_account"},
                    {"project_id", "p"},
                    {"private_key_id", "kid-123"},
                    {"private_key", key.private_pem()},
                    {"client_email", "sa@p.iam.gserviceaccount.com"},
                    {"token_uri", token_uri}};
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("sa.json", json::to_text(json::Value(file))));
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-sa");

  auto [header, claims] = verify_jwt(assertion.get_future().get(), key.key);
  ASSERT_TRUE(header.is_object()) << "the assertion does not verify with the account's public key";
  EXPECT_EQ(json::to_text(header), R"({"alg":"RS256","typ":"JWT","kid":"kid-123"})");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(m.clocks->wall_now().time_since_epoch()).count();
  EXPECT_EQ(json::to_text(claims), R"({"iss":"sa@p.iam.gserviceaccount.com","scope":")" +
                                       std::string(kCloudPlatformScope) + R"(","aud":")" + token_uri +
                                       R"(","iat":)" + std::to_string(now) + R"(,"exp":)" +
                                       std::to_string(now + 3600) + "}");
}

TEST(GcpTokenSource, AFileThatCannotBeUsedIsAnErrorAndNothingElseIsTried) {
  Machine m;
  // Every other source is there and would answer.
  FakeEndpoint metadata([](const RecordedRequest&) { return token_reply("SECRET-token-md", 3600, "Metadata-Flavor: Google\r\n"); });
  m.env.set("GCE_METADATA_HOST", metadata.host());
  const std::string ran = m.dir.file("gcloud-ran");
  m.gcloud("echo ran > " + ran + "\necho SECRET-token-gcloud\n");
  m.dir.write("home/.config/gcloud/application_default_credentials.json", authorized_user("http://127.0.0.1:9/t"));
  m.dir.write("dir.json/.keep", "");
  const std::string prefix = "could not resolve credentials for vertex: ";

  struct Case {
    const char* name;
    std::string content;  // written to the file unless empty
    std::string message;  // after the prefix; {} is the file's path
  };
  const Case cases[] = {
      {"missing", "", "GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: `{}` does not exist"},
      {"not JSON", R"({"type":"authorized_user","client_secret":"SECRET-client" "refresh_token":"SECRET-refresh"})",
       "`{}` is not valid JSON: expected `,` or `}` at line 1 column 59"},
      {"not an object", R"(["SECRET-client"])", "`{}` does not hold a JSON object"},
      {"a member of the wrong type", R"({"type":"authorized_user","client_secret":"SECRET-client","refresh_token":["SECRET-refresh"]})",
       "`{}` has a member that is not a string where a string is needed"},
      {"no type", R"({"client_secret":"SECRET-client"})",
       "`{}` names no `type`; sorvane reads `authorized_user` and `service_account` files"},
      {"an unknown type", R"({"type":"external_account","client_secret":"SECRET-client"})",
       "`{}` holds credentials of type `external_account`, which sorvane cannot use; it reads `authorized_user` and "
       "`service_account` files"},
      {"a type that is not plain text", R"({"type":"SECRET-client\n"})",
       "`{}` holds credentials of an unknown type, which sorvane cannot use; it reads `authorized_user` and "
       "`service_account` files"},
      {"authorized_user without its secret",
       R"({"type":"authorized_user","client_id":"c","client_secret":"","refresh_token":"SECRET-refresh"})",
       "`{}` is an `authorized_user` file without `client_secret`"},
      {"authorized_user without its refresh token", R"({"type":"authorized_user","client_id":"c","client_secret":"SECRET-client"})",
       "`{}` is an `authorized_user` file without `refresh_token`"},
      {"service_account without its key", R"({"type":"service_account","client_email":"a@b"})",
       "`{}` is a `service_account` file without `private_key`"},
      {"service_account with a key that is not one",
       R"({"type":"service_account","client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----\nSECRET-client\n-----END PRIVATE KEY-----\n"})",
       "the service account in `{}` cannot sign its grant: the private key is not a PEM RSA private key"},
      {"a token_uri that is no URL", R"({"type":"authorized_user","client_id":"c","client_secret":"SECRET-client","refresh_token":"r","token_uri":"ftp://x/t"})",
       "`token_uri` in `{}` is not an http or https URL"},
  };
  for (const auto& c : cases) {
    std::string path = m.dir.file(std::string("creds-") + c.name + ".json");
    if (!c.content.empty()) m.dir.write(std::string("creds-") + c.name + ".json", c.content);
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", path);
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, path);
    auto p = m.provider();
    auto t = fetch(*p);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().kind(), ClientError::Kind::CredentialResolution) << c.name;
    EXPECT_EQ(t.error().message(), prefix + expected) << c.name;
    expect_no_secret(t.error().message(), c.name);
  }
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.file("dir.json"));
  auto t = fetch(*m.provider());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), prefix + "GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: `" +
                                     m.dir.file("dir.json") + "` is not a regular file");

  // A variable that holds a credentials file's content instead of its path (or anything else
  // with quotation marks or control characters, or too long for a path) is never shown.
  const std::string not_shown = "the named file (its name is not shown: it looks like a credentials file's "
                                "content, not a path)";
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nSECRET-client\n-----END PRIVATE KEY-----\n";
  for (const std::string& value : {authorized_user("http://127.0.0.1:9/t"), m.dir.file("a\n") + pem,
                                   m.dir.file(std::string(5000, 'x') + "SECRET-refresh")}) {
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", value);
    t = fetch(*m.provider());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().kind(), ClientError::Kind::CredentialResolution);
    EXPECT_EQ(t.error().message(), prefix + "GOOGLE_APPLICATION_CREDENTIALS names a file that cannot be used: " +
                                       (value.size() > 4096 ? "could not read " + not_shown + ": File name too long"
                                                            : not_shown + " does not exist"));
    expect_no_secret(t.error().message(), value.substr(0, 40));
  }
  // Such a name that does lead to a file is read, and still never shown.
  const std::string odd = m.dir.write("odd\"name.json", R"({"type":"authorized_user","client_id":"c"})");
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", odd);
  t = fetch(*m.provider());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), prefix + not_shown + " is an `authorized_user` file without `client_secret`");

  EXPECT_EQ(metadata.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(GcpTokenSource, TokenEndpointFailuresSayWhatFailedAndNoSecret) {
  struct Case {
    const char* name;
    std::string reply;
    std::string message;  // after "could not resolve credentials for vertex: "; {} is the endpoint URL
  };
  const Case cases[] = {
      {"a refused grant", json_reply(400, R"({"error":"invalid_grant","error_description":"Bad SECRET-refresh"})"),
       "the token endpoint `{}` answered HTTP 400 (invalid_grant)"},
      {"an error code that is not a standard one", json_reply(401, R"({"error":"SECRET-client"})"),
       "the token endpoint `{}` answered HTTP 401"},
      {"a server error", plain_response(503, "SECRET-refresh"), "the token endpoint `{}` answered HTTP 503"},
      {"no token", json_reply(200, R"({"expires_in":3600,"note":"SECRET-refresh"})"),
       "the token endpoint `{}` sent a reply that is not a token: it has no `access_token`"},
      {"no expiry", json_reply(200, R"({"access_token":"SECRET-token"})"),
       "the token endpoint `{}` sent a reply that is not a token: it has no `expires_in`"},
      {"a token of the wrong type", json_reply(200, R"({"access_token":["SECRET-token"],"expires_in":1})"),
       "the token endpoint `{}` sent a reply that is not a token: a member has the wrong type"},
      {"not JSON", json_reply(200, "access_token=SECRET-token"),
       "the token endpoint `{}` sent a reply that is not a token: it is not a JSON object"},
      {"too large", json_reply(200, std::string(300 << 10, ' ')),
       "the token request to `{}` failed: its reply is larger than 256 KiB"},
  };
  for (const auto& c : cases) {
    Machine m;
    FakeEndpoint endpoint([&](const RecordedRequest&) { return c.reply; });
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("adc.json", authorized_user(endpoint.url("/token"))));
    std::string expected = c.message;
    expected.replace(expected.find("{}"), 2, endpoint.url("/token"));
    auto t = fetch(*m.provider());
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message(), "could not resolve credentials for vertex: " + expected) << c.name;
    expect_no_secret(t.error().message(), c.name);
  }
}

// A token endpoint that writes the grant it received back into its reply: neither the request's
// error nor the WARN of a held token's fallback carries any of it.
TEST(GcpTokenSource, AnEndpointEchoingTheGrantLeaksNothingIntoMessagesOrLogs) {
  struct Echo {
    const char* name;
    int status;
    std::function<std::string(const std::string& body)> reply_body;
  };
  const Echo echoes[] = {
      {"the grant as error_description", 400,
       [](const std::string& b) { return R"({"error":"invalid_grant","error_description":")" + b + R"("})"; }},
      {"the grant as the error code", 400, [](const std::string& b) { return R"({"error":")" + b + R"("})"; }},
      {"the grant as a text error", 401, [](const std::string& b) { return b; }},
      {"the grant as a 200 that is no JSON", 200, [](const std::string& b) { return b; }},
      {"the grant beside no token", 200,
       [](const std::string& b) { return R"({"expires_in":3600,"echo":")" + b + R"("})"; }},
      {"the grant beside a token of the wrong type", 200,
       [](const std::string& b) { return R"({"access_token":7,"expires_in":3600,"echo":")" + b + R"("})"; }},
  };
  RsaKey key;
  for (const bool service_account : {false, true}) {
    for (const auto& e : echoes) {
      SCOPED_TRACE(std::string(service_account ? "service_account, " : "authorized_user, ") + e.name);
      Machine m;
      std::mutex mutex;
      std::vector<std::string> grants;  // every body received
      FakeEndpoint endpoint([&](const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        grants.push_back(r.body);
        if (grants.size() == 1) return token_reply("SECRET-token-held", 3600);
        return json_reply(e.status, e.reply_body(r.body));
      });
      json::Object file{{"type", service_account ? "service_account" : "authorized_user"},
                        {"token_uri", endpoint.url("/token")}};
      if (service_account) {
        file.put("client_email", json::Value("sa@p.iam.gserviceaccount.com"));
        file.put("private_key", json::Value(key.private_pem()));
      } else {
        for (auto [k, v] : {std::pair{"client_id", "cid"}, {"client_secret", "SECRET-client"}, {"refresh_token", "SECRET-refresh"}})
          file.put(k, json::Value(v));
      }
      m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("creds.json", json::to_text(json::Value(file))));
      sorvane::testing::LogCapture log;
      TokenCache cache(m.provider(), m.clocks);
      auto bearer = [&] {
        auto h = runtime::block_on(cache.bearer_header());
        return h.ok() ? h.value() : "error: " + h.error().message();
      };
      ASSERT_EQ(bearer(), "Bearer SECRET-token-held");
      m.clocks->advance(3400s);  // past the refresh time: the refresh fails, the held token serves
      EXPECT_EQ(bearer(), "Bearer SECRET-token-held");
      m.clocks->advance(200s);  // past the expiry: the refresh error is the request's
      const std::string failed = bearer();
      EXPECT_EQ(failed.rfind("error: could not resolve credentials for vertex: ", 0), 0u) << failed;

      std::vector<std::string> texts = {failed};
      for (const auto& ev : log.events()) {
        texts.push_back(ev.message);
        for (const auto& f : ev.fields) texts.push_back(f.value);
      }
      EXPECT_EQ(log.from(log::kOAuth).size(), 1u);
      std::vector<std::string> secrets = {"SECRET-", "PRIVATE KEY"};
      {
        std::lock_guard lock(mutex);
        ASSERT_EQ(grants.size(), 3u);
        for (const auto& g : grants) {
          auto fields = form_fields(g);
          if (fields.count("assertion")) secrets.push_back(fields["assertion"].substr(0, 40));
        }
      }
      for (const auto& text : texts)
        for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    }
  }
}

TEST(GcpTokenSource, APasswordOrQueryInTheTokenUriIsNeverShown) {
  Machine m;
  FakeEndpoint refusing([](const RecordedRequest&) { return json_reply(503, "{}"); });
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::string token_uri;
    std::string message;  // after "could not resolve credentials for vertex: "
  };
  const Case cases[] = {
      {"http://user:SECRET-client@" + refusing.host() + "/token",
       "the token endpoint `http://user@" + refusing.host() + "/token` answered HTTP 503"},
      {"http://" + closed + "/token?key=SECRET-refresh",
       "the token request to `http://" + closed + "/token?[REDACTED]` failed: error sending request for url (http://" +
           closed + "/token?[REDACTED])"},
  };
  for (const auto& c : cases) {
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("user.json", authorized_user(c.token_uri)));
    auto t = fetch(*m.provider());
    ASSERT_FALSE(t.ok()) << c.token_uri;
    EXPECT_EQ(t.error().message(), "could not resolve credentials for vertex: " + c.message);
  }
}

TEST(GcpTokenSource, TheApplicationDefaultFileIsReadFromTheGcloudConfigurationDirectory) {
  Machine m;
  FakeEndpoint endpoint = granting_endpoint();
  // CLOUDSDK_CONFIG names the directory...
  m.env.set("CLOUDSDK_CONFIG", m.dir.path() + "/config");
  m.dir.write("config/application_default_credentials.json", authorized_user(endpoint.url("/a")));
  m.dir.write("home/.config/gcloud/application_default_credentials.json", authorized_user(endpoint.url("/b")));
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-1");
  // ...else it is $HOME/.config/gcloud.
  m.env.unset("CLOUDSDK_CONFIG");
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-2");
  auto r = endpoint.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target, "/a");
  EXPECT_EQ(r[1].target, "/b");

  // One that exists and cannot be used is an error, not a reason to look further.
  m.gcloud("echo SECRET-token-gcloud\n");
  std::string adc = m.dir.write("home/.config/gcloud/application_default_credentials.json", "{");
  EXPECT_EQ(token_or_error(*m.provider()), "error: could not resolve credentials for vertex: `" + adc +
                                               "` is not valid JSON: EOF while parsing an object at line 1 column 1");
}

// ---- the metadata server -------------------------------------------------------------------

constexpr std::string_view kTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";

// A metadata server that knows only its token path: the n-th token GET gets "SECRET-token-md<n>"
// with the flavor that `flavor(n)` gives (none when empty); every other path 404 without it.
FakeEndpoint metadata_server(std::function<std::string(int n)> flavor = [](int) { return "Google"; }) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return FakeEndpoint([=](const RecordedRequest& r) {
    if (r.target != kTokenPath) return plain_response(404, "not found");
    const int call = ++*n;
    const std::string f = flavor(call);
    return token_reply("SECRET-token-md" + std::to_string(call), 3599, f.empty() ? "" : "Metadata-Flavor: " + f + "\r\n");
  });
}

TEST(GcpTokenSource, TheMetadataServerServesTokensWhenItAnswersAsOne) {
  Machine m;
  FakeEndpoint server = metadata_server();
  m.env.set("GCE_METADATA_HOST", server.host());
  auto p = m.provider();
  auto first = fetch(*p);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->token, "SECRET-token-md1");
  EXPECT_EQ(first->expires_at, std::chrono::floor<std::chrono::seconds>(m.clocks->wall_now()) + 3599s);
  EXPECT_EQ(server.count(), 1u);  // finding the server took no request of its own
  EXPECT_EQ(token_or_error(*p), "SECRET-token-md2");
  auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);  // one GET per token request
  for (const auto& req : r) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, kTokenPath);
    ASSERT_NE(req.header("metadata-flavor"), nullptr);
    EXPECT_EQ(*req.header("metadata-flavor"), "Google");
  }
}

TEST(GcpTokenSource, TheMetadataServerIsReachedDirectlyWhateverTheProxyVariablesSay) {
  // A proxy that is no proxy at all: anything sent through it fails to connect.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (std::string_view(name).find("no_") == 0 || std::string_view(name).find("NO_") == 0)
      ::unsetenv(name);
    else
      ::setenv(name, dead.c_str(), 1);
  }
  Machine m;
  FakeEndpoint server = metadata_server();
  m.env.set("GCE_METADATA_HOST", server.host());
  auto p = m.provider();
  const std::string first = token_or_error(*p);   // found, then asked
  const std::string second = token_or_error(*p);  // asked again by the held client
  for (const auto& [name, value] : saved) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  EXPECT_EQ(first, "SECRET-token-md1");
  EXPECT_EQ(second, "SECRET-token-md2");
}

TEST(GcpTokenSource, AMetadataReplyWithoutTheFlavorIsNotTrusted) {
  const std::string prefix = "error: could not resolve credentials for vertex: ";
  {
    // The first reply lacks it: no metadata server there; gcloud is next, or nothing is found.
    Machine m;
    FakeEndpoint server = metadata_server([](int) { return "Other"; });
    m.env.set("GCE_METADATA_HOST", server.host());
    EXPECT_EQ(token_or_error(*m.provider()),
              prefix + "no Google Cloud credentials found: GOOGLE_APPLICATION_CREDENTIALS is not set, there is no `" +
                  m.dir.file("home") + "/.config/gcloud/application_default_credentials.json`, what answered at `" +
                  server.host() + "` is no metadata server (its reply lacks `Metadata-Flavor: Google`), and there "
                  "is no `gcloud` on PATH");
    m.gcloud("echo SECRET-token-gcloud\n");
    EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-gcloud");
    EXPECT_EQ(server.count(), 2u);
  }
  {
    // Once the server is found, a later reply that lacks it is refused.
    Machine m;
    FakeEndpoint server = metadata_server([](int n) { return n == 1 ? "Google" : ""; });
    m.env.set("GCE_METADATA_HOST", server.host());
    m.gcloud("echo SECRET-token-gcloud\n");
    auto p = m.provider();
    EXPECT_EQ(token_or_error(*p), "SECRET-token-md1");
    EXPECT_EQ(token_or_error(*p), prefix + "the token reply from `" + server.host() +
                                      "` does not carry `Metadata-Flavor: Google`, so it is not trusted");
  }
  {
    // A server that is found but refuses the token: its error, and the next request asks it again.
    Machine m;
    FakeEndpoint server([](const RecordedRequest&) { return json_reply(404, "{}", "Metadata-Flavor: Google\r\n"); });
    m.env.set("GCE_METADATA_HOST", server.host());
    m.gcloud("echo SECRET-token-gcloud\n");
    auto p = m.provider();
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(token_or_error(*p), prefix + "the metadata server at `" + server.host() + "` answered HTTP 404");
    EXPECT_EQ(server.count(), 2u);
  }
  {
    Machine m;
    m.env.set("GCE_METADATA_HOST", "127.0.0.1/evil?x=");
    EXPECT_EQ(token_or_error(*m.provider()), prefix + "GCE_METADATA_HOST is not a host or host:port");
  }
}

// ---- gcloud --------------------------------------------------------------------------------

TEST(GcpTokenSource, GcloudRunsWithAFixedArgumentListAndNoInput) {
  Machine m;
  const std::string args = m.dir.file("args"), input = m.dir.file("stdin"), runs = m.dir.file("runs");
  m.gcloud("printf '%s\\n' \"$@\" > " + args + "\nreadlink /proc/$$/fd/0 > " + input + "\necho run >> " + runs +
           "\nprintf 'SECRET-token-g\\n'\n");
  auto p = m.provider();
  auto t = fetch(*p);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->token, "SECRET-token-g");  // less the trailing line feed
  EXPECT_EQ(t->expires_at, std::chrono::floor<std::chrono::seconds>(m.clocks->wall_now()) + kGcloudTokenLifetime);
  EXPECT_EQ(read_file(args), "auth\nprint-access-token\n");
  EXPECT_EQ(read_file(input), "/dev/null\n");
  EXPECT_EQ(token_or_error(*p), "SECRET-token-g");
  EXPECT_EQ(read_file(runs), "run\nrun\n");  // one run per token request
}

TEST(GcpTokenSource, GcloudFailuresSayHowItEnded) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"a non-zero exit", "echo SECRET-token-partial\necho 'ERROR: SECRET-refresh' >&2\nexit 3\n",
       "`gcloud auth print-access-token` exited with status 3"},
      {"nothing printed", "exit 0\n", "`gcloud auth print-access-token` printed no token"},
      {"only a line feed", "echo\n", "`gcloud auth print-access-token` printed no token"},
      {"a signal", "kill -TERM $$\n", "`gcloud auth print-access-token` was ended by signal 15"},
      {"too much output", "head -c 70000 /dev/zero | tr '\\0' a\n",
       "`gcloud auth print-access-token` printed more than 64 KiB and was stopped"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.gcloud(c.body);
    auto t = fetch(*m.provider());
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().message(), "could not resolve credentials for vertex: " + c.message) << c.name;
    expect_no_secret(t.error().message(), c.name);
  }
}

// ---- order and absence ---------------------------------------------------------------------

TEST(GcpTokenSource, SourcesAreTriedInOrder) {
  Machine m;
  FakeEndpoint endpoint([](const RecordedRequest& r) { return token_reply("SECRET-token-from" + r.target); });
  FakeEndpoint server = metadata_server();
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("named.json", authorized_user(endpoint.url("/named"))));
  m.dir.write("home/.config/gcloud/application_default_credentials.json", authorized_user(endpoint.url("/default")));
  m.env.set("GCE_METADATA_HOST", server.host());
  m.gcloud("echo SECRET-token-gcloud\n");

  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-from/named");
  m.env.unset("GOOGLE_APPLICATION_CREDENTIALS");
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-from/default");
  m.env.set("GOOGLE_APPLICATION_CREDENTIALS", "");  // empty counts as not set
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-from/default");
  std::filesystem::remove(m.dir.file("home/.config/gcloud/application_default_credentials.json"));
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-md1");
  m.env.set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(token_or_error(*m.provider()), "SECRET-token-gcloud");
}

TEST(GcpTokenSource, WithNoCredentialsEveryRequestFailsAndLooksAgain) {
  Machine m;
  m.dir.write("bin/notgcloud", "");
  m.env.set("PATH", ":.:relative/bin:" + m.dir.file("bin"));
  m.dir.script("gcloud", "echo SECRET-token-cwd\n");  // in no absolute PATH directory
  auto p = m.provider();
  const std::string host = *m.env.lookup()("GCE_METADATA_HOST");
  const std::string none = "error: could not resolve credentials for vertex: no Google Cloud credentials found: "
                           "GOOGLE_APPLICATION_CREDENTIALS is not set, there is no `" +
                           m.dir.file("home") + "/.config/gcloud/application_default_credentials.json`, no metadata "
                           "server answered at `" + host + "`, and there is no `gcloud` on PATH";
  EXPECT_EQ(token_or_error(*p), none);
  EXPECT_EQ(token_or_error(*p), none);
  m.env.unset("HOME");
  EXPECT_EQ(token_or_error(*p),
            "error: could not resolve credentials for vertex: no Google Cloud credentials found: "
            "GOOGLE_APPLICATION_CREDENTIALS is not set, there is no gcloud configuration directory (neither "
            "CLOUDSDK_CONFIG nor HOME is set), no metadata server answered at `" + host +
                "`, and there is no `gcloud` on PATH");
  // Credentials that appear later are found by the next request.
  m.gcloud("echo SECRET-token-late\n");
  EXPECT_EQ(token_or_error(*p), "SECRET-token-late");
}

// ---- hanging sources -----------------------------------------------------------------------

// Runs a token request that should fail within `bound` (plus scheduling slack); returns its
// message.
std::string fails_within(GcpTokenProvider& p, std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  auto t = fetch(p);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, bound + 2s);
  if (t.ok()) return "token " + t->token;
  EXPECT_EQ(t.error().kind(), ClientError::Kind::CredentialResolution);
  return t.error().message();
}

TEST(GcpTokenSource, AHangingSourceFailsWithinTheTimeBound) {
  const auto bound = 1s;
  const std::string prefix = "could not resolve credentials for vertex: ";
  {
    Machine m;
    FakeEndpoint endpoint([](const RecordedRequest&) { return std::string(); });
    m.env.set("GOOGLE_APPLICATION_CREDENTIALS", m.dir.write("adc.json", authorized_user(endpoint.url("/token"))));
    EXPECT_EQ(fails_within(*m.provider(bound), bound), prefix + "the token request to `" + endpoint.url("/token") +
                                                           "` failed: error sending request for url (" +
                                                           endpoint.url("/token") + ")");
  }
  {
    // Found, then hanging on a later token request.
    Machine m;
    auto n = std::make_shared<std::atomic<int>>(0);
    FakeEndpoint server([n](const RecordedRequest&) {
      return ++*n == 1 ? token_reply("SECRET-token-md", 3599, "Metadata-Flavor: Google\r\n") : std::string();
    });
    m.env.set("GCE_METADATA_HOST", server.host());
    auto p = m.provider(bound);
    ASSERT_EQ(token_or_error(*p), "SECRET-token-md");
    const std::string url = "http://" + server.host() + std::string(kTokenPath);
    EXPECT_EQ(fails_within(*p, bound), prefix + "the token request to the metadata server at `" + server.host() +
                                           "` failed: error sending request for url (" + url + ")");
  }
  {
    // No answer at all while looking for it: no metadata server there. That wait is at most
    // three seconds, whatever the bound.
    for (std::chrono::milliseconds limit : {std::chrono::milliseconds(bound), std::chrono::milliseconds(10s)}) {
      Machine m;
      FakeEndpoint server([](const RecordedRequest&) { return std::string(); });
      m.env.set("GCE_METADATA_HOST", server.host());
      std::string message = fails_within(*m.provider(limit), std::min<std::chrono::milliseconds>(limit, kMetadataSearchLimit));
      EXPECT_NE(message.find("no Google Cloud credentials found"), std::string::npos) << message;
      EXPECT_NE(message.find("no metadata server answered at `" + server.host() + "`"), std::string::npos) << message;
    }
  }
  {
    Machine m;
    const std::string pid = m.dir.file("pid");
    m.gcloud("/bin/sleep 30 &\necho $! > " + pid + "\nwait\n");
    EXPECT_EQ(fails_within(*m.provider(bound), bound),
              prefix + "`gcloud auth print-access-token` did not finish within 1s and was stopped");
    // Its whole process group was killed, what it started included.
    const std::string child = read_file(pid);
    ASSERT_FALSE(child.empty());
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      std::string stat = read_file("/proc/" + std::to_string(std::stoi(child)) + "/stat");
      gone = stat.empty() || stat.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the command's child outlived the time bound";
  }
}

}  // namespace
}  // namespace sorvane::auth
