#include "gateway/anthropic/api/messages/content.h"

#include <utility>

namespace sorvane::anthropic {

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
  return json::Codec<CacheControl>::from_value(std::move(value), out.emplace(), err);
}

void write_content_blocks_json(std::string& out, const std::vector<ContentBlock>& blocks) { json::write(out, blocks); }

void write_content_block_json(std::string& out, const ContentBlock& block) { json::write(out, block); }

json::Value content_block_to_value(const ContentBlock& block) { return json::to_value(block); }

json::Value serialize_content_block_list_value(const std::vector<ContentBlock>& blocks) {
  return json::to_value(blocks);
}

}  // namespace sorvane::anthropic
