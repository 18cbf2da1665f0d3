// An upstream reply read whole, and the two headers of it that errors report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/client.h"

namespace sorvane::http {

struct UpstreamResponse {
  std::uint16_t status = 0;
  std::string body;  // every byte of the body, undecoded (its start only when `body_cut`)
  std::optional<std::uint64_t> retry_after;  // whole seconds
  std::optional<std::string> request_id;
  bool body_cut = false;  // the body went on beyond the limit it was read with; the rest was not read
};

// The first "retry-after" value as whole seconds: visible ASCII or tabs only, blanks
// around it ignored, an optional "+" and decimal digits that fit in 64 bits. Anything
// else (an HTTP-date, a fraction, a sign, an overflow) gives none.
std::optional<std::uint64_t> retry_after_from(const HeaderMap& headers);

// The first value of "x-request-id", else of "request-id", taken verbatim when every byte
// is visible ASCII or a tab; a name whose value fails that test is passed over.
std::optional<std::string> request_id_from(const HeaderMap& headers);

}  // namespace sorvane::http
