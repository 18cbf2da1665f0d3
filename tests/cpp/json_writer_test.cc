/*
 * Checks the two ways of building a JSON object: ObjectWriter, which adds keys and commas to text
 * in a buffer, and ObjectBuilder, which collects fields into a Value. With ObjectWriter the caller
 * writes the braces, and the value must follow its key directly. The builder is filled through the
 * json_object_put functions and is moved from by finish.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/defect.h"
#include "json/writer.h"

namespace sorvane::json {
namespace {

TEST(JsonTextFields, CommaRuleAndForms) {
  std::string out = new_text_buffer();
  out.push_back('{');
  ObjectWriter w(out);
  EXPECT_FALSE(w.has_members());
  // key writes the comma if one is due, the escaped name and the colon; the next append supplies
  // the value.
  w.key("s\"");
  append_string(out, "a\"b");
  write_optional_string_list_field(w, "l", std::vector<std::string>{"x", "y"});
  // An empty list and an absent one stay distinct: [] here, null for nullopt below.
  write_optional_string_list_field(w, "e", std::vector<std::string>{});
  write_optional_string_list_field(w, "ln", std::nullopt);
  EXPECT_TRUE(w.has_members());
  out.push_back('}');
  EXPECT_EQ(out, "{\"s\\\"\":\"a\\\"b\",\"l\":[\"x\",\"y\"],\"e\":[],\"ln\":null}");
}

TEST(JsonTextFields, AWriterInsideAnObjectWrittenElsewhereSharesItsCommaRule) {
  std::string out = "{";
  // The flag outlives the first writer, so the second one knows that a member is already there and
  // starts with a comma.
  bool first = true;
  {
    ObjectWriter w(out, first);
    write_optional_string_list_field(w, "a", std::nullopt);
  }
  EXPECT_FALSE(first);
  ObjectWriter w(out, first);
  w.key("b");
  out.append("{}}");
  EXPECT_EQ(out, "{\"a\":null,\"b\":{}}");
}

TEST(JsonTextFields, EmptyNestedObjectThenComma) {
  std::string out = "{";
  ObjectWriter outer(out);
  outer.key("inner");
  out.push_back('{');
  // The inner writer has its own comma state. Being empty, it leaves the outer one untouched,
  // which still puts a comma before "l".
  ObjectWriter inner(out);
  EXPECT_FALSE(inner.has_members());
  out.push_back('}');
  write_optional_string_list_field(outer, "l", std::nullopt);
  out.push_back('}');
  EXPECT_EQ(out, "{\"inner\":{},\"l\":null}");
}

TEST(JsonValueFields, PutForms) {
  ObjectBuilder b;
  json_object_put_tag(b, "type", "text");
  json_object_put_string(b, "s", "x");
  json_object_put_bool(b, "b", true);
  json_object_put_value(b, "j", Value(Object{{"k", 1}}));
  Value v = std::move(b).finish();
  EXPECT_EQ(to_text(v), "{\"type\":\"text\",\"s\":\"x\",\"b\":true,\"j\":{\"k\":1}}");
}

TEST(JsonValueFields, ExtraKeysReplaceInPlace) {
  ObjectBuilder b;
  json_object_put_tag(b, "type", "function");
  json_object_put_string(b, "id", "a");
  Object extras;
  extras.put("x", 1);
  extras.put("type", "override");
  extras.put("", 2);
  // "type" exists already, so it takes the new value in slot 0; "x" and the empty key, which
  // counts as an ordinary key, go to the end.
  json_object_put_extras(b, extras);
  EXPECT_EQ(to_text(std::move(b).finish()), "{\"type\":\"override\",\"id\":\"a\",\"x\":1,\"\":2}");
}

TEST(JsonValueFields, PutExtraNeedsPendingKey) {
  ObjectBuilder b;
  EXPECT_THROW(json_object_put_extra(b, Value(1)), Defect);
  b.set_pending_key("k");
  json_object_put_bool(b, "other", true);  // a field put empties the slot
  try {
    json_object_put_extra(b, Value(1));
    FAIL();
  } catch (const Defect& d) {
    EXPECT_STREQ(d.what(), "serialize_value called before serialize_key");
  }
  // The failed calls added nothing, so the builder still works. Using the pending key also clears
  // it, so each extra value needs its own set_pending_key.
  b.set_pending_key("k");
  json_object_put_extra(b, Value(1));
  EXPECT_FALSE(b.pending_key.has_value());
  EXPECT_EQ(to_text(std::move(b).finish()), "{\"other\":true,\"k\":1}");
}

TEST(JsonValueFields, StringList) {
  EXPECT_EQ(to_text(serialize_string_list_value({})), "[]");
  EXPECT_EQ(to_text(serialize_string_list_value({"a", "b"})), "[\"a\",\"b\"]");
  std::string out;
  serialize_string_list(out, {"a", "\n"});
  EXPECT_EQ(out, "[\"a\",\"\\n\"]");
}

}  // namespace
}  // namespace sorvane::json
