// The URL parser on arbitrary text. A URL that parses serializes to a text that parses again to
// the same serialization, and every accessor stays inside it.
#include "fuzz_support.h"
#include "url/url.h"

using namespace sorvane;

namespace {

void touch(const url::Url& u) {
  std::size_t n = u.scheme().size() + u.username().size() + u.password().size() + u.path().size();
  if (auto h = u.host()) n += h->size();
  if (auto q = u.query()) n += q->size();
  if (auto f = u.fragment()) n += f->size();
  fuzz::check(n <= u.href().size(), "the parts of a URL are longer than its serialization", u.href());
  (void)u.port();
  (void)u.cannot_be_a_base();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = url::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  touch(*parsed);
  const std::string href(parsed->href());
  auto again = url::parse(href);
  if (!again) fuzz::fail("a serialized URL does not parse", href + "\n" + again.error());
  fuzz::check(again->href() == href, "a serialized URL changes when parsed again", href + "\n" + std::string(again->href()));
  return 0;
}
