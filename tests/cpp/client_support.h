// Test helpers for building clients: a clean environment of key variables, roster files in a
// temporary directory, a log sink that records events, and a two-provider roster with a client
// that points both providers at local servers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_client.h"
#include "log/log.h"

namespace sorvane::testing {

// The variables the built-in roster reads, and the roster-file variable.
inline const std::vector<std::string>& builtin_key_variables() {
  static const std::vector<std::string> names = {
      "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY",  "MOONSHOT_API_KEY",   "MISTRAL_API_KEY",
      "OPENAI_API_KEY",    "OPENCODE_API_KEY",  "OPENROUTER_API_KEY", "SORVANE_SPECS",
  };
  return names;
}

// Clears the given variables (by default every built-in key variable and SORVANE_SPECS) for the
// life of the guard, and restores what was there afterwards, also for variables set meanwhile.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names = builtin_key_variables()) {
    for (auto& n : names) track(n);
    for (auto& [n, v] : saved_) ::unsetenv(n.c_str());
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    track(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    track(name);
    ::unsetenv(name.c_str());
  }

 private:
  void track(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

struct RecordedEvent {
  std::string target;
  log::Level level;
  std::string message;
  std::vector<log::Field> fields;

  std::optional<std::string> field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return std::nullopt;
  }
};

// Records every event while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = log::set_sink([this](const log::Event& e) {
      events_.push_back({std::string(e.target), e.level, e.message, e.fields});
    });
  }
  ~LogCapture() { log::set_sink(previous_); }
  const std::vector<RecordedEvent>& events() const { return events_; }
  std::vector<RecordedEvent> from(std::string_view target) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.target == target) out.push_back(e);
    return out;
  }
  void clear() { events_.clear(); }

 private:
  log::Sink previous_;
  std::vector<RecordedEvent> events_;
};

// A file in a fresh temporary directory, removed with the guard.
class TempFile {
 public:
  explicit TempFile(const std::string& text, const std::string& name = "roster.yaml") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-client-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    dir_ = ::mkdtemp(buf.data());
    path_ = (std::filesystem::path(dir_) / name).string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A roster of two providers: `alpha` with models alpha/m (OpenAI-compatible) and alpha/claude
// (Anthropic), and `beta` with beta/m (OpenAI-compatible). `stream` lists the streamed APIs
// instead of the whole-request ones; `claude_lines` are added under alpha/claude as written.
inline std::string alpha_beta_roster(bool stream, const std::string& claude_lines = "") {
  const std::string suffix = stream ? "_stream" : "";
  const std::string openai = "        supported_apis:\n          - {api: openai_compat_chat_completions" + suffix + "}\n";
  return "providers:\n  alpha:\n    base_url: http://127.0.0.1:9/v1\n    models:\n      alpha/m:\n" + openai +
         "      alpha/claude:\n        supported_apis:\n          - {api: anthropic_messages" + suffix + "}\n" +
         claude_lines + "  beta:\n    base_url: http://127.0.0.1:9/v1\n    models:\n      beta/m:\n" + openai;
}

// A client reading the roster at `roster` whose providers alpha and beta send to the given base
// URLs with keys "a" and "b"; `extra` is appended to the config object as written (",name:value").
inline std::shared_ptr<const Client> make_client(const TempFile& roster, const std::string& alpha_url,
                                                 const std::string& beta_url, const std::string& extra = "") {
  std::string config = R"({"specs_path":")" + roster.path() + R"(","providers":{"alpha":{"api_key":"a","base_url":")" +
                       alpha_url + R"("},"beta":{"api_key":"b","base_url":")" + beta_url + R"("}})" + extra + "}";
  auto client = client_from_config_json(config);
  if (!client) ADD_FAILURE() << client.error().message();
  return std::move(client).value();
}

}  // namespace sorvane::testing
