// What a read holds, bounded by count rather than by bytes: the item budget of a read and the
// lists and maps that take from it (elements read from text or from values held as text, nested
// ones included, an untagged union's forms not hiding it), lists held as their compact text, and
// texts taken over by values without a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/item_budget.h"
#include "json/reader.h"
#include "json/schema.h"
#include "json/text_list.h"
#include "json/value.h"

namespace sorvane::json {
namespace {

constexpr std::string_view kTooMany = "more than 4 items in all";

struct Leaf {
  std::uint32_t n = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Leaf>) {
  return object<Leaf>("struct Leaf", required("n", &Leaf::n), nullable("bytes", &Leaf::bytes),
                      extras(&Leaf::extra_fields));
}

struct Branch {
  std::vector<Leaf> leaves;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Branch>) {
  return object<Branch>("struct Branch", required<CountedListCodec<Leaf>>("leaves", &Branch::leaves),
                        extras(&Branch::extra_fields));
}

struct Node {
  std::vector<Leaf> leaves;
  std::map<std::string, bool> flags;
  std::optional<std::vector<Branch>> children;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Node>) {
  return object<Node>("struct Node", required<CountedListCodec<Leaf>>("leaves", &Node::leaves),
                      defaulted<CountedMapCodec<std::map<std::string, bool>>>("flags", &Node::flags),
                      optional<CountedListCodec<Branch>>("children", &Node::children), extras(&Node::extra_fields));
}

// A union whose forms count: the second reads what the first does not.
struct Either : std::variant<Node, Leaf> {
  using variant::variant;
};
constexpr auto json_schema(Tag<Either>) { return untagged<Either>("Either"); }

std::string read_node(std::string_view in, std::size_t budget) {
  ItemBudget open(budget, kTooMany);
  auto r = from_text<Node>(in, Containers::AsText);
  return r.ok() ? "ok: " + to_text(to_value(*r)) : r.error().to_string();
}

TEST(JsonItemBudget, CountedListsAndMapsTakeEveryElementNestedOnesIncluded) {
  const struct {
    std::string_view in;
    std::size_t budget;
    std::string want;
  } cases[] = {
      {R"({"leaves":[{"n":1},{"n":2}],"flags":{"a":true,"b":false}})", 4,
       R"(ok: {"leaves":[{"n":1,"bytes":null},{"n":2,"bytes":null}],"flags":{"a":true,"b":false}})"},
      {R"({"leaves":[{"n":1},{"n":2}],"flags":{"a":true,"b":false,"c":true}})", 4,
       "more than 4 items in all at line 1 column 59"},
      {R"({"leaves":[{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}]})", 4, "more than 4 items in all at line 1 column 43"},
      // Nested lists draw on the same budget, which is counted for the whole read.
      {R"({"leaves":[{"n":1}],"children":[{"leaves":[{"n":2}]},{"leaves":[{"n":3},{"n":4}]}]})", 4,
       "more than 4 items in all at line 1 column 64"},
      {R"({"leaves":[{"n":1}],"children":[{"leaves":[]},{"leaves":[{"n":3},{"n":4}]}]})", 5,
       R"(ok: {"leaves":[{"n":1,"bytes":null}],"flags":{},"children":[{"leaves":[]},{"leaves":[{"n":3,"bytes":null},{"n":4,"bytes":null}]}]})"},
      // Lists of other kinds (the bytes) and unknown keys are not counted.
      {R"({"leaves":[{"n":1,"bytes":[1,2,3,4,5,6]}],"x":[1,2,3,4,5,6]})", 1,
       R"(ok: {"leaves":[{"n":1,"bytes":[1,2,3,4,5,6]}],"flags":{},"x":[1,2,3,4,5,6]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_node(c.in, c.budget), c.want) << c.in;
  // Without an open budget nothing is counted.
  EXPECT_TRUE(from_text<Node>(R"({"leaves":[{"n":1},{"n":1},{"n":1},{"n":1},{"n":1}]})", Containers::AsText).ok());
}

TEST(JsonItemBudget, ValuesHeldAsTextAreCountedBeforeTheyAreOpened) {
  // A union buffers its value (arrays and objects inside held as text) and reads each form from
  // it: lists and maps met there count the same, and a form that ran out of the budget makes
  // the failure the budget's, whatever the other forms say.
  auto read = [](std::string_view in, std::size_t budget) {
    ItemBudget open(budget, kTooMany);
    auto r = from_text<std::vector<Either>>(in, Containers::AsText);
    return r.ok() ? "ok: " + to_text(to_value(*r)) : r.error().to_string();
  };
  EXPECT_EQ(read(R"([{"leaves":[{"n":1}],"flags":{"a":true}},{"n":7}])", 4),
            R"(ok: [{"leaves":[{"n":1,"bytes":null}],"flags":{"a":true}},{"n":7,"bytes":null}])");
  EXPECT_EQ(read(R"([{"leaves":[{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}]}])", 4),
            "more than 4 items in all at line 1 column 54");
  EXPECT_EQ(read(R"([{"leaves":[],"flags":{"a":true,"b":true,"c":true,"d":true,"e":true}}])", 4),
            "more than 4 items in all at line 1 column 70");
  EXPECT_EQ(read(R"([{"leaves":[{"n":1}],"children":[{"leaves":[{"n":2},{"n":3},{"n":4}]}]}])", 4),
            "more than 4 items in all at line 1 column 72");
  EXPECT_EQ(read(R"([{"leaves":"x"}])", 4), "data did not match any variant of untagged enum Either at line 1 column 16");
  // A form that does not match gives back what it took: here the first, whose "flags" do not
  // read, after its two leaves.
  EXPECT_EQ(read(R"([{"leaves":[{"n":1},{"n":2}],"flags":5,"n":5},{"leaves":[{"n":3},{"n":4}]}])", 2),
            R"(ok: [{"n":5,"bytes":null,"leaves":[{"n":1},{"n":2}],"flags":5},{"leaves":[{"n":3,"bytes":null},{"n":4,"bytes":null}],"flags":{}}])");

  // A long list or map held as text is refused by its count, before any of it is read.
  ItemBudget open(3, kTooMany);
  std::vector<Leaf> leaves;
  std::string err;
  auto held = parse_value(R"([{"n":1},{"n":2},{"n":3},{"n":"not read"}])", Containers::AsText);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE((CountedListCodec<Leaf>::from_value(*held, leaves, err)));
  EXPECT_EQ(err, kTooMany);
  EXPECT_TRUE(leaves.empty());
}

constexpr std::string_view kTooManyMembers = "more than 3 object members in all";

TEST(JsonItemBudget, MembersHeldOneByOneTakeFromTheirOwnAllowance) {
  // Each unknown key of a record and each member of an object read as a value is an entry of its
  // own: they take from the members' allowance, for the whole read, and one beyond it fails at
  // its colon. Known keys and what is held as text are not counted.
  auto read = [](std::string_view in, Containers held = Containers::AsText) {
    ItemBudget open(100, kTooMany, 3, kTooManyMembers);
    auto r = from_text<Node>(in, held);
    return r.ok() ? "ok: " + to_text(to_value(*r)) : r.error().to_string();
  };
  EXPECT_EQ(read(R"({"leaves":[{"n":1,"a":1}],"b":2,"c":{"d":1,"e":2,"f":3,"g":4}})"),
            R"(ok: {"leaves":[{"n":1,"bytes":null,"a":1}],"flags":{},"b":2,"c":{"d":1,"e":2,"f":3,"g":4}})");
  EXPECT_EQ(read(R"({"leaves":[{"n":1,"a":1}],"b":2,"c":3,"d":4})"), "more than 3 object members in all at line 1 column 42");
  // A key given twice is read twice.
  EXPECT_EQ(read(R"({"leaves":[],"a":1,"a":2,"a":3,"a":4})"), "more than 3 object members in all at line 1 column 35");
  // Read as a tree, an object under an unknown key holds its members one by one too.
  EXPECT_EQ(read(R"({"leaves":[],"a":{"b":1,"c":2}})", Containers::AsValues),
            R"(ok: {"leaves":[],"flags":{},"a":{"b":1,"c":2}})");
  EXPECT_EQ(read(R"({"leaves":[],"a":{"b":1,"c":2,"d":3}})", Containers::AsValues),
            "more than 3 object members in all at line 1 column 34");
  // A union reads its value whole before its forms: every member of it counts, known keys too,
  // and a form that ran out of the allowance makes the failure the allowance's.
  auto read_either = [](std::string_view in) {
    ItemBudget open(100, kTooMany, 3, kTooManyMembers);
    auto r = from_text<std::vector<Either>>(in, Containers::AsText);
    return r.ok() ? "ok: " + to_text(to_value(*r)) : r.error().to_string();
  };
  EXPECT_EQ(read_either(R"([{"n":1,"a":1,"b":2}])"), R"(ok: [{"n":1,"bytes":null,"a":1,"b":2}])");
  EXPECT_EQ(read_either(R"([{"n":1,"a":1,"b":2,"c":3}])"), "more than 3 object members in all at line 1 column 24");
  EXPECT_EQ(read_either(R"([{"n":1},{"leaves":[{"n":2,"x":{"a":1,"b":2,"c":3}}]}])"),
            "more than 3 object members in all at line 1 column 54");
  // Without an allowance of members (or without a budget) none is counted.
  ItemBudget items_only(100, kTooMany);
  EXPECT_TRUE(from_text<Leaf>(R"({"n":1,"a":1,"b":2,"c":3,"d":4})", Containers::AsText).ok());
}

TEST(JsonItemBudget, AnObjectHeldAsTextIsCountedBeforeItIsOpened) {
  auto held = parse_value(R"({"n":1,"a":1,"b":2,"c":3})", Containers::AsText);
  ASSERT_TRUE(held.ok() && held->is_text());
  Value opened;
  std::string err;
  EXPECT_TRUE(open_counted(*held, opened, err));  // no budget open
  EXPECT_EQ(opened.as_object().size(), 4u);
  {
    ItemBudget open(100, kTooMany, 4, kTooManyMembers);
    EXPECT_TRUE(open_counted(*held, opened, err));
    EXPECT_FALSE(open_counted(*held, opened, err));  // the allowance is for the whole read
    EXPECT_EQ(err, kTooManyMembers);
  }
  ItemBudget open(100, kTooMany, 3, kTooManyMembers);
  Leaf leaf;
  EXPECT_FALSE(Codec<Leaf>::from_value(*held, leaf, err));
  EXPECT_EQ(err, kTooManyMembers);
  EXPECT_TRUE(leaf.extra_fields.empty());
}

TEST(JsonItemBudget, ABoundedListFailsAtItsOwnBoundFirst) {
  using Two = LimitedListCodec<Value, 2, "a list is longer than the 2-element limit">;
  ItemBudget open(100, kTooMany);
  for (Containers held : {Containers::AsValues, Containers::AsText}) {
    Reader r("[1,2,3]", held);
    std::vector<Value> out;
    EXPECT_FALSE(Two::read(r, out));
    EXPECT_EQ(r.error().to_string(), "a list is longer than the 2-element limit at line 1 column 5");
  }
  auto held = parse_value("[[],[],[]]", Containers::AsText);
  std::vector<Value> out;
  std::string err;
  EXPECT_FALSE(Two::from_value(*held, out, err));
  EXPECT_EQ(err, "a list is longer than the 2-element limit");
  EXPECT_TRUE(Two::from_value(*parse_value("[[],[]]", Containers::AsText), out, err));
  EXPECT_EQ(out.size(), 2u);
}

TEST(JsonItemBudget, TextSizeCountsWithoutReading) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"[]", 0}, {"{}", 0}, {"[1]", 1}, {R"([{"a":[1,2]},"x,]",[],null])", 4},
      {R"({"a":1,"b\"c":{"d":[1,2,3]},"e":"]}"})", 3}};
  for (const auto& [text, n] : cases) {
    EXPECT_EQ(text_size(text, 100), n) << text;
    if (n > 1) EXPECT_EQ(text_size(text, 1), 2u) << text;  // stops once past the bound
  }
}

