/*
 * Reads a response in a fixed order: status first, then the body up to the caller's limit, then
 * two headers from the same response object. A failed body read returns at once, so the headers
 * are looked at only after a successful one. Both header readers share one byte test and report an
 * unusable value as absent, not as an error.
 */
#include "http/upstream.h"

#include <limits>
#include <string_view>

#include "http/exchange.h"

namespace sorvane::http {
namespace {

bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> retry_after_from(const HeaderMap& headers) {
  const std::string* raw = headers.first("retry-after");
  if (!raw || !visible_or_tab(*raw)) return std::nullopt;
  std::string_view v = *raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // One plus sign at most is dropped: "++5" and "+ 5" still fail in the digit loop, and a lone "+"
  // leaves the empty text refused next.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently: after
    // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum and passes, while a 6 is
    // refused.
    if (seconds > (kMax - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::optional<std::string> request_id_from(const HeaderMap& headers) {
  for (std::string_view name : {"x-request-id", "request-id"}) {
    const std::string* value = headers.first(name);
    // An empty value passes the byte test, so it is returned as an empty id and the second name is
    // not tried.
    if (value && visible_or_tab(*value)) return *value;
  }
  return std::nullopt;
}

asio::awaitable<Result<UpstreamResponse, HttpError>> read_whole_response(Response response, std::size_t max_body) {
  UpstreamResponse out;
  out.status = response.status();
  auto body = co_await read_body(response, max_body);
  if (!body.ok()) co_return err(std::move(body).error());
  out.body = std::move(body.value().bytes);
  out.body_cut = body.value().cut;
  out.retry_after = retry_after_from(response.headers());
  out.request_id = request_id_from(response.headers());
  co_return out;
}

}  // namespace sorvane::http
