// The process-wide interner for provider names and key variable names.
//
// An interned text is a copy that lives until the process ends and is never changed, so it
// may be held anywhere as a std::string_view without ownership. Equal texts share one copy.
#pragma once

#include <string_view>

namespace sorvane::registry {

// Returns the pooled copy of `text`, adding one on first request. Safe from any thread.
std::string_view intern(std::string_view text);

}  // namespace sorvane::registry
