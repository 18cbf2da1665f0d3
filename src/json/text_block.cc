#include "json/text_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/defect.h"

namespace sorvane::json {

TextBuffer::~TextBuffer() { std::free(mem_); }

void TextBuffer::grow(std::size_t n) {
  std::size_t cap = std::max({n, cap_ * 2, std::size_t{48}});
  void* p = std::realloc(mem_, sizeof(TextBlock) + cap);
  if (p == nullptr) throw std::bad_alloc();
  mem_ = static_cast<char*>(p);
  cap_ = cap;
}

void TextBuffer::append(const char* p, std::size_t n) {
  if (n == 0) return;
  if (n > cap_ - size_) grow(size_ + n);
  std::memcpy(bytes() + size_, p, n);
  size_ += n;
}

void TextBuffer::append(const char* s) { append(s, std::strlen(s)); }

TextBlock* TextBuffer::release(bool repeats) {
  SORVANE_ASSERT(mem_ != nullptr, "a text block holds at least its brackets");
  if (cap_ - size_ > 64 && cap_ - size_ > size_ / 8) {
    // The room not written is given back (a large buffer is shrunk where it is).
    void* p = std::realloc(mem_, sizeof(TextBlock) + size_);
    if (p != nullptr) mem_ = static_cast<char*>(p);
  }
  auto* block = new (mem_) TextBlock;
  block->refs.store(1, std::memory_order_relaxed);
  block->size = size_;
  block->repeats = repeats;
  mem_ = nullptr;
  size_ = cap_ = 0;
  return block;
}

}  // namespace sorvane::json
