#include "url/redact.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "url/url.h"

namespace sorvane::url {
namespace {

// Adds `text` and, when it differs, its percent-decoded form.
void add_with_decoded(std::vector<std::string>& out, std::string_view text) {
  out.emplace_back(text);
  std::string decoded = percent_decode(text);
  if (decoded != text) out.push_back(std::move(decoded));
}

// The query of `text` as written: after the first "?", up to a "#"; none when a "#" comes first.
std::optional<std::string_view> written_query(std::string_view text) {
  const std::size_t q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos && hash < q) return std::nullopt;
  return text.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
}

// Replaces a non-empty query of `text` (located as `written_query` does) with the mask.
void mask_written_query(std::string& text) {
  const std::size_t q = text.find('?');
  if (q == std::string::npos) return;
  const std::size_t hash = text.find('#');
  if (hash != std::string::npos && hash < q) return;
  const std::size_t end = hash == std::string::npos ? text.size() : hash;
  if (end > q + 1) text.replace(q + 1, end - q - 1, kMask);
}

// For a text that is not a URL: drops what follows the first ":" of a userinfo, the userinfo
// being what precedes the last "@" of the authority (from "//" to the first "/", "\", "?" or "#").
void drop_written_password(std::string& text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string::npos) return;
  const std::size_t begin = slashes + 2;
  const std::size_t end = std::min(text.find_first_of("/\\?#", begin), text.size());
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin) return;
  const std::size_t colon = text.find(':', begin);
  if (colon < at) text.erase(colon, at - colon);
}

}  // namespace

std::vector<std::string> url_secrets(std::string_view text) {
  std::vector<std::string> out;
  if (text.find_first_of("@?") == std::string_view::npos) return out;  // neither userinfo nor query
  auto parsed = parse(text);
  if (!parsed) return out;
  const Url& u = parsed.value();
  if (!u.password().empty()) {
    add_with_decoded(out, u.password());
    out.push_back(base64(percent_decode(u.username()) + ":" + percent_decode(u.password())));
  }
  if (auto query = u.query(); query && !query->empty()) {
    out.emplace_back(*query);
    if (auto written = written_query(text); written && *written != *query) out.emplace_back(*written);
    std::string_view rest = *query;
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      std::string_view param = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const std::size_t eq = param.find('=');
      std::string_view value = eq == std::string_view::npos ? param : param.substr(eq + 1);
      if (!value.empty()) add_with_decoded(out, value);
    }
  }
  return out;
}

std::string url_for_message(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) {
    std::string out(text);
    drop_written_password(out);
    mask_written_query(out);
    return out;
  }
  const Url& u = parsed.value();
  const std::string_view href = u.href();
  std::string out(href);
  // From the back, so that the offsets before stay valid.
  if (auto query = u.query(); query && !query->empty()) {
    out.replace(static_cast<std::size_t>(query->data() - href.data()), query->size(), kMask);
  }
  if (const std::string_view password = u.password(); !password.empty()) {
    // The ":" before it goes too, and the "@" after it when no username is left before that.
    const auto at = static_cast<std::size_t>(password.data() - href.data());
    out.erase(at - 1, password.size() + (u.username().empty() ? 2 : 1));
  }
  return out;
}

}  // namespace sorvane::url
