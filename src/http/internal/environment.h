// Reading the process environment. The HTTP client reads its variables (proxies, certificate
// locations) when a client is built, never while a request runs: a read on a runtime thread would
// race with a program that changes its environment.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

namespace sorvane::http {

// The value of `name`; none when it is unset or empty.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The first of `names` set to a non-empty value, or "".
inline std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto v = env(name)) return *v;
  return {};
}

}  // namespace sorvane::http
