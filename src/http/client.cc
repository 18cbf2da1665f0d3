// The client's plain values (http/client.h): the failure texts, a request's headers and a
// response's. What needs libcurl, the pool or a transfer is defined where those live: HttpClient's
// members with its pool (http/internal/pool.cc), Response's with the exchange operations
// (http/exchange.cc) and load_library with libcurl's table (http/internal/curl_library.cc).
#include "http/client.h"

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "http/text.h"
#include "url/redact.h"

namespace sorvane::http {

std::string builder_error(std::string_view url) { return "builder error for url (" + url::url_for_message(url) + ")"; }
std::string sending_error(std::string_view url) {
  return "error sending request for url (" + url::url_for_message(url) + ")";
}
std::string sending_error(std::string_view url, int os_error) {
  std::string text = sending_error(url);
  if (os_error == EMFILE) text += ": too many open files";
  if (os_error == ENFILE) text += ": too many open files in system";
  return text;
}

void Request::set_header(std::string name, std::string value, bool sensitive) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(Header{std::move(name), std::move(value), sensitive});
    return;
  }
  *it = Header{std::move(name), std::move(value), sensitive};
  headers.erase(std::remove_if(std::next(it), headers.end(), [&](const Header& h) { return ascii_iequals(h.name, it->name); }),
                headers.end());
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // Room for a typical head at once, rather than growing entry by entry.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalHeaders);
  Entry& entry = entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(value));
  for (char& c : entry.first)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

void HeaderMap::continue_last(std::string_view more) {
  if (entries_.empty() || more.empty()) return;
  std::string& value = entries_.back().second;
  if (!value.empty()) value += ' ';
  value += more;
}

const std::string* HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

}  // namespace sorvane::http
