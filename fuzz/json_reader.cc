// The JSON reader on arbitrary bytes, in both value forms and both ways of holding arrays and
// objects. A text that reads is written back, and the written text must read back and write the
// same text again. Held as text, a value must be exactly what the tree is written as (a failure
// the same failure), and opening it must give the tree back.
#include "fuzz_support.h"
#include "json/reader.h"
#include "json/value.h"

using namespace sorvane;

namespace {

void round_trip(const Result<json::Value, json::Error>& read, std::string_view form) {
  if (!read) {
    (void)read.error().to_string();
    return;
  }
  const std::string text = json::to_text(*read);
  auto again = json::parse_buffered(text);
  if (!again) fuzz::fail(form, "written text does not read: " + text + "\n" + again.error().to_string());
  fuzz::check(json::to_text(*again) == text, form, "written text changes when read and written again: " + text);
}

// The same text read with arrays and objects held as text.
void same_held_as_text(const Result<json::Value, json::Error>& tree, const Result<json::Value, json::Error>& held,
                       std::string_view form) {
  if (!tree || !held) {
    fuzz::check(!tree && !held && tree.error().to_string() == held.error().to_string(), form,
                "the two ways of holding a value read differently: " +
                    (tree ? std::string("ok") : tree.error().to_string()) + " / " +
                    (held ? std::string("ok") : held.error().to_string()));
    return;
  }
  const std::string text = json::to_text(*tree);
  fuzz::check(json::to_text(*held) == text, form, "held as text, the value writes differently: " + text);
  fuzz::check(json::to_text(json::unpacked(*held)) == text, form, "opened, the value writes differently: " + text);
  fuzz::check(json::to_text(json::open(*held)) == text, form, "opened one level, the value writes differently: " + text);
  fuzz::check(json::to_text(json::merged_copy(*held)) == json::to_text(json::merged_copy(*tree)), form,
              "merged, the value writes differently: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto value = json::parse_value(text);
  auto buffered = json::parse_buffered(text);
  round_trip(value, "parse_value");
  round_trip(buffered, "parse_buffered");
  same_held_as_text(value, json::parse_value(text, json::Containers::AsText), "parse_value held as text");
  same_held_as_text(buffered, json::parse_buffered(text, json::Containers::AsText), "parse_buffered held as text");
  return 0;
}
