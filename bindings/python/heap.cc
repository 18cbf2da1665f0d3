// The module's `new` and `delete`: its objects live in the block caches of base/block_cache.h
// (one call's objects are made on one thread and freed on another; see there). Linked into the
// module as an archive whose symbols are not exported: only the module's own code and the C++
// runtime linked into it use these. Instrumented builds leave it out and keep the sanitizers' own,
// which check every allocation.
#include <cstddef>
#include <new>

#include "base/block_cache.h"

namespace {

void* allocate_or_throw(std::size_t size) {
  for (;;) {
    if (void* p = sorvane::allocate_block(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate_or_throw(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { sorvane::release_block(p); }
void operator delete[](void* p) noexcept { sorvane::release_block(p); }
void operator delete(void* p, std::size_t) noexcept { sorvane::release_block(p); }
void operator delete[](void* p, std::size_t) noexcept { sorvane::release_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { sorvane::release_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { sorvane::release_block(p); }
