#include "http/internal/transfer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/internal/curl_library.h"
#include "http/text.h"

namespace sorvane::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header curl can put on the wire as given: a token for a name, and a value without
// the bytes that would end or split the header line.
bool sendable(const Header& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (!is_token_char(c)) return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The proxy options of a request that goes straight to its host.
constexpr const char* kNoProxy = "";
constexpr const char* kNoExemption = "*";

// `line` is the header line curl is given for `h`: "Name: value", or "Name;" for an empty value.
bool line_is(std::string_view line, const Header& h) {
  if (line.size() < h.name.size() || line.substr(0, h.name.size()) != h.name) return false;
  line.remove_prefix(h.name.size());
  if (h.value.empty()) return line == ";";
  return line.size() == h.value.size() + 2 && line.substr(0, 2) == ": " && line.substr(2) == h.value;
}

// `list` holds exactly the lines of `headers` followed by the `extras` that are set, in that order.
bool header_list_is(const curl_slist* list, const std::vector<Header>& headers, const char* const (&extras)[2]) {
  for (const Header& h : headers) {
    if (!list || !line_is(list->data, h)) return false;
    list = list->next;
  }
  for (const char* extra : extras) {
    if (!extra) continue;
    if (!list || std::string_view(list->data) != extra) return false;
    list = list->next;
  }
  return list == nullptr;
}

}  // namespace

ParsedUrl::~ParsedUrl() { curl().url_cleanup(handle); }

std::shared_ptr<const ParsedUrl> parse_url(const std::string& url) {
  const Curl& c = curl();
  if (!c.url) return nullptr;
  CURLU* handle = c.url();
  if (!handle) return nullptr;
  constexpr unsigned kAsText = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (c.url_set(handle, CURLUPART_URL, url.c_str(), kAsText) != CURLUE_OK) {
    c.url_cleanup(handle);
    return nullptr;
  }
  return std::make_shared<const ParsedUrl>(handle, url);
}

void HandleKeeps::destroy() {
  if (header_list) curl().slist_free_all(std::exchange(header_list, nullptr));
  url.reset();
}

Transfer::~Transfer() {
  if (easy) curl().easy_cleanup(easy);
  kept.destroy();
  // A slot reserved for a transfer that was never attached (abandoned before it was sent).
  if (reserved) budget->give_back();
}

bool Transfer::failed_on_kept_connection() const {
  switch (result) {
    case CURLE_SEND_ERROR:    // the connection was gone when the request was written
    case CURLE_RECV_ERROR:    // reset when the reply was read
    case CURLE_GOT_NOTHING:   // closed without a reply
    case CURLE_HTTP2:         // an HTTP/2 connection the provider was closing (GOAWAY)
    case CURLE_HTTP2_STREAM:
      return !answered && !head_seen && sockets_opened == 0;
    default:
      return false;
  }
}

void Transfer::let_go_of_sent_body() {
  if (body.empty() || !head_seen || !easy) return;
  curl_off_t sent = -1;
  if (curl().easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return;
  // A body still being sent (a reply that began before the request was read whole) stays.
  if (sent >= 0 && static_cast<std::uint64_t>(sent) == body.size()) std::string().swap(body);
}

bool set_timeouts(CURL* easy, std::chrono::milliseconds timeout) {
  // libcurl's 0 means "no timeout"; callers never get here with 0 (it fails at once).
  const long long ms = std::max<long long>(1, timeout.count());
  const long timeout_ms = static_cast<long>(std::min<long long>(ms, LONG_MAX));
  return curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
         curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
}

bool Transfer::set_up(Request& request, const ProxyRoute& proxy, std::shared_ptr<const ParsedUrl> parsed,
                      bool fresh) {
  if (!easy) return false;
  url = std::move(request.url);
  body = std::move(request.body);

  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (!sendable(h)) return false;
    if (ascii_iequals(h.name, "content-type")) has_content_type = true;
  }
  // No form content type by default, and no "Expect: 100-continue" round trip.
  const char* const extras[] = {has_content_type ? nullptr : "Content-Type:", "Expect:"};

  // A handle that served a request with the same headers (as every request of a client with the
  // same key does) sends its list again as it is.
  curl_slist*& header_list = kept.header_list;
  if (!header_list_is(header_list, request.headers, extras)) {
    if (header_list) {
      curl().easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));  // no dangling list
      curl().slist_free_all(std::exchange(header_list, nullptr));
    }
    std::string line;
    for (const Header& h : request.headers) {
      // "Name;" is how curl is told to send a header whose value is empty.
      line.assign(h.name);
      line += h.value.empty() ? std::string_view(";") : std::string_view(": ");
      line += h.value;
      curl_slist* next = curl().slist_append(header_list, line.c_str());
      if (!next) return false;
      header_list = next;
    }
    for (const char* extra : extras) {
      if (!extra) continue;
      curl_slist* next = curl().slist_append(header_list, extra);
      if (!next) return false;
      header_list = next;
    }
  }

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl().easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  // The parsed URL: libcurl makes its own text from it when the request starts and keeps that for
  // the handle's next requests, which leave both options as they are while the URL is the same.
  // (The handle lets go of the parsed URL it kept only once it points elsewhere.)
  if (!parsed) {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_URL, url.c_str());
    if (ok) kept.url.reset();
  } else if (kept.url != parsed) {
    set(CURLOPT_URL, static_cast<const char*>(nullptr));  // no text: libcurl makes it from the parsed URL
    set(CURLOPT_CURLU, parsed->handle);
    if (ok) kept.url = std::move(parsed);
  }
  set(CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  // Waiting for a connection that might multiplex only pays where HTTP/2 can be negotiated (over
  // TLS); a plain-HTTP connection learns it cannot only when its response arrives, so waiting
  // would queue concurrent requests to the same host behind each other.
  bool tls = url.size() >= 6 && ascii_iequals(std::string_view(url).substr(0, 6), "https:");
  set(CURLOPT_PIPEWAIT, tls ? 1L : 0L);
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // Both set, so that libcurl looks at no proxy variable itself ("" is no proxy, no exemption).
  // (What the handle has set already stays: the strings behind these pointers never change.)
  const char* proxy_wanted = request.direct ? kNoProxy : (tls ? proxy.https : proxy.http).c_str();
  const char* no_proxy_wanted = request.direct ? kNoExemption : proxy.exempt.c_str();
  if (kept.proxy_set != proxy_wanted) {
    set(CURLOPT_PROXY, proxy_wanted);
    kept.proxy_set = ok ? proxy_wanted : nullptr;
  }
  if (kept.no_proxy_set != no_proxy_wanted) {
    set(CURLOPT_NOPROXY, no_proxy_wanted);
    kept.no_proxy_set = ok ? no_proxy_wanted : nullptr;
  }

  set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (request.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  } else if (request.method == "GET" && body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);  // drops a body a previous request of this handle posted
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    }
  }
  return ok;
}

bool Transfer::take_head_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A status line opens a new header block (after any 1xx interim response).
    block_headers = HeaderMap();
    block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0, digits = 0;
      for (size_t i = sp + 1; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        code = code * 10 + (line[i] - '0');
      if (digits == 3) block_status = code;
    }
  } else if (line.empty()) {
    return block_status >= 200;  // a 1xx block ends here too, and the final response follows
  } else if (line.front() == ' ' || line.front() == '\t') {
    block_headers.continue_last(trim_blanks(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    block_headers.add(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
  }
  return false;
}

}  // namespace sorvane::http
