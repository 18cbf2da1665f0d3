/*
 * Turns a neutral gateway request into an Anthropic MessagesRequest, or into the first error met.
 * Checks over the whole request run first, then the messages become turns and a system prompt,
 * block by block, and the remaining fields are filled in. Values from the request's extras replace
 * the neutral ones for several fields. Each such key is taken out of the extras as it is used, and
 * what remains at the end is sent as extra fields, so that final step has to come last.
 */
#include "gateway/anthropic/api/messages/renderer.h"

#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/anthropic/protocol.h"
#include "gateway/types/extras_read.h"
#include "gateway/types/extras_view.h"
#include "json/reader.h"

namespace sorvane::anthropic {

namespace {

using gateway::GatewayMessage;
using gateway::GatewayRequest;
using gateway::GatewayRole;

// These texts are returned as not_implemented errors. Errors that quote the caller's own values,
// such as bad tool arguments, are built where they occur and returned as invalid_input.
constexpr std::string_view kAudioRefusal = "an audio block on the anthropic renderer";
constexpr std::string_view kRequestCacheRefusal = "a request-level cache hint on the anthropic renderer";
constexpr std::string_view kThinkingToolRefusal =
    "extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn holding a "
    "tool call to open with its own signed thinking block, and chat completions has no field to carry one back";
constexpr std::string_view kInlineBytesRefusal = "inline bytes with no media type on the anthropic renderer";
constexpr std::string_view kExclusionRefusal = "a reasoning exclusion with no thinking mode on the anthropic renderer";
constexpr std::string_view kLateSystemRefusal =
    "a system message after the conversation has started on the anthropic renderer";
constexpr std::string_view kSchemaRefusal = "a tool with no arguments schema on the anthropic renderer";
constexpr std::string_view kJsonObjectRefusal = "a schema-less json_object response format on the anthropic renderer";

// ---- pre-checks --------------------------------------------------------------------------------

// Whether `pred` holds for a block of some message, looking at each message's own blocks and
// at the blocks directly inside its tool results (one level, no deeper).
template <class Pred>
bool any_shallow_block(const GatewayRequest& request, Pred&& pred) {
  for (const GatewayMessage& m : request.messages) {
    for (const gateway::ContentBlock& b : m.content) {
      // A tool result is itself tested before the blocks inside it.
      if (pred(b)) return true;
      if (const auto* r = std::get_if<gateway::ToolResultBlock>(&b))
        for (const gateway::ContentBlock& inner : r->content)
          if (pred(inner)) return true;
    }
  }
  return false;
}

// URL and provider file sources give false, as only inline data has to state its own media type
// here.
bool has_unnamed_bytes(const gateway::MediaSource& source) {
  const auto* b = std::get_if<gateway::Base64Source>(&source);
  return b && b->media_type.empty();
}

// Thinking is on when reasoning is not switched off and is either switched on or given an
// effort or a budget.
bool thinking_is_on(const std::optional<gateway::GatewayReasoning>& r) {
  // `enabled` has three states, and unset passes the first test. An effort with `enabled` unset
  // counts as on; a budget with `enabled` false counts as off.
  return r && r->enabled != false && (r->enabled == true || r->effort || r->budget);
}

// Returns the first reason that applies, so the order of the checks decides which text a request
// with several problems gets. An audio block without a media type is reported as audio, not as
// unnamed bytes.
std::optional<std::string_view> refusal_of(const GatewayRequest& request) {
  if (any_shallow_block(request, [](const gateway::ContentBlock& b) {
        return std::holds_alternative<gateway::AudioBlock>(b.variant());
      }))
    return kAudioRefusal;
  if (request.cache) return kRequestCacheRefusal;
  // A request kept in this wire's shape carries its own thinking blocks; one lifted from another
  // wire's shape cannot.
  const bool lifted = !request.source || request.source->protocol != kProtocol;
  if (lifted && thinking_is_on(request.reasoning)) {
    for (const GatewayMessage& m : request.messages) {
      if (m.role != GatewayRole::Assistant) continue;
      // Each assistant message is judged alone: a reasoning block in an earlier turn does not make
      // up for one missing beside a tool call in this turn.
      bool call = false, reasoning = false;
      for (const gateway::ContentBlock& b : m.content) {
        call = call || std::holds_alternative<gateway::ToolCallBlock>(b.variant());
        reasoning = reasoning || std::holds_alternative<gateway::ReasoningBlock>(b.variant());
      }
      if (call && !reasoning) return kThinkingToolRefusal;
    }
  }
  if (any_shallow_block(request, [](const gateway::ContentBlock& b) {
        if (const auto* i = std::get_if<gateway::ImageBlock>(&b)) return has_unnamed_bytes(i->source);
        if (const auto* a = std::get_if<gateway::AudioBlock>(&b)) return has_unnamed_bytes(a->source);
        if (const auto* d = std::get_if<gateway::DocumentBlock>(&b)) return has_unnamed_bytes(d->source);
        return false;
      }))
    return kInlineBytesRefusal;
  // Tests whether `exclude` is present, not its value. It can be sent only as the `display` of a
  // thinking configuration, and neutral_thinking builds one with that field only for a budget or
  // for `enabled` true. In the other cases the setting would be lost, so the request is refused.
  // An effort alone does not help, because it travels in the output configuration.
  if (const auto& r = request.reasoning; r && r->exclude && (r->enabled == false || (!r->enabled && !r->budget)))
    return kExclusionRefusal;
  return std::nullopt;
}

// ---- blocks --------------------------------------------------------------------------------

// Decodes the UTF-8 character at `i` (valid UTF-8 assumed) and advances `i` past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte tells how many continuation bytes follow: 0xF0 and up three, 0xE0 and up two,
  // otherwise one.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask drops the length bits of the lead byte. For E2 80 A8, `extra` is 2 and the mask 0x0F,
  // leaving 2; the loop then gives 0x80 and 0x2028, the line separator.
  char32_t cp = c & (0x3F >> extra);
  // The size test stops the loop at the end of the view if the last character is cut short.
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty string is blank too, which render_tool_use relies on for calls without arguments.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_unicode_space(next_char(s, i))) return false;
  return true;
}

