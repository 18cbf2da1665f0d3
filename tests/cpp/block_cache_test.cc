// The block caches behind the module's new and delete: sizes, reuse, blocks freed on another thread
// than the one that made them, the bounds on what is kept, a thread's end, and fork().
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "base/block_cache.h"
#include "fork_support.h"

namespace sorvane {
namespace {

TEST(BlockCache, EveryBlockHoldsWhatWasAskedAndGoesBackEitherWay) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25}, std::size_t{1032},
                           std::size_t{1033}, std::size_t{1160}, std::size_t{4000}, kLargestCachedBlock,
                           kLargestCachedBlock + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    void* a = allocate_block(size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_GE(::malloc_usable_size(a), size);
    std::memset(a, 0xab, size);
    release_block(a);
    // Its blocks are the C allocator's: one may go to free(), and one of malloc comes back here.
    void* b = allocate_block(size);
    std::memset(b, 0xcd, size);
    std::free(b);
    void* c = std::malloc(size + 1);
    std::memset(c, 0xef, size + 1);
    release_block(c);
    // Given back with its size, as sized delete does.
    void* d = allocate_block(size);
    std::memset(d, 0x12, size);
    release_block(d, size);
    void* e = allocate_block(size);
    std::memset(e, 0x34, size);
    release_block(e, size);
  }
  release_block(nullptr);
  release_block(nullptr, 16);
}

TEST(BlockCache, AFreedBlockIsTheNextOneOfItsSizeOnTheSameThread) {
  void* a = allocate_block(200);
  release_block(a);
  EXPECT_EQ(allocate_block(190), a);  // the same class (193-208 bytes)
  void* big = allocate_block(5000);
  release_block(big);
  EXPECT_EQ(allocate_block(4990), big);
  release_block(a);
  release_block(big);
  // The same when given back with the size it was made for.
  void* sized = allocate_block(300);
  release_block(sized, 300);
  void* again = allocate_block(310);  // the same class (297-312 bytes)
  EXPECT_EQ(again, sized);
  release_block(again, 310);
}

TEST(BlockCache, BlocksFreedOnAnotherThreadComeBackThroughTheSharedCache) {
  constexpr std::size_t kBlocks = 2000;
  std::vector<void*> made(kBlocks);
  for (void*& b : made) b = allocate_block(72);
  flush_thread_block_cache();  // what the last batch left here goes to the shared cache
  // A block the C allocator made a little larger than asked (one carved from memory freed before)
  // is kept with the larger size, in a class of its own.
  std::set<std::size_t> usable_sizes;
  for (void* b : made) usable_sizes.insert(::malloc_usable_size(b));
  BlockCacheCounts freer{};
  std::thread([&] {
    for (void* b : made) release_block(b);
    freer = block_cache_counts();
  }).join();
  // The freeing thread kept a few of them; the rest went to the shared cache in batches, and the
  // thread's end sent it what it had kept. This thread takes them back from there, the last given
  // first.
  EXPECT_LE(freer.thread_blocks, 64u * usable_sizes.size());
  std::vector<void*> again(kBlocks);
  for (void*& b : again) b = allocate_block(72);
  std::sort(made.begin(), made.end());
  std::sort(again.begin(), again.end());
  std::vector<void*> both;
  std::set_intersection(made.begin(), made.end(), again.begin(), again.end(), std::back_inserter(both));
  // (A block the C allocator made a little larger than asked is kept with the larger size.)
  const auto exact = std::count_if(made.begin(), made.end(), [](void* b) { return ::malloc_usable_size(b) == 72; });
  EXPECT_GT(exact, 1900);
  EXPECT_EQ(both.size(), static_cast<std::size_t>(exact));
  for (void* b : again) release_block(b);
}

