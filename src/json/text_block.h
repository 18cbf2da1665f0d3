// The text behind values held as text: a shared, reference-counted block of compact JSON, and
// the buffer the text writers fill to make one.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace sorvane::json {

// The shared buffer of values held as text: a reference count, then the bytes. One buffer may
// back many values (the arrays and objects inside a text that was opened refer to their part of
// it).
struct TextBlock {
  std::atomic<std::size_t> refs;
  std::size_t size;
  // Whether the text may hold an object that gives a key more than once (the buffered form
  // keeps them; everything else holds each key once).
  bool repeats;
  // What wrote the text, when a reader may take it back without looking at it again (a list
  // held as text marks its own, json/text_list.h); null for any other text.
  const void* writer;
  // A text written elsewhere and handed over whole (`adopt_text`), which holds the bytes; null
  // when they follow the block.
  std::string* adopted;
  char* bytes() noexcept { return adopted ? adopted->data() : reinterpret_cast<char*>(this + 1); }
  const char* bytes() const noexcept { return adopted ? adopted->data() : reinterpret_cast<const char*>(this + 1); }
};

// A block with one reference whose bytes are `text`, taken over without a copy.
TextBlock* adopt_text(std::string&& text, bool repeats);
// Frees a block whose last reference has gone.
void free_text_block(TextBlock* block) noexcept;

// A part of a text block, counted as one reference to it.
struct TextRef {
  TextBlock* block;
  const char* data;
  std::size_t size;
};

// A growing text that becomes a `TextBlock` without being copied: the bytes are written after
// room for the block's header, in one allocation that grows with `realloc` (large ones are moved
// by the kernel instead of copied). It offers what the text writers use of std::string.
class TextBuffer {
 public:
  TextBuffer() noexcept = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  std::size_t size() const noexcept { return size_; }
  // Null until the first byte is written.
  char* data() noexcept { return mem_ ? bytes() : nullptr; }
  const char* data() const noexcept { return mem_ ? mem_ + sizeof(TextBlock) : nullptr; }
  void reserve(std::size_t n) {
    if (n > cap_) grow(n);
  }
  // New bytes are left as they are (the writers fill them).
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(char c) {
    if (size_ == cap_) grow(size_ + 1);
    bytes()[size_++] = c;
  }
  void append(const char* p, std::size_t n);
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  void append(const char* s);
  // The text as a block with one reference (the buffer is left empty), marked as written by
  // `writer` (see TextBlock).
  TextBlock* release(bool repeats, const void* writer = nullptr);

 private:
  char* bytes() noexcept { return mem_ + sizeof(TextBlock); }
  void grow(std::size_t n);
  char* mem_ = nullptr;  // room for the block's header, then the bytes
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace sorvane::json
