// The "content" of a reply message or stream delta. Most providers send a text; reasoning models
// of some providers send a list of typed parts instead, for example
//   [{"type":"thinking","thinking":[{"type":"text","text":"..."}]},{"type":"text","text":"4"}]
// Both are read and written back as they came; the conversions sort a list into the neutral
// pieces with `sort_content_parts`. A provider answering a request for structured output may
// send the JSON object itself as the content: it is read as the object's compact JSON text (keys
// in arrival order, a repeated key once at its first place with its last value), the text the
// caller asked for.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "json/schema.h"
#include "json/value.h"

namespace sorvane::openai_compat {

// A text, or a list of parts kept as read. Any other kind but an object (read as its text) is
// refused as "expected a string".
struct MessageContent : std::variant<std::string, json::Array> {
  using variant::variant;
};

// A list of content parts, sorted:
// - `text`: the texts of the "text" parts ({"type":"text","text":"..."}) joined in order with
//   nothing between them; none when the list holds no such part.
// - `reasoning`: the texts inside the "thinking" parts joined the same way; a part's "thinking"
//   is a text, or a list whose text parts (or plain texts) count and whose other members are
//   left out. None when the list holds no such part.
// - `other`: every other part (and a text or thinking part whose text is not a text), unchanged.
struct SortedContentParts {
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::vector<json::Value> other;
};
SortedContentParts sort_content_parts(json::Array parts);

}  // namespace sorvane::openai_compat

namespace sorvane::json {
template <>
struct Codec<openai_compat::MessageContent> {
  static bool read(Reader& r, openai_compat::MessageContent& out);
  static bool from_value(const Value& v, openai_compat::MessageContent& out, std::string& err);
  static void write(std::string& out, const openai_compat::MessageContent& c);
  static Value to_value(const openai_compat::MessageContent& c);
};
}  // namespace sorvane::json
