/*
 * Table-driven checks of how a retry delay and a request id are picked out of response headers,
 * plus one check of a timeout conversion. Rows add their headers in order to a fresh map, because
 * the first of several same-named headers decides the result. Unusable input is expected as
 * nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/upstream_response.h"

namespace sorvane::http {
namespace {

// Keeps order and duplicate names, which the row with two "x-request-id" entries needs.
HeaderMap headers(std::vector<std::pair<std::string, std::string>> entries) {
  HeaderMap h;
  for (auto& [n, v] : entries) h.add(n, v);
  return h;
}

TEST(HttpUpstream, RetryAfterTable) {
  struct Case {
    std::vector<std::string> values;  // every "retry-after" header, in order
    std::optional<std::uint64_t> want;
  };
  // Outer spaces and tabs, one leading plus and leading zeros are accepted. 18446744073709551615
  // is the largest 64-bit value; one more must give nullopt, not wrap or clamp.
  const Case cases[] = {
      {{"30"}, 30},
      {{"  30\t"}, 30},
      {{"\t 30 "}, 30},
      {{"+30"}, 30},
      {{"0030"}, 30},
      {{"0"}, 0},
      {{"18446744073709551615"}, 18446744073709551615ull},
      {{"18446744073709551616"}, std::nullopt},
      {{"99999999999999999999999"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"+"}, std::nullopt},
      {{""}, std::nullopt},
      {{"   "}, std::nullopt},
      {{"3.5"}, std::nullopt},
      {{"30s"}, std::nullopt},
      {{"3 0"}, std::nullopt},
      {{"++3"}, std::nullopt},
      {{"Wed, 21 Oct 2015 07:28:00 GMT"}, std::nullopt},
      {{"3\xc3\xa9"}, std::nullopt},
      {{"30\x80"}, std::nullopt},
      {{"3\x01"}, std::nullopt},
      {{"x", "30"}, std::nullopt},  // only the first one counts
      {{"30", "x"}, 30},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    HeaderMap h;
    // Keeps the map non-empty even for the row without values, so the lookup must match by name.
    h.add("Other", "1");
    for (const auto& v : c.values) h.add("Retry-After", v);
    // The empty check guards values[0].
    EXPECT_EQ(retry_after_from(h), c.want) << (c.values.empty() ? "<none>" : c.values[0]);
  }
}

TEST(HttpUpstream, RequestIdTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> want;
  };
  // "x-request-id" wins in either order and letter case; "request-id" is used when its value is
  // unusable. An empty value still counts, and spaces are kept.
  const Case cases[] = {
      {{{"x-request-id", "a"}, {"request-id", "b"}}, "a"},
      {{{"request-id", "b"}, {"X-Request-ID", "a"}}, "a"},
      {{{"request-id", "b"}}, "b"},
      {{{"x-request-id", "\xc3\xa9"}, {"request-id", "b"}}, "b"},
      {{{"x-request-id", "a\x7f"}, {"request-id", "b"}}, "b"},
      {{{"x-request-id", ""}, {"request-id", "b"}}, ""},
      {{{"x-request-id", "  spaced\t"}}, "  spaced\t"},
      {{{"x-request-id", "\xff"}, {"request-id", "\x01"}}, std::nullopt},
      {{{"x-request-id", "bad\x80"}, {"x-request-id", "good"}}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
  };
  // The label reads entries[0], so every row needs an entry.
  for (const Case& c : cases) EXPECT_EQ(request_id_from(headers(c.entries)), c.want) << c.entries[0].second;
}

}  // namespace
}  // namespace sorvane::http

namespace sorvane::http {
namespace {

TEST(HttpSettings, TimeoutFromWholeSeconds) {
  EXPECT_EQ(Settings::from_secs(0).timeout.count(), 0);
  // The count is in milliseconds: 600 * 1000 = 600000.
  EXPECT_EQ(Settings::from_secs(600).timeout.count(), 600000);
  EXPECT_GT(Settings::from_secs(UINT64_MAX).timeout.count(), 0);  // saturates, never wraps
}

}  // namespace
}  // namespace sorvane::http