TEST(BlockCache, WhatTheCachesKeepIsBounded) {
  // 32 MiB of the largest cached blocks, and a megabyte of small ones, all freed.
  constexpr int kLarge = 4096;
  std::vector<void*> blocks;
  for (int i = 0; i < kLarge; ++i) blocks.push_back(allocate_block(kLargestCachedBlock));
  for (int i = 0; i < 16384; ++i) blocks.push_back(allocate_block(100));
  for (void* b : blocks) release_block(b);
  const BlockCacheCounts counts = block_cache_counts();
  EXPECT_LE(counts.thread_bytes, kThreadCacheBytes);
  EXPECT_LE(counts.shared_bytes, kSharedCacheBytes);
  // The large ones filled the shared cache; the small ones, freed after them, took their place.
  EXPECT_GT(block_cache_counts(100).shared_blocks_of_size, 15000u);
  // Leaves the caches as it found them for the tests after it.
  for (int i = 0; i < 2 * kLarge; ++i) std::free(allocate_block(kLargestCachedBlock));
  for (int i = 0; i < 2 * 16384; ++i) std::free(allocate_block(100));
}

TEST(BlockCache, ASizeNoThreadTakesAnyMoreGivesWayToTheSizesInUse) {
  // A burst of one size fills the shared cache; nothing takes that size again.
  constexpr std::size_t kBurst = 3000;
  std::vector<void*> burst;
  for (std::size_t i = 0; i < 2 * kSharedCacheBytes / kBurst; ++i) burst.push_back(allocate_block(kBurst));
  std::thread([&] {
    for (void* b : burst) release_block(b);
  }).join();
  EXPECT_GT(block_cache_counts().shared_bytes, kSharedCacheBytes - 64 * 1024);
  // Blocks of a size in use, freed on another thread than the one that made them, still reach the
  // shared cache, and come back from there.
  std::vector<void*> used;
  for (int i = 0; i < 1000; ++i) used.push_back(allocate_block(120));
  std::thread([&] {
    for (void* b : used) release_block(b);
  }).join();
  const BlockCacheCounts counts = block_cache_counts(120);
  EXPECT_GE(counts.shared_blocks_of_size, 950u);  // (a few the C allocator made larger go with larger sizes)
  EXPECT_LT(block_cache_counts(kBurst).shared_blocks_of_size, burst.size() / 2);
  EXPECT_LE(counts.shared_bytes, kSharedCacheBytes);
  for (int i = 0; i < 1000; ++i) release_block(allocate_block(120));
}

TEST(BlockCache, ManyThreadsMakingAndFreeingEachOthersBlocks) {
  // A ring of threads: each frees what the one before it made, in sizes across every class.
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  constexpr int kPerRound = 64;
  std::vector<std::vector<std::atomic<void*>>> slots;
  for (int t = 0; t < kThreads; ++t) slots.emplace_back(kPerRound);
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) {
          const std::size_t size = 1 + static_cast<std::size_t>((i * 131 + r * 17 + t) % 9000);
          auto* b = static_cast<unsigned char*>(allocate_block(size));
          std::memset(b, t + 1, size);
          b[0] = static_cast<unsigned char>(t + 1);
          if (void* old = slots[t][i].exchange(b)) release_block(old);
          if (void* theirs = slots[(t + 1) % kThreads][i].exchange(nullptr)) {
            const unsigned char owner = *static_cast<unsigned char*>(theirs);
            if (owner == 0 || owner > kThreads) bad = true;
            release_block(theirs);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (auto& row : slots)
    for (auto& s : row) release_block(s.exchange(nullptr));
  EXPECT_FALSE(bad);
}

TEST(BlockCache, AChildForkedWhileAnotherThreadUsesTheSharedCacheCanAllocate) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << testing::kAllocatorLockedAcrossFork;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    std::vector<void*> blocks(256);
    while (!stop) {
      for (void*& b : blocks) b = allocate_block(40);
      for (void* b : blocks) release_block(b);  // past its bound: batches to the shared cache
    }
  });
  int answered = 0;
  for (int i = 0; i < 40 && answered == i; ++i) {
    answered += testing::in_forked_child(
        [] {
          std::vector<void*> blocks(512);
          for (void*& b : blocks) b = allocate_block(40);  // empties this thread's, then takes shared
          for (void* b : blocks) release_block(b);
          return true;
        },
        std::chrono::seconds(10));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(answered, 40);
}

}  // namespace
}  // namespace sorvane
