// Pull reader over one JSON text (bytes; strings must be valid UTF-8).
//
// The reader reports every failure with the message texts and positions of the library's JSON
// reader: the line counts from 1 and the column is the number of bytes of that line consumed when
// the failure was noticed. Failures noticed while looking at the next byte ("ahead") count that
// byte too; at the end of the text the column is the length of the last line.
//
// Typed failures made above the reader (a missing or repeated field, an untagged union that
// matched no form) are recorded without a position ("unplaced"); the innermost array or object
// being read gives them the position it has reached once it has looked for its closing bracket.
//
// Operations return true on success; on failure they return false (or -1) and the failure is
// held by the reader (`error()`). Nothing may be read after a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/error.h"
#include "json/item_budget.h"
#include "json/messages.h"
#include "json/value.h"

namespace sorvane::json {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedValue = "expected value";

// How a reader holds the arrays and objects it reads as values (`read_value`, `read_buffered`):
// as trees, or held as their compact text (`Type::Text`; see value.h). Nulls, booleans, numbers
// and strings are values either way.
enum class Containers : std::uint8_t { AsValues, AsText };

class TextWriter;

class Reader {
 public:
  explicit Reader(std::string_view text, Containers containers = Containers::AsValues) noexcept
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        containers_(containers),
        budget_(ItemBudget::current()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (writer_ != nullptr) free_writer();
  }

  // ---- failures
  bool failed() const noexcept { return failed_; }
  Error error() const;
  // Records a failure at the bytes consumed so far / including the byte looked at / unplaced.
  // (Failures are the cold path: kept out of line, so that the steps that may fail stay short.)
  [[gnu::cold]] bool fail_here(std::string_view message);
  [[gnu::cold]] bool fail_ahead(std::string_view message);
  [[gnu::cold]] bool fail_unplaced(std::string message);
  // Gives an unplaced failure the current position. Returns false.
  bool place_error() noexcept;

  // ---- lexical
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  // Skips whitespace (space, tab, line feed, carriage return); returns the next byte, or -1.
  int peek_ws() noexcept {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
    }
    return -1;
  }
  int peek() const noexcept { return p_ != end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() noexcept { ++p_; }
  // After the first letter of null/true/false was eaten: the rest must follow.
  bool parse_ident(std::string_view rest);
  // After the opening quote: reads the string; `out` stays valid until the next string is read
  // (it views the text itself when the string has no escape, else the decoded copy).
  bool parse_string(std::string_view& out);
  // After an optional '-' was eaten: reads a number (non-negative integers as U64, negative as
  // I64, fractions, exponents and integers beyond 64 bits as F64; "-0" as F64).
  bool parse_number(bool positive, Number& out);

  // ---- nesting: call `enter` with the reader at the opening bracket, before eating it.
  bool enter();
  void leave() noexcept { ++depth_; }

  // ---- value-shaped steps (whitespace is skipped by each)
  // The value ahead is of the wrong kind for `expected`: reads it (null, booleans, numbers and
  // strings whole; an array or object not at all) and fails with the invalid-type text.
  bool invalid_type_ahead(std::string_view expected);
  // Object members: `first` starts true. Returns 1 with the key read, 0 at the closing brace
  // (not eaten), -1 on failure.
  int next_key(bool& first, std::string_view& key);
  bool object_colon();
  // Array elements: returns 1 when an element follows (not read), 0 at the closing bracket.
  int next_element(bool& first);
  // Looks for the closing brace/bracket after the members or elements were read. `ok` is the
  // outcome of reading them: when false, the earlier failure is kept (and placed here).
  bool finish_object(bool ok);
  bool finish_array(bool ok);
  // Only whitespace may follow the value.
  bool finish_text();

  // Any value, objects merging a repeated key (first place, last value).
  bool read_value(Value& out);
  // Any value in the buffered form: objects keep repeated keys.
  bool read_buffered(Value& out);
  // The same two, with an array or object read as a tree whatever the reader holds its parts
  // as: for a reader that looks at the top level at once (the value `open` would give).
  bool read_value_opened(Value& out);
  bool read_buffered_opened(Value& out);
  Containers containers() const noexcept { return containers_; }
  // Takes the object member whose key and colon were just read from the item budget the read runs
  // under (json/item_budget.h), for a member about to be held as an entry of its own: beyond the
  // budget's allowance the read fails here with its text.
  bool take_member() {
    std::string_view too_many;
    return budget_ == nullptr || budget_->take_members(1, too_many) || fail_here(too_many);
  }
  // Typed values: each fails with the invalid-type text naming `expected` for another kind.
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_number(Number& out, std::string_view expected);
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64");
  // Optional values: reads a null and sets `is_null`; otherwise leaves the value to the caller.
  bool read_null_or(bool& is_null);

 private:
  [[gnu::cold]] bool fail_at(const char* at, std::string_view message);
  // The string `s` that parse_string just gave into `out`: a decoded copy is handed over whole.
  void take_string(std::string_view s, std::string& out);
  // After a backslash: decodes one escape at `o` (which has room for four bytes) and advances it.
  bool parse_escape(char*& o);
  bool parse_unicode_escape(char*& o);
  bool decode_hex(std::uint32_t& n);
  // The one walk of the grammar (json/walk.cc): reads the value ahead, feeding `sink` what it
  // meets; the value sink (`ValueSink`) builds a value, the text sink (`TextSink`) writes the
  // compact text of a value held as text.
  class ValueSink;
  class TextSink;
  template <class Sink>
  bool walk(Sink sink);
  // `opened`: an array or object is read as a tree even when the reader holds them as text.
  bool read_any(Value& out, bool keep_repeats, bool opened = false);
  // An array or object read as its compact text.
  bool read_text(Value& out, bool keep_repeats);
  void free_writer() noexcept;
  bool parse_decimal(const char* start, bool positive, std::uint64_t significand, Number& out);
  bool parse_exponent(const char* start, bool positive, std::uint64_t significand, Number& out);
  bool finish_float(const char* start, bool positive, Number& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 128;
  Containers containers_;
  ItemBudget* budget_;  // the item budget open when the reader was made, or null
  bool failed_ = false;
  bool placed_ = false;
  std::size_t err_offset_ = 0;
  std::string err_message_;
  std::string scratch_;   // the decoded copy of the last string read that held an escape
  bool decoded_ = false;  // whether the last string read lives in scratch_
  TextWriter* writer_ = nullptr;  // the object keys of values read as text, kept for the next one
};

// One whole JSON text as a value (only whitespace may follow it).
Result<Value, Error> parse_value(std::string_view text, Containers containers = Containers::AsValues);
// The same in the buffered form (objects keep repeated keys).
Result<Value, Error> parse_buffered(std::string_view text, Containers containers = Containers::AsValues);

}  // namespace sorvane::json
