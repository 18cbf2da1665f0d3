/*
 * Renders a neutral request as a chat-completions request. Requests that use features this wire
 * form is not given here are refused before anything is built. Then messages, tools and settings
 * are rendered one after another, each following one rule: a usable value in the merged extras
 * wins, and the neutral field fills in otherwise. Taking a key removes it from the leftovers, and
 * the leftovers become `extra_fields` at the end, so every key with a typed field must be taken
 * before that. Blocks of a message are spread over content, tool calls and tool-result ids by
 * separate functions that have to agree on which block goes where.
 */
#include "gateway/openai_compat/renderer.h"

#include <limits>
#include <utility>

#include "gateway/openai_compat/protocol.h"
#include "gateway/types/extras_read.h"
#include "gateway/types/extras_view.h"

namespace sorvane::openai_compat {

namespace {

using gateway::ContentBlock;

// These texts end up in not-implemented client errors. The first four come from the check of the
// whole request; the schema one arises only while a neutral tool is being rendered.
constexpr std::string_view kCacheRefusal = "cache hints on the openai_compat renderer";
constexpr std::string_view kFailedResultRefusal = "a failed tool result on the openai_compat renderer";
constexpr std::string_view kBudgetRefusal = "a reasoning budget or exclusion on the openai_compat renderer";
constexpr std::string_view kEffortRefusal = "reasoning without an effort on the openai_compat renderer";
constexpr std::string_view kSchemaRefusal = "a tool with no arguments schema on the openai_compat renderer";

// `optional_f64_field_from_map` over the view: null, a number as a double, else absent.
json::ThreeState<double> take_optional_f64(gateway::MergedExtras& extras, std::string_view key) {
  const json::Value* v = extras.take(key);
  if (!v) return {};
  if (v->is_null()) return json::ThreeState<double>::null();
  if (auto d = v->get_f64()) return json::ThreeState<double>(*d);
  return {};
}

std::string image_url_of(const gateway::MediaSource& source) {
  if (const auto* u = std::get_if<gateway::UrlSource>(&source)) return u->url;
  if (const auto* b = std::get_if<gateway::Base64Source>(&source)) {
    std::string url;
    // 13 is the length of "data:" (5) plus ";base64," (8). With type "image/png" and data "QUJD"
    // the result has 13 + 9 + 4 = 26 characters.
    url.reserve(13 + b->media_type.size() + b->data.size());
    url.append("data:").append(b->media_type).append(";base64,").append(b->data);
    return url;
  }
  // The remaining case must be a provider file; its id is sent where the URL would stand.
  // `std::get` throws if the source holds anything else.
  return std::get<gateway::ProviderFileSource>(source).id;
}

// An explicit format wins. Otherwise it is what follows the slash of the media type, so
// "audio/wav" gives "wav"; a media type without a slash is used whole.
std::string audio_format_of(const gateway::AudioBlock& a, const gateway::Base64Source& b) {
  if (a.format) return *a.format;
  std::size_t slash = b.media_type.find('/');
  return slash == std::string::npos ? b.media_type : b.media_type.substr(slash + 1);
}

// An unset flag becomes absent, never null, so the key is left off the wire.
json::ThreeState<bool> three_state_of(const std::optional<bool>& v) {
  return v ? json::ThreeState<bool>(*v) : json::ThreeState<bool>();
}

// The wire forms of the neutral fields, used when the extras hold no usable value.
ChatCompletionToolChoiceOption neutral_tool_choice(const gateway::GatewayToolChoice& choice) {
  using Kind = gateway::GatewayToolChoice::Kind;
  switch (choice.kind) {
    case Kind::Auto:
      return std::string("auto");
    case Kind::None:
      return std::string("none");
    case Kind::Required:
      return std::string("required");
    case Kind::Named:
      // Only a named choice needs an object and is built below; the other kinds are plain strings.
      break;
  }
  ChatCompletionNamedToolChoice named;
  named.type = "function";
  named.function.name = choice.name;
  return named;
}

ChatCompletionResponseFormat neutral_response_format(const gateway::GatewayResponseFormat& format) {
  using Kind = gateway::GatewayResponseFormat::Kind;
  if (format.kind == Kind::JsonSchema) {
    ResponseFormatJsonSchema s;
    s.type = "json_schema";
    s.json_schema.name = format.name;
    // A neutral schema of null means the caller gave none; the wire never carries "schema": null.
    if (!format.schema.is_null()) s.json_schema.schema = format.schema;
    s.json_schema.strict = three_state_of(format.strict);
    return s;
  }
  ResponseFormatSimple simple;
  // Every kind other than the schema and text ones is written as "json_object".
  simple.type = format.kind == Kind::Text ? "text" : "json_object";
  return simple;
}

// The order of the checks decides which reason is reported: a request with both a cache hint and a
// failed tool result is refused for the cache hint.
std::optional<std::string_view> refusal_of(const gateway::GatewayRequest& request) {
  bool cached = request.cache.has_value();
  // Hints may sit on the request, on a tool or on any message block; one anywhere is enough, and
  // `cached` never goes back to false.
  for (const auto& t : request.tools) cached = cached || t.cache.has_value();
  for (const auto& m : request.messages) cached = cached || any_block_has_cache_hint(m.content);
  if (cached) return kCacheRefusal;
  for (const auto& m : request.messages)
    if (any_tool_result_failed(m.content)) return kFailedResultRefusal;
  if (const auto& r = request.reasoning) {
    if (r->budget || r->exclude) return kBudgetRefusal;
    // A request whose `enabled` tests false passes without an effort; it then gets a
    // "reasoning_effort" only if the extras hold one.
    if (!r->effort && r->enabled) return kEffortRefusal;
  }
  return std::nullopt;
}

}  // namespace

bool any_block_has_cache_hint(const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<gateway::TextBlock>(&b); t && t->cache) return true;
    if (const auto* i = std::get_if<gateway::ImageBlock>(&b); i && i->cache) return true;
    if (const auto* d = std::get_if<gateway::DocumentBlock>(&b); d && d->cache) return true;
    // A tool result holds a block list of its own, so the search descends into it; a hint on a
    // text nested inside a result is found as well.
    if (const auto* r = std::get_if<gateway::ToolResultBlock>(&b); r && any_block_has_cache_hint(r->content))
      return true;
  }
  return false;
}

