// The roster file format: the types one roster text is read into, and the reader.
//
// Every type is closed (an unknown key is an error). Optional keys may be left out or given a
// null value. The reader reports the first fault as one text: the path of the offending value,
// the message and its position, or the YAML reader's own description of a syntax fault.
//
// Why the roster has its own key and schema mechanism beside the JSON one (json/schema.h): the
// JSON codecs read a `json::Reader` over JSON text or a `json::Value`, and neither can stand for
// what a roster is read from or what its readers must say.
// - The source is libyaml's event list (registry/yaml_events.h), walked by position so that an
//   alias replays its anchored events; every alias followed counts against a repetition budget.
// - A scalar is taken by YAML's rules, not by a JSON kind: a text field takes any scalar as the
//   text written (an unquoted `2025-01-01` or `16` is text, where the JSON codec of a text would
//   refuse a number), a limit takes a plain scalar in YAML's integer forms (`0x10`, `+5`) but not a
//   quoted one, and the null forms (`~`, `Null`, nothing after the colon) read as absent.
// - Every message carries the path of the value (providers.openai.models.x.supported_apis[0].api)
//   and the YAML mark of the event, where a JSON failure carries the text position alone, and a
//   mapping given where a struct is expected may also be an empty plain scalar.
// - Keys are compared as YAML values in a first, generic reading (so `1` and `"1"` differ and
//   `0x1` and `1` do not), whose duplicate-entry failure comes before any typed one.
// The roster is read once per client, so none of this is on a hot path; the types are closed
// (an unknown key is refused), which is the one rule the two mechanisms share.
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
