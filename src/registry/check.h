// The roster a client routes by: the shared built-in roster, or a roster file merged over the
// built-in document and held to the whole-roster checks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "registry/registry.h"

namespace sorvane::registry {

// The whole-roster checks, in their fixed order (providers without models; then each provider's
// base URL and key variable, by name; then each model, by key). Returns the first failure's
// message. Walks sorted names, so the fault reported never depends on hash order.
Result<void, std::string> check_roster(const Registry& registry);

// Chooses the roster source (`specs_path`, else a non-empty SORVANE_SPECS, else none) and
// returns the roster: with no file, the shared built-in roster; with a file, the built-in
// document and the file loaded as two sources, checked, and reported through the log under
// sorvane::registry. A failure is the detail text of the client's invalid-roster error.
Result<std::shared_ptr<const Registry>, std::string> client_roster(const std::optional<std::string>& specs_path);

}  // namespace sorvane::registry
