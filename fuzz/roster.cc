// A roster file's text through what building a client does with it: loaded alone and merged
// over a small base roster (a provider of the file replacing one of the base), each held to the
// whole-roster checks.
#include <span>

#include "fuzz_support.h"
#include "registry/check.h"
#include "registry/load.h"

using namespace sorvane;
using namespace sorvane::registry;

namespace {

constexpr std::string_view kBase =
    "providers:\n"
    "  openai:\n"
    "    base_url: https://api.openai.com/v1\n"
    "    env_api_key: OPENAI_API_KEY\n"
    "    models:\n"
    "      openai/gpt-4o: {supported_apis: [{api: openai_compat_chat_completions}]}\n"
    "  local:\n"
    "    base_url: http://127.0.0.1:8080/v1\n"
    "    auth: none\n"
    "    models: {local/m: {supported_apis: [{api: anthropic_messages}], capabilities: {max_output_tokens: 8}}}\n";

// Loads and checks; true when the sources loaded.
bool load_and_check(std::span<const RosterSource> sources) {
  auto loaded = load_roster(sources);
  if (!loaded) return false;
  const Registry& registry = loaded->registry;
  (void)check_roster(registry);
  for (std::string_view name : registry.sorted_provider_names())
    fuzz::check(registry.find_provider(name) != nullptr, "a listed provider is not found", name);
  for (std::string_view key : registry.sorted_model_keys()) {
    const ModelSpec* model = registry.find_model(key);
    fuzz::check(model != nullptr, "a listed model is not found", key);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const RosterSource alone[] = {{"roster.yaml", text}};
  if (!load_and_check(alone)) return 0;
  const RosterSource merged[] = {{"specs.yaml", kBase}, {"roster.yaml", text}};
  fuzz::check(load_and_check(merged), "a roster that loads alone does not load over the base roster");
  return 0;
}
