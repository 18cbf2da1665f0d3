// Loading roster texts into a Registry: read each source, merge provider by provider (a later
// source replaces an earlier provider entry whole, models included), check provider names,
// model keys and the authentication fields, and build the lookup tables.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "registry/registry.h"

namespace sorvane::registry {

struct RosterSource {
  std::string_view name;  // named in front of every message about this text
  std::string_view text;  // one YAML document
};

struct LoadedRoster {
  Registry registry;
  // Provider names that a later source replaced, ascending by byte value, one per replacement.
  std::vector<std::string> replaced;
};

// Performs no input or output; interning provider and key variable names is its only shared
// effect. The first failure ends loading; its text begins with the responsible source's name.
Result<LoadedRoster, std::string> load_roster(std::span<const RosterSource> sources);

}  // namespace sorvane::registry
