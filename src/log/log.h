// The logging facade: structured events (target, level, message, named fields).
//
// No sink is installed by default. Events are written with the SORVANE_LOG_INFO, SORVANE_LOG_WARN
// and SORVANE_LOG_ERROR macros, which look at one relaxed atomic flag first: while no sink listens,
// the message and the field values are never evaluated (no formatting, no allocation).
//
//     SORVANE_LOG_WARN(log::kClient, "failover candidate failed, trying next",
//                      {{"candidate", name}, {"error", error.message()}});
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::log {

enum class Level { Info, Warn, Error };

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
// Safe from any thread; an event being delivered while the sink changes goes to the old one.
Sink set_sink(Sink sink);

namespace detail {
// Set while a sink is installed; written by set_sink under its lock, read without one.
extern std::atomic<bool> g_enabled;
}  // namespace detail

// True when a sink is installed.
inline bool enabled() noexcept { return detail::g_enabled.load(std::memory_order_relaxed); }

// A field as the call site names it; copied into the event only when it is delivered.
struct FieldRef {
  std::string_view name;
  std::string_view value;
};

// Delivers one event to the sink, if one is installed. Call sites use the macros below, which
// skip building the arguments while nothing listens.
void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<FieldRef> fields = {});

inline constexpr std::string_view kClient = "sorvane::client";
inline constexpr std::string_view kRegistry = "sorvane::registry";
inline constexpr std::string_view kCredentials = "sorvane::credentials";
inline constexpr std::string_view kOAuth = "sorvane::auth::oauth";
inline constexpr std::string_view kRuntime = "sorvane::runtime";

}  // namespace sorvane::log

// SORVANE_LOG_INFO(target, message[, {{"name", value}, ...}]): the message and the values are
// anything that converts to std::string_view; they are evaluated only when a sink listens.
#define SORVANE_LOG_INFO(target, ...) SORVANE_LOG_AT_(::sorvane::log::Level::Info, target, __VA_ARGS__)
#define SORVANE_LOG_WARN(target, ...) SORVANE_LOG_AT_(::sorvane::log::Level::Warn, target, __VA_ARGS__)
#define SORVANE_LOG_ERROR(target, ...) SORVANE_LOG_AT_(::sorvane::log::Level::Error, target, __VA_ARGS__)
#define SORVANE_LOG_AT_(level, target, ...)                                   \
  do {                                                                        \
    if (::sorvane::log::enabled()) ::sorvane::log::emit(target, level, __VA_ARGS__); \
  } while (false)
