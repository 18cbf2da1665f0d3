#include "gateway/types/extras.h"

#include <algorithm>
#include <utility>


namespace sorvane::gateway {

const json::Value* Extras::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == entries_.end() || it->name != name) return nullptr;
  return &it->value;
}

const json::Object* Extras::find_object(std::string_view name) const noexcept {
  const json::Value* v = find(name);
  return v ? v->if_object() : nullptr;
}

json::Object* Extras::find_object(std::string_view name) noexcept {
  return const_cast<json::Object*>(std::as_const(*this).find_object(name));
}

void Extras::set(std::string name, json::Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(name),
                             [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != entries_.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  entries_.insert(it, Entry{std::move(name), std::move(value)});
}

void Extras::file(std::string name, json::Object object) {
  if (object.empty()) return;
  set(std::move(name), json::Value(std::move(object)));
}

Extras file_openai_compat_extras(json::Object leftovers) {
  Extras extras;
  extras.file(std::string(kOpenAiCompatNamespace), std::move(leftovers));
  return extras;
}

namespace {

// `E` is `const Extras` (the namespaces are copied) or `Extras` (they are taken over).
template <class E>
json::Object collect(E& extras, std::string_view provider) {
  json::Object merged;
  auto* base = extras.find_object(kOpenAiCompatNamespace);
  auto* own = provider == kAnthropicNamespace ? nullptr : extras.find_object(provider);
  if (!base && !own) return merged;
  if (base && !own) return std::move(*base);  // the common case: the namespace whole, order kept
  merged.reserve((base ? base->size() : 0) + own->size());
  if (base)
    for (auto& m : *base) merged.put(std::move(m.key), std::move(m.value));
  for (auto& m : *own) merged.put(std::move(m.key), std::move(m.value));
  return merged;
}

}  // namespace

json::Object collect_openai_compat_extras(const Extras& extras, std::string_view provider) {
  return collect(extras, provider);
}

json::Object collect_openai_compat_extras(Extras&& extras, std::string_view provider) {
  return collect(extras, provider);
}

}  // namespace sorvane::gateway
