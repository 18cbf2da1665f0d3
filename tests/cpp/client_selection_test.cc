#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/selection.h"

namespace sorvane::client {
namespace {

using Names = std::vector<std::string>;

struct SelectionCase {
  const char* label;
  std::string model;
  std::optional<Names> models;
  // Either the accepted list or the refusal text.
  std::optional<Names> names;
  bool from_models = false;
  std::string message;
};

TEST(ClientSelection, RequestedModelsTable) {
  const std::vector<SelectionCase> cases = {
      // The checks in their order: empty models first, even when model is also set.
      {"models empty, model set", "openai/gpt-5", Names{}, {}, false, "models must not be empty"},
      {"models empty alone", "", Names{}, {}, false, "models must not be empty"},
      {"both set", "openai/gpt-5", Names{"a"}, {}, false, "both model and models are set; use exactly one"},
      {"neither", "", std::nullopt, {}, false, "either model or models is required"},
      {"model alone", "openai/gpt-5", std::nullopt, Names{"openai/gpt-5"}, false, ""},
      {"model kept verbatim", " OpenAI/GPT-5 ", std::nullopt, Names{" OpenAI/GPT-5 "}, false, ""},
      // An empty model counts as not set.
      {"empty model with models", "", Names{"a"}, Names{"a"}, true, ""},
      {"duplicates keep first", "", Names{"a", "b", "a"}, Names{"a", "b"}, true, ""},
      {"entries not judged here", "", Names{"", "x", ""}, Names{"", "x"}, true, ""},
      {"exactly eight", "", Names{"1", "2", "3", "4", "5", "6", "7", "8"},
       Names{"1", "2", "3", "4", "5", "6", "7", "8"}, true, ""},
      {"nine with a repeat", "", Names{"1", "2", "3", "4", "1", "5", "6", "7", "8"},
       Names{"1", "2", "3", "4", "5", "6", "7", "8"}, true, ""},
      {"nine distinct", "", Names{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}, false,
       "models must not exceed 8 candidates"},
      {"many repeats of one", "", Names(100, "a"), Names{"a"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = requested_models(c.model, c.models);
    if (c.names) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->names, *c.names);
      EXPECT_EQ(r->from_models, c.from_models);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace sorvane::client
