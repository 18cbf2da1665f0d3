// Masking a client's secrets in a 1 MiB error text (the largest error body an upstream can send),
// with ten secrets, against its floor in the same run: one std::string_view::find per secret,
// which finds nothing but a first occurrence and can turn quadratic on a text made to defeat it.
// Three texts: ordinary text without a secret, the same text with the key echoed eight times,
// a text that repeats the start of a key, and one letter repeated against a secret made of it
// (the worst case for a naive search). Prints
// microseconds per text and MB/s.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "secrets.h"

namespace {

using sorvane::secrets::Pattern;

std::vector<std::string> ten_secrets() {
  std::vector<std::string> out = {
      "sk-proj-Ab3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5bC7dE9fG1hJ3kL5mN7pQ9rS1tU3vW5xY7zA9b",
      "sk-ant-api03-Zq8Xw7Vu6Ts5Rq4Po3Nm2Lk1Jh0Gf9Ed8Cb7Az6Yx5Wv4Ut3Sr2Qp1On0Ml9Kj8Ih7Gf6Ed5Cb4A",
      "ya29.a0AfB_byC1d2E3f4G5h6I7j8K9l0M1n2O3p4Q5r6S7t8U9v0W1x2Y3z4A5b6C7d8E9f0G1h2I3j4K5l6M7n8O9p0",
      "s3cr3t-passw0rd",
      "dXNlcjpzM2NyM3QtcGFzc3cwcmQ=",
      "key=abcd1234efgh5678",
      "abcd1234efgh5678",
      "mistral-key-0a1b2c3d4e5f6a7b8c9d",
      "or-v1-1234567890abcdef1234567890abcdef",
      "deepseek-sk-7f6e5d4c3b2a1f0e",
  };
  return out;
}

// HTML-ish error text: tags, words, header lines, numbers.
std::string ordinary_text(std::size_t n) {
  const std::string line =
      "<tr><td>x-request-id</td><td>req_8f2c1a9b7d</td></tr> <p>Service temporarily unavailable; retry "
      "after 30 seconds. Upstream 10.0.3.7:443 answered 503 for /v1/chat/completions</p>\n";
  std::string out;
  out.reserve(n);
  while (out.size() + line.size() <= n) out += line;
  out.resize(n, ' ');
  return out;
}

std::string with_echoes(std::string text, const std::string& key, int count) {
  for (int i = 0; i < count; ++i) text.replace(text.size() / count * i + 100, key.size(), key);
  return text;
}

// The key without its last byte, repeated: every position starts a long near-match.
std::string adversarial_text(std::size_t n, const std::string& key) {
  const std::string near = key.substr(0, key.size() - 1);
  std::string out;
  out.reserve(n);
  while (out.size() + near.size() <= n) out += near;
  out.resize(n, 'x');
  return out;
}

// The floor: every secret searched for once with std::string_view::find from every position
// that could start it (all occurrences, overlapping ones included), nothing replaced.
std::size_t naive_count(std::string_view text, const std::vector<std::string>& secrets) {
  std::size_t found = 0;
  for (const auto& s : secrets)
    for (std::size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) ++found;
  return found;
}

void row(const char* name, const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<Pattern> patterns;
  for (const auto& s : secrets) patterns.emplace_back(s);
  volatile std::size_t sink = 0;
  const double masks = bench::per_second(
      [&] {
        std::string copy = text;
        sorvane::secrets::mask(copy, patterns);
        sink = sink + copy.size();
      },
      0.5);
  const double copies = bench::per_second(
      [&] {
        std::string copy = text;
        sink = sink + copy.size();
      },
      0.3);
  const double floors = bench::per_second([&] { sink = sink + naive_count(text, secrets); }, 0.5);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("| %s | %.0f µs (%.0f MB/s) | %.0f µs | %.0f µs (%.0f MB/s) |\n", name, 1e6 / masks - 1e6 / copies,
              mb * masks, 1e6 / copies, 1e6 / floors, mb * floors);
}

}  // namespace

int main() {
  const std::vector<std::string> secrets = ten_secrets();
  const std::size_t n = 1 << 20;
  const std::string plain = ordinary_text(n);
  std::printf("1 MiB text, %zu secrets\n\n", secrets.size());
  std::printf("| text | mask (copy excluded) | copy of the text | floor: find every occurrence |\n|---|---:|---:|---:|\n");
  row("ordinary, no secret", plain, secrets);
  row("ordinary, key echoed 8 times", with_echoes(plain, secrets[0], 8), secrets);
  row("near-copies of a key", adversarial_text(n, secrets[0]), secrets);
  // A secret that overlaps itself, in a text of its own letter: find compares ~20 bytes at
  // every position.
  row("one letter, one periodic secret", std::string(n, 'a'), {"aaaaaaaaaaaaaaaaaaab"});
  return 0;
}
