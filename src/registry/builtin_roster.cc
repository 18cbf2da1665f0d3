// The built-in roster document lives in builtin_roster.yaml beside this file (its comment header
// documents the roster format); the build compiles its bytes into the library.
#include "registry/builtin_roster.h"

#include <cstddef>

#include "base/defect.h"
#include "registry/load.h"

namespace sorvane::registry {

// Defined by the source CMake generates from builtin_roster.yaml (cmake/embed_text.cmake).
namespace embedded {
extern const char builtin_roster[];
extern const std::size_t builtin_roster_size;
}  // namespace embedded

std::string_view builtin_roster_text() { return {embedded::builtin_roster, embedded::builtin_roster_size}; }

std::shared_ptr<const Registry> builtin_roster() {
  // A function-local static is initialised exactly once, with concurrent callers waiting.
  static const std::shared_ptr<const Registry> shared = [] {
    const RosterSource source{kBuiltinSourceName, builtin_roster_text()};
    auto loaded = load_roster(std::span<const RosterSource>(&source, 1));
    if (!loaded) raise_defect(std::string(kBuiltinSourceName) + ": " + loaded.error());
    return std::make_shared<const Registry>(std::move(loaded->registry));
  }();
  return shared;
}

}  // namespace sorvane::registry
