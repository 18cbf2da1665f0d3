/*
 * Checks the JSON value tree: the key order an Object keeps through put and take, how numbers are
 * classed, the compact text written, and copying. Order is the main concern, since to_text writes
 * members in the order the object holds them. Small objects are checked against literal key lists,
 * a large one against a simple vector model driven by the same calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/value.h"

namespace sorvane::json {
namespace {

std::vector<std::string> keys(const Object& o) {
  std::vector<std::string> k;
  for (const Member& m : o) k.push_back(m.key);
  return k;
}

TEST(JsonObject, PutReplacesInPlace) {
  Object o;
  o.put("a", 1);
  o.put("b", 2);
  o.put("c", 3);
  o.put("a", "x");
  EXPECT_EQ(keys(o), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*o.find("a"), Value("x"));
  EXPECT_EQ(to_text(Value(o)), "{\"a\":\"x\",\"b\":2,\"c\":3}");
}

TEST(JsonObject, TakeMovesLastEntryIntoPlace) {
  Object o;
  for (const char* k : {"type", "a", "text", "b", "c"}) o.put(k, 0);
  // "type" leaves slot 0 and the last key, "c", fills it, so removal shifts no other entry but
  // does change the order.
  auto t = o.take("type");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(keys(o), (std::vector<std::string>{"c", "a", "text", "b"}));
  EXPECT_FALSE(o.take("missing").has_value());
  EXPECT_EQ(keys(o), (std::vector<std::string>{"c", "a", "text", "b"}));
  o.take("b");  // the last entry: nothing moves
  EXPECT_EQ(keys(o), (std::vector<std::string>{"c", "a", "text"}));
  // take_entry hands back the key along with the value; "text", now last, moves into slot 0.
  auto e = o.take_entry("c");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->key, "c");
  EXPECT_EQ(keys(o), (std::vector<std::string>{"text", "a"}));
}

// Large objects switch to a hash index; the order rules must be the same as for small ones.
TEST(JsonObject, LargeObjectsKeepTheSameOrderRules) {
  Object big;
  std::vector<std::string> model;  // reference implementation of the order rules
  auto put = [&](const std::string& k, int v) {
    big.put(k, v);
    bool found = false;
    for (auto& m : model) found |= m == k;
    if (!found) model.push_back(k);
  };
  auto take = [&](const std::string& k) {
    bool had = big.take(k).has_value();
    for (std::size_t i = 0; i < model.size(); ++i)
      if (model[i] == k) {
        // The same rule as Object::take: the last key fills the gap. If the key is itself last, it
        // is assigned to itself and then popped.
        model[i] = model.back();
        model.pop_back();
        EXPECT_TRUE(had) << k;
        return;
      }
    EXPECT_FALSE(had) << k;
  };
  for (int i = 0; i < 200; ++i) put("k" + std::to_string(i), i);
  // 7 and 200 share no factor, so the 67 keys are distinct and each is present when taken; i = 30
  // takes k10.
  for (int i = 0; i < 200; i += 3) take("k" + std::to_string(i * 7 % 200));
  // This mixes the cases of put: k11 is still there and keeps its place, k0 was taken and goes to
  // the end, and k209 is new.
  for (int i = 0; i < 50; ++i) put("k" + std::to_string(i * 11 % 300), -i);
  // Some of these keys are already gone, k42 for one, so the model's not-found branch is used too.
  for (int i = 0; i < 100; i += 2) take("k" + std::to_string(i));
  EXPECT_EQ(keys(big), model);
  for (const auto& k : model) EXPECT_NE(big.find(k), nullptr) << k;
  EXPECT_EQ(big.find("k100000"), nullptr);
  // Lookups in the copy must work on their own, so each key is searched for again there, not just
  // listed.
  Object copy = big;
  EXPECT_EQ(keys(copy), model);
  for (const auto& k : model) EXPECT_EQ(*copy.find(k), *big.find(k));
}

TEST(JsonValue, NumbersKeepTheirKind) {
  EXPECT_EQ(Value(5).number_kind(), NumberKind::U64);
  EXPECT_EQ(Value(-5).number_kind(), NumberKind::I64);
  // The sign decides the kind, not the C++ type: a signed 7 is held as U64, and I64 is for
  // negative numbers.
  EXPECT_EQ(Value(std::int64_t{7}).number_kind(), NumberKind::U64);
  EXPECT_EQ(Value(1.0).number_kind(), NumberKind::F64);
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
  // A number above the int64_t range yields nullopt instead of wrapping to a negative one.
  EXPECT_EQ(Value(UINT64_MAX).get_i64(), std::nullopt);
  EXPECT_EQ(Value(-3).get_f64(), -3.0);
}

TEST(JsonValue, WritesCompactText) {
  Object inner;
  inner.put("q", "a\"b\\c\td\x01/\x7f\xc3\xa9");
  Object o;
  o.put("n", nullptr);
  o.put("t", true);
  o.put("f", false);
  o.put("u", UINT64_MAX);
  o.put("i", -42);
  o.put("d", 1e16);
  o.put("z", -0.0);
  o.put("arr", Array{1, 2.5, "x"});
  o.put("o", inner);
  o.put("empty", Object{});
  EXPECT_EQ(to_text(Value(o)),
            "{\"n\":null,\"t\":true,\"f\":false,\"u\":18446744073709551615,\"i\":-42,\"d\":1e+16,\"z\":-0.0,"
            "\"arr\":[1,2.5,\"x\"],\"o\":{\"q\":\"a\\\"b\\\\c\\td\\u0001/\x7f\xc3\xa9\"},\"empty\":{}}");
}

TEST(JsonValue, ReadBackNumbersAsWritten) {
  // A fraction or an exponent makes a number a double, so 1e2 comes back as 100.0. "-0" does too,
  // because an integer could not keep its sign.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1.0"}, {"1", "1"}, {"1e2", "100.0"}, {"-0", "-0.0"}, {"1E+16", "1e+16"}, {"0.000001", "1e-6"}};
  for (auto [in, out] : cases) {
    auto r = parse_value(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(to_text(*r), out) << in;
  }
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsSafe) {
  auto r = parse_value("{\"a\":[1,{\"b\":\"c\"}]}");
  ASSERT_TRUE(r.ok());
  Value v = *r;
  Value copy = v;
  copy.as_object().find("a")->as_array()[1].as_object().put("b", "changed");
  EXPECT_EQ(to_text(v), "{\"a\":[1,{\"b\":\"c\"}]}");
  // The source lives inside the tree being replaced, so the assignment must secure the child's
  // contents before the old tree is released.
  v = v.as_object().find("a")->as_array()[1];  // assign a child to its parent
  EXPECT_EQ(to_text(v), "{\"b\":\"c\"}");
}

}  // namespace
}  // namespace sorvane::json
