// Content blocks of the Anthropic messages wire, with their media sources and cache markers: the
// elements of a reply's content, of a stream's started blocks, of a request message's content
// and system prompt, and of a tool result's own content.
//
// A block and a source are unions tagged by "type": the tag selects the member, is taken out of
// the object by swap-removal (the object's last key moves into its place) and the rest is read as
// the member's struct. A tag that names no member (the empty text included) is no failure: the
// element is kept whole as its raw object, "type" included, and written back unchanged. Every
// struct keeps the keys it does not name in `extra_fields` and writes them after its members.
// No value is checked beyond its JSON type: media types, URLs and base64 text are taken as they
// are. All of it is plain value code.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/schema.h"
#include "json/three_state.h"
#include "json/value.h"

namespace sorvane::anthropic {

// ---- cache control -------------------------------------------------------------------------

// A block's or a tool's cache marker. Neither member is checked on reading.
struct CacheControl {
  std::string type;
  std::optional<std::string> ttl;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<CacheControl>) {
  using T = CacheControl;
  return json::object<T>("struct CacheControl", json::required("type", &T::type), json::optional("ttl", &T::ttl),
                         json::extras(&T::extra_fields));
}

// A block's (or a tool's) "cache_control" value, taken over: null gives a null marker, an object
// a marker; anything else fails ("struct CacheControl"). Every three-state cache marker read
// from a value comes here (the codec below hands over the member whole); its caller gives
// absent itself when the key is missing.
bool cache_control_from_value(json::Value&& value, json::ThreeState<CacheControl>& out, std::string& err);

}  // namespace sorvane::anthropic

namespace sorvane::json {

// A three-state cache marker member is handed over whole (null included); a value the struct
// does not own is copied first, as reading a marker from it copies what it keeps.
template <>
struct Codec<anthropic::CacheControl> : SchemaCodecOf<anthropic::CacheControl> {
  static bool member_from_value(Value&& v, ThreeState<anthropic::CacheControl>& out, std::string& err) {
    return anthropic::cache_control_from_value(std::move(v), out, err);
  }
  static bool member_from_value(const Value& v, ThreeState<anthropic::CacheControl>& out, std::string& err) {
    return anthropic::cache_control_from_value(Value(v), out, err);
  }
};

}  // namespace sorvane::json

namespace sorvane::anthropic {

// ---- sources -------------------------------------------------------------------------------

struct Base64Source {
  std::string media_type;
  std::string data;  // base64 text, neither decoded nor checked
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<Base64Source>) {
  using T = Base64Source;
  return json::object<T>("struct Base64Source", json::required("media_type", &T::media_type),
                         json::required("data", &T::data), json::extras(&T::extra_fields));
}

struct UrlSource {
  std::string url;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<UrlSource>) {
  using T = UrlSource;
  return json::object<T>("struct UrlSource", json::required("url", &T::url), json::extras(&T::extra_fields));
}

// A document's plain text, inline.
struct TextSource {
  std::string media_type;
  std::string data;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<TextSource>) {
  using T = TextSource;
  return json::object<T>("struct TextSource", json::required("media_type", &T::media_type),
                         json::required("data", &T::data), json::extras(&T::extra_fields));
}

// A file of the provider's files service.
struct FileSource {
  std::string file_id;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<FileSource>) {
  using T = FileSource;
  return json::object<T>("struct FileSource", json::required("file_id", &T::file_id), json::extras(&T::extra_fields));
}

// The source of an image or document block; the last member is the raw object of an unknown kind.
struct Source : std::variant<Base64Source, UrlSource, TextSource, FileSource, json::Object> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<Source>) {
  return json::tagged<Source>("type", {"base64", "url", "text", "file"});
}

// The "type" dispatch of an image's or document's "source" value, taken over; every read of a
// source goes through it.
bool source_from_value(json::Value&& value, Source& out, std::string& err);

}  // namespace sorvane::anthropic

namespace sorvane::json {
template <>
struct Codec<anthropic::Source> : DispatchCodec<anthropic::Source, &anthropic::source_from_value> {};
}  // namespace sorvane::json

namespace sorvane::anthropic {

// ---- blocks --------------------------------------------------------------------------------

struct ContentBlock;

// A tool result's own content: one text, or a list of complete blocks (nested to any depth).
struct ToolResultContent : std::variant<std::string, std::vector<ContentBlock>> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ToolResultContent>) {
  return json::untagged<ToolResultContent>("ToolResultContent");
}

}  // namespace sorvane::anthropic