// Counts a failure at any depth, since a successful result may itself contain a failed one.
bool any_tool_result_failed(const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& b : blocks)
    if (const auto* r = std::get_if<gateway::ToolResultBlock>(&b))
      if (r->is_error || any_tool_result_failed(r->content)) return true;
  return false;
}

// Renders one block as a content part. No value means that the block has no place in the content,
// and callers leave it out; tool calls and results are picked up by other functions.
std::optional<ChatCompletionRequestMessageContentPart> render_openai_content_part(const ContentBlock& block) {
  using Part = ChatCompletionRequestMessageContentPart;
  const ContentBlock& v = block;
  if (const auto* t = std::get_if<gateway::TextBlock>(&v)) {
    return Part(ChatCompletionRequestMessageContentPartText{"text", t->text, {}});
  }
  if (const auto* i = std::get_if<gateway::ImageBlock>(&v)) {
    return Part(ChatCompletionRequestMessageContentPartImage{"image_url", ImageUrl{image_url_of(i->source), i->detail, {}}, {}});
  }
  if (const auto* a = std::get_if<gateway::AudioBlock>(&v)) {
    if (const auto* b = std::get_if<gateway::Base64Source>(&a->source))
      return Part(ChatCompletionRequestMessageContentPartAudio{"input_audio", InputAudio{b->data, audio_format_of(*a, *b), {}}, {}});
    // Audio that is not inline base64 has no typed part here, so the neutral block's own JSON is
    // sent as the part.
    return Part(gateway::gateway_content_block_to_value(block));
  }
  // Inline data and provider file ids fill different members of the same file part, with the title
  // beside them. A document from any other source goes out as the neutral block's JSON.
  if (const auto* d = std::get_if<gateway::DocumentBlock>(&v)) {
    if (const auto* b = std::get_if<gateway::Base64Source>(&d->source))
      return Part(ChatCompletionRequestMessageContentPartFile{"file", FileContent{b->data, std::nullopt, d->title, {}}, {}});
    if (const auto* f = std::get_if<gateway::ProviderFileSource>(&d->source))
      return Part(ChatCompletionRequestMessageContentPartFile{"file", FileContent{std::nullopt, f->id, d->title, {}}, {}});
    return Part(gateway::gateway_content_block_to_value(block));
  }
  if (const auto* o = std::get_if<gateway::OpaqueBlock>(&v)) {
    // A tool call kept whole (a custom tool call of an assistant message) travels in
    // "tool_calls"; as a content part a provider would refuse it.
    if (tool_call_union_from_value(o->value).ok()) return std::nullopt;
    return Part(o->value);
  }
  return std::nullopt;  // tool_call, tool_result, reasoning
}

