// A list held as its compact text.
//
// Each element is read as `T`, with every reading rule and failure of T's codec at the same
// places, and written at once as T's writer writes it; only the text is kept. So a list that the
// library carries without looking into it (a choice's log probabilities, say) costs about its own
// bytes however many elements it has and however small each is, and is written back as it is
// held. The text is shared by every copy (a `json::Value` held as text); reading it back as a
// list of this kind (from the value it gives) takes it as it is, without a second look.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/defect.h"
#include "json/reader.h"
#include "json/schema.h"
#include "json/value.h"
#include "json/writer.h"

namespace sorvane::json {

template <class T>
class TextList;

namespace detail {

// The text of a list of T being written, element by element; the finished text is taken over by
// the list's value, not copied.
template <class T>
class TextListWriter {
 public:
  TextListWriter() : text_(new_text_buffer()) { text_.push_back('['); }
  void add(const T& element) {
    if (!first_) text_.push_back(',');
    first_ = false;
    Codec<T>::write(text_, element);
  }
  TextList<T> finish() &&;

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace detail

template <class T>
class TextList {
 public:
  TextList() noexcept = default;  // the empty list
  // The list of these elements.
  explicit TextList(const std::vector<T>& elements);

  // The compact text: "[" and the elements as T's writer writes them, separated by commas, "]".
  std::string_view text() const noexcept { return text_.is_text() ? text_.text() : std::string_view("[]"); }
  // The list as a value held as text (the same text, shared); an empty array for the empty list.
  Value value() const { return text_.is_text() ? text_ : Value(Array()); }
  // The elements read back.
  std::vector<T> elements() const;

  friend bool operator==(const TextList& a, const TextList& b) { return a.text() == b.text(); }

 private:
  template <class, class>
  friend struct Codec;
  friend class detail::TextListWriter<T>;
  explicit TextList(Value text) noexcept : text_(std::move(text)) {}
  // The mark of the texts this kind of list writes.
  static constexpr char kWriter = 0;
  static const void* writer() noexcept { return &kWriter; }

  Value text_;  // Type::Text, an array; null for the empty list made without a text
};

template <class T>
struct Codec<TextList<T>> {
  // The elements, each read by T's codec and appended to `out` as it writes it: at `r`, a list
  // ("invalid type: ..., expected a sequence" for anything else).
  static bool read(Reader& r, TextList<T>& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_ahead(kEofValue);
    if (c != '[') return r.invalid_type_ahead("a sequence");
    if (!r.enter()) return false;
    r.eat();
    detail::TextListWriter<T> w;
    bool first = true, ok = true;
    for (;;) {
      int k = r.next_element(first);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      T element{};
      if (!Codec<T>::read(r, element)) {
        ok = false;
        break;
      }
      w.add(element);
    }
    r.leave();
    if (!r.finish_array(ok)) return false;
    out = std::move(w).finish();
    return true;
  }

  template <class V>
  static bool from_value(V&& v, TextList<T>& out, std::string& err) {
    if (v.is_text() && v.text_is_array()) {
      const TextRef& ref = v.text_ref();
      if (ref.block->writer == TextList<T>::writer() && ref.data == ref.block->bytes() && ref.size == ref.block->size) {
        out = TextList<T>(Value(v));  // this kind of list wrote it: its elements read as they are
        return true;
      }
      Reader r(v.text(), Containers::AsText);
      if (!read(r, out)) {
        err = r.error().message;
        return false;
      }
      return true;
    }
    const Array* a = v.if_array();
    if (!a) {
      err = invalid_type(describe(v), "a sequence");
      return false;
    }
    detail::TextListWriter<T> w;
    for (const Value& e : *a) {
      T element{};
      if (!Codec<T>::from_value(e, element, err)) return false;
      w.add(element);
    }
    out = std::move(w).finish();
    return true;
  }

  static void write(std::string& out, const TextList<T>& list) { append_held_text(out, list.text()); }
  static Value to_value(const TextList<T>& list) { return list.value(); }
};

template <class T>
TextList<T> detail::TextListWriter<T>::finish() && {
  text_.push_back(']');
  TextBlock* block = adopt_text(std::move(text_), false);
  block->writer = TextList<T>::writer();
  return TextList<T>(Value::from_text_ref(TextRef{block, block->bytes(), block->size}));
}

template <class T>
TextList<T>::TextList(const std::vector<T>& elements) {
  detail::TextListWriter<T> w;
  for (const T& e : elements) w.add(e);
  *this = std::move(w).finish();
}

template <class T>
std::vector<T> TextList<T>::elements() const {
  std::vector<T> out;
  Reader r(text(), Containers::AsText);
  bool ok = Codec<std::vector<T>>::read(r, out);
  SORVANE_ASSERT(ok, "a list held as text reads back");
  return out;
}

}  // namespace sorvane::json
