/*
 * Reads JSON by moving one cursor, p_, over the text, choosing each step by the next byte. Typed
 * reads skip whitespace and hand strings and numbers to lexical steps that expect the opening
 * quote or minus sign to be eaten already. The caller drives containers: enter, eat the bracket,
 * loop on next_key with object_colon or on next_element, leave, then finish_object or
 * finish_array. A failure is kept as a message and byte offset, and becomes a line and column in
 * error(). scratch_ and decoded_ link parse_string to take_string, so a string must be taken
 * before another is read.
 */
#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "base/defect.h"
#include "base/utf8.h"
#include "json/scan.h"
#include "json/text.h"

namespace sorvane::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// Where a string whose content starts at `start` ends as written: its first quotation mark not
// escaped by a backslash, or `end`. Only a size for the decoding buffer; the decoding pass finds
// every fault itself.
const char* closing_quote(const char* start, const char* p, const char* end) {
  for (;;) {
    const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (found == nullptr) return end;
    const char* q = static_cast<const char*>(found);
    // Counts the backslashes just before the quote, going back no further than the string's start.
    // One backslash (\") leaves the quote escaped and the search goes on; two (\\") are an escaped
    // backslash, so the quote closes the string.
    const char* b = q;
    while (b != start && b[-1] == '\\') --b;
    if (((q - b) & 1) == 0) return q;  // an even run of backslashes escapes only itself
    p = q + 1;
  }
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes `cp` as UTF-8 at `o` (one to four bytes); returns the end.
char* put_utf8(char* o, std::uint32_t cp) {
  // Expects a code point up to 0x10FFFF that is not a surrogate, which parse_unicode_escape
  // ensures. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// Returns -1 for a byte that is not a hex digit; decode_hex relies on that being negative.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a number whose conversion left the double range: whether it is too large (rather than too
// small to be told from zero). The text is a syntactically valid JSON number.
bool magnitude_too_large(const char* p, const char* end) {
  if (*p == '-') ++p;
  long int_digits = 0, frac_zeros = 0;
  bool nonzero = false;
  // Leading zeros are not counted, so int_digits stays 0 for a number such as 0.5 and the fraction
  // decides the magnitude.
  for (; p != end && is_digit(*p); ++p)
    if (nonzero || *p != '0') {
      nonzero = true;
      ++int_digits;
    }
  if (p != end && *p == '.') {
    for (++p; p != end && is_digit(*p); ++p)
      if (!nonzero) {
        if (*p == '0')
          ++frac_zeros;
        else
          nonzero = true;
      }
  }
  long exp = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    // Cannot overflow on text from parse_exponent, which has already stopped at exponents beyond
    // 32 bits.
    for (; p != end && is_digit(*p); ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  // With integer digits the first one stands at 10^(int_digits - 1); without them the first
  // nonzero digit follows frac_zeros zeros, so 0.001 has frac_zeros 2 and magnitude -3.
  long mag = int_digits > 0 ? int_digits - 1 + exp : -(frac_zeros + 1) + exp;
  return mag > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Failures

Error Reader::error() const {
  // Scans the text from its beginning up to the failure offset, so the cost is paid when the error
  // is asked for and not while reading. An unplaced failure leaves line and column as Error
  // initialises them.
  Error e;
  e.message = err_message_;
  if (placed_) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < err_offset_; ++i)
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    e.line = line;
    e.column = err_offset_ - line_start;
  }
  return e;
}

// The other placed failures come through here. It returns false so that callers can record and
// return in one statement; `at` must point into the text or at its end.
bool Reader::fail_at(const char* at, std::string_view message) {
  failed_ = true;
  placed_ = true;
  err_offset_ = static_cast<std::size_t>(at - begin_);
  err_message_.assign(message);
  return false;
}

bool Reader::fail_here(std::string_view message) { return fail_at(p_, message); }

// Counts the byte looked at without moving p_; at the end of the text there is no such byte, so
// the offset stops at end_.
bool Reader::fail_ahead(std::string_view message) { return fail_at(p_ != end_ ? p_ + 1 : end_, message); }

bool Reader::fail_unplaced(std::string message) {
  failed_ = true;
  placed_ = false;
  err_message_ = std::move(message);
  return false;
}

// A failure that already has a position keeps it, so outer containers can call this again while
// unwinding without moving the innermost position.
bool Reader::place_error() noexcept {
  if (!placed_) {
    placed_ = true;
    err_offset_ = offset();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Lexical

bool Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (p_ == end_) return fail_here(kEofValue);
    // The byte is eaten before it is compared, so the reported column includes the one that did
    // not match.
    if (*p_++ != want) return fail_here(kExpectedIdent);
  }
  return true;
}

// Has two paths: without an escape `out` views the input and nothing is copied, otherwise the text
// is decoded into scratch_. UTF-8 is checked once, at the end, and only if a scan met a byte
// beyond ASCII; that failure is placed after the closing quote.
bool Reader::parse_string(std::string_view& out) {
  const char* start = p_;
  bool beyond_ascii = false;
  p_ = scan::find_special(p_, end_, beyond_ascii);
  if (p_ == end_) return fail_at(end_, kEofString);
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    decoded_ = false;
    ++p_;
    if (beyond_ascii && !valid_utf8(out)) return fail_here(kInvalidCodePoint);
    return true;
  }
  // The scan stopped at neither a quote nor a backslash, so this is a control character; it is
  // eaten first to be counted in the position.
  if (*p_ != '\\') {
    ++p_;
    return fail_here(kControlCharacter);
  }

  // An escape: the string is decoded into scratch_ through a cursor; runs between escapes are
  // copied whole. An escape is never shorter than what it stands for, so the string as written
  // is room enough: its closing quote is found first (a fast search for quotation marks), and
  // the buffer is sized once.
  scratch_.clear();
  scan::Cursor buf(scratch_, static_cast<std::size_t>(closing_quote(start, p_, end_) - start));
  const char* run = start;
  for (;;) {
    // The run is copied before its stopping byte is examined, so the last run before the closing
    // quote is handled here too. It is empty when two escapes adjoin.
    auto n = static_cast<std::size_t>(p_ - run);
    buf.room(n + 4);  // the run, and what an escape after it may write
    std::memcpy(buf.o, run, n);
    buf.o += n;
    char c = *p_;
    if (c == '"') break;
    if (c != '\\') {
      ++p_;
      return fail_here(kControlCharacter);
    }
    ++p_;
    // Takes the cursor's write pointer by reference, so the next run is copied right after the
    // decoded bytes.
    if (!parse_escape(buf.o)) return false;
    run = p_;
    p_ = scan::find_special(p_, end_, beyond_ascii);
    if (p_ == end_) return fail_at(end_, kEofString);
  }
  buf.finish();
  // A view of scratch_, valid until the next string that needs decoding or until take_string swaps
  // the buffer away.
  out = scratch_;
  decoded_ = true;
  ++p_;
  if (beyond_ascii && !valid_utf8(out)) return fail_here(kInvalidCodePoint);
  return true;
}

// Must follow the parse_string call that gave `s`, since decoded_ describes the last string read.
// After the swap scratch_ holds the old buffer of `out`, which is cleared for the next decoding.
void Reader::take_string(std::string_view s, std::string& out) {
  if (decoded_) {
    out.swap(scratch_);  // the decoded copy becomes the value; no second copy
    scratch_.clear();
    decoded_ = false;
  } else {
    out.assign(s.data(), s.size());
  }
}

bool Reader::parse_escape(char*& o) {
  if (p_ == end_) return fail_here(kEofString);
  char c = *p_++;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return parse_unicode_escape(o);
    default: return fail_here(kInvalidEscape);
  }
  *o++ = plain;
  return true;
}