std::optional<ChatCompletionRequestMessageContent> render_openai_content(const std::vector<ContentBlock>& blocks) {
  // A tool result's own content stands for the whole list (the first result, recursively).
  const std::vector<ContentBlock>* chosen = &blocks;
  // Each round steps into the first tool result of the current list. For [text, result A, result
  // B] only A's content is rendered, and if A holds a result in turn, that one replaces it. The
  // nesting is finite, so the loop ends at a list without results.
  for (;;) {
    const gateway::ToolResultBlock* result = nullptr;
    for (const ContentBlock& b : *chosen)
      if ((result = std::get_if<gateway::ToolResultBlock>(&b))) break;
    if (!result) break;
    chosen = &result->content;
  }
  std::vector<ChatCompletionRequestMessageContentPart> parts;
  parts.reserve(chosen->size());
  for (const ContentBlock& b : *chosen)
    if (auto p = render_openai_content_part(b)) parts.push_back(std::move(*p));
  // No value, rather than an empty list, lets the caller leave "content" absent when no block
  // could be rendered.
  if (parts.empty()) return std::nullopt;
  // A lone text is sent as a plain string. If it has extra keys the list form is kept, since a
  // string could not carry them.
  if (parts.size() == 1)
    if (auto* t = std::get_if<ChatCompletionRequestMessageContentPartText>(&parts[0]); t && t->extra_fields.empty())
      return ChatCompletionRequestMessageContent(std::move(t->text));
  return ChatCompletionRequestMessageContent(std::move(parts));
}

// Gathers calls in block order, with neutral calls and calls kept whole in one list.
std::vector<ChatCompletionMessageToolCallUnion> render_openai_tool_calls(const std::vector<ContentBlock>& blocks) {
  std::vector<ChatCompletionMessageToolCallUnion> calls;
  for (const ContentBlock& b : blocks) {
    if (const auto* c = std::get_if<gateway::ToolCallBlock>(&b)) {
      ChatCompletionMessageToolCall call;
      call.id = c->id;
      call.type = "function";
      call.function.arguments = c->arguments;
      call.function.name = c->name;
      calls.push_back(ChatCompletionMessageToolCallUnion(std::move(call)));
    } else if (const auto* o = std::get_if<gateway::OpaqueBlock>(&b)) {
      // This is the same test by which `render_openai_content_part` leaves an opaque block out, so
      // such a block lands either here or in the content, not in both. Changing one test without
      // the other would duplicate or lose blocks.
      if (auto call = tool_call_union_from_value(o->value); call.ok()) calls.push_back(std::move(call).value());
    }
  }
  return calls;
}

Result<ChatCompletionTool> render_openai_tool(const gateway::GatewayTool& tool) {
  // The error ends the rendering of the whole request; the tool is not silently skipped.
  if (tool.parameters.is_null()) return err(ClientError::not_implemented(std::string(kSchemaRefusal)));
  ChatCompletionTool out;
  out.type = "function";
  FunctionObject& f = out.function.emplace();
  f.name = tool.name;
  f.description = tool.description;
  f.parameters = tool.parameters;
  f.strict = three_state_of(tool.strict);
  return out;
}

