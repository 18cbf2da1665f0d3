#include "auth/gcp_grants.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "auth/jwt.h"
#include "auth/subprocess.h"
#include "http/exchange.h"
#include "json/schema.h"
#include "runtime/blocking.h"
#include "url/redact.h"

namespace sorvane::auth {
namespace {

using namespace std::chrono_literals;

// ---- wire types ----------------------------------------------------------------------------

// The reply of a token endpoint or of the metadata server.
struct TokenReply {
  std::optional<std::string> access_token;
  std::optional<double> expires_in;  // seconds from the reply's arrival
  std::optional<std::string> token_type;
  json::Object extra_fields;
};

constexpr auto json_schema(json::Tag<TokenReply>) {
  return json::object<TokenReply>("struct TokenReply", json::optional("access_token", &TokenReply::access_token),
                                  json::optional("expires_in", &TokenReply::expires_in),
                                  json::optional("token_type", &TokenReply::token_type),
                                  json::extras(&TokenReply::extra_fields));
}

// A token endpoint's refusal: the OAuth error code, when it sends one.
struct TokenErrorReply {
  std::optional<std::string> error;
  json::Object extra_fields;
};

constexpr auto json_schema(json::Tag<TokenErrorReply>) {
  return json::object<TokenErrorReply>("struct TokenErrorReply", json::optional("error", &TokenErrorReply::error),
                                       json::extras(&TokenErrorReply::extra_fields));
}

// The claims of a service account's assertion.
struct JwtClaims {
  std::string iss;
  std::string scope;
  std::string aud;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

constexpr auto json_schema(json::Tag<JwtClaims>) {
  return json::object<JwtClaims>("struct JwtClaims", json::required("iss", &JwtClaims::iss),
                                 json::required("scope", &JwtClaims::scope), json::required("aud", &JwtClaims::aud),
                                 json::required("iat", &JwtClaims::iat), json::required("exp", &JwtClaims::exp));
}

struct JwtHeader {
  std::string alg = "RS256";
  std::string typ = "JWT";
  std::optional<std::string> kid;
};

constexpr auto json_schema(json::Tag<JwtHeader>) {
  return json::object<JwtHeader>("struct JwtHeader", json::required("alg", &JwtHeader::alg),
                                 json::required("typ", &JwtHeader::typ), json::optional("kid", &JwtHeader::kid));
}

constexpr std::size_t kMaxReplyBytes = 256 << 10;  // a token reply is a few kilobytes
constexpr std::size_t kMaxGcloudOutput = 64 << 10;
constexpr std::chrono::seconds kAssertionLifetime{3600};
constexpr std::string_view kGcloudCommand = "gcloud auth print-access-token";

// ---- HTTP ----------------------------------------------------------------------------------

struct Fetched {
  std::uint16_t status = 0;
  http::HeaderMap headers;
  std::string body;
  WallTime arrival;
};

enum class FetchFailure { Send, Body, TooLarge };

struct FetchError {
  FetchFailure kind;
  std::string description;  // the HTTP client's, for Send and Body
};

// Reads the whole reply to `response`, at most kMaxReplyBytes of it.
runtime::Task<Result<Fetched, FetchError>> read_reply(http::Response response, const Clock& clock) {
  Fetched out;
  out.status = response.status();
  out.headers = response.headers();
  auto body = co_await http::read_body(response, kMaxReplyBytes);
  if (!body.ok()) co_return err(FetchError{FetchFailure::Body, std::string(http::kBodyError)});
  if (body.value().cut) co_return err(FetchError{FetchFailure::TooLarge, {}});
  out.body = std::move(body.value().bytes);
  out.arrival = clock.wall_now();
  co_return out;
}

// Sends `request` and reads its whole reply, at most kMaxReplyBytes of it.
runtime::Task<Result<Fetched, FetchError>> fetch(const http::HttpClient& client, http::Request request,
                                                 const Clock& clock) {
  auto sent = co_await http::send(client, std::move(request));
  if (!sent.ok()) co_return err(FetchError{FetchFailure::Send, std::move(sent).error().description});
  co_return co_await read_reply(std::move(sent).value(), clock);
}

// `arrival` plus `seconds`, held to the range of the clock: a sum beyond it is the latest (or
// earliest) instant the clock can hold.
WallTime expiry_after(WallTime arrival, double seconds) {
  using Rep = WallTime::duration::rep;
  const long double ticks_per_second = static_cast<long double>(WallTime::duration::period::den) /
                                       static_cast<long double>(WallTime::duration::period::num);
  const long double sum = static_cast<long double>(arrival.time_since_epoch().count()) +
                          static_cast<long double>(seconds) * ticks_per_second;
  // Short of the very ends of the range, where the conversion back could overflow.
  constexpr auto kLimit = static_cast<long double>(std::numeric_limits<Rep>::max()) * 0.999L;
  if (std::isnan(sum)) return WallTime();
  if (sum >= kLimit) return WallTime::max();
  if (sum <= -kLimit) return WallTime::min();
  return WallTime(WallTime::duration(static_cast<Rep>(sum)));
}

// The token in a 2xx reply of `what` ("the token endpoint `…`", "the metadata server at `…`").
Result<GcpAccessToken, std::string> token_from_reply(const Fetched& reply, std::string_view what) {
  const std::string not_a_token = std::string(what) + " sent a reply that is not a token: ";
  auto value = json::parse_value(reply.body);
  if (!value.ok() || !value->is_object()) return err(not_a_token + "it is not a JSON object");
  auto parsed = json::from_value<TokenReply>(*value);
  if (!parsed.ok()) return err(not_a_token + "a member has the wrong type");
  TokenReply& r = parsed.value();
  if (!r.access_token || r.access_token->empty()) return err(not_a_token + "it has no `access_token`");
  if (!r.expires_in) return err(not_a_token + "it has no `expires_in`");
  return GcpAccessToken{std::move(*r.access_token), expiry_after(reply.arrival, *r.expires_in)};
}

bool is_oauth_error_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"invalid_request",   "invalid_client",      "invalid_grant",
                                                "unauthorized_client", "unsupported_grant_type", "invalid_scope",
                                                "access_denied",     "temporarily_unavailable"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// "HTTP 400", with the OAuth error code when the reply names one of the standard ones (never
// free text from the reply, which might echo what was sent).
std::string status_text(const Fetched& reply) {
  std::string out = "HTTP " + std::to_string(reply.status);
  auto value = json::parse_value(reply.body);
  if (value.ok() && value->is_object()) {
    auto parsed = json::from_value<TokenErrorReply>(*value);
    if (parsed.ok() && parsed->error && is_oauth_error_code(*parsed->error)) out += " (" + *parsed->error + ")";
  }
  return out;
}

// The reason a fetch failed, after "… failed: ".
std::string fetch_failure_text(const FetchError& e) {
  if (e.kind == FetchFailure::TooLarge) return "its reply is larger than 256 KiB";
  return e.description;
}

// `text` with every `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void append_form_field(std::string& body, std::string_view name, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!body.empty()) body.push_back('&');
  body.append(name).push_back('=');
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      body.push_back(ch);
    } else {
      body.push_back('%');
      body.push_back(kHex[c >> 4]);
      body.push_back(kHex[c & 15]);
    }
  }
}

