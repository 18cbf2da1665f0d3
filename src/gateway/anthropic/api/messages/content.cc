#include "gateway/anthropic/api/messages/content.h"

#include <utility>

namespace sorvane::anthropic {

Result<ContentBlock, json::Error> content_block_from_value(json::Value value) {
  return json::from_value<ContentBlock>(std::move(value));
}

Result<std::vector<ContentBlock>, json::Error> content_blocks_from_value(json::Value value) {
  return json::from_value<std::vector<ContentBlock>>(std::move(value));
}

Result<Source, json::Error> source_from_value(json::Value value) { return json::from_value<Source>(std::move(value)); }

Result<json::ThreeState<CacheControl>, json::Error> cache_control_from_value(json::Value value) {
  if (value.is_null()) return json::ThreeState<CacheControl>::null();
  auto marker = json::from_value<CacheControl>(std::move(value));
  if (!marker.ok()) return err(std::move(marker).error());
  return json::ThreeState<CacheControl>(std::move(marker).value());
}

void write_content_blocks_json(std::string& out, const std::vector<ContentBlock>& blocks) { json::write(out, blocks); }

void write_content_block_json(std::string& out, const ContentBlock& block) { json::write(out, block); }

json::Value content_block_to_value(const ContentBlock& block) { return json::to_value(block); }

json::Value serialize_content_block_list_value(const std::vector<ContentBlock>& blocks) {
  return json::to_value(blocks);
}

}  // namespace sorvane::anthropic
