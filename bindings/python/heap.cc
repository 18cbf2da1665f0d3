// The module's `new` and `delete`: its objects live in the block caches of base/block_cache.h
// (one call's objects are made on one thread and freed on another; see there). Linked into the
// module as an archive whose symbols are not exported: only the module's own code and the C++
// runtime linked into it use these. Instrumented builds leave it out and keep the sanitizers' own,
// which check every allocation.
#include <cstddef>
#include <new>

#include "base/block_cache.h"

// Only the ordinary forms are replaced: the C++ runtime's array, nothrow and sized forms call
// these. Sized delete, which every container's deallocation calls, is replaced too, to spare it
// the detour.

void* operator new(std::size_t size) {
  for (;;) {
    if (void* p = sorvane::allocate_block(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
void operator delete(void* p) noexcept { sorvane::release_block(p); }
void operator delete(void* p, std::size_t size) noexcept { sorvane::release_block(p, size); }
