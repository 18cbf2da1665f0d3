// What the fuzz targets share: the input as text, the byte-driven choices a target makes from
// its first bytes, and the checks that end the run with a finding.
//
// Each target is one fuzz/<name>.cc defining LLVMFuzzerTestOneInput; CMake builds it as
// fuzz_<name> (SORVANE_FUZZ=ON) and scripts/fuzz.sh runs it from the seeds in fuzz/corpus/<name>/.
// A check that fails prints what broke and aborts, which libFuzzer reports as a crash and keeps
// the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace sorvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte off `input` (0 once it is empty): how a target picks its variations.
inline std::uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  auto b = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

// Takes the first line off `input` (up to a LF, which is dropped, or the whole rest): how a target
// reads one stream event's data per line.
inline std::string_view take_line(std::string_view& input) {
  const std::size_t lf = input.find('\n');
  const std::string_view line = input.substr(0, lf);
  input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
  return line;
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Everything the library writes for a caller or an upstream must read back as one JSON value.
inline void require_json(std::string_view text, std::string_view what) {
  auto read = json::parse_value(text);
  if (!read) fail(what, std::string(text) + "\n" + read.error().to_string());
}

}  // namespace sorvane::fuzz