ClientError bad_arguments(const gateway::ToolCallBlock& call, std::string_view what) {
  std::string m;
  // The 80 is room for the fixed words; a longer message would still be correct, as the string
  // grows when needed.
  m.reserve(80 + call.id.size() + call.name.size() + call.arguments.size());
  m.append("tool call '").append(call.id).append("' to '").append(call.name).append("' has arguments that are ");
  m.append(what).append(", which Anthropic requires: ").append(call.arguments);
  return ClientError::invalid_input(std::move(m));
}

Result<ToolUseBlock> render_tool_use(const gateway::ToolCallBlock& call) {
  ToolUseBlock out;
  out.id = call.id;
  out.name = call.name;
  // Has to come before parsing, since blank text is not valid JSON. Empty arguments become {},
  // while "{" fails as not JSON and "[1]" fails as not an object.
  if (is_blank(call.arguments)) {
    out.input = json::Value(json::Object());
    return out;
  }
  auto parsed = json::parse_value(call.arguments);
  if (!parsed.ok()) return err(bad_arguments(call, "not JSON"));
  if (!parsed->is_object()) return err(bad_arguments(call, "valid JSON but not an object"));
  out.input = std::move(parsed).value();
  return out;
}

// Names the block by its "type" string when it has one, otherwise by its whole JSON text, so the
// caller can still recognise it.
ClientError opaque_refusal(const json::Value& kept) {
  std::string name;
  const json::Value* type = kept.is_object() ? kept.as_object().find("type") : nullptr;
  if (type && type->is_string())
    name = type->as_string();
  else
    name = json::to_text(kept);
  std::string m;
  m.reserve(100 + name.size());
  m.append("a '").append(name).append(
      "' content block has no Anthropic form: it came from another protocol and Anthropic would reject it");
  return ClientError::invalid_input(std::move(m));
}

json::ThreeState<CacheControl> cache_marker(const std::optional<gateway::CacheHint>& hint) {
  if (!hint) return {};
  return ephemeral_cache_control(*hint);
}

// Renders `blocks` in order into `out`: blocks without an Anthropic form are left out, the first
// refusal ends everything.
Result<void> render_blocks(const std::vector<gateway::ContentBlock>& blocks, std::vector<ContentBlock>& out) {
  // Counts what `out` already holds, because render_turn and render_system append the blocks of
  // several messages to one vector.
  out.reserve(out.size() + blocks.size());
  for (const gateway::ContentBlock& b : blocks) {
    // On an error the blocks already appended stay in `out`; the callers return at once and drop
    // the vector.
    SORVANE_TRY(std::optional<ContentBlock> block, render_anthropic_content_block(b));
    if (block) out.push_back(std::move(*block));
  }
  return {};
}