namespace sorvane::json {
// A tool result's list of blocks is bounded like a message's content: at most
// `gateway::kMaxContentParts` blocks, each taken from the item budget of the read under way
// (so nested results count with the blocks around them); the forms are tried after that.
template <>
struct Codec<anthropic::ToolResultContent> : SchemaCodecOf<anthropic::ToolResultContent> {
  static bool read(Reader& r, anthropic::ToolResultContent& out);
  static bool from_value(const Value& v, anthropic::ToolResultContent& out, std::string& err);
  static void write(std::string& out, const anthropic::ToolResultContent& content);
};
}  // namespace sorvane::json

namespace sorvane::anthropic {

struct TextBlock {
  std::string text;
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<TextBlock>) {
  using T = TextBlock;
  return json::object<T>("struct TextBlock", json::required("text", &T::text),
                         json::three_state("cache_control", &T::cache_control), json::extras(&T::extra_fields));
}

struct ImageBlock {
  Source source;
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ImageBlock>) {
  using T = ImageBlock;
  return json::object<T>("struct ImageBlock", json::required("source", &T::source),
                         json::three_state("cache_control", &T::cache_control), json::extras(&T::extra_fields));
}

struct DocumentBlock {
  Source source;
  json::ThreeState<std::string> title;
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<DocumentBlock>) {
  using T = DocumentBlock;
  return json::object<T>("struct DocumentBlock", json::required("source", &T::source),
                         json::three_state("title", &T::title),
                         json::three_state("cache_control", &T::cache_control), json::extras(&T::extra_fields));
}

struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;  // held as read; a JSON null is a value here
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolUseBlock>) {
  using T = ToolUseBlock;
  return json::object<T>("struct ToolUseBlock", json::required("id", &T::id), json::required("name", &T::name),
                         json::required("input", &T::input), json::three_state("cache_control", &T::cache_control),
                         json::extras(&T::extra_fields));
}

struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<ToolResultContent> content;
  std::optional<bool> is_error;
  json::ThreeState<CacheControl> cache_control;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ToolResultBlock>) {
  using T = ToolResultBlock;
  return json::object<T>("struct ToolResultBlock", json::required("tool_use_id", &T::tool_use_id),
                         json::optional("content", &T::content), json::optional("is_error", &T::is_error),
                         json::three_state("cache_control", &T::cache_control), json::extras(&T::extra_fields));
}

// No cache marker: a "cache_control" key here is an unknown key.
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<ThinkingBlock>) {
  using T = ThinkingBlock;
  return json::object<T>("struct ThinkingBlock", json::required("thinking", &T::thinking),
                         json::optional("signature", &T::signature), json::extras(&T::extra_fields));
}

struct RedactedThinkingBlock {
  std::string data;
  json::Object extra_fields;
};
constexpr auto json_schema(json::Tag<RedactedThinkingBlock>) {
  using T = RedactedThinkingBlock;
  return json::object<T>("struct RedactedThinkingBlock", json::required("data", &T::data),
                         json::extras(&T::extra_fields));
}

// One content block; the last member is the raw object of a block of an unknown kind.
struct ContentBlock : std::variant<TextBlock, ImageBlock, DocumentBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock,
                                   RedactedThinkingBlock, json::Object> {
  using variant::variant;
};
constexpr auto json_schema(json::Tag<ContentBlock>) {
  return json::tagged<ContentBlock>(
      "type", {"text", "image", "document", "tool_use", "tool_result", "thinking", "redacted_thinking"});
}

// The "type" dispatch of one block's value, taken over. Every read of a block goes through it:
// a reply's content and a started block of a stream (read whole from the text first), and the
// list member of a message's content, a system prompt and a tool result (so a nested tool
// result comes back here). A failure is the text alone; a reader of text adds the position.
bool content_block_from_value(json::Value&& value, ContentBlock& out, std::string& err);

}  // namespace sorvane::anthropic

namespace sorvane::json {
template <>
struct Codec<anthropic::ContentBlock> : DispatchCodec<anthropic::ContentBlock, &anthropic::content_block_from_value> {};
}  // namespace sorvane::json

namespace sorvane::anthropic {

// ---- writers -------------------------------------------------------------------------------
//
// Every type above also reads and writes through the generic entry points of json/schema.h
// (`json::from_value`, `json::to_value`, `json::write`).

// Text form: appends compact JSON (a list as an array), "type" first in every block and source.
void write_content_blocks_json(std::string& out, const std::vector<ContentBlock>& blocks);
// A member that is one text or a list of blocks (a request message's content, a system prompt, a
// tool result's content): the text as a JSON string, or the list by `write_content_blocks_json`.
void write_text_or_blocks_json(std::string& out, const std::variant<std::string, std::vector<ContentBlock>>& member);

// Value form: the same JSON as the text form.
json::Value content_block_to_value(const ContentBlock& block);
json::Value serialize_content_block_list_value(const std::vector<ContentBlock>& blocks);

}  // namespace sorvane::anthropic
