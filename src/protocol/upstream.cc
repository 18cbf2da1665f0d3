#include "protocol/upstream.h"

#include <cstdint>
#include <utility>

#include "http/exchange.h"
#include "http/limits.h"
#include "http/upstream.h"
#include "url/url.h"

namespace sorvane::protocol {
namespace {

// From this size on, a request body's unused room is given back (below it, the copy costs more than
// the room is worth).
constexpr std::size_t kRightSizedBody = 64 * 1024;

// True when the head declares a body longer than `max_bytes` ("content-length": digits only; a
// count too large for 64 bits is longer than any limit).
bool declared_length_above(const http::HeaderMap& headers, std::size_t max_bytes) {
  const std::string* value = headers.first("content-length");
  if (!value || value->empty()) return false;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return false;
    if (length > (UINT64_MAX - 9) / 10) return true;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length > max_bytes;
}

}  // namespace

std::string endpoint_url(std::string_view base_url, std::string_view endpoint) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + endpoint.size());
  url.append(base_url).append(endpoint);
  return url;
}

Result<http::Request> build_upstream_request(std::string_view provider, std::string_view base_url,
                                             std::string_view endpoint, std::string body,
                                             std::vector<http::Header> leading_headers) {
  auto build_error = [&](std::string description) {
    std::string detail = "could not build the ";
    detail.append(provider).append(" request: ").append(description);
    return ClientError::internal(std::move(detail));
  };
  std::string joined = endpoint_url(base_url, endpoint);
  auto parsed = url::parse_remembered(joined);
  if (!parsed) return err(build_error("builder error"));
  const url::Url& u = parsed.value();
  if (!u.host() || u.host()->empty()) return err(build_error(http::builder_error(u.href())));

  http::Request request;
  request.method = "POST";
  // The parsed URL's text; most often the joined text as it was, which is then taken over.
  if (u.href() == joined)
    request.url = std::move(joined);
  else
    request.url = std::string(u.href());
  // The body is kept until its reply begins (it may have to be sent again): a large one written
  // through a growing buffer gives back the room it does not use.
  if (body.size() >= kRightSizedBody && body.capacity() - body.size() > body.size() / 8) body.shrink_to_fit();
  request.body = std::move(body);
  request.headers = std::move(leading_headers);
  request.headers.reserve(request.headers.size() + 2);  // these, the content type, the credential
  request.headers.push_back({"content-type", "application/json", false});
  return request;
}

runtime::Task<Result<http::Response>> send_upstream(const http::HttpClient& client, http::Request request,
                                                    std::string_view provider) {
  auto sent = co_await http::send(client, std::move(request));
  if (!sent.ok() && sent.error().internal) co_return err(ClientError::internal(std::move(sent.error().description)));
  if (!sent.ok()) co_return err(ClientError::connection(provider, std::move(sent.error().description)));
  co_return std::move(sent).value();
}

ClientError body_too_large(std::string_view provider) {
  return ClientError::decode(provider, "the reply body is larger than the " + http::limit_text(http::kMaxBodyBytes) +
                                           " limit");
}

bool cut_error_body(std::string& body, std::size_t max_bytes, const secrets::SecretSet& secrets) {
  if (body.size() <= max_bytes) return false;
  secrets.mask(body);  // before the cut, so that a secret crossing it is masked whole
  if (body.size() <= max_bytes) return true;
  std::size_t end = max_bytes;
  // Back to the start of a character cut in two (at most three continuation bytes).
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80; ++k) --end;
  body.resize(end);
  return true;
}

std::string_view bounded_error_text(std::string_view text, const secrets::SecretSet* secrets, std::string& cut) {
  if (text.size() <= http::kMaxErrorBodyBytes) return text;
  static const secrets::SecretSet kNone;
  const secrets::SecretSet& set = secrets ? *secrets : kNone;
  cut.assign(text.substr(0, http::kMaxErrorBodyBytes + set.longest()));
  cut_error_body(cut, http::kMaxErrorBodyBytes, set);
  return cut;
}

runtime::Task<Result<http::UpstreamResponse>> read_upstream_response(http::Response response,
                                                                      std::string_view provider,
                                                                      const secrets::SecretSet& secrets) {
  if (is_success(response.status())) {
    // A body declared too long is refused before any of it is read.
    if (declared_length_above(response.headers(), http::kMaxBodyBytes)) co_return err(body_too_large(provider));
    auto read = co_await http::read_whole_response(std::move(response), http::kMaxBodyBytes);
    if (!read.ok()) co_return err(ClientError::connection(provider, std::move(read.error().description)));
    if (read.value().body_cut) co_return err(body_too_large(provider));
    co_return std::move(read).value();
  }
  auto read = co_await http::read_whole_response(std::move(response), http::kMaxErrorBodyBytes + secrets.longest());
  if (!read.ok()) co_return err(ClientError::connection(provider, std::move(read.error().description)));
  http::UpstreamResponse& reply = read.value();
  if (cut_error_body(reply.body, http::kMaxErrorBodyBytes, secrets)) reply.body_cut = true;
  co_return std::move(read).value();
}

}  // namespace sorvane::protocol