// One plain text block (no cache marker, no unknown keys) stands for the whole list as a text.
bool is_plain_text(const std::vector<ContentBlock>& blocks) {
  if (blocks.size() != 1) return false;
  const auto* t = std::get_if<TextBlock>(&blocks.front());
  return t && t->cache_control.is_absent() && t->extra_fields.empty();
}

// The same question as is_plain_text, asked of a neutral list before it is rendered.
bool is_plain_neutral_text(const std::vector<gateway::ContentBlock>& blocks) {
  if (blocks.size() != 1) return false;
  const auto* t = std::get_if<gateway::TextBlock>(&blocks.front());
  return t && !t->cache;
}

// Calls render_blocks for content that is not plain text, which comes back here for a result
// nested inside a result. An error at any depth fails the whole result; empty content gives an
// empty list.
Result<ToolResultBlock> render_tool_result(const gateway::ToolResultBlock& result) {
  ToolResultBlock out;
  out.tool_use_id = result.call_id;
  if (is_plain_neutral_text(result.content)) {
    out.content = ToolResultContent(std::get<gateway::TextBlock>(result.content.front()).text);
  } else {
    std::vector<ContentBlock> inner;
    SORVANE_TRY_VOID(render_blocks(result.content, inner));
    out.content = ToolResultContent(std::move(inner));
  }
  if (result.is_error) out.is_error = true;
  return out;
}

std::optional<ContentBlock> render_reasoning(const gateway::ReasoningBlock& r) {
  // Reasoning that came from another protocol is left out without an error, unlike an opaque
  // block, which is refused.
  if (r.provenance != kProtocol.name()) return std::nullopt;
  if (const auto* t = std::get_if<gateway::ReasoningText>(&r.detail))
    return ContentBlock(ThinkingBlock{t->text, t->signature, {}});
  if (const auto* e = std::get_if<gateway::ReasoningEncrypted>(&r.detail))
    return ContentBlock(RedactedThinkingBlock{e->data, {}});
  return std::nullopt;  // a summary
}

// ---- turns and system prompt ---------------------------------------------------------------

// One turn from the messages [first, last) of one group.
Result<RequestMessage> render_turn(const std::vector<GatewayMessage>& messages, std::size_t first, std::size_t last,
                                   std::string_view provider) {
  // The first message supplies the extras and the role for the whole group. A content override in
  // a later message cannot be missed here, since the caller gives a tool message with one its own
  // turn.
  const GatewayMessage& lead = messages[first];
  gateway::MergedExtras extras(lead.extras, kProtocol, provider);
  RequestMessage out;

  const json::Value* role = extras.take("role");
  // A role in the extras counts only if it is a string. Otherwise every role but Assistant becomes
  // "user", tool messages included.
  if (role && role->is_string())
    out.role = role->as_string();
  else
    out.role = lead.role == GatewayRole::Assistant ? "assistant" : "user";

  std::optional<MessageContent> override_content =
      gateway::take_extra(extras, "content", &message_content_from_value);

  // An override stands for one message's content, so it is used only when the group is a single
  // message; that message's own blocks are then not rendered.
  if (override_content && last - first == 1) {
    out.content = std::move(*override_content);
  } else {
    std::vector<ContentBlock> blocks;
    // Blocks of the whole group go into one list: three tool messages with one result each give
    // one turn with three blocks.
    for (std::size_t i = first; i < last; ++i) SORVANE_TRY_VOID(render_blocks(messages[i].content, blocks));
    if (is_plain_text(blocks))
      out.content = MessageContent(std::move(std::get<TextBlock>(blocks.front()).text));
    else
      out.content = MessageContent(std::move(blocks));
  }
  // Read after `role` and `content` have been taken, so that neither is sent a second time as an
  // extra field.
  out.extra_fields = extras.leftovers();
  return out;
}

