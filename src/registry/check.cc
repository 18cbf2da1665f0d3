#include "registry/check.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "registry/builtin_roster.h"
#include "registry/load.h"
#include "url/url.h"

namespace sorvane::registry {
namespace {

// The example closing the not-a-URL message: a local server, scheme, port and path written out.
constexpr std::string_view kExampleBaseUrl = "http://localhost:8080/v1";

std::string ticked(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

std::optional<std::string> base_url_fault(const std::string& base_url) {
  if (base_url.empty()) return std::string("base_url is empty");
  // Tested on the text as written, before parsing normalises anything away.
  if (base_url.back() == '/') {
    return "base_url " + ticked(base_url) +
           " ends with `/`; endpoints append their own path, which would produce a doubled slash";
  }
  auto parsed = url::parse(base_url);
  if (!parsed) {
    return "base_url " + ticked(base_url) + " is not a URL: " + parsed.error() +
           ". Write it whole, scheme included — " + ticked(kExampleBaseUrl);
  }
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") {
    // "localhost:8080/v1" parses with `localhost` as its scheme, so it lands here.
    return "base_url " + ticked(base_url) + " has scheme " + ticked(scheme) +
           ", and sorvane speaks HTTP. A host and port with no scheme reads as one of these rather than failing, "
           "so write " +
           ticked("http://" + base_url) + " if that is what was meant";
  }
  std::string carried;
  if (auto query = parsed->query()) {
    carried = "query string `?" + std::string(*query) + "`";
  } else if (auto fragment = parsed->fragment()) {
    carried = "fragment `#" + std::string(*fragment) + "`";
  } else {
    return std::nullopt;
  }
  return "base_url " + ticked(base_url) + " carries a " + carried +
         "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather than in the "
         "path. A credential belongs in `env_api_key`, not here";
}

std::optional<std::string> provider_fault(const ProviderSpec& provider) {
  if (auto fault = base_url_fault(provider.base_url)) return fault;
  if (provider.key_source.is_env() && provider.key_source.variable().empty()) {
    return std::string("env_api_key is empty; omit the field entirely if this provider has no key variable yet");
  }
  return std::nullopt;
}

std::optional<std::string> model_fault(const ModelSpec& model) {
  // Only an explicit `model: ""` leaves this empty: the default, the key's last segment, never is.
  if (model.upstream_model.empty()) return std::string("model is empty; omit the field to ship the key's own last segment");
  if (model.surfaces.empty()) {
    return std::string(
        "supported_apis is empty, so nothing could ever route to this model; name a surface it serves, or delete "
        "the entry");
  }
  bool seen[kApiCount] = {};
  for (Api api : model.surfaces) {
    bool& s = seen[api.index()];
    if (s) return ticked(display_name(api)) + " is listed twice";
    s = true;
  }
  return std::nullopt;
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// The whole file as text, or the reason it cannot be had.
Result<std::string, std::string> read_text_file(const std::string& path) {
  // open() would stop at the NUL and read whatever file the text before it names.
  if (path.find('\0') != std::string::npos) return err(std::string("file name contained an unexpected NUL byte"));
  Result<std::string, FileReadError> read = read_whole_file(path);
  if (!read.ok()) return err(os_error_text(read.error().os_error));
  std::string text = std::move(read).value();
  if (!valid_utf8(text)) return err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The roster file named by SORVANE_SPECS: set, valid Unicode and not empty; otherwise none.
std::optional<std::string> specs_from_environment() {
  const char* value = std::getenv("SORVANE_SPECS");
  if (value == nullptr || *value == '\0' || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void report_merge(const Registry& registry, const std::vector<std::string>& replaced, const std::string& roster) {
  if (!log::enabled()) return;  // the texts below are built only for a sink
  for (const std::string& name : replaced) {
    SORVANE_LOG_WARN(log::kRegistry, "the roster file replaced a built-in provider entry, models included",
                     {{"provider", name}, {"roster", roster}});
  }

  // Walked by name, each variable remembers the provider that claimed it last, so three sharers
  // a, b, c give "a and b", then "b and c".
  std::map<std::string_view, std::string_view> holders;
  std::vector<std::string> shared;
  for (std::string_view name : registry.sorted_provider_names()) {
    const KeySource& source = registry.find_provider(name)->key_source;
    if (!source.is_env()) continue;
    auto [it, inserted] = holders.try_emplace(source.variable(), name);
    if (!inserted) {
      shared.push_back(ticked(source.variable()) + " is claimed by both " + ticked(it->second) + " and " +
                       ticked(name));
      it->second = name;
    }
  }
  for (const std::string& text : shared) {
    SORVANE_LOG_WARN(log::kRegistry,
                     text + "; one will authenticate with the other's key, which is what you want only if they really "
                            "do share a credential",
                     {{"roster", roster}});
  }

  SORVANE_LOG_INFO(log::kRegistry, "model roster loaded",
                   {{"roster", roster},
                    {"providers", std::to_string(registry.providers.size())},
                    {"models", std::to_string(registry.models.size())}});
}

}  // namespace

Result<void, std::string> check_roster(const Registry& registry) {
  if (registry.providers.empty()) return err(std::string("providers: the registry names no providers"));

  const std::vector<std::string_view> names = registry.sorted_provider_names();
  std::unordered_set<std::string_view> owners;
  for (const auto& [key, model] : registry.models) owners.insert(model.provider);
  for (std::string_view name : names) {
    if (!owners.contains(name)) {
      return err(ticked(name) +
                 ": this provider registers no models, so nothing can route to it. Give it a model entry, or delete it.");
    }
  }

  for (std::string_view name : names) {
    if (auto fault = provider_fault(*registry.find_provider(name))) return err(ticked(name) + ": " + *fault);
  }

  for (std::string_view key : registry.sorted_model_keys()) {
    if (auto fault = model_fault(*registry.find_model(key))) return err(ticked(key) + ": " + *fault);
  }
  return {};
}

Result<std::shared_ptr<const Registry>, std::string> client_roster(const std::optional<std::string>& specs_path) {
  std::optional<std::string> path = specs_path ? specs_path : specs_from_environment();
  if (!path) return builtin_roster();

  // The path as written names the file in every message and event.
  const std::string& display = *path;
  auto text = read_text_file(*path);
  if (!text) return err(display + ": " + text.error());

  const RosterSource sources[] = {{kBuiltinSourceName, builtin_roster_text()}, {display, *text}};
  SORVANE_TRY(LoadedRoster loaded, load_roster(sources));
  if (auto checked = check_roster(loaded.registry); !checked) return err(display + ": " + checked.error());

  report_merge(loaded.registry, loaded.replaced, display);
  return std::make_shared<const Registry>(std::move(loaded.registry));
}

}  // namespace sorvane::registry
