// Absolute URL parsing and serialization after the WHATWG URL Standard's basic
// URL parser (no base URL). The failure texts are fixed: "empty host",
// "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", and "URLs more than 4 GB are not supported".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sorvane::url {

class Url;

// Parses `input` as an absolute URL. The error is one of the texts above.
Result<Url, std::string> parse(std::string_view input);

// `parse`, remembering the outcome for the last few texts parsed on the calling thread: a client
// sends every request of a provider to the same few endpoint URLs, so each is parsed once per
// thread instead of once per request. Each thread keeps its own copies (no lock).
Result<Url, std::string> parse_remembered(std::string_view input);

// `in` with every "%" followed by two hex digits replaced by the byte they name; any other "%"
// is kept as it stands.
std::string percent_decode(std::string_view in);

// A parsed URL. Every accessor is a view into the serialized form, so the
// views live as long as the Url they came from.
class Url {
 public:
  std::string_view href() const { return href_; }
  // Lowercased, without the ':'.
  std::string_view scheme() const { return slice(0, scheme_end_); }
  std::string_view username() const { return slice(username_begin_, username_end_); }
  std::string_view password() const { return slice(password_begin_, password_end_); }
  // The serialized host (IPv6 in brackets); none when the URL has no host.
  std::optional<std::string_view> host() const;
  // None when no port was written or the port is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialized path ("/" for special URLs with an empty path).
  std::string_view path() const { return slice(path_begin_, path_end_); }
  // Without the '?'; none when no '?' was written ("?" alone gives "").
  std::optional<std::string_view> query() const;
  // Without the '#'; none when no '#' was written.
  std::optional<std::string_view> fragment() const;
  // True for URLs with an opaque path, such as "mailto:x".
  bool cannot_be_a_base() const { return opaque_path_; }

 private:
  friend Result<Url, std::string> parse(std::string_view input);
  Url() = default;

  std::string_view slice(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::string href_;
  std::size_t scheme_end_ = 0;
  std::size_t username_begin_ = 0, username_end_ = 0;
  std::size_t password_begin_ = 0, password_end_ = 0;
  std::size_t host_begin_ = kNone, host_end_ = kNone;
  std::optional<std::uint16_t> port_;
  std::size_t path_begin_ = 0, path_end_ = 0;
  std::size_t query_begin_ = kNone, query_end_ = kNone;
  std::size_t fragment_begin_ = kNone;
  bool opaque_path_ = false;
};

}  // namespace sorvane::url