// The system prompt of the leading system messages [0, count), or none.
Result<std::optional<SystemPrompt>> render_system(const std::vector<GatewayMessage>& messages, std::size_t count) {
  std::size_t total = 0;
  // Ends up at the first block of the last message that has content. It is used only when the
  // total is 1, where that is the one block there is, even if empty system messages surround it.
  const gateway::ContentBlock* only = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    total += messages[i].content.size();
    if (!messages[i].content.empty()) only = &messages[i].content.front();
  }
  // No messages and messages without blocks both mean that no system prompt is sent.
  if (total == 0) return std::optional<SystemPrompt>();
  if (total == 1) {
    const auto* t = std::get_if<gateway::TextBlock>(only);
    // A cache hint needs the block form, as a plain string has nowhere to carry the marker.
    if (t && !t->cache) return std::optional<SystemPrompt>(SystemPrompt(t->text));
  }
  std::vector<ContentBlock> blocks;
  for (std::size_t i = 0; i < count; ++i) SORVANE_TRY_VOID(render_blocks(messages[i].content, blocks));
  return std::optional<SystemPrompt>(SystemPrompt(std::move(blocks)));
}

// ---- tools, tool choice, thinking, output configuration ------------------------------------

std::optional<ToolChoice> neutral_tool_choice(const GatewayRequest& request) {
  using Kind = gateway::GatewayToolChoice::Kind;
  // An unset `parallel_tool_calls` does not count as serial; only an explicit false does.
  const bool serial = request.parallel_tool_calls == false;
  ToolChoice choice;
  // The alternatives are set and inspected through the variant base of ToolChoice, by index
  // constant.
  auto& v = static_cast<ToolChoice::variant&>(choice);
  if (request.tool_choice) {
    switch (request.tool_choice->kind) {
      case Kind::Auto: v.emplace<ToolChoice::kAuto>(); break;
      case Kind::None: v.emplace<ToolChoice::kNone>(); break;
      case Kind::Required: v.emplace<ToolChoice::kAny>(); break;
      case Kind::Named: v.emplace<ToolChoice::kTool>().name = request.tool_choice->name; break;
    }
  } else if (serial && !request.tools.empty()) {
    // The ban on parallel calls is a field of the tool choice, so a choice has to be sent to carry
    // it even though the caller named none. Without tools there is nothing to restrict and none is
    // sent.
    v.emplace<ToolChoice::kAuto>();
  } else {
    return std::nullopt;
  }
  if (serial) {
    switch (v.index()) {
      case ToolChoice::kAuto: std::get<ToolChoice::kAuto>(v).disable_parallel_tool_use = true; break;
      case ToolChoice::kAny: std::get<ToolChoice::kAny>(v).disable_parallel_tool_use = true; break;
      case ToolChoice::kTool: std::get<ToolChoice::kTool>(v).disable_parallel_tool_use = true; break;
      // The None choice is left as it is, since it allows no calls that could run in parallel.
      default: break;
    }
  }
  return choice;
}

// Gives no configuration for an effort alone; neutral_output_config sends that. The tests run from
// the strongest setting down: an explicit off beats a budget, and a budget beats a plain on. With
// `enabled` true and a budget of 2048 the result is ThinkingEnabled with 2048, not
// ThinkingAdaptive.
std::optional<ThinkingConfig> neutral_thinking(const std::optional<gateway::GatewayReasoning>& r) {
  if (!r) return std::nullopt;
  std::optional<std::string> display;
  // An unset `exclude` leaves `display` unset, which differs from false, sent as "summarized".
  if (r->exclude) display = *r->exclude ? "omitted" : "summarized";
  if (r->enabled == false) return ThinkingConfig(ThinkingDisabled{});
  if (r->budget) return ThinkingConfig(ThinkingEnabled{*r->budget, std::move(display), {}});
  if (r->enabled == true) return ThinkingConfig(ThinkingAdaptive{std::move(display), {}});
  return std::nullopt;
}

Result<std::optional<OutputConfig>> neutral_output_config(const GatewayRequest& request) {
  using Kind = gateway::GatewayResponseFormat::Kind;
  std::optional<OutputFormat> format;
  if (const auto& f = request.response_format) {
    // JsonObject carries no schema to put in an OutputFormat, so it is refused. A kind that is
    // neither of these two leaves the format unset.
    if (f->kind == Kind::JsonObject) return err(ClientError::not_implemented(std::string(kJsonObjectRefusal)));
    if (f->kind == Kind::JsonSchema) format = OutputFormat{"json_schema", f->schema, {}};
  }
  std::optional<std::string> effort;
  if (request.reasoning && request.reasoning->effort) effort = *request.reasoning->effort;
  // With neither part set the whole field stays unset, rather than being sent as an empty object.
  if (!format && !effort) return std::optional<OutputConfig>();
  return std::optional<OutputConfig>(OutputConfig{std::move(format), std::move(effort), {}});
}

}  // namespace

