/*
 * Looks up providers and models in a loaded roster and hashes the text keys of its maps. Both
 * finders search by string_view, without building a std::string, and return null for a name the
 * map lacks. Hash order can differ between runs, so walks that need a fixed order use the sorted
 * lists, whose views point into the maps' own keys.
 */
#include "registry/registry.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace sorvane::registry {
namespace {

// Indexed by the value of Auth, so the order must follow its enumerators.
constexpr std::array<std::string_view, kAuthCount> kAuthRosterNames = {"none", "oauth"};

std::uint64_t process_seed() {
  // Drawn once, on first use; a seed that changed later would lose keys already stored.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

template <class Map>
std::vector<std::string_view> sorted_keys(const Map& map) {
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& [key, _] : map) keys.emplace_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

std::string_view roster_name(Auth auth) { return kAuthRosterNames[static_cast<std::size_t>(auth)]; }

bool ModelSpec::serves(Api api) const {
  return std::find(surfaces.begin(), surfaces.end(), api) != surfaces.end();
}

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  // Eight bytes at a time through a keyed finaliser; good spread, cheap for short names.
  std::uint64_t h = process_seed() ^ (text.size() * 0x9e3779b97f4a7c15ULL);
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word);
    p += 8;
    n -= 8;
  }
  // Here n is 0 to 7: an 11-byte name hashes one word, then a 3-byte tail. Zero padding keeps the
  // unused bytes fixed.
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return static_cast<std::size_t>(mix(h ^ tail ^ (static_cast<std::uint64_t>(n) << 59)));
}

const ProviderSpec* Registry::find_provider(std::string_view name) const {
  auto it = providers.find(name);
  return it == providers.end() ? nullptr : &it->second;
}

const ModelSpec* Registry::find_model(std::string_view key) const {
  auto it = models.find(key);
  return it == models.end() ? nullptr : &it->second;
}

std::vector<std::string_view> Registry::sorted_provider_names() const { return sorted_keys(providers); }
std::vector<std::string_view> Registry::sorted_model_keys() const { return sorted_keys(models); }

}  // namespace sorvane::registry
