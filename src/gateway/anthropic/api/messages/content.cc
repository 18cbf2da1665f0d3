/*
 * Turns tagged JSON values into content blocks, sources and cache markers, and writes blocks back
 * as text or values. Reads return false with the reason in `err`. A tool result's list is counted
 * before its blocks are built, and each nested block returns through `content_block_from_value`.
 */
#include "gateway/anthropic/api/messages/content.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/types/content.h"
#include "json/item_budget.h"

namespace sorvane::anthropic {

// Calls the schema codec directly because `Codec<ContentBlock>` dispatches to this function; going
// through it would recurse without end.
bool content_block_from_value(json::Value&& value, ContentBlock& out, std::string& err) {
  return json::SchemaCodecOf<ContentBlock>::dispatch(std::move(value), out, err);
}

bool source_from_value(json::Value&& value, Source& out, std::string& err) {
  return json::SchemaCodecOf<Source>::dispatch(std::move(value), out, err);
}

bool cache_control_from_value(json::Value&& value, json::ThreeState<CacheControl>& out, std::string& err) {
  if (value.is_null()) {
    out.set_null();
    return true;
  }
  // `emplace` puts a marker in `out` before the read, so after a failure `out` is no longer absent
  // and must not be used.
  return json::Codec<CacheControl>::from_value(std::move(value), out.emplace(), err);
}

void write_content_blocks_json(std::string& out, const std::vector<ContentBlock>& blocks) { json::write(out, blocks); }

void write_text_or_blocks_json(std::string& out, const std::variant<std::string, std::vector<ContentBlock>>& member) {
  if (const auto* text = std::get_if<std::string>(&member)) {
    json::write(out, *text);
    return;
  }
  write_content_blocks_json(out, std::get<std::vector<ContentBlock>>(member));
}

json::Value content_block_to_value(const ContentBlock& block) { return json::to_value(block); }

json::Value serialize_content_block_list_value(const std::vector<ContentBlock>& blocks) {
  return json::to_value(blocks);
}

}  // namespace sorvane::anthropic

namespace sorvane::json {

bool Codec<anthropic::ToolResultContent>::from_value(const Value& v, anthropic::ToolResultContent& out,
                                                     std::string& err) {
  Value storage;
  const Value& top = opened(v, storage);
  if (const Array* blocks = top.if_array()) {
    // Checked before the budget, so an overlong list takes nothing from it. A list of exactly the
    // maximum passes.
    if (blocks->size() > gateway::kMaxContentParts) {
      err = gateway::kContentListTooLong.view();
      return false;
    }
    std::string_view too_many;
    // A list of 3 blocks takes 3; a 2-block result nested in it later takes 2 more.
    if (!ItemBudget::take(blocks->size(), too_many)) {
      err = too_many;
      return false;
    }
  }
  return SchemaCodecOf<anthropic::ToolResultContent>::from_value(top, out, err);
}

void Codec<anthropic::ToolResultContent>::write(std::string& out, const anthropic::ToolResultContent& content) {
  anthropic::write_text_or_blocks_json(out, content);
}

// Buffers the whole value first so that text input meets the same limits in `from_value`.
bool Codec<anthropic::ToolResultContent>::read(Reader& r, anthropic::ToolResultContent& out) {
  Value buffered;
  if (!r.read_buffered_opened(buffered)) return false;
  std::string err;
  if (from_value(buffered, out, err)) return true;
  return r.fail_unplaced(std::move(err));
}

}  // namespace sorvane::json
