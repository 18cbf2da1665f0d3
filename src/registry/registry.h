// The loaded model roster: providers and models keyed by name, shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/protocol.h"

namespace sorvane::registry {

// A provider's authentication mode as the roster writes it under `auth`.
enum class Auth : std::uint8_t { None, OAuth };
inline constexpr std::size_t kAuthCount = 2;
std::string_view roster_name(Auth auth);

// Limits recorded from the roster; never enforced (max_output_tokens also feeds the Anthropic
// request's max_tokens when a request gives none).
struct Capabilities {
  std::optional<std::uint32_t> max_input_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> max_concurrent_requests;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Where a provider's credential comes from, as its roster entry states it.
class KeySource {
 public:
  enum class Kind : std::uint8_t { Env, AuthNone, AuthOAuth, Unset };

  static KeySource env(std::string_view interned_variable) { return KeySource(Kind::Env, interned_variable); }
  static KeySource auth_none() { return KeySource(Kind::AuthNone, {}); }
  static KeySource auth_oauth() { return KeySource(Kind::AuthOAuth, {}); }
  static KeySource unset() { return KeySource(Kind::Unset, {}); }

  Kind kind() const { return kind_; }
  bool is_env() const { return kind_ == Kind::Env; }
  // The key variable's name (an interned text) for Env; empty otherwise.
  std::string_view variable() const { return variable_; }

  friend bool operator==(const KeySource&, const KeySource&) = default;

 private:
  KeySource(Kind kind, std::string_view variable) : kind_(kind), variable_(variable) {}
  Kind kind_;
  std::string_view variable_;
};

struct ProviderSpec {
  std::string_view name;  // interned
  std::string base_url;   // as written
  KeySource key_source = KeySource::unset();
};

struct ModelSpec {
  std::string_view provider;  // the interned name of the provider it sits under
  std::string upstream_model;  // `model`, or the key's last `/` segment
  std::vector<Api> surfaces;  // `supported_apis`, in the order written
  Capabilities capabilities;
  std::optional<std::string> deprecation_date;  // as written

  bool serves(Api api) const;
};

// Hashes texts with a seed drawn once per process, so no caller can come to rely on the
// iteration order of the roster's maps.
struct SeededHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept;
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, SeededHash, TextEqual>;

// The loaded roster. Built once by load_roster, never changed afterwards, shared by reference
// count. Every model's provider is present in `providers`.
struct Registry {
  TextMap<ProviderSpec> providers;
  TextMap<ModelSpec> models;

  const ProviderSpec* find_provider(std::string_view name) const;
  const ModelSpec* find_model(std::string_view key) const;

  // Names and keys in ascending byte order, for walks whose outcome must not depend on hashing.
  std::vector<std::string_view> sorted_provider_names() const;
  std::vector<std::string_view> sorted_model_keys() const;
};

}  // namespace sorvane::registry
