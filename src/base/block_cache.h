// The module's heap for its own C++ objects: the C allocator's blocks, kept for reuse in caches of
// each thread and a cache shared by all.
//
// The C allocator (glibc's) keeps a few freed blocks per thread and otherwise returns a block to
// the arena it came from, under that arena's lock. The work of one call crosses threads (made on
// the caller's thread, finished on a loop thread, its result taken on the caller's), so nearly
// every block is freed on another thread than the one that made it, and every thread ends up
// queueing on the lock of the caller's arena. Here a freed block stays with the thread that freed
// it; a thread with more than it keeps hands a batch of them to the shared cache, and a thread
// with none takes a batch from there, one lock for many blocks.
//
// Every block is one the C allocator made (of its size class's usable size), so any block may go
// back to `free()` at any time, and a block that `allocate_block` did not make (say one of
// `malloc`) may be given to `release_block`. What the caches keep is bounded: per thread by size
// class and in all, and the shared cache in all. A full shared cache first lets go of the sizes no
// thread has taken from for the longest (a burst of one size must not leave the sizes in use with
// nowhere to go); what it still cannot hold goes back to `free()`.
#pragma once

#include <cstddef>

namespace sorvane {

// A block of at least `size` bytes, aligned as `malloc`'s are; nullptr when there is no memory.
void* allocate_block(std::size_t size) noexcept;

// Gives back a block of allocate_block (or of malloc); nullptr is ignored.
void release_block(void* block) noexcept;

// Gives back a block of allocate_block(size), its size known (as sized `delete` knows it): the block
// need not be looked at to find its size class.
void release_block(void* block, std::size_t size) noexcept;

// Counts for tests and benchmarks: blocks kept by this thread's cache and by the shared one, and
// by the shared one of the blocks that serve `size` bytes.
struct BlockCacheCounts {
  std::size_t thread_blocks = 0;
  std::size_t thread_bytes = 0;
  std::size_t shared_blocks = 0;
  std::size_t shared_bytes = 0;
  std::size_t shared_blocks_of_size = 0;
};
BlockCacheCounts block_cache_counts(std::size_t size = 1) noexcept;

// Sends every block this thread's cache keeps to the shared cache (as at the thread's exit).
void flush_thread_block_cache() noexcept;

// The most the caches keep: bytes per thread, and bytes in the shared cache.
inline constexpr std::size_t kThreadCacheBytes = 256 * 1024;
inline constexpr std::size_t kSharedCacheBytes = 8 * 1024 * 1024;
// Larger blocks are never kept: they go straight to malloc and free.
inline constexpr std::size_t kLargestCachedBlock = 8 * 1024;

}  // namespace sorvane
