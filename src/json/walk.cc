// The one walk of the JSON grammar, and the two things it feeds: a value (the value sink) or the
// compact text of a value held as text (the text sink).
//
// Every value is read by `Reader::walk`, whatever becomes of it, so that a value read as a tree
// and the same value read as text fail with the same texts at the same places and meet the same
// limits. A sink says what each part becomes; the walk alone decides what is read and what fails.
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/text.h"
#include "json/text_writer.h"

namespace sorvane::json {

// ---------------------------------------------------------------------------------------------
// The walk. A sink is a small value passed by value; it offers, each given the reader: null(),
// boolean(b), number(n), string(s) (right after the string was parsed), array() and object(),
// each giving the container's own sink: element() (reads one element through the walk),
// member(key) (reads one member's value through the walk, after its colon), close() (after the
// closing bracket was read). `kHoldsText`: the sink may read an array or object as held text
// instead (`holds_text()`, `read_held()`).

template <class Sink>
bool Reader::walk(Sink sink) {
  int c = peek_ws();
  if (c < 0) return fail_ahead(kEofValue);
  if constexpr (Sink::kHoldsText) {
    if ((c == '[' || c == '{') && sink.holds_text(*this)) return sink.read_held(*this);
  }
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      sink.null();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      sink.boolean(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      sink.boolean(false);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      sink.number(n);
      return true;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string(s)) return false;
      sink.string(*this, s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      auto list = sink.array();
      bool first = true, ok = true;
      for (;;) {
        int k = next_element(first);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!list.element(*this)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_array(ok)) return false;
      list.close();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      auto members = sink.object();
      bool first = true, ok = true;
      for (;;) {
        std::string_view key;
        int k = next_key(first, key);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!object_colon() || !members.member(*this, key)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!finish_object(ok)) return false;
      members.close();
      return true;
    }
    default: return fail_ahead(kExpectedValue);
  }
}

// ---------------------------------------------------------------------------------------------
// The value sink: the value as a tree; below the top level (unless `opened`), arrays and objects
// held as text when the reader holds them so. `keep_repeats`: objects keep a repeated key (the
// buffered form); else the key keeps its first place and takes its last value.

class Reader::ValueSink {
 public:
  static constexpr bool kHoldsText = true;

  ValueSink(Value& out, bool keep_repeats, bool opened) noexcept
      : out_(&out), keep_repeats_(keep_repeats), opened_(opened) {}

  bool holds_text(const Reader& r) const noexcept { return !opened_ && r.containers_ == Containers::AsText; }
  bool read_held(Reader& r) const { return r.read_text(*out_, keep_repeats_); }

  void null() const noexcept { *out_ = Value(); }
  void boolean(bool b) const noexcept { *out_ = Value(b); }
  void number(const Number& n) const { *out_ = n.to_value(); }
  void string(Reader& r, std::string_view s) const {
    std::string text;
    r.take_string(s, text);
    *out_ = Value(std::move(text));
  }

  class List {
   public:
    List(Array& a, bool keep_repeats) noexcept : a_(&a), keep_repeats_(keep_repeats) {}
    bool element(Reader& r) const {
      if (a_->empty()) a_->reserve(4);
      return r.walk(ValueSink(a_->emplace_back(), keep_repeats_, false));
    }
    void close() const noexcept {}

   private:
    Array* a_;
    bool keep_repeats_;
  };
  List array() const {
    *out_ = Value(Array());
    return List(out_->as_array(), keep_repeats_);
  }

  class Members {
   public:
    Members(Object& o, bool keep_repeats) noexcept : o_(&o), keep_repeats_(keep_repeats) {}
    bool member(Reader& r, std::string_view key) const {
      if (!r.take_member()) return false;
      if (o_->empty()) o_->reserve(4);
      // The value is read into its entry directly; a repeated key then merges into its first place.
      Value& slot = keep_repeats_ ? o_->push_repeatable(std::string(key), Value()) : o_->put(std::string(key), Value());
      return r.walk(ValueSink(slot, keep_repeats_, false));
    }
    void close() const noexcept {}

   private:
    Object* o_;
    bool keep_repeats_;
  };
  Members object() const {
    *out_ = Value(Object());
    return Members(out_->as_object(), keep_repeats_);
  }

 private:
  Value* out_;
  bool keep_repeats_;
  bool opened_;
};

// ---------------------------------------------------------------------------------------------
// The text sink: the value's compact text, in the layout `append_value` writes, appended to the
// writer's text (whose open objects find a key given twice).

class Reader::TextSink {
 public:
  static constexpr bool kHoldsText = false;

  explicit TextSink(TextWriter& w) noexcept : w_(&w) {}

  void null() const { w_->out.append("null", 4); }
  void boolean(bool b) const {
    if (b)
      w_->out.append("true", 4);
    else
      w_->out.append("false", 5);
  }
  void number(const Number& n) const {
    switch (n.kind) {
      case NumberKind::U64: append_u64(w_->out, n.u); break;
      case NumberKind::I64: append_i64(w_->out, n.i); break;
      case NumberKind::F64: append_double(w_->out, n.d); break;
    }
  }
  void string(const Reader& r, std::string_view s) const {
    TextBuffer& out = w_->out;
    if (r.decoded_) {
      append_string(out, s);
    } else {
      // Without an escape the string holds nothing the writer escapes: its bytes as they are.
      out.reserve(out.size() + s.size() + 2);
      out.push_back('"');
      out.append(s.data(), s.size());
      out.push_back('"');
    }
  }

  class List {
   public:
    explicit List(TextWriter& w) noexcept : w_(&w) {}
    bool element(Reader& r) {
      if (!first_) w_->out.push_back(',');
      first_ = false;
      return r.walk(TextSink(*w_));
    }
    void close() const { w_->out.push_back(']'); }

   private:
    TextWriter* w_;
    bool first_ = true;
  };
  List array() const {
    w_->out.push_back('[');
    return List(*w_);
  }

  class Members {
   public:
    explicit Members(TextWriter& w) noexcept : w_(&w) {}
    bool member(Reader& r, std::string_view key) {
      TextBuffer& out = w_->out;
      if (!first_) out.push_back(',');
      first_ = false;
      const std::size_t at = out.size();
      append_string(out, key);
      w_->key(at);
      out.push_back(':');
      return r.walk(TextSink(*w_));
    }
    void close() const {
      w_->close_object();
      w_->out.push_back('}');
    }

   private:
    TextWriter* w_;
    bool first_ = true;
  };
  Members object() const {
    w_->out.push_back('{');
    w_->open_object();
    return Members(*w_);
  }

 private:
  TextWriter* w_;
};

// ---------------------------------------------------------------------------------------------
// The entry points.

bool Reader::read_any(Value& out, bool keep_repeats, bool opened) {
  return walk(ValueSink(out, keep_repeats, opened));
}

bool Reader::read_text(Value& out, bool keep_repeats) {
  if (writer_ == nullptr) writer_ = new TextWriter();
  TextWriter& w = *writer_;
  w.start(!keep_repeats);
  if (!walk(TextSink(w))) return false;
  TextBlock* block = w.out.release(keep_repeats && w.repeats);
  out = Value::from_text_ref(TextRef{block, block->bytes(), block->size});
  return true;
}

void Reader::free_writer() noexcept { delete writer_; }

bool Reader::read_value(Value& out) { return read_any(out, false); }
bool Reader::read_buffered(Value& out) { return read_any(out, true); }
bool Reader::read_value_opened(Value& out) { return read_any(out, false, true); }
bool Reader::read_buffered_opened(Value& out) { return read_any(out, true, true); }

}  // namespace sorvane::json
