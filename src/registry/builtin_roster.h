// The roster document compiled into the library (builtin_roster.yaml, embedded at build time), and
// the process-wide Registry loaded from it.
#pragma once

#include <memory>
#include <string_view>

#include "registry/registry.h"

namespace sorvane::registry {

// The source name of the built-in document in every roster message.
inline constexpr std::string_view kBuiltinSourceName = "specs.yaml";

// The built-in roster document (UTF-8 YAML).
std::string_view builtin_roster_text();

// The built-in Registry: loaded on the first call in the process (one thread loads while any
// others wait), then shared. The shipped document always loads; a failure is a defect.
std::shared_ptr<const Registry> builtin_roster();

}  // namespace sorvane::registry
