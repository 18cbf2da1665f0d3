/*
 * Merges roster texts in two passes. The first reads the sources in order into one table sorted by
 * provider name, where a later entry overwrites an earlier one; the second turns the surviving
 * entries into the registry's provider and model specs. The name, key and authentication checks
 * here therefore run only on entries that survive the merge. Any failure returns at once and drops
 * the partly filled result.
 */
#include "registry/load.h"

#include <algorithm>
#include <map>
#include <optional>

#include "registry/intern.h"
#include "registry/roster_file.h"

namespace sorvane::registry {
namespace {

// Keeps the source's name beside the entry, so a fault found after the merge is still blamed on
// the text that supplied it. The name is a view into the caller's RosterSource and is used only
// during the load.
struct Provisional {
  std::string_view source;
  ProviderEntry entry;
};

// Checks one model key filed under `provider`; returns the message, or nothing when it is sound.
std::optional<std::string> model_key_fault(std::string_view provider, std::string_view key) {
  // The strict size test keeps key[provider.size()] in range, and the slash test stops `acmex/m`
  // from passing under provider `acme`.
  const bool prefixed = key.size() > provider.size() && key.substr(0, provider.size()) == provider &&
                        key[provider.size()] == '/';
  if (!prefixed) {
    std::string p(provider);
    return "a model key is the whole string a caller routes with, so one under provider `" + p +
           "` has to start with `" + p + "/`";
  }
  std::string_view rest = key.substr(provider.size() + 1);
  if (rest.empty()) return "nothing follows the `" + std::string(provider) + "/` prefix, so this key names no model";
  // Walks the segments between slashes. For `a//b` the first slash is at 1, so start becomes 2;
  // the next is at 2, end equals start, and the segment is empty. The emptiness test has to come
  // before the break, or a trailing slash as in `a/` would go unnoticed.
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    if (end == start) return std::string("an empty path segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (key.find('*') != std::string_view::npos) {
    return std::string(
        "a `*` is matched literally, not as a pattern, so this key registers one model named `*` and nothing "
        "else. The roster is closed — write each model out under its own key");
  }
  return std::nullopt;
}

// Takes the last segment only: `acme/org/m1` gives `m1`.
std::string upstream_default(std::string_view key) {
  std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Builds one provider and its models into `out`; returns the failure message without the source.
std::optional<std::string> add_provider(std::string_view name, ProviderEntry& entry, Registry& out) {
  if (name.empty()) return std::string("a provider name is empty");
  if (name.find('/') != std::string_view::npos) {
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string message = "`";
    message.append(name).append("`: a provider name is one segment and carries no `/` — write `");
    message.append(trimmed).append("`, and file its models under its own `models:` map");
    return message;
  }
  KeySource key_source = KeySource::unset();
  // An explicit `auth` and a key variable exclude each other. With neither, the source stays
  // unset, which is no failure here; a lookup that finds no credential then reports a missing key
  // without naming a variable.
  if (entry.auth) {
    if (entry.env_api_key) {
      const char* what = *entry.auth == Auth::None
                             ? "`auth: none` says this provider is sent no credential"
                             : "`auth: oauth` says this provider mints its own token";
      std::string message = "`";
      message.append(name).append("`: ").append(what);
      message.append(", so there is no variable for it to read — drop whichever of the two lines is wrong");
      return message;
    }
    key_source = *entry.auth == Auth::None ? KeySource::auth_none() : KeySource::auth_oauth();
  } else if (entry.env_api_key) {
    key_source = KeySource::env(intern(*entry.env_api_key));
  }

  // The specs hold views of this name, and `name` itself belongs to a table that dies with
  // load_roster, so the pooled copy is what keeps them valid.
  const std::string_view interned_name = intern(name);
  if (entry.models) {
    for (auto& [key, model] : *entry.models) {
      if (auto fault = model_key_fault(name, key)) return "`" + key + "`: " + *fault;
      ModelSpec spec;
      spec.provider = interned_name;
      // An explicit empty `model` is kept as empty rather than defaulted, which lets check_roster
      // report it.
      spec.upstream_model = model.model ? std::move(*model.model) : upstream_default(key);
      spec.surfaces.reserve(model.supported_apis.size());
      for (const SupportedApi& s : model.supported_apis) spec.surfaces.push_back(s.api);
      if (model.capabilities) spec.capabilities = *model.capabilities;
      spec.deprecation_date = std::move(model.deprecation_date);
      // Keys of different providers cannot collide, because a provider name has no slash and each
      // key's first segment is that name.
      out.models.insert_or_assign(key, std::move(spec));
    }
  }
  out.providers.insert_or_assign(std::string(name),
                                 ProviderSpec{interned_name, std::move(entry.base_url), key_source});
  return std::nullopt;
}

}  // namespace

Result<LoadedRoster, std::string> load_roster(std::span<const RosterSource> sources) {
  // Ordered by byte-wise name comparison, so the first faulty provider reported does not depend
  // on the order a text lists them in.
  std::map<std::string, Provisional, std::less<>> table;
  LoadedRoster loaded;
  for (const RosterSource& source : sources) {
    auto file = read_roster_text(source.text);
    if (!file) return err(std::string(source.name) + ": " + file.error());
    for (auto& [name, entry] : file->providers) {
      // The source is replaced along with the entry. A name found in three sources is recorded
      // twice.
      auto [it, inserted] = table.insert_or_assign(name, Provisional{source.name, std::move(entry)});
      if (!inserted) loaded.replaced.push_back(name);
    }
  }
  std::sort(loaded.replaced.begin(), loaded.replaced.end());

  for (auto& [name, provisional] : table) {
    if (auto fault = add_provider(name, provisional.entry, loaded.registry)) {
      return err(std::string(provisional.source) + ": " + *fault);
    }
  }
  return loaded;
}

}  // namespace sorvane::registry