struct Token {
  std::string token;
  double logprob = 0;
  TextList<Leaf> top;
  Object extra_fields;
};
constexpr auto json_schema(Tag<Token>) {
  return object<Token>("struct Token", required("token", &Token::token), required("logprob", &Token::logprob),
                       required("top", &Token::top), extras(&Token::extra_fields));
}

TEST(JsonTextList, ElementsAreReadByTheirRulesAndHeldAsTheirText) {
  auto read = [](std::string_view in) {
    auto r = from_text<TextList<Token>>(in, Containers::AsText);
    return r.ok() ? "ok: " + std::string(r->text()) : r.error().to_string();
  };
  const std::pair<std::string_view, std::string> cases[] = {
      {"[]", "ok: []"},
      {R"( [ {"top":[],"logprob":-1,"token":"a","x":{"y" : [1,2]}} , {"token":"b","logprob":0.5,"top":[{"n":3,"k":1}]} ] )",
       R"(ok: [{"token":"a","logprob":-1.0,"top":[],"x":{"y":[1,2]}},{"token":"b","logprob":0.5,"top":[{"n":3,"bytes":null,"k":1}]}])"},
      {R"([{"token":"a","logprob":0,"top":[{"n":-1}]}])", "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {R"([{"token":"a","logprob":0}])", "missing field `top` at line 1 column 26"},
      {R"([{"token":"a","logprob":0,"top":[]},])", "trailing comma at line 1 column 37"},
      {R"({"token":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([null])", "invalid type: null, expected struct Token at line 1 column 5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(read(in), want) << in;

  auto list = from_text<TextList<Token>>(R"([{"token":"a","logprob":1,"top":[{"n":1,"bytes":[7]}]}])");
  ASSERT_TRUE(list.ok());
  std::vector<Token> elements = list->elements();
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].token, "a");
  EXPECT_EQ(elements[0].top.text(), R"([{"n":1,"bytes":[7]}])");
  EXPECT_EQ(TextList<Token>(elements), *list);
  EXPECT_EQ(TextList<Token>().text(), "[]");
  std::string written;
  write(written, *list);
  EXPECT_EQ(written, list->text());
}

TEST(JsonTextList, ReadingBackItsOwnValueTakesTheTextAsItIs) {
  auto list = from_text<TextList<Leaf>>(R"([{"n":1},{"n":2,"x":[]}])");
  ASSERT_TRUE(list.ok());
  Value kept = to_value(*list);
  ASSERT_TRUE(kept.is_text());
  const TextBlock* block = kept.text_ref().block;
  EXPECT_EQ(block, list->value().text_ref().block);  // the value shares the list's text

  TextList<Leaf> back;
  std::string err;
  ASSERT_TRUE(Codec<TextList<Leaf>>::from_value(kept, back, err)) << err;
  EXPECT_EQ(back.value().text_ref().block, block);  // taken as it is, not read again

  // Any other value, tree or text, is read by the elements' rules (and written anew).
  for (Containers held : {Containers::AsValues, Containers::AsText}) {
    TextList<Leaf> other;
    ASSERT_TRUE(Codec<TextList<Leaf>>::from_value(*parse_value(R"([{"x":[],"n":2}])", held), other, err)) << err;
    EXPECT_EQ(other.text(), R"([{"n":2,"bytes":null,"x":[]}])");
    EXPECT_FALSE(Codec<TextList<Leaf>>::from_value(*parse_value(R"([{"n":"2"}])", held), other, err));
    EXPECT_EQ(err, "invalid type: string \"2\", expected u32");
  }
  // A list of another kind wrote the same text: read by these elements' rules all the same.
  auto tokens = from_text<TextList<Token>>(R"([{"token":"a","logprob":0,"top":[]}])");
  TextList<Leaf> leaves;
  EXPECT_FALSE(Codec<TextList<Leaf>>::from_value(tokens->value(), leaves, err));
  EXPECT_EQ(err, "missing field `n`");
}

TEST(JsonTextList, AListOfManyTinyElementsCostsAboutItsText) {
  std::string in = "[";
  for (int i = 0; i < 200000; ++i) in += i ? R"(,{"n":1})" : R"({"n":1})";
  in += "]";
  auto list = from_text<TextList<Leaf>>(in, Containers::AsText);
  ASSERT_TRUE(list.ok());
  // Each element is written with its "bytes" member: the text, and nothing but the text.
  EXPECT_EQ(list->text().size(), in.size() + 200000 * std::string_view(R"(,"bytes":null)").size());
  EXPECT_EQ(list->value().text_ref().block->size, list->text().size());
}

TEST(JsonHeldText, AdoptedTextIsHeldWithoutACopy) {
  std::string text = R"({"a":[1,2],"b":"c"})";
  const char* bytes = text.data();
  Value held = adopted_text(std::move(text));
  ASSERT_TRUE(held.is_text());
  EXPECT_EQ(held.text().data(), bytes);
  EXPECT_EQ(held.text(), R"({"a":[1,2],"b":"c"})");
  Value opened = open(held);
  EXPECT_EQ(opened.as_object().find("a")->text_ref().block, held.text_ref().block);
  EXPECT_EQ(to_text(opened), R"({"a":[1,2],"b":"c"})");
  Value copy = held;
  EXPECT_EQ(held.text_ref().block->refs.load(), 3u);
}

}  // namespace
}  // namespace sorvane::json
