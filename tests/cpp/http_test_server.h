// A tiny loopback HTTP/1.1 server for the HTTP tests: one thread per connection, each
// running the test's script. Everything is bounded: reads time out, and the destructor
// closes every socket and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/exchange.h"
#include "http/upstream.h"
#include "runtime/async.h"

namespace sorvane::testing {

// Sends `request` and reads its reply whole, as the failover loop does for a whole request.
inline asio::awaitable<Result<http::UpstreamResponse, http::HttpError>> exchange(http::HttpClient client,
                                                                                http::Request request) {
  auto sent = co_await http::send(client, std::move(request));
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return co_await http::read_whole_response(std::move(sent).value());
}

// The same on the calling thread.
inline Result<http::UpstreamResponse, http::HttpError> run(const http::HttpClient& client, http::Request request) {
  return runtime::block_on(exchange(client, std::move(request)));
}

// A JSON POST to `url`, as the transports send one.
inline http::Request json_post(std::string url, std::string body = "{}") {
  http::Request r;
  r.url = std::move(url);
  r.set_header("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;

  const std::string* header(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
      if (same) return &v;
    }
    return nullptr;
  }
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { close(); }

  // Reads one request (head and a Content-Length body); none on EOF or after `wait`.
  std::optional<RecordedRequest> read_request(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::optional<RecordedRequest> r = read_request_head(wait);
    if (!r) return std::nullopt;
    std::optional<std::string> body = read_exactly(content_length(*r), wait);
    if (!body) return std::nullopt;
    r->body = std::move(*body);
    return r;
  }

  // Reads a request's head, leaving its body to the next reads (read_exactly, discard).
  std::optional<RecordedRequest> read_request_head(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(wait)) return std::nullopt;
    RecordedRequest r;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    return r;
  }

  static std::size_t content_length(const RecordedRequest& r) {
    const std::string* cl = r.header("content-length");
    return cl ? std::stoul(*cl) : 0;
  }

  // The next `n` bytes; none on EOF or after `wait`.
  std::optional<std::string> read_exactly(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    while (buffer_.size() < n)
      if (!fill(wait)) return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // Reads the next `n` bytes without keeping them; false on EOF or after `wait`.
  bool discard(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      const std::size_t taken = std::min(n, buffer_.size());
      buffer_.erase(0, taken);
      n -= taken;
      if (n == 0) return true;
      if (!fill(wait)) return false;
    }
  }

  // Writes all of `data`; false once the peer is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
      written_ += static_cast<size_t>(n);
    }
    return true;
  }

  // True when the peer closes the connection within `wait`.
  bool peer_closes(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  std::size_t written() const { return written_; }
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  std::atomic<std::size_t> written_{0};
};

class TestServer {
 public:
  using Script = std::function<void(Connection&)>;

  explicit TestServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] {
        Connection c(fd);
        script_(c);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A loopback port on which nothing listens (it was free a moment ago).
inline int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A complete response with a Content-Length body.
inline std::string plain_response(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// The head of a 200 reply whose body follows in chunks, as server-sent events.
inline const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

inline std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace sorvane::testing
