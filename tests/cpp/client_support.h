// Test helpers for building clients: a clean environment of key variables, roster files in a
// temporary directory, and a log sink that records events.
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

}  // namespace sorvane::testing
