/*
 * Copies the process environment into a shared list and answers variable lookups from that copy,
 * so later changes to the live environment go unseen.
 */
#include "auth/gcp_credentials.h"

#include <ostream>
#include <utility>

extern char** environ;

namespace sorvane::auth {

void PrintTo(const GcpAccessToken& t, std::ostream* os) { *os << "GcpAccessToken{<secret>}"; }

EnvironmentSnapshot snapshot_environment() {
  auto entries = std::make_shared<std::vector<std::string>>();
  // `environ` itself can be null, as after `clearenv`; the snapshot is then empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries->emplace_back(*e);
  return entries;
}

EnvLookup lookup_in(EnvironmentSnapshot snapshot) {
  return [snapshot = std::move(snapshot)](std::string_view name) -> std::optional<std::string> {
    if (!snapshot) return std::nullopt;
    // The first entry of that name wins, as getenv has it.
    for (const std::string& entry : *snapshot) {
      // The size test keeps the index in range; `HOME` passes over `HOMEPATH=x`, while `HOME=`
      // yields an empty string, not none.
      if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
        return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  };
}

}  // namespace sorvane::auth