// Appends to `out`: one message normally, or one per tool result when the message holds two or
// more. The extras are read first because both outcomes need the known keys out of the leftovers.
void render_openai_message(const gateway::GatewayMessage& message, std::string_view provider,
                           std::vector<ChatCompletionRequestMessage>& out) {
  gateway::MergedExtras extras(message.extras, kProtocol, provider);

  // What the caller wrote for the message, taken out of its extras.
  std::string role;
  if (const json::Value* v = extras.take("role"); v && v->is_string())
    role = v->as_string();
  else
    role = std::string(gateway::canonical_role_text(message.role));

  // Stays absent when the extras' value is of another type or its parts do not read; the neutral
  // blocks are then rendered instead.
  json::ThreeState<ChatCompletionRequestMessageContent> content;
  if (const json::Value* v = extras.take("content")) {
    if (v->is_null())
      content.set_null();
    else if (v->is_string())
      content = ChatCompletionRequestMessageContent(v->as_string());
    else if (v->is_array())
      if (auto parts = gateway::read_extra<std::vector<ChatCompletionRequestMessageContentPart>>(*v))
        content = ChatCompletionRequestMessageContent(std::move(*parts));
  }

  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  // A list that does not read gives no value, which leads to the calls being rebuilt from the
  // blocks.
  if (const json::Value* v = extras.take("tool_calls"); v && v->is_array())
    tool_calls = gateway::read_extra<std::vector<ChatCompletionMessageToolCallUnion>>(*v);

  std::optional<std::string> tool_call_id;
  if (const json::Value* v = extras.take("tool_call_id"); v && v->is_string()) tool_call_id = v->as_string();

  std::vector<const gateway::ToolResultBlock*> results;
  for (const ContentBlock& b : message.content)
    if (const auto* r = std::get_if<gateway::ToolResultBlock>(&b)) results.push_back(r);

  // A wire message has a single "tool_call_id", so three results become three messages with the
  // same role. The content, calls and id taken from the extras are not used here, and blocks other
  // than the results produce nothing.
  if (results.size() >= 2) {
    // One wire message per tool result; the first carries the leftover unknown keys.
    for (std::size_t i = 0; i < results.size(); ++i) {
      ChatCompletionRequestMessage m;
      // Copied, since every message of the loop needs it; the single-message path below may move
      // it.
      m.role = role;
      if (auto c = render_openai_content(results[i]->content)) m.content = std::move(*c);
      m.tool_call_id = results[i]->call_id;
      if (i == 0) m.extra_fields = extras.leftovers();
      out.push_back(std::move(m));
    }
    return;
  }

  ChatCompletionRequestMessage m;
  m.role = std::move(role);
  // Present includes null: an explicit null is sent as it is, and the blocks are not rendered as
  // content.
  if (content.is_present())
    m.content = std::move(content);
  else if (auto c = render_openai_content(message.content))
    m.content = std::move(*c);
  // A list from the extras is used even when it is empty. A list built from the blocks is set only
  // if it has calls, so an ordinary message carries no "tool_calls" key.
  if (tool_calls) {
    m.tool_calls = std::move(tool_calls);
  } else {
    auto calls = render_openai_tool_calls(message.content);
    if (!calls.empty()) m.tool_calls = std::move(calls);
  }
  if (tool_call_id)
    m.tool_call_id = std::move(tool_call_id);
  else if (results.size() == 1)
    m.tool_call_id = results[0]->call_id;
  m.extra_fields = extras.leftovers();
  out.push_back(std::move(m));
}

