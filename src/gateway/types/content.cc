/*
 * Turns a neutral content block into a JSON object by visiting its variant, one lambda per
 * alternative. gateway_content_block_to_value is the entry point: it writes the tag and keys,
 * hands media sources, cache hints and reasoning details to helpers, and calls itself for the
 * blocks inside a tool result. Helpers that take a builder add a key to the caller's open object,
 * while those that return a value have finished an object of their own. No state is kept between
 * calls, and the blocks are only read.
 */
#include "gateway/types/content.h"

#include <type_traits>
#include <utility>

namespace sorvane::gateway {

namespace {

// Joins several lambdas into one callable, so std::visit picks the lambda by the alternative's
// type. An alternative added to a variant without a matching lambda then fails to compile instead
// of being dropped silently.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas, whose types have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Presence decides, not content: an optional holding an empty string is still written, as "".
void put_if(json::ObjectBuilder& b, std::string_view key, const std::optional<std::string>& value) {
  if (value) json::json_object_put_string(b, key, *value);
}

void put_cache_if(json::ObjectBuilder& b, const std::optional<CacheHint>& hint) {
  if (hint) cache_hint_to_value(b, *hint);
}

json::Value reasoning_detail_to_value(const ReasoningDetail& detail) {
  json::ObjectBuilder b;
  std::visit(Overloaded{
                 [&](const ReasoningText& d) {
                   json::json_object_put_tag(b, "kind", "text");
                   json::json_object_put_string(b, "text", d.text);
                   put_if(b, "signature", d.signature);
                 },
                 [&](const ReasoningSummary& d) {
                   json::json_object_put_tag(b, "kind", "summary");
                   json::json_object_put_string(b, "summary", d.summary);
                 },
                 [&](const ReasoningEncrypted& d) {
                   json::json_object_put_tag(b, "kind", "encrypted");
                   json::json_object_put_string(b, "data", d.data);
                 },
             },
             detail);
  // finish is called on an rvalue and uses up the builder, so nothing may be put into it
  // afterwards.
  return std::move(b).finish();
}

}  // namespace

// The inner object is built completely before it is put under "source". A UrlSource with url "u"
// adds "source":{"kind":"url","url":"u"}.
void media_source_to_value(json::ObjectBuilder& b, const MediaSource& source) {
  json::ObjectBuilder s;
  std::visit(Overloaded{
                 [&](const UrlSource& u) {
                   json::json_object_put_tag(s, "kind", "url");
                   json::json_object_put_string(s, "url", u.url);
                 },
                 [&](const Base64Source& d) {
                   json::json_object_put_tag(s, "kind", "base64");
                   // Written even when empty, so a base64 source has the key in every case.
                   json::json_object_put_string(s, "media_type", d.media_type);
                   json::json_object_put_string(s, "data", d.data);
                 },
                 [&](const ProviderFileSource& f) {
                   json::json_object_put_tag(s, "kind", "provider_file");
                   json::json_object_put_string(s, "id", f.id);
                 },
             },
             source);
  json::json_object_put_value(b, "source", std::move(s).finish());
}

// A hint without a ttl still adds "cache":{}, which keeps it distinct from a block with no hint at
// all.
void cache_hint_to_value(json::ObjectBuilder& b, const CacheHint& hint) {
  json::ObjectBuilder c;
  put_if(c, "ttl", hint.ttl);
  json::json_object_put_value(b, "cache", std::move(c).finish());
}

json::Value gateway_content_block_to_value(const ContentBlock& block) {
  // Returned before a builder exists, because the stored value need not be an object and must gain
  // no tag. The empty OpaqueBlock lambda below is there because std::visit needs a case for each
  // alternative.
  if (const auto* opaque = std::get_if<OpaqueBlock>(&block.variant())) return opaque->value;
  json::ObjectBuilder b;
  std::visit(Overloaded{
                 [&](const TextBlock& t) {
                   json::json_object_put_tag(b, "type", "text");
                   json::json_object_put_string(b, "text", t.text);
                   put_cache_if(b, t.cache);
                 },
                 [&](const ImageBlock& i) {
                   json::json_object_put_tag(b, "type", "image");
                   media_source_to_value(b, i.source);
                   put_if(b, "detail", i.detail);
                   put_cache_if(b, i.cache);
                 },
                 [&](const AudioBlock& a) {
                   json::json_object_put_tag(b, "type", "audio");
                   media_source_to_value(b, a.source);
                   put_if(b, "format", a.format);
                 },
                 [&](const DocumentBlock& d) {
                   json::json_object_put_tag(b, "type", "document");
                   media_source_to_value(b, d.source);
                   put_if(b, "title", d.title);
                   put_cache_if(b, d.cache);
                 },
                 [&](const ToolCallBlock& c) {
                   json::json_object_put_tag(b, "type", "tool_call");
                   json::json_object_put_string(b, "id", c.id);
                   json::json_object_put_string(b, "name", c.name);
                   // Put as a JSON string, not as an object: the text {"a":1} comes out quoted and
                   // escaped, and text that is not valid JSON still goes through.
                   json::json_object_put_string(b, "arguments", c.arguments);
                 },
                 [&](const ToolResultBlock& r) {
                   json::json_object_put_tag(b, "type", "tool_result");
                   json::json_object_put_string(b, "call_id", r.call_id);
                   // Nested blocks keep their order, and a result without content gives an empty
                   // array, not a missing key. Each level of nested tool results adds one level of
                   // recursion.
                   json::Array inner;
                   inner.reserve(r.content.size());
                   for (const ContentBlock& c : r.content) inner.push_back(gateway_content_block_to_value(c));
                   json::json_object_put_value(b, "content", json::Value(std::move(inner)));
                   // Written only when true, so a missing key means the result did not fail.
                   if (r.is_error) json::json_object_put_bool(b, "is_error", true);
                 },
                 [&](const ReasoningBlock& r) {
                   json::json_object_put_tag(b, "type", "reasoning");
                   json::json_object_put_value(b, "detail", reasoning_detail_to_value(r.detail));
                   put_if(b, "provenance", r.provenance);
                   put_if(b, "id", r.id);
                 },
                 [&](const OpaqueBlock&) {},
             },
             block.variant());
  return std::move(b).finish();
}

}  // namespace sorvane::gateway