bool Reader::decode_hex(std::uint32_t& n) {
  // With fewer than four bytes left the cursor jumps to the end, so the failure is reported there
  // and not at the first missing digit.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(kEofString);
  }
  int a = hex_val(p_[0]), b = hex_val(p_[1]), c = hex_val(p_[2]), d = hex_val(p_[3]);
  p_ += 4;
  // Since -1 has all bits set, one bad digit makes the combined value negative. The four bytes are
  // already eaten, so the position lies after them.
  if ((a | b | c | d) < 0) return fail_here(kInvalidEscape);
  n = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

bool Reader::parse_unicode_escape(char*& o) {
  std::uint32_t n = 0;
  if (!decode_hex(n)) return false;
  // A trailing surrogate cannot come first; rejecting it here keeps surrogates out of put_utf8.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(kLoneSurrogate);
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != '\\') return fail_here(kUnexpectedEndOfHex);
    if (p_ == end_) return fail_here(kEofString);
    if (*p_++ != 'u') return fail_here(kUnexpectedEndOfHex);
    std::uint32_t n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(kLoneSurrogate);
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  o = put_utf8(o, n);
  return true;
}

// Checks the grammar while gathering the integer part in `sig`. Numbers with a fraction, an
// exponent or too many digits are converted again from their text, beginning at `start`.
bool Reader::parse_number(bool positive, Number& out) {
  // For a negative number the minus sign is the byte just before p_, and the conversion needs it
  // in its range.
  const char* start = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail_here(kEofValue);
  char c = *p_++;
  std::uint64_t sig;
  if (c == '0') {
    if (p_ != end_ && is_digit(*p_)) return fail_ahead(kInvalidNumber);  // one leading zero only
    sig = 0;
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (p_ != end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so sig * 10 + d cannot wrap. After 1844674407370955161 a 5 still
      // fits and gives UINT64_MAX; a 6 makes the limit 1844674407370955160 and goes to the double
      // path.
      if (sig > (UINT64_MAX - d) / 10) {
        // Beyond 64 bits: the number is read as a double.
        while (p_ != end_ && is_digit(*p_)) ++p_;
        if (p_ != end_ && *p_ == '.') return parse_decimal(start, positive, sig, out);
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return parse_exponent(start, positive, sig, out);
        return finish_float(start, positive, out);
      }
      ++p_;
      sig = sig * 10 + d;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  if (p_ != end_ && *p_ == '.') return parse_decimal(start, positive, sig, out);
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return parse_exponent(start, positive, sig, out);
  if (positive) {
    out = Number::from_u64(sig);
  } else if (sig == 0) {
    // Integers have no negative zero, so "-0" becomes a double to keep its sign.
    out = Number::from_f64(-0.0);
  } else if (sig <= (1ull << 63)) {
    // 2^63 is handled apart because its positive value does not fit int64_t and so could not be
    // negated; INT64_MIN is the same number.
    out = Number::from_i64(sig == (1ull << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig));
  } else {
    out = Number::from_f64(-static_cast<double>(sig));
  }
  return true;
}

bool Reader::parse_decimal(const char* start, bool positive, std::uint64_t sig, Number& out) {
  ++p_;  // '.'
  const char* digits = p_;
  while (p_ != end_ && is_digit(*p_)) ++p_;
  // At least one digit must follow the point: "1." ends with the end-of-text message, "1.x" is an
  // invalid number.
  if (p_ == digits) return fail_ahead(p_ != end_ ? kInvalidNumber : kEofValue);
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return parse_exponent(start, positive, sig, out);
  return finish_float(start, positive, out);
}

bool Reader::parse_exponent(const char* start, bool positive, std::uint64_t sig, Number& out) {
  ++p_;  // 'e' or 'E'
  bool positive_exp = true;
  if (p_ != end_ && *p_ == '+') {
    ++p_;
  } else if (p_ != end_ && *p_ == '-') {
    ++p_;
    positive_exp = false;
  }
  if (p_ == end_) return fail_here(kEofValue);
  char c = *p_++;
  if (!is_digit(c)) return fail_here(kInvalidNumber);
  // Gathered to detect an exponent beyond 32 bits; the conversion in finish_float reads the
  // exponent from the text again.
  std::int32_t exp = c - '0';
  while (p_ != end_ && is_digit(*p_)) {
    std::int32_t d = *p_++ - '0';
    if (exp > (INT32_MAX - d) / 10) {
      // An exponent beyond 32 bits: too large unless the value is zero or tiny.
      if (sig != 0 && positive_exp) return fail_here(kNumberOutOfRange);
      while (p_ != end_ && is_digit(*p_)) ++p_;
      out = Number::from_f64(positive ? 0.0 : -0.0);
      return true;
    }
    exp = exp * 10 + d;
  }
  return finish_float(start, positive, out);
}

// [start, p_) has already passed the grammar checks, so only the range result is examined. A
// number too small for a double becomes zero with its sign kept, while one too large fails.
bool Reader::finish_float(const char* start, bool positive, Number& out) {
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_too_large(start, p_)) return fail_here(kNumberOutOfRange);
    d = positive ? 0.0 : -0.0;
  }
  out = Number::from_f64(d);
  return true;
}

