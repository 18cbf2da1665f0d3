#include "protocol/upstream.h"

#include <utility>

#include "http/exchange.h"
#include "http/upstream.h"
#include "url/url.h"

namespace sorvane::protocol {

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
  auto parsed = url::parse_remembered(endpoint_url(base_url, endpoint));
  if (!parsed) return err(build_error("builder error"));
  const url::Url& u = parsed.value();
  if (!u.host() || u.host()->empty()) return err(build_error(http::builder_error(u.href())));

  http::Request request;
  request.method = "POST";
  request.url = std::string(u.href());
  request.body = std::move(body);
  request.headers = std::move(leading_headers);
  request.headers.reserve(request.headers.size() + 2);  // these, the content type, the credential
  request.headers.push_back({"content-type", "application/json", false});
  return request;
}

asio::awaitable<Result<http::Response>> send_upstream(const http::HttpClient& client, http::Request request,
                                                      std::string_view provider) {
  auto sent = co_await http::send(client, std::move(request));
  if (!sent.ok()) co_return err(ClientError::connection(provider, std::move(sent.error().description)));
  co_return std::move(sent).value();
}

asio::awaitable<Result<http::UpstreamResponse>> read_upstream_response(http::Response response,
                                                                        std::string_view provider) {
  auto read = co_await http::read_whole_response(std::move(response));
  if (!read.ok()) co_return err(ClientError::connection(provider, std::move(read.error().description)));
  co_return std::move(read).value();
}

}  // namespace sorvane::protocol