CacheControl ephemeral_cache_control(const gateway::CacheHint& hint) { return CacheControl{"ephemeral", hint.ttl, {}}; }

Result<Source> render_anthropic_source(const gateway::MediaSource& source) {
  if (const auto* u = std::get_if<gateway::UrlSource>(&source)) return Source(UrlSource{u->url, {}});
  if (const auto* b = std::get_if<gateway::Base64Source>(&source))
    return Source(Base64Source{b->media_type, b->data, {}});
  // The remaining alternative. std::get throws on any other, so a new kind of source needs its own
  // branch above this line.
  const std::string& id = std::get<gateway::ProviderFileSource>(source).id;
  std::string m;
  m.reserve(96 + id.size());
  m.append("file reference '").append(id).append(
      "' was issued by another provider's files API, which Anthropic cannot resolve");
  return err(ClientError::invalid_input(std::move(m)));
}

Result<std::optional<ContentBlock>> render_anthropic_content_block(const gateway::ContentBlock& block) {
  using Out = std::optional<ContentBlock>;
  const gateway::ContentBlockVariant& v = block.variant();
  // The case numbers are positions in ContentBlockVariant. If its alternatives are reordered,
  // these have to change with them, or std::get throws for the mismatched type.
  switch (v.index()) {
    case 0: {  // text
      const auto& t = std::get<gateway::TextBlock>(v);
      return Out(TextBlock{t.text, cache_marker(t.cache), {}});
    }
    case 1: {  // image
      const auto& i = std::get<gateway::ImageBlock>(v);
      SORVANE_TRY(Source source, render_anthropic_source(i.source));
      return Out(ImageBlock{std::move(source), cache_marker(i.cache), {}});
    }
    case 2:  // audio: refused before rendering where it can be seen; left out deeper down
      // An empty optional means that the block is left out; render_blocks skips it and goes on.
      return Out();
    case 3: {  // document
      const auto& d = std::get<gateway::DocumentBlock>(v);
      SORVANE_TRY(Source source, render_anthropic_source(d.source));
      DocumentBlock out{std::move(source), {}, cache_marker(d.cache), {}};
      if (d.title) out.title = *d.title;
      return Out(std::move(out));
    }
    case 4: {  // tool_call
      SORVANE_TRY(ToolUseBlock use, render_tool_use(std::get<gateway::ToolCallBlock>(v)));
      return Out(std::move(use));
    }
    case 5: {  // tool_result
      SORVANE_TRY(ToolResultBlock result, render_tool_result(std::get<gateway::ToolResultBlock>(v)));
      return Out(std::move(result));
    }
    case 6:  // reasoning
      return render_reasoning(std::get<gateway::ReasoningBlock>(v));
    default:  // opaque
      // A block kept from another protocol fails the request instead of being dropped, so the
      // caller learns that its content cannot be sent.
      return err(opaque_refusal(std::get<gateway::OpaqueBlock>(v).value));
  }
}

Result<CustomTool> render_anthropic_tool(const gateway::GatewayTool& tool) {
  // Null stands for a missing schema here; no empty schema is made up in its place.
  if (tool.parameters.is_null()) return err(ClientError::not_implemented(std::string(kSchemaRefusal)));
  CustomTool out;
  out.name = tool.name;
  out.description = tool.description;
  out.input_schema = tool.parameters;
  out.strict = tool.strict;
  out.cache_control = cache_marker(tool.cache);
  return out;
}

