// Test helpers for the OAuth token cache and the Google Cloud token source: clocks the test
// moves by hand, an environment of the test's own, a temporary directory for credentials files
// and fake `gcloud` scripts, and a local HTTP endpoint answering from a handler.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/gcp_source.h"
#include "auth/oauth.h"
#include "credentials.h"
#include "http_test_server.h"
#include "runtime/async.h"

namespace sorvane::testing {

// A token provider that gives the same answer every time, counting the calls.
class FixedTokenProvider final : public auth::TokenProvider {
 public:
  explicit FixedTokenProvider(Result<auth::OAuthToken> answer) : answer_(std::move(answer)) {}
  runtime::Task<Result<auth::OAuthToken>> token() override {
    ++calls;
    co_return answer_;
  }
  std::atomic<int> calls{0};

 private:
  Result<auth::OAuthToken> answer_;
};

// An OAuth credential whose token cache asks `provider`.
inline credentials::Credential oauth_credential(std::shared_ptr<auth::TokenProvider> provider) {
  return credentials::Credential{credentials::OAuthCredential{std::make_shared<auth::TokenCache>(std::move(provider))}};
}

// A wall clock and a monotonic clock that move only when the test says so, together.
class ManualClocks final : public auth::Clock {
 public:
  // Starts at 2030-01-01 00:00:00 UTC on the wall clock.
  ManualClocks() : wall_(std::chrono::sys_seconds(std::chrono::seconds(1893456000))) {}
  auth::WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  auth::MonoTime mono_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<auth::WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<auth::MonoTime::duration>(d);
  }
  // Moves the wall clock alone (the two clocks need not agree).
  void set_wall(auth::WallTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }

 private:
  mutable std::mutex mutex_;
  auth::WallTime wall_;
  auth::MonoTime mono_{std::chrono::hours(1000)};
};

// An environment of the test's own: only the variables set here exist.
class FakeEnv {
 public:
  FakeEnv& set(const std::string& name, const std::string& value) {
    std::lock_guard lock(*mutex_);
    (*vars_)[name] = value;
    return *this;
  }
  void unset(const std::string& name) {
    std::lock_guard lock(*mutex_);
    vars_->erase(name);
  }
  auth::EnvLookup lookup() const {
    return [vars = vars_, mutex = mutex_](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(*mutex);
      auto it = vars->find(std::string(name));
      if (it == vars->end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::shared_ptr<std::map<std::string, std::string>> vars_ = std::make_shared<std::map<std::string, std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// A fresh temporary directory, removed with the guard.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-auth-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` (directories made as needed); returns the path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Writes an executable shell script named `name` whose body is `body`.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// A local HTTP endpoint: every request (on any connection, keep-alive included) is recorded and
// answered with what the handler returns; an empty answer leaves the request hanging until the
// client goes away (or ten seconds pass).
class FakeEndpoint {
 public:
  using Handler = std::function<std::string(const RecordedRequest&)>;

  explicit FakeEndpoint(Handler handler)
      : handler_(std::move(handler)), server_([this](Connection& c) { serve(c); }) {}

  std::string url(std::string_view path = "/") const { return server_.url(path); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void serve(Connection& c) {
    while (auto r = c.read_request()) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*r);
      }
      std::string reply = handler_(*r);
      if (reply.empty()) {
        c.peer_closes(std::chrono::seconds(10));
        return;
      }
      if (!c.write(reply)) return;
    }
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  TestServer server_;  // last: stops (joining its threads) before the members above go
};

// A JSON reply with a Content-Length body.
inline std::string json_reply(int status, const std::string& body, const std::string& extra_headers = "") {
  return plain_response(status, body, "Content-Type: application/json\r\n" + extra_headers);
}

// A token reply of a token endpoint.
inline std::string token_reply(const std::string& token, long expires_in = 3600,
                               const std::string& extra_headers = "") {
  return json_reply(200,
                    R"({"access_token":")" + token + R"(","expires_in":)" + std::to_string(expires_in) +
                        R"(,"token_type":"Bearer"})",
                    extra_headers);
}

// The form fields of a form-encoded body, decoded.
inline std::map<std::string, std::string> form_fields(const std::string& body) {
  auto decode = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else if (s[i] == '+') {
        out.push_back(' ');
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    std::size_t eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

}  // namespace sorvane::testing
