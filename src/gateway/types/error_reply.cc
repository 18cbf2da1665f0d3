/*
 * Reads what an upstream error body says and builds the payload of a classified error.
 * `read_error_body` parses the body as JSON and uses the body's own text when it finds no message
 * there. The kind comes from two separate lookups: the tables may answer nothing, the fallback
 * answers for any status. `upstream_error_of` belongs last, since it moves the fields out of the
 * reply.
 */
#include "gateway/types/error_reply.h"

#include <utility>

#include "base/utf8.h"
#include "json/reader.h"
#include "json/value.h"

namespace sorvane::gateway {
namespace {

// The body as message text. Bytes that are not UTF-8 are replaced by U+FFFD, so the message
// stays a valid text when it reaches the error record and Python.
std::string body_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(c);
    // ASCII was handled above, so a follow count of zero means this byte cannot start a sequence;
    // a `len` of 0 sends it to the replacement branch alone.
    const std::size_t len = lead.follow == 0 ? 0 : lead.follow + 1u;
    const unsigned char lo = lead.lo, hi = lead.hi;  // bounds of the second byte
    std::size_t good = 0;  // bytes of a valid prefix, the lead byte included
    if (len != 0) {
      good = 1;
      while (good < len && i + good < n) {
        unsigned char b = p[i + good];
        // Only the second byte has bounds that depend on the lead byte.
        unsigned char blo = good == 1 ? lo : 0x80, bhi = good == 1 ? hi : 0xBF;
        if (b < blo || b > bhi) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(body.substr(i, len));
      i += len;
    } else {
      // For E2 82 41 the scan stops at 41 with `good` at 2: both bytes become one U+FFFD, and 41
      // is then read afresh as ASCII.
      out.append("\xEF\xBF\xBD");
      i += good == 0 ? 1 : good;  // one replacement per maximal invalid prefix
    }
  }
  return out;
}

std::optional<std::string> string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

namespace {

// The fields of the body's error object, its message when it has one.
ErrorBodyFields read_error_object(std::string_view body, std::optional<std::string>& message) {
  ErrorBodyFields fields;
  auto parsed = json::parse_value(body);
  if (!parsed.ok()) return fields;
  const json::Object* top = parsed->if_object();
  if (top == nullptr) return fields;
  // Read before the error member is looked up, so a body without one still yields its request id.
  fields.request_id = string_member(*top, "request_id");
  const json::Value* error = top->find("error");
  if (error == nullptr) return fields;
  if (const json::Object* eo = error->if_object()) {
    fields.error_type = string_member(*eo, "type");
    fields.code = string_member(*eo, "code");
    message = string_member(*eo, "message");
  }
  return fields;
}

}  // namespace

ErrorBodyFields read_error_body(std::string_view body) {
  std::optional<std::string> message;
  ErrorBodyFields fields = read_error_object(body, message);
  // A message that is present but empty still counts, so the body text does not replace it.
  fields.message = message ? std::move(*message) : body_text(body);
  return fields;
}

std::optional<ErrorKind> classify_by_tables(std::span<const StatusRow> statuses, std::span<const TypeRow> types,
                                            std::uint16_t status, std::optional<std::string_view> error_type) {
  // The first matching row wins, so a type is compared only for a status that has no row.
  for (const StatusRow& row : statuses)
    if (row.status == status) return row.kind;
  if (error_type)
    for (const TypeRow& row : types)
      if (row.type == *error_type) return row.kind;
  return std::nullopt;
}

ErrorKind classify_by_status_fallback(std::uint16_t status) {
  if (status == 400 || status == 422) return ErrorKind::UpstreamInvalid;
  if (status >= 500 && status <= 599) return ErrorKind::UpstreamServer;
  return ErrorKind::UpstreamStatus;
}

// The request id is the parameter's alone; the caller chooses beforehand between the ones in
// `reply`.
UpstreamError upstream_error_of(std::string_view provider, ErrorReply&& reply, std::optional<std::string> request_id) {
  UpstreamError e;
  e.provider = provider;
  e.status = reply.status;
  e.message = std::move(reply.fields.message);
  e.error_type = std::move(reply.fields.error_type);
  e.code = std::move(reply.fields.code);
  e.request_id = std::move(request_id);
  e.retry_after = reply.retry_after;
  return e;
}

}  // namespace sorvane::gateway