Result<MessagesRequest> render_anthropic_request(const gateway::GatewayRequest& request, std::string_view provider,
                                                 std::optional<std::uint32_t> max_output_tokens) {
  // Runs before anything is rendered, so a refusal found here takes precedence over errors in
  // single blocks, such as bad tool arguments.
  if (auto refusal = refusal_of(request)) return err(ClientError::not_implemented(std::string(*refusal)));

  gateway::MergedExtras extras(request.extras, kProtocol, provider);

  const std::vector<GatewayMessage>& messages = request.messages;
  // Counts the system messages that open the request. They form the system prompt, and the turns
  // start at this index.
  std::size_t leading = 0;
  while (leading < messages.size() && messages[leading].role == GatewayRole::System) ++leading;
  // A system message after that point has no place among the turns, which are written as "user" or
  // "assistant" by default.
  for (std::size_t i = leading; i < messages.size(); ++i)
    if (messages[i].role == GatewayRole::System) return err(ClientError::not_implemented(std::string(kLateSystemRefusal)));

  MessagesRequest out;

  // Turns: one per message, except that consecutive tool messages share one "user" turn (a tool
  // message whose extras override its content stands alone).
  out.messages.reserve(messages.size() - leading);
  for (std::size_t i = leading; i < messages.size();) {
    // For tool, tool, assistant, tool with a content override, tool, this gives four turns: the
    // first two together, then the other three one by one. An overriding message neither starts a
    // group nor joins one.
    auto alone = [&](std::size_t k) {
      return messages[k].role != GatewayRole::Tool ||
             gateway::merged_extras_hold(messages[k].extras, kProtocol, provider, "content");
    };
    std::size_t end = i + 1;
    if (!alone(i))
      while (end < messages.size() && !alone(end)) ++end;
    SORVANE_TRY(RequestMessage turn, render_turn(messages, i, end, provider));
    out.messages.push_back(std::move(turn));
    // `end` is at least i + 1, so the loop advances and each message lands in exactly one turn.
    i = end;
  }

  SORVANE_TRY(std::optional<SystemPrompt> system, render_system(messages, leading));

  out.tools = gateway::take_extra(extras, "tools", &tools_from_value);
  // Neutral tools are rendered only when the extras give no list, so the two are not merged and a
  // missing schema is no error when the list is replaced.
  if (!out.tools && !request.tools.empty()) {
    std::vector<Tool> tools;
    tools.reserve(request.tools.size());
    for (const gateway::GatewayTool& t : request.tools) {
      SORVANE_TRY(CustomTool tool, render_anthropic_tool(t));
      tools.emplace_back(std::move(tool));
    }
    out.tools = std::move(tools);
  }

  // `top_k` is sent through the extras and leaves with the leftovers at the end. A value already
  // there wins over the neutral one.
  if (request.top_k && !extras.contains("top_k")) extras.append("top_k", json::Value(*request.top_k));

  out.model = request.model;

  // The caller's limit is used as given, without comparing it to the ceiling: 500 stays 500 with a
  // ceiling of 8192. The ceiling only fills in for a missing limit.
  if (request.max_tokens) {
    out.max_tokens = *request.max_tokens;
  } else if (max_output_tokens) {
    out.max_tokens = *max_output_tokens;
  } else {
    std::string m;
    m.reserve(120 + request.model.size());
    m.append("'").append(request.model).append(
        "' needs a max_tokens: Anthropic requires one and the roster documents no output ceiling for this model");
    return err(ClientError::invalid_input(std::move(m)));
  }

  // Replaces the rendered prompt as a whole. The system messages were still rendered above, so a
  // block refused there ends the request before this point.
  if (auto override_system = gateway::take_extra(extras, "system", &system_prompt_from_value))
    system = std::move(override_system);
  out.system = std::move(system);

  out.temperature = request.temperature;
  out.top_p = request.top_p;

  out.stop_sequences = gateway::take_extra<std::vector<std::string>>(extras, "stop_sequences");
  // An empty stop list leaves the field unset.
  if (!out.stop_sequences && !request.stop.empty()) out.stop_sequences = request.stop;

  if (request.stream) out.stream = true;

  out.tool_choice = gateway::take_extra(extras, "tool_choice", &tool_choice_from_value);
  // A choice from the extras is sent as it stands, so `parallel_tool_calls` is then not applied to
  // it.
  if (!out.tool_choice) out.tool_choice = neutral_tool_choice(request);

  out.thinking = gateway::take_extra(extras, "thinking", &thinking_config_from_value);
  // As with the tool choice, the neutral reasoning settings are not merged into an override.
  if (!out.thinking) out.thinking = neutral_thinking(request.reasoning);

  out.output_config = gateway::take_extra(extras, "output_config", &output_config_from_value);
  if (!out.output_config) {
    // Reached only without an override, so a json_object format is refused only when the extras do
    // not supply the output configuration.
    SORVANE_TRY(out.output_config, neutral_output_config(request));
  }

  // Has to follow the last take_extra and the `top_k` append: a key taken later would be sent
  // twice, and one appended later would be lost.
  out.extra_fields = extras.leftovers();
  return out;
}

}  // namespace sorvane::anthropic
