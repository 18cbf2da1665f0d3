// The roster file format: the types one roster text is read into, and the reader.
//
// Every type is closed (an unknown key is an error). Optional keys may be left out or given a
// null value. The reader reports the first fault as one text: the path of the offending value,
// the message and its position, or the YAML reader's own description of a syntax fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "registry/registry.h"

namespace sorvane::registry {

struct SupportedApi {
  Api api;
};

struct ModelEntry {
  std::vector<SupportedApi> supported_apis;
  std::optional<std::string> model;
  std::optional<Capabilities> capabilities;
  std::optional<std::string> deprecation_date;
};

struct ProviderEntry {
  std::string base_url;
  std::optional<std::string> env_api_key;
  std::optional<Auth> auth;
  std::optional<std::map<std::string, ModelEntry>> models;
};

struct RegistryFile {
  std::map<std::string, ProviderEntry> providers;
};

// Reads one roster text. The text is first walked as a generic YAML value (refusing a key
// repeated within any mapping, an unknown anchor, nesting deeper than 128 levels, runaway alias
// expansion, a second document), then read into RegistryFile.
Result<RegistryFile, std::string> read_roster_text(std::string_view text);

}  // namespace sorvane::registry