bool Reader::enter() {
  // depth_ starts at 128, so 127 containers may be open at once and the 128th fails. The bracket
  // is not eaten yet, hence the position ahead. A failed enter needs no leave.
  if (--depth_ == 0) return fail_ahead(kRecursionLimit);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value-shaped steps

bool Reader::invalid_type_ahead(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      found = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_ahead(kExpectedValue);
  }
  return fail_here(invalid_type(found, expected));
}

int Reader::next_key(bool& first, std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return 0;
  // A comma before the first member is not taken as a separator; it falls to the next branch and
  // is then reported as a key that is not a string.
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    // The comma operator discards the false from fail_ahead and returns -1, since 0 would mean the
    // closing brace.
    if (!first) return fail_ahead(kExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return fail_ahead(kEofObject), -1;
  }
  if (c == '"') {
    eat();
    return parse_string(key) ? 1 : -1;
  }
  // Reached only after a comma, because an immediate closing brace has returned 0 above.
  if (c == '}') return fail_ahead(kTrailingComma), -1;
  if (c >= 0) return fail_ahead(kKeyMustBeString), -1;
  return fail_ahead(kEofValue), -1;
}

bool Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_ahead(c >= 0 ? kExpectedColon : kEofObject);
}

// Returning 1 promises only that some byte follows. For "[," it returns 1, and the caller's read
// of the element then rejects the comma.
int Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_ahead(kExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return fail_ahead(kEofList), -1;
  }
  if (c == ']') return fail_ahead(kTrailingComma), -1;
  if (c >= 0) return 1;
  return fail_ahead(kEofValue), -1;
}

