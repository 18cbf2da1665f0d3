/*
 * Stores pass-through fields by namespace in a sorted vector and merges the two namespaces a
 * renderer needs. Lookups and `set` share one binary search, so both depend on the same byte order
 * of names. Both `collect_extras` overloads run one template, which copies or moves depending on
 * whether the extras are const.
 */
#include "gateway/types/extras.h"

#include <algorithm>
#include <type_traits>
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
  // Casting const away is allowed here because this overload runs only on a non-const `Extras`.
  return const_cast<json::Object*>(std::as_const(*this).find_object(name));
}

void Extras::set(std::string name, json::Value value) {
  // The search gives either the entry to overwrite or the place where inserting keeps the order.
  // An insertion can move entries, so pointers from an earlier `find` must not be used after it.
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

Extras file_extras(Protocol protocol, json::Object leftovers) {
  Extras extras;
  extras.file(std::string(extras_namespace(protocol)), std::move(leftovers));
  return extras;
}

namespace {

// `E` is `const Extras` (the namespaces are copied) or `Extras` (they are taken over).
template <class E>
json::Object collect(E& extras, Protocol protocol, std::string_view provider) {
  const MergedNamespaces found = merged_namespaces(extras, protocol, provider);
  // `extras` owns both namespaces; when it is not const they are taken over.
  using Object = std::conditional_t<std::is_const_v<E>, const json::Object, json::Object>;
  // For const extras `Object` is const too, so the moves below fall back to copies and the source
  // stays intact.
  auto* base = const_cast<Object*>(found.base);
  auto* own = const_cast<Object*>(found.own);
  if (!own) return base ? std::move(*base) : json::Object();  // the common case: the namespace whole
  if (!base) return std::move(*own);
  json::Object merged;
  merged.reserve(base->size() + own->size());
  // The protocol's keys go in first so that the provider's win: {a:1, b:2} with {b:3, c:4} over it
  // gives {a:1, b:3, c:4}.
  for (auto& m : *base) merged.put(std::move(m.key), std::move(m.value));
  for (auto& m : *own) merged.put(std::move(m.key), std::move(m.value));
  return merged;
}

}  // namespace

json::Object collect_extras(const Extras& extras, Protocol protocol, std::string_view provider) {
  return collect(extras, protocol, provider);
}

json::Object collect_extras(Extras&& extras, Protocol protocol, std::string_view provider) {
  // The named parameter is a non-const lvalue, which picks the moving form; the namespaces taken
  // stay listed in `extras` with moved-from contents.
  return collect(extras, protocol, provider);
}

}  // namespace sorvane::gateway