Result<CreateChatCompletionRequest> render_openai_request(const gateway::GatewayRequest& request,
                                                          std::string_view provider) {
  // Runs before any extras are read, so an extra cannot make up for a refused neutral setting.
  if (auto refusal = refusal_of(request)) return err(ClientError::not_implemented(std::string(*refusal)));

  gateway::MergedExtras extras(request.extras, kProtocol, provider);

  CreateChatCompletionRequest out;
  // Only a lower bound, as a message with several tool results adds more than one entry.
  out.messages.reserve(request.messages.size());
  for (const auto& m : request.messages) render_openai_message(m, provider, out.messages);

  // Each wire field: the extras' value when it reads, else the neutral field. The key is taken
  // out either way; the order of the takes fixes the order of the leftover keys.
  if (const json::Value* v = extras.take("tools"))
    out.tools = gateway::read_extra<std::vector<ChatCompletionTool>>(*v);
  // An empty list that reads from the extras still counts as given and keeps the neutral tools
  // out. The neutral tools, and with them the schema check, matter only when the extras supply no
  // list.
  if (!out.tools && !request.tools.empty()) {
    std::vector<ChatCompletionTool> tools;
    tools.reserve(request.tools.size());
    for (const auto& t : request.tools) {
      // Returns the tool's error from this function at once; the tools rendered so far are
      // discarded.
      SORVANE_TRY(ChatCompletionTool tool, render_openai_tool(t));
      tools.push_back(std::move(tool));
    }
    out.tools = std::move(tools);
  }

  out.model = request.model;

  out.temperature = take_optional_f64(extras, "temperature");
  if (out.temperature.is_absent() && request.temperature) out.temperature = *request.temperature;

  // Records that the extras gave a usable answer, null included. The limit 4294967295 still fits;
  // 4294967296, a negative number or a fraction does not count, and the neutral limit applies.
  bool max_tokens_taken = false;
  if (const json::Value* v = extras.take("max_tokens")) {
    if (v->is_null()) {
      out.max_tokens.set_null();
      max_tokens_taken = true;
    } else if (v->is_number() && v->number_kind() == json::NumberKind::U64 &&
               v->u64() <= std::numeric_limits<std::uint32_t>::max()) {
      out.max_tokens = static_cast<std::uint32_t>(v->u64());
      max_tokens_taken = true;
    }
  }
  // "max_completion_tokens" is only looked up, not taken, so it goes out with the leftovers. The
  // neutral limit is then held back, which avoids sending two limits of which one was not asked
  // for.
  if (!max_tokens_taken && request.max_tokens && !extras.contains("max_completion_tokens"))
    out.max_tokens = *request.max_tokens;

  out.top_p = take_optional_f64(extras, "top_p");
  if (out.top_p.is_absent() && request.top_p) out.top_p = *request.top_p;

  // Null, one string and a list of strings are all usable. Anything else leaves the field absent,
  // and the neutral stop list is used if it has entries.
  if (const json::Value* v = extras.take("stop")) {
    if (v->is_null())
      out.stop.set_null();
    else if (v->is_string())
      out.stop = ChatCompletionStop(v->as_string());
    else if (auto list = gateway::read_extra<std::vector<std::string>>(*v))
      out.stop = ChatCompletionStop(std::move(*list));
  }
  if (out.stop.is_absent() && !request.stop.empty()) out.stop = ChatCompletionStop(request.stop);

  // Set only for a streaming request; otherwise the key is omitted instead of being written as
  // false.
  if (request.stream) out.stream = true;

  if (const json::Value* v = extras.take("stream_options")) {
    if (v->is_null())
      out.stream_options.set_null();
    else if (auto o = gateway::read_extra<ChatCompletionStreamOptions>(*v))
      out.stream_options = std::move(*o);
  }
  // An explicit null or a readable object from the extras wins, even if it says nothing of usage;
  // the neutral flag applies only when neither was found.
  if (out.stream_options.is_absent() && request.include_usage)
    out.stream_options = ChatCompletionStreamOptions{request.include_usage, {}};

  // A value that does not read leaves the field empty, so the neutral choice replaces it;
  // "response_format" below works the same way.
  if (const json::Value* v = extras.take("tool_choice")) out.tool_choice = gateway::read_extra<ChatCompletionToolChoiceOption>(*v);
  if (!out.tool_choice && request.tool_choice) out.tool_choice = neutral_tool_choice(*request.tool_choice);

  if (const json::Value* v = extras.take("response_format")) out.response_format = gateway::read_extra<ChatCompletionResponseFormat>(*v);
  if (!out.response_format && request.response_format)
    out.response_format = neutral_response_format(*request.response_format);

  // A value that is neither null nor a string is dropped, and the neutral effort takes its place
  // if there is one.
  if (const json::Value* v = extras.take("reasoning_effort")) {
    if (v->is_null())
      out.reasoning_effort.set_null();
    else if (v->is_string())
      out.reasoning_effort = v->as_string();
  }
  if (out.reasoning_effort.is_absent() && request.reasoning && request.reasoning->effort)
    out.reasoning_effort = *request.reasoning->effort;

  // Must stay behind the last take: a key with a typed field that is still in the extras at this
  // point would be sent as an unknown key too.
  out.extra_fields = extras.leftovers();
  return out;
}

}  // namespace sorvane::openai_compat
