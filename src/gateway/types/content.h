// The neutral content model that both protocols' messages are lifted into and rendered from,
// and its JSON form (tag first, absent optional keys left out).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/schema.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::gateway {

// The content list of a reply's message or of a stream event is read up to this many parts (and
// the reading fails with the text below beyond them): each part becomes a block of its own, so
// what such a list costs follows the number of its parts, not its bytes.
inline constexpr std::size_t kMaxContentParts = 65536;
inline constexpr json::FixedText kContentListTooLong{"a content list is longer than the 65536-part limit"};

// One whole reply, or one stream event, holds at most this many items in all: the elements of
// its lists and maps that each become a record of their own (choices, tool calls and their
// fragments, annotations, content parts and blocks, moderation results and their entries),
// however deep they are nested. Each reader opens a budget of them for its read
// (json/item_budget.h) with a text that names what it counts.
inline constexpr std::size_t kMaxReplyItems = 131072;

// The same budget holds at most this many object members read one by one, each an entry of its
// own: the keys its records do not know and the members of the objects read whole before their
// kind is known. Far above what a provider sends, and low enough that a reply or event of
// millions of them (`"k1":0,...` up to 64 MiB) is refused in bounded memory.
inline constexpr std::size_t kMaxReplyMembers = 1048576;
inline constexpr std::string_view kReplyTooManyMembers = "a reply holds more than 1048576 object members in all";
inline constexpr std::string_view kEventTooManyMembers = "a stream event holds more than 1048576 object members in all";

// A cache hint on a block, a tool or a whole request.
struct CacheHint {
  std::optional<std::string> ttl;
  friend bool operator==(const CacheHint&, const CacheHint&) = default;
};

// Where the bytes of an image, audio or document block come from.
struct UrlSource {
  std::string url;
  friend bool operator==(const UrlSource&, const UrlSource&) = default;
};
struct Base64Source {
  std::string media_type;  // may be empty
  std::string data;
  friend bool operator==(const Base64Source&, const Base64Source&) = default;
};
struct ProviderFileSource {
  std::string id;  // a file id issued by some provider's files API
  friend bool operator==(const ProviderFileSource&, const ProviderFileSource&) = default;
};
using MediaSource = std::variant<UrlSource, Base64Source, ProviderFileSource>;

// The detail of a reasoning block.
struct ReasoningText {
  std::string text;
  std::optional<std::string> signature;
  friend bool operator==(const ReasoningText&, const ReasoningText&) = default;
};
struct ReasoningSummary {
  std::string summary;
  friend bool operator==(const ReasoningSummary&, const ReasoningSummary&) = default;
};
struct ReasoningEncrypted {
  std::string data;
  friend bool operator==(const ReasoningEncrypted&, const ReasoningEncrypted&) = default;
};
using ReasoningDetail = std::variant<ReasoningText, ReasoningSummary, ReasoningEncrypted>;

struct ContentBlock;

struct TextBlock {
  std::string text;
  std::optional<CacheHint> cache;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ImageBlock {
  MediaSource source;
  std::optional<std::string> detail;
  std::optional<CacheHint> cache;
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};
struct AudioBlock {
  MediaSource source;
  std::optional<std::string> format;
  friend bool operator==(const AudioBlock&, const AudioBlock&) = default;
};
struct DocumentBlock {
  MediaSource source;
  std::optional<std::string> title;
  std::optional<CacheHint> cache;
  friend bool operator==(const DocumentBlock&, const DocumentBlock&) = default;
};
struct ToolCallBlock {
  std::string id;
  std::string name;
  std::string arguments;  // the arguments text as the caller gave it, never parsed
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};
struct ToolResultBlock {
  std::string call_id;
  std::vector<ContentBlock> content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&);
};
struct ReasoningBlock {
  ReasoningDetail detail;
  std::optional<std::string> provenance;
  std::optional<std::string> id;
  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};
// A JSON value kept from a wire message that has no neutral form; written back unchanged.
struct OpaqueBlock {
  json::Value value;
  friend bool operator==(const OpaqueBlock&, const OpaqueBlock&) = default;
};

using ContentBlockVariant = std::variant<TextBlock, ImageBlock, AudioBlock, DocumentBlock, ToolCallBlock,
                                         ToolResultBlock, ReasoningBlock, OpaqueBlock>;

// One neutral content block (a variant; use std::visit / std::get_if on it).
struct ContentBlock : ContentBlockVariant {
  using ContentBlockVariant::ContentBlockVariant;
  using ContentBlockVariant::operator=;
  const ContentBlockVariant& variant() const noexcept { return *this; }
  ContentBlockVariant& variant() noexcept { return *this; }
};

inline bool operator==(const ContentBlock& a, const ContentBlock& b) { return a.variant() == b.variant(); }
inline bool operator==(const ToolResultBlock& a, const ToolResultBlock& b) {
  return a.call_id == b.call_id && a.is_error == b.is_error && a.content == b.content;
}

// The JSON value of one block: "type" first, then the variant's keys in order, absent optional
// keys left out; an opaque block gives a copy of its stored value.
json::Value gateway_content_block_to_value(const ContentBlock& block);
// Put "source" / "cache" (with the object of the source / hint) into the object being built.
void media_source_to_value(json::ObjectBuilder& b, const MediaSource& source);
void cache_hint_to_value(json::ObjectBuilder& b, const CacheHint& hint);

}  // namespace sorvane::gateway
