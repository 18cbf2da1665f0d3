// The client configuration: the one JSON text given to `Client(config_json)`.
//
// Both types are closed: a key they do not declare is refused, as is a declared key given twice.
// Each reads from an object (keys in any order) or from an array holding every field by position.
// Null leaves a field absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/error.h"
#include "registry/provider_config.h"

namespace sorvane {

// Overrides for one declared provider (registry/provider_config.h).
using registry::ProviderConfig;

struct ClientConfig {
  std::optional<std::string> specs_path;              // a roster file; absent: SORVANE_SPECS decides
  std::optional<std::uint64_t> timeout_secs;          // whole-exchange timeout; absent: 600 seconds
  std::optional<std::uint64_t> stream_read_timeout_secs;  // idle limit between stream reads; absent: none
  // Absent: the whole roster is routable. Present (even empty): only these providers are.
  // Ordered by name in ascending byte order; a name repeated in the text keeps its later value.
  std::optional<std::map<std::string, ProviderConfig>> providers;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Reads the whole text as one ClientConfig; only whitespace may follow the value. The error holds
// the reader's message and the position at which it noticed the problem.
Result<ClientConfig, json::Error> read_client_config(std::string_view text);

}  // namespace sorvane