// ---- the credentials file kinds ------------------------------------------------------------

// A grant POSTed to a token endpoint, form-encoded.
class TokenEndpointCredentials : public GcpCredentials {
 public:
  TokenEndpointCredentials(const GcpSettings& settings, std::string token_uri)
      : clock_(settings.clock),
        http_(settings.http),
        bound_(settings.bound),
        token_uri_(std::move(token_uri)),
        shown_uri_(url::url_for_message(token_uri_)) {}

  runtime::Task<Result<GcpAccessToken, std::string>> token() override {
    auto form = grant_form();
    if (!form.ok()) co_return err(std::move(form).error());
    http::Request request;
    request.method = "POST";
    request.url = token_uri_;
    request.set_header("content-type", "application/x-www-form-urlencoded");
    request.body = std::move(form).value();
    request.timeout = bound_;
    const std::string endpoint = "the token endpoint `" + shown_uri_ + "`";
    auto reply = co_await fetch(http_, std::move(request), *clock_);
    if (!reply.ok())
      co_return err("the token request to `" + shown_uri_ +
                    "` failed: " + replace_all(fetch_failure_text(reply.error()), token_uri_, shown_uri_));
    if (reply->status < 200 || reply->status > 299) co_return err(endpoint + " answered " + status_text(*reply));
    co_return token_from_reply(*reply, endpoint);
  }

 protected:
  // The form body of one grant. Error: why it cannot be made.
  virtual Result<std::string, std::string> grant_form() = 0;

