/*
 * Makes and frees text blocks, each a single malloc allocation that starts with the header.
 * TextBuffer writes its bytes behind room kept for that header, and `release` constructs the
 * header there, so the text is not copied. `adopt_text` puts a moved std::string behind the header
 * instead, and `free_text_block` ends both kinds.
 */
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
  // A failed realloc leaves the old memory in `mem_`, still owned by the buffer.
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

TextBlock* TextBuffer::release(bool repeats, const void* writer) {
  SORVANE_ASSERT(mem_ != nullptr, "a text block holds at least its brackets");
  // With 1000 bytes written, 100 spare ones stay, as they are under an eighth; 200 are given back.
  if (cap_ - size_ > 64 && cap_ - size_ > size_ / 8) {
    // The room not written is given back (a large buffer is shrunk where it is).
    void* p = std::realloc(mem_, sizeof(TextBlock) + size_);
    if (p != nullptr) mem_ = static_cast<char*>(p);
  }
  auto* block = new (mem_) TextBlock;
  block->refs.store(1, std::memory_order_relaxed);
  block->size = size_;
  block->repeats = repeats;
  block->writer = writer;
  block->adopted = nullptr;
  // The block now owns the memory, so the destructor must not free it.
  mem_ = nullptr;
  size_ = cap_ = 0;
  return block;
}

static_assert(sizeof(TextBlock) % alignof(std::string) == 0, "the adopted string follows the block");

TextBlock* adopt_text(std::string&& text, bool repeats) {
  // The block and the string that holds the bytes, in one allocation.
  void* mem = std::malloc(sizeof(TextBlock) + sizeof(std::string));
  if (mem == nullptr) throw std::bad_alloc();
  auto* block = new (mem) TextBlock;
  block->refs.store(1, std::memory_order_relaxed);
  // Read before the move below takes the text away.
  block->size = text.size();
  block->repeats = repeats;
  block->writer = nullptr;
  block->adopted = new (static_cast<char*>(mem) + sizeof(TextBlock)) std::string(std::move(text));
  return block;
}

void free_text_block(TextBlock* block) noexcept {
  using String = std::string;
  // The string lives inside the allocation, so it is destroyed before the memory goes.
  if (block->adopted != nullptr) block->adopted->~String();
  block->~TextBlock();
  std::free(block);
}

}  // namespace sorvane::json