// Looks for the brace even when `ok` is false, because an unplaced failure takes its position from
// where this leaves the cursor: past the brace if it is there, otherwise before the byte found.
bool Reader::finish_object(bool ok) {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return ok ? true : place_error();
  }
  if (!ok) return place_error();
  if (c == ',') return fail_ahead(kTrailingComma);
  return fail_ahead(c >= 0 ? kTrailingCharacters : kEofObject);
}

bool Reader::finish_array(bool ok) {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return ok ? true : place_error();
  }
  // Unlike finish_object, this eats the comma and skips whitespace before placing an earlier
  // failure, so that position lies beyond the comma.
  if (c == ',') {
    eat();
    int next = peek_ws();
    if (!ok) return place_error();
    return fail_ahead(next == ']' ? kTrailingComma : kTrailingCharacters);
  }
  if (!ok) return place_error();
  return fail_ahead(c >= 0 ? kTrailingCharacters : kEofList);
}

bool Reader::finish_text() {
  if (peek_ws() >= 0) return fail_ahead(kTrailingCharacters);
  return true;
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_ahead(kEofValue);
  if (c != '"') return invalid_type_ahead(expected);
  eat();
  return parse_string(out);
}

// Use this to keep the text; the view from read_string_view lasts only until the next string is
// read.
bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (!read_string_view(s, expected)) return false;
  take_string(s, out);
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_ahead(kEofValue);
  if (c == 't') {
    eat();
    // Set before the remaining letters are checked, so `out` has meaning only when the call
    // returns true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_ahead(expected);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek_ws();
  if (c < 0) return fail_ahead(kEofValue);
  if (c == '-') {
    eat();
    return parse_number(false, out);
  }
  if (c >= '0' && c <= '9') return parse_number(true, out);
  return invalid_type_ahead(expected);
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  std::string msg;
  // The number is already consumed, so a value that does not convert is reported at the position
  // after its last digit.
  if (!number_to_u64(n, max, out, expected, msg)) return fail_here(msg);
  return true;
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  std::string msg;
  if (!number_to_i64(n, min, max, out, expected, msg)) return fail_here(msg);
  return true;
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  out = number_to_f64(n);
  return true;
}

// At the end of the text this still returns true with is_null false; the read that the caller
// makes next reports the missing value.
bool Reader::read_null_or(bool& is_null) {
  if (peek_ws() == 'n') {
    eat();
    is_null = true;
    return parse_ident("ull");
  }
  is_null = false;
  return true;
}

Result<Value, Error> parse_value(std::string_view text, Containers containers) {
  Reader r(text, containers);
  Value v;
  // finish_text runs only if the value was read, so the error from either step is the first one
  // met.
  if (!r.read_value(v) || !r.finish_text()) return err(r.error());
  return v;
}

Result<Value, Error> parse_buffered(std::string_view text, Containers containers) {
  Reader r(text, containers);
  Value v;
  if (!r.read_buffered(v) || !r.finish_text()) return err(r.error());
  return v;
}

}  // namespace sorvane::json
