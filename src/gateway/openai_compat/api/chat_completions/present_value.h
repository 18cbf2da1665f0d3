// The codec of a member that an upstream may leave out but that holds a value when it is there.
// Declared `json::defaulted<PresentValueCodec<T>>` on a `std::optional<T>`: a missing member
// leaves none, while null is refused as `T` refuses it ("invalid type: null, expected ..."), so
// that leaving a member out and sending it null stay apart. None is written as null.
#pragma once

#include <optional>
#include <string>

#include "json/reader.h"
#include "json/schema.h"
#include "json/value.h"

namespace sorvane::openai_compat {

template <class T>
struct PresentValueCodec {
  static bool read(json::Reader& r, std::optional<T>& out) { return json::Codec<T>::read(r, out.emplace()); }
  static bool from_value(const json::Value& v, std::optional<T>& out, std::string& err) {
    return json::Codec<T>::from_value(v, out.emplace(), err);
  }
  static void write(std::string& out, const std::optional<T>& v) { json::Codec<std::optional<T>>::write(out, v); }
  static json::Value to_value(const std::optional<T>& v) { return json::Codec<std::optional<T>>::to_value(v); }
};

}  // namespace sorvane::openai_compat
