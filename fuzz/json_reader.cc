// The JSON reader on arbitrary bytes, in both value forms. A text that reads is written back,
// and the written text must read back and write the same text again.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  round_trip(json::parse_value(text), "parse_value");
  round_trip(json::parse_buffered(text), "parse_buffered");
  return 0;
}
