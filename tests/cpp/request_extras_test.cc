// Pass-through extras: filing, the openai_compat merge, and role mapping.
#include <gtest/gtest.h>

#include <optional>

#include "gateway/anthropic/protocol.h"
#include "gateway/openai_compat/protocol.h"
#include "gateway/types/extras.h"
#include "gateway/types/extras_view.h"
#include "gateway/types/request.h"
#include "json/reader.h"
#include "json/value.h"

namespace sorvane::gateway {
namespace {

// Checks how pass-through JSON keys are filed by namespace, merged for one protocol and provider,
// and then taken out key by key, and how role strings map to gateway roles. obj parses a literal
// and text serialises an object back, so expectations are JSON strings in which key order counts.
// Extras holds a value per namespace, collect_extras merges the relevant ones into an object, and
// MergedExtras presents the same merge as a view that has to agree with that object. obj needs
// valid JSON with an object at the top, since it uses the parse result unchecked.
json::Object obj(const char* text) { return json::parse_value(text)->as_object(); }
std::string text(const json::Object& o) { return json::to_text(json::Value(o)); }

TEST(RequestExtras, FilingEmptyObjectAddsNoNamespace) {
  EXPECT_TRUE(file_extras(openai_compat::kProtocol, json::Object{}).empty());
  Extras e = file_extras(openai_compat::kProtocol, obj(R"({"b":1,"a":2})"));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e.begin()->name, "openai_compat");
  // `b` stays ahead of `a`: keys inside a namespace keep the order they came in, unlike the
  // namespaces themselves, which are sorted.
  EXPECT_EQ(json::to_text(e.begin()->value), R"({"b":1,"a":2})");
}

TEST(RequestExtras, NamespacesStaySorted) {
  Extras e;
  e.file("openai_compat", obj(R"({"a":1})"));
  e.file("anthropic", obj(R"({"b":1})"));
  e.file("deepseek", obj(R"({"c":1})"));
  // Filing an empty object leaves no entry behind, so `zz` is missing from the names below.
  e.file("zz", json::Object{});
  std::vector<std::string> names;
  for (const auto& n : e) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "deepseek", "openai_compat"}));
  EXPECT_NE(e.find("deepseek"), nullptr);
  EXPECT_EQ(e.find("deepsee"), nullptr);
}

TEST(RequestExtras, CollectMergesProviderOverOpenAiCompat) {
  Extras e;
  e.file("openai_compat", obj(R"({"a":1,"b":2})"));
  e.file("deepseek", obj(R"({"b":3,"c":4})"));
  e.file("anthropic", obj(R"({"b":5,"d":6})"));
  struct Case {
    const char* provider;
    const char* merged;
  };
  // For deepseek the merge starts from a:1, b:2; b becomes 3 in its place and c is appended. With
  // anthropic as provider its namespace is left out, because it belongs to another protocol, and
  // openai has no namespace to add.
  for (const Case& c : {Case{"deepseek", R"({"a":1,"b":3,"c":4})"}, Case{"anthropic", R"({"a":1,"b":2})"},
                        Case{"openai", R"({"a":1,"b":2})"}})
    EXPECT_EQ(text(collect_extras(e, openai_compat::kProtocol, c.provider)), c.merged) << c.provider;

  Extras only_provider;
  only_provider.file("deepseek", obj(R"({"x":1})"));
  EXPECT_EQ(text(collect_extras(only_provider, openai_compat::kProtocol, "deepseek")), R"({"x":1})");
  EXPECT_EQ(text(collect_extras(Extras{}, openai_compat::kProtocol, "deepseek")), "{}");
}

// One rule for both protocols: the protocol's namespace, the provider's merged over it, never
// another protocol's; taking the keys over gives what copying them gives, a provider named like
// the protocol included (its namespace is read once).
TEST(RequestExtras, CollectIsOneRuleKeyedByProtocol) {
  Extras e;
  e.file("openai_compat", obj(R"({"a":1,"b":2})"));
  e.file("deepseek", obj(R"({"b":3,"c":4})"));
  e.file("anthropic", obj(R"({"b":5,"d":6})"));
  struct Case {
    Protocol protocol;
    const char* provider;
    const char* merged;
  };
  // In the second row the base is b:5, d:6. The provider's b overwrites the value but keeps the
  // first position, and c goes to the end, giving b, d, c.
  for (const Case& c : {Case{openai_compat::kProtocol, "openai_compat", R"({"a":1,"b":2})"},
                        Case{anthropic::kProtocol, "deepseek", R"({"b":3,"d":6,"c":4})"},
                        Case{anthropic::kProtocol, "anthropic", R"({"b":5,"d":6})"},
                        Case{anthropic::kProtocol, "openai_compat", R"({"b":5,"d":6})"}}) {
    EXPECT_EQ(text(collect_extras(e, c.protocol, c.provider)), c.merged) << c.provider;
    // A fresh copy for each row, because collecting from an rvalue may empty it and `e` is needed
    // again.
    Extras taken = e;
    EXPECT_EQ(text(collect_extras(std::move(taken), c.protocol, c.provider)), c.merged) << c.provider;
  }
  EXPECT_EQ(file_extras(anthropic::kProtocol, obj(R"({"x":1})")).find("anthropic")->as_object().size(), 1u);
  EXPECT_TRUE(file_extras(anthropic::kProtocol, json::Object{}).empty());
}

