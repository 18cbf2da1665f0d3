#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/defect.h"
#include "json/writer.h"

namespace sorvane::json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JsonTextFields, CommaRuleAndForms) {
  std::string out = new_text_buffer();
  out.push_back('{');
  ObjectWriter w(out);
  write_string_field(w, "s", "a\"b");
  write_string_or_null_field(w, "sn", std::nullopt);
  write_optional_string_field(w, "os", ThreeState<std::string>::null());
  write_bool_field(w, "b", false);
  write_strict_field(w, ThreeState<bool>(true));
  write_u32_field(w, "u32", UINT32_MAX);
  write_u64_field(w, "u64", 0);
  write_f64_field(w, "f", 2);
  write_f64_field(w, "nan", kNaN);
  write_optional_f64_field(w, "of", std::optional<double>());
  write_optional_f64_field(w, "inf", ThreeState<double>(kInf));
  write_logprob_field(w, -0.000001);
  write_logprob_bytes_field(w, std::vector<std::uint8_t>{0, 255});
  write_json_value_field(w, "v", Value(Array{1, -1, 1.5}));
  write_json_or_null_field(w, "jn", std::nullopt);
  write_optional_string_list_field(w, "l", std::vector<std::string>{"x", "y"});
  write_optional_string_list_field(w, "ln", std::nullopt);
  write_json_map_entry(w, "", Value(1e2));
  out.push_back('}');
  EXPECT_EQ(out,
            "{\"s\":\"a\\\"b\",\"sn\":null,\"os\":null,\"b\":false,\"strict\":true,\"u32\":4294967295,"
            "\"u64\":0,\"f\":2.0,\"nan\":null,\"of\":null,\"inf\":null,\"logprob\":-1e-6,\"bytes\":[0,255],"
            "\"v\":[1,-1,1.5],\"jn\":null,\"l\":[\"x\",\"y\"],\"ln\":null,\"\":100.0}");
}

TEST(JsonTextFields, EmptyNestedObjectThenComma) {
  std::string out = "{";
  ObjectWriter outer(out);
  outer.key("inner");
  out.push_back('{');
  ObjectWriter inner(out);
  EXPECT_FALSE(inner.has_members());
  out.push_back('}');
  write_logprob_field(outer, 0.0);
  write_logprob_bytes_field(outer, std::nullopt);
  out.push_back('}');
  EXPECT_EQ(out, "{\"inner\":{},\"logprob\":0.0,\"bytes\":null}");
}

TEST(JsonValueFields, PutForms) {
  ObjectBuilder b;
  json_object_put_tag(b, "type", "text");
  json_object_put_string(b, "s", "x");
  json_object_put_optional_string(b, "os", std::nullopt);
  json_object_put_nullable_string(b, "ns", ThreeState<std::string>());
  json_object_put_bool(b, "b", true);
  json_object_put_strict(b, std::optional<bool>());
  json_object_put_u32(b, "u32", UINT32_MAX);
  json_object_put_optional_u32(b, "ou32", std::nullopt);
  json_object_put_u64(b, "u64", UINT64_MAX);
  json_object_put_optional_f64(b, "f", 1.0);
  json_object_put_optional_f64(b, "fn", kNaN);
  json_object_put_logprob(b, -kInf);
  json_object_put_logprob_bytes(b, std::vector<std::uint8_t>{});
  json_object_put_optional_json(b, "j", Value(Object{{"k", 1}}));
  Value v = std::move(b).finish();
  EXPECT_EQ(to_text(v),
            "{\"type\":\"text\",\"s\":\"x\",\"os\":null,\"ns\":null,\"b\":true,\"strict\":null,"
            "\"u32\":4294967295,\"ou32\":null,\"u64\":18446744073709551615,\"f\":1.0,\"fn\":null,"
            "\"logprob\":null,\"bytes\":[],\"j\":{\"k\":1}}");
  EXPECT_EQ(v.as_object().find("u32")->number_kind(), NumberKind::U64);
  EXPECT_EQ(v.as_object().find("f")->number_kind(), NumberKind::F64);
}

TEST(JsonValueFields, ExtraKeysReplaceInPlace) {
  ObjectBuilder b;
  json_object_put_tag(b, "type", "function");
  json_object_put_string(b, "id", "a");
  Object extras;
  extras.put("x", 1);
  extras.put("type", "override");
  extras.put("", 2);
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
  b.set_pending_key("k");
  json_object_put_extra(b, Value(1));
  EXPECT_FALSE(b.pending_key.has_value());
  EXPECT_EQ(to_text(std::move(b).finish()), "{\"other\":true,\"k\":1}");
}

TEST(JsonValueFields, StringList) {
  EXPECT_EQ(to_text(serialize_string_list_value({})), "[]");
  EXPECT_EQ(to_text(serialize_string_list_value({"a", "b"})), "[\"a\",\"b\"]");
}

}  // namespace
}  // namespace sorvane::json