  std::shared_ptr<const Clock> clock_;
  http::HttpClient http_;  // the client's
  std::chrono::milliseconds bound_;
  std::string token_uri_;  // as the file gives it: where grants go, and the assertion's audience
  std::string shown_uri_;  // as messages show it
};

class AuthorizedUserCredentials final : public TokenEndpointCredentials {
 public:
  AuthorizedUserCredentials(const GcpSettings& settings, std::string token_uri, std::string client_id,
                            std::string client_secret, std::string refresh_token)
      : TokenEndpointCredentials(settings, std::move(token_uri)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)) {}

 private:
  Result<std::string, std::string> grant_form() override {
    std::string body;
    append_form_field(body, "grant_type", "refresh_token");
    append_form_field(body, "client_id", client_id_);
    append_form_field(body, "client_secret", client_secret_);
    append_form_field(body, "refresh_token", refresh_token_);
    return body;
  }

  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
};

class ServiceAccountCredentials final : public TokenEndpointCredentials {
 public:
  ServiceAccountCredentials(const GcpSettings& settings, std::string token_uri, std::string file,
                            std::string client_email, std::string private_key,
                            std::optional<std::string> private_key_id)
      : TokenEndpointCredentials(settings, std::move(token_uri)),
        file_(std::move(file)),
        client_email_(std::move(client_email)),
        private_key_(std::move(private_key)),
        private_key_id_(std::move(private_key_id)) {}

 private:
  Result<std::string, std::string> grant_form() override {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
    JwtHeader header;
    header.kid = private_key_id_;
    JwtClaims claims{client_email_, std::string(kCloudPlatformScope), token_uri_, now, now + kAssertionLifetime.count()};
    auto assertion = sign_rs256(json::to_text(header), json::to_text(claims), private_key_);
    if (!assertion.ok()) return err("the service account in " + file_ + " cannot sign its grant: " + assertion.error());
    std::string body;
    append_form_field(body, "grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    append_form_field(body, "assertion", assertion.value());
    return body;
  }

  std::string file_;
  std::string client_email_;
  std::string private_key_;
  std::optional<std::string> private_key_id_;
};

// ---- the metadata server -------------------------------------------------------------------

constexpr std::string_view kMetadataTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";

bool is_from_metadata_server(const http::HeaderMap& headers) {
  const std::string* flavor = headers.first("metadata-flavor");
  return flavor != nullptr && *flavor == "Google";
}

std::string metadata_token_url(const std::string& host) { return "http://" + host + std::string(kMetadataTokenPath); }

// A token GET to the metadata server, bounded by `bound`. It goes straight to the server, never
// through a proxy (it answers on a link-local address only the instance can reach).
http::Request metadata_get(std::string url, std::chrono::milliseconds bound) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.set_header("metadata-flavor", "Google");
  request.direct = true;
  request.timeout = bound;
  return request;
}

// The token in a reply of the metadata server at `host`.
Result<GcpAccessToken, std::string> metadata_token(const Result<Fetched, FetchError>& reply, const std::string& host) {
  const std::string server = "the metadata server at `" + host + "`";
  if (!reply.ok()) return err("the token request to " + server + " failed: " + fetch_failure_text(reply.error()));
  if (!is_from_metadata_server(reply->headers))
    return err("the token reply from `" + host + "` does not carry `Metadata-Flavor: Google`, so it is not trusted");
  if (reply->status < 200 || reply->status > 299) return err(server + " answered HTTP " + std::to_string(reply->status));
  return token_from_reply(*reply, server);
}

class MetadataCredentials final : public GcpCredentials {
 public:
  // `first` is the outcome of the token request that found the server: the first call hands it
  // out, so that call makes no request of its own.
  MetadataCredentials(const GcpSettings& settings, std::string host, Result<GcpAccessToken, std::string> first)
      : clock_(settings.clock),
        http_(settings.http),
        bound_(settings.bound),
        host_(std::move(host)),
        first_(std::move(first)) {}

  runtime::Task<Result<GcpAccessToken, std::string>> token() override {
    if (first_) co_return *std::exchange(first_, std::nullopt);
    auto reply = co_await fetch(http_, metadata_get(metadata_token_url(host_), bound_), *clock_);
    co_return metadata_token(reply, host_);
  }

 private:
  std::shared_ptr<const Clock> clock_;
  http::HttpClient http_;  // the client's
  std::chrono::milliseconds bound_;
  std::string host_;
  std::optional<Result<GcpAccessToken, std::string>> first_;  // used by one caller at a time
};

// ---- gcloud --------------------------------------------------------------------------------