// The renderers' view of the merged extras agrees with the merged object under the same steps:
// the keys it holds, a take (the last entry moving into the taken place), a key appended, and the
// leftovers in their order.
TEST(RequestExtras, MergedViewAgreesWithTheMergedObject) {
  Extras e;
  e.file("openai_compat", obj(R"({"a":1,"b":2,"e":7})"));
  e.file("deepseek", obj(R"({"b":3,"c":4})"));
  e.file("anthropic", obj(R"({"b":5,"d":6,"f":8})"));
  // A provider namespace that holds a number, to check that the object and the view both pass over
  // it.
  e.set("groq", json::Value(5));
  struct Case {
    Protocol protocol;
    const char* provider;
  };
  for (const Case& c : {Case{openai_compat::kProtocol, "openai_compat"}, Case{openai_compat::kProtocol, "deepseek"},
                        Case{openai_compat::kProtocol, "groq"}, Case{openai_compat::kProtocol, "anthropic"},
                        Case{anthropic::kProtocol, "deepseek"}, Case{anthropic::kProtocol, "anthropic"},
                        Case{anthropic::kProtocol, "openai_compat"}, Case{anthropic::kProtocol, "none"}}) {
    SCOPED_TRACE(c.provider);
    // The object and the view have to go through the same steps in the same order; a step applied
    // to one alone would make the final comparison meaningless.
    json::Object merged = collect_extras(e, c.protocol, c.provider);
    MergedExtras view(e, c.protocol, c.provider);
    for (const char* key : {"a", "b", "c", "d", "x"}) {
      EXPECT_EQ(view.contains(key), merged.contains(key)) << key;
      EXPECT_EQ(merged_extras_hold(e, c.protocol, c.provider, key), merged.contains(key)) << key;
    }
    std::optional<json::Value> taken = merged.take("b");
    const json::Value* seen = view.take("b");
    // The object returns an optional and the view a pointer, so null has to match an empty
    // optional before the values are compared.
    ASSERT_EQ(seen != nullptr, taken.has_value());
    if (seen) EXPECT_EQ(*seen, *taken);
    merged.put("top_k", json::Value(3));
    view.append("top_k", json::Value(3));
    // For openai_compat as both protocol and provider: a, b, e loses b and becomes a, e; top_k is
    // appended; taking a moves the last entry into its place and leaves top_k, e.
    merged.take("a");
    view.take("a");
    EXPECT_EQ(text(view.leftovers()), text(merged));
  }
}

TEST(RequestExtras, NamespaceThatIsNotAnObjectAddsNothing) {
  Extras e;
  e.set("openai_compat", json::Value(5));
  e.file("p", obj(R"({"k":true})"));
  // The number filed for the protocol is skipped without an error, and the provider's keys still
  // come through.
  EXPECT_EQ(text(collect_extras(e, openai_compat::kProtocol, "p")), R"({"k":true})");
}

TEST(RequestExtras, TakingFromMergedObjectMovesLastEntry) {
  json::Object o = obj(R"({"a":1,"temperature":2,"b":3,"c":4})");
  EXPECT_TRUE(o.take("temperature").has_value());
  // c, the last entry, fills the place of `temperature`, so the order becomes a, c, b. Code that
  // takes keys cannot count on the rest keeping their order.
  EXPECT_EQ(text(o), R"({"a":1,"c":4,"b":3})");
  EXPECT_FALSE(o.take("nope").has_value());
  EXPECT_EQ(text(o), R"({"a":1,"c":4,"b":3})");
}

TEST(RequestRoles, ParseOpenAiRole) {
  // `kept` holds the original text when the role alone would lose it, and is empty for the four
  // names that map directly.
  struct Case {
    const char* text;
    GatewayRole role;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"system", GatewayRole::System, std::nullopt},   {"user", GatewayRole::User, std::nullopt},
      {"assistant", GatewayRole::Assistant, std::nullopt}, {"tool", GatewayRole::Tool, std::nullopt},
      {"developer", GatewayRole::System, "developer"}, {"Developer", GatewayRole::User, "Developer"},
      {"", GatewayRole::User, ""},                     {"function", GatewayRole::User, "function"},
      {" user", GatewayRole::User, " user"},
  };
  for (const Case& c : cases) {
    // Matching is exact: `developer` becomes System, while `Developer` and ` user` fall back to
    // User like any unknown role, with their text kept.
    ParsedRole p = parse_openai_role(c.text);
    EXPECT_EQ(p.role, c.role) << c.text;
    EXPECT_EQ(p.kept, c.kept) << c.text;
  }
}

}  // namespace
}  // namespace sorvane::gateway
