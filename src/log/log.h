// The logging facade: structured events (target, level, message, named fields).
// No sink is installed by default, so events cost one relaxed load until someone listens.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::log {

enum class Level { Info, Warn };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  std::string_view target;
  Level level;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs (or, with an empty function, removes) the process-wide sink. Returns the previous one.
Sink set_sink(Sink sink);

// True when a sink is installed: callers may skip building fields otherwise.
bool enabled();

void emit(std::string_view target, Level level, std::string message, std::vector<Field> fields = {});

inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  if (enabled()) emit(target, Level::Info, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  if (enabled()) emit(target, Level::Warn, std::move(message), std::move(fields));
}

inline constexpr std::string_view kClient = "sorvane::client";
inline constexpr std::string_view kRegistry = "sorvane::registry";
inline constexpr std::string_view kCredentials = "sorvane::credentials";
inline constexpr std::string_view kOAuth = "sorvane::auth::oauth";

}  // namespace sorvane::log