class GcloudCredentials final : public GcpCredentials {
 public:
  GcloudCredentials(const GcpSettings& settings, std::string path)
      : clock_(settings.clock), bound_(settings.bound), path_(std::move(path)), environment_(settings.environment) {}

  runtime::Task<Result<GcpAccessToken, std::string>> token() override {
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    // The job kills the command at the deadline; the wait allows it a moment to do so.
    auto job = [path = path_, environment = environment_, deadline] {
      static const std::vector<std::string> kNone;
      return run_process(path, {"gcloud", "auth", "print-access-token"}, environment ? *environment : kNone, deadline,
                         kMaxGcloudOutput);
    };
    std::optional<ProcessResult> result = co_await runtime::run_blocking_value(std::move(job), bound_ + 2s);
    const std::string command = "`" + std::string(kGcloudCommand) + "`";
    if (!result) co_return err(command + " did not finish within " + bound_text(bound_));
    ProcessResult& r = *result;
    switch (r.outcome) {
      case ProcessResult::Outcome::NotStarted:
        co_return err("could not run `" + path_ + "`: " + std::generic_category().message(r.code));
      case ProcessResult::Outcome::TimedOut:
        co_return err(command + " did not finish within " + bound_text(bound_) + " and was stopped");
      case ProcessResult::Outcome::OutputTooLarge:
        co_return err(command + " printed more than 64 KiB and was stopped");
      case ProcessResult::Outcome::Signaled:
        co_return err(command + " was ended by signal " + std::to_string(r.code));
      case ProcessResult::Outcome::Lost:
        co_return err(command + " ended, but how it ended could not be learnt");
      case ProcessResult::Outcome::Exited:
        break;
    }
    if (r.code != 0) co_return err(command + " exited with status " + std::to_string(r.code));
    std::string token = std::move(r.output);
    // Less the line end and any blanks before it (spaces, tabs, CR, LF), which no token holds.
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\r' || token.back() == '\n'))
      token.pop_back();
    if (token.empty()) co_return err(command + " printed no token");
    co_return GcpAccessToken{std::move(token), clock_->wall_now() + kGcloudTokenLifetime};
  }

 private:
  std::shared_ptr<const Clock> clock_;
  std::chrono::milliseconds bound_;
  std::string path_;
  EnvironmentSnapshot environment_;
};

}  // namespace

std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

std::shared_ptr<GcpCredentials> authorized_user_credentials(const GcpSettings& settings, std::string token_uri,
                                                            std::string client_id, std::string client_secret,
                                                            std::string refresh_token) {
  return std::make_shared<AuthorizedUserCredentials>(settings, std::move(token_uri), std::move(client_id),
                                                     std::move(client_secret), std::move(refresh_token));
}

std::shared_ptr<GcpCredentials> service_account_credentials(const GcpSettings& settings, std::string token_uri,
                                                            std::string file, std::string client_email,
                                                            std::string private_key,
                                                            std::optional<std::string> private_key_id) {
  return std::make_shared<ServiceAccountCredentials>(settings, std::move(token_uri), std::move(file),
                                                     std::move(client_email), std::move(private_key),
                                                     std::move(private_key_id));
}

runtime::Task<MetadataSearch> find_metadata_server(const GcpSettings& settings, const std::string& host) {
  // What answers at that address with `Metadata-Flavor: Google` is the metadata server; no
  // answer, or one without that header, means there is none. The request is the first token
  // request itself, so a server that serves nothing but tokens is found too, and each token
  // request stays one GET.
  auto sent = co_await http::send(
      settings.http, metadata_get(metadata_token_url(host), std::min<std::chrono::milliseconds>(settings.bound, kMetadataSearchLimit)));
  MetadataSearch out;
  if (!sent.ok()) {
    out.note = "no metadata server answered at `" + host + "`";
    co_return out;
  }
  if (!is_from_metadata_server(sent->headers())) {
    out.note = "what answered at `" + host + "` is no metadata server (its reply lacks `Metadata-Flavor: Google`)";
    co_return out;
  }
  auto reply = co_await read_reply(std::move(sent).value(), *settings.clock);
  out.credentials = std::make_shared<MetadataCredentials>(settings, host, metadata_token(reply, host));
  co_return out;
}

std::shared_ptr<GcpCredentials> gcloud_credentials(const GcpSettings& settings, std::string path) {
  return std::make_shared<GcloudCredentials>(settings, std::move(path));
}

}  // namespace sorvane::auth
