// Reading a pass-through value as a wire type: how a renderer honours a field passed through for
// its protocol in place of what it would render from the neutral request. Used by every
// protocol's renderer with its merged extras (gateway/types/extras_view.h).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "gateway/types/extras_view.h"
#include "json/schema.h"
#include "json/value.h"

namespace sorvane::gateway {

// `value` read as the wire type T; none when it does not read.
template <class T, class V>
std::optional<T> read_extra(V&& value) {
  auto read = json::from_value<T>(std::forward<V>(value));
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

// Takes `key` out of merged extras and reads it as T; none when absent or unreadable (taken
// either way).
template <class T>
std::optional<T> take_extra(MergedExtras& extras, std::string_view key) {
  const json::Value* value = extras.take(key);
  if (!value) return std::nullopt;
  return read_extra<T>(*value);
}

// The same for a wire type with a reader of its own (a JSON value taken over, to the value or the
// reader's error): `key` read with `reader`, from a copy of the value.
template <class T, class E>
std::optional<T> take_extra(MergedExtras& extras, std::string_view key, Result<T, E> (*reader)(json::Value)) {
  const json::Value* value = extras.take(key);
  if (!value) return std::nullopt;
  Result<T, E> read = reader(*value);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

}  // namespace sorvane::gateway
