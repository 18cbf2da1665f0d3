#include "base/block_cache.h"

#include <malloc.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "base/mutex.h"

namespace sorvane {
namespace {

// Size classes by usable size: 24 to 1,032 bytes in steps of 16 (the C allocator's own steps),
// then to 8,200 in steps of 128.
constexpr std::size_t kFineSteps = 64;
constexpr std::size_t kSmallest = 24;
constexpr std::size_t kFineLargest = kSmallest + 16 * (kFineSteps - 1);  // 1,032
constexpr std::size_t kCoarseSteps = (kLargestCachedBlock - kFineLargest + 127) / 128;
constexpr std::size_t kClasses = kFineSteps + kCoarseSteps;

constexpr std::size_t class_size(std::size_t c) {
  return c < kFineSteps ? kSmallest + 16 * c : kFineLargest + 128 * (c - kFineSteps + 1);
}
constexpr std::size_t kLargestClass = class_size(kClasses - 1);
static_assert(kLargestClass >= kLargestCachedBlock);

// The class whose blocks hold `size` bytes (size ≤ kLargestCachedBlock).
constexpr std::size_t class_for_request(std::size_t size) {
  if (size <= kSmallest) return 0;
  if (size <= kFineLargest) return (size - kSmallest + 15) / 16;
  return kFineSteps - 1 + (size - kFineLargest + 127) / 128;
}

// The largest class a block of `usable` bytes can serve (kSmallest ≤ usable ≤ kLargestClass).
constexpr std::size_t class_for_usable(std::size_t usable) {
  if (usable <= kFineLargest) return (usable - kSmallest) / 16;
  return kFineSteps - 1 + (usable - kFineLargest) / 128;
}

static_assert(class_for_request(1) == 0 && class_for_request(24) == 0 && class_for_request(25) == 1);
static_assert(class_for_request(kFineLargest) == kFineSteps - 1 && class_for_request(kFineLargest + 1) == kFineSteps);
static_assert(class_for_request(kLargestCachedBlock) == kClasses - 1);
static_assert(class_for_usable(class_size(7)) == 7 && class_for_usable(class_size(7) + 15) == 7);
static_assert(class_for_usable(class_size(kFineSteps + 3)) == kFineSteps + 3);
static_assert(class_for_usable(kFineLargest + 127) == kFineSteps - 1);

// The blocks a thread keeps of one class: enough for a burst of calls, at most 16 KiB of small
// ones (and at least 4 of the largest). A table: every block given back looks it up.
constexpr auto kKeptPerClass = [] {
  std::array<std::uint16_t, kClasses> kept{};
  for (std::size_t c = 0; c < kClasses; ++c) {
    const std::size_t n = 16 * 1024 / class_size(c);
    kept[c] = static_cast<std::uint16_t>(n < 4 ? 4 : n > 64 ? 64 : n);
  }
  return kept;
}();
static_assert(kKeptPerClass[0] == 64 && kKeptPerClass[kClasses - 1] == 4);

// A kept block holds the next one's address in its first bytes.
void*& next_of(void* block) { return *static_cast<void**>(block); }

// The `n`th block (n ≥ 1) of the chain that starts at `first`: the last of the first n.
void* nth(void* first, std::size_t n) {
  while (--n > 0) first = next_of(first);
  return first;
}

// The shared cache keeps a class's blocks as batches, chains as threads let them go (the last
// block's link null). The first block of a batch holds, after its link, the next batch and the
// batch's length, so that a batch is taken whole without walking its blocks (which the thread
// that takes it has not touched for a while) under the lock. Every block has room for these
// three words (the smallest class is 24 bytes).
struct BatchHead {
  void* next_block;
  void* next_batch;
  std::size_t length;
};
static_assert(sizeof(BatchHead) <= 24);
BatchHead& batch_head(void* first) { return *static_cast<BatchHead*>(first); }

enum : std::uint8_t { kUnused, kLive, kGone };

struct ThreadCache {
  void* head[kClasses];
  std::uint16_t count[kClasses];
  std::size_t bytes;
  std::uint8_t state;  // kGone once the thread is ending: blocks then go to free()
};
static_assert(std::is_trivially_destructible_v<ThreadCache>);
constinit thread_local ThreadCache t_cache{};

// This thread's cache. In a library loaded at run time, finding a thread-local variable is a call
// into the dynamic loader, which the compiler repeats at each use of it rather than keep the
// address: the address is taken once here, as a value it cannot recompute.
ThreadCache& this_thread_cache() {
  ThreadCache* t = &t_cache;
  asm("" : "+r"(t));
  return *t;
}

// The shared cache: each class's list under the lock of one of a few stripes (fork() takes them
// all at once, and a few locks are enough for batches).
constexpr std::size_t kStripes = 16;
struct SharedList {
  void* batches = nullptr;  // the first batch's first block
  std::size_t count = 0;    // blocks in all
};
struct Stripe {
  Mutex mutex;
  SharedList lists[(kClasses + kStripes - 1) / kStripes] GUARDED_BY(mutex);
};
// Never torn down: threads free blocks while the process exits.
static_assert(std::is_trivially_destructible_v<Stripe>);
constinit Stripe g_stripes[kStripes];
Stripe& stripe_of(std::size_t c) { return g_stripes[c % kStripes]; }
constexpr std::size_t slot_of(std::size_t c) { return c / kStripes; }

// Read without the locks to choose what to let go of when the shared cache is full: whether a
// class has blocks there, and when a thread last took a batch of it (a tick of g_taken).
struct ClassUse {
  std::atomic<std::size_t> kept{0};
  std::atomic<std::uint64_t> last_taken{0};
};
constinit ClassUse g_use[kClasses];
std::atomic<std::size_t> g_shared_bytes{0};
std::atomic<std::uint64_t> g_taken{0};

// fork(): no stripe lock may be held by a thread the child does not have.
void lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  for (Stripe& s : g_stripes) s.mutex.lock();
}
void unlock_shared() NO_THREAD_SAFETY_ANALYSIS {
  for (Stripe& s : g_stripes) s.mutex.unlock();
}

void free_chain(void* first, std::size_t n) {
  while (n-- > 0) {
    void* next = next_of(first);
    std::free(first);
    first = next;
  }
}

void free_batches(void* batch) {
  while (batch) {
    const BatchHead head = batch_head(batch);
    free_chain(batch, head.length);
    batch = head.next_batch;
  }
}

// Puts a batch of `n` blocks of class `c` (a chain whose last link is null) in the shared cache if
// it has room for them.
bool share(std::size_t c, void* first, std::size_t n) {
  const std::size_t bytes = n * class_size(c);
  Stripe& st = stripe_of(c);
  MutexLock lock(st.mutex);
  if (g_shared_bytes.load(std::memory_order_relaxed) + bytes > kSharedCacheBytes) return false;
  g_shared_bytes.fetch_add(bytes, std::memory_order_relaxed);
  SharedList& s = st.lists[slot_of(c)];
  batch_head(first).next_batch = s.batches;
  batch_head(first).length = n;
  s.batches = first;
  s.count += n;
  g_use[c].kept.store(s.count, std::memory_order_relaxed);
  return true;
}

// The shared cache is full: frees what it keeps of the classes no thread has taken from for the
// longest (blocks of a burst of some size that did not come again), at least `bytes` of them, so
// that the sizes in use now keep flowing between threads. Never class `spared`.
void make_room(std::size_t bytes, std::size_t spared) {
  std::size_t freed = 0;
  while (freed < bytes) {
    std::size_t victim = kClasses;
    std::uint64_t oldest = ~std::uint64_t{0};
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (c == spared || g_use[c].kept.load(std::memory_order_relaxed) == 0) continue;
      const std::uint64_t taken = g_use[c].last_taken.load(std::memory_order_relaxed);
      if (taken < oldest) {
        oldest = taken;
        victim = c;
      }
    }
    if (victim == kClasses) return;
    Stripe& st = stripe_of(victim);
    void* batches = nullptr;
    std::size_t n = 0;
    {
      MutexLock lock(st.mutex);
      SharedList& s = st.lists[slot_of(victim)];
      batches = s.batches;
      n = s.count;
      s.batches = nullptr;
      s.count = 0;
      g_use[victim].kept.store(0, std::memory_order_relaxed);
      g_shared_bytes.fetch_sub(n * class_size(victim), std::memory_order_relaxed);
    }
    free_batches(batches);
    freed += n * class_size(victim);
  }
}

// Moves `n` blocks (n ≤ the thread's count) of class `c` from the thread to the shared cache
// (making room there when it is full), or to free() when it cannot hold them.
void spill(ThreadCache& t, std::size_t c, std::size_t n) {
  void* first = t.head[c];
  void* last = nth(first, n);
  t.head[c] = next_of(last);
  next_of(last) = nullptr;
  t.count[c] = static_cast<std::uint16_t>(t.count[c] - n);
  const std::size_t bytes = n * class_size(c);
  t.bytes -= bytes;
  if (share(c, first, n)) return;
  make_room(bytes + kSharedCacheBytes / 8, c);
  if (share(c, first, n)) return;
  free_chain(first, n);
}

void flush(ThreadCache& t) {
  for (std::size_t c = 0; c < kClasses; ++c)
    if (t.count[c] > 0) spill(t, c, t.count[c]);
}

pthread_key_t g_exit_key;

void on_thread_exit(void*) {
  ThreadCache& t = this_thread_cache();
  flush(t);
  t.state = kGone;
}

void register_once() {
  ::pthread_key_create(&g_exit_key, &on_thread_exit);
  ::pthread_atfork(&lock_shared, &unlock_shared, &unlock_shared);
}

pthread_once_t g_registered = PTHREAD_ONCE_INIT;
void ensure_registered() { ::pthread_once(&g_registered, &register_once); }

// Registered when the library is loaded, before any thread of its own can use a cache: fork() runs
// only the handlers registered before it began, so a first use racing a fork on another thread
// could otherwise take a lock that the child inherits held, with no handler to release it.
[[maybe_unused]] const bool g_registered_at_load = (ensure_registered(), true);

// A thread's first use: its cache is flushed when it ends.
void start(ThreadCache& t) {
  ensure_registered();  // when a cache is used before this file's own initialisation
  t.state = kLive;
  ::pthread_setspecific(g_exit_key, &t);
}

// The thread has no block of class `c`: a batch from the shared cache, or a new block.
void* refill(ThreadCache& t, std::size_t c) {
  Stripe& st = stripe_of(c);
  void* taken = nullptr;
  std::size_t n = 0;
  {
    MutexLock lock(st.mutex);
    SharedList& s = st.lists[slot_of(c)];
    if (s.batches) {
      taken = s.batches;
      n = batch_head(taken).length;
      s.batches = batch_head(taken).next_batch;
      s.count -= n;
      g_use[c].kept.store(s.count, std::memory_order_relaxed);
      g_shared_bytes.fetch_sub(n * class_size(c), std::memory_order_relaxed);
    }
  }
  if (!taken) return std::malloc(class_size(c));
  g_use[c].last_taken.store(g_taken.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // One for the caller, the rest kept (the thread had none of this class).
  t.head[c] = next_of(taken);
  t.count[c] = static_cast<std::uint16_t>(n - 1);
  t.bytes += (n - 1) * class_size(c);
  return taken;
}

}  // namespace

void* allocate_block(std::size_t size) noexcept {
  if (size > kLargestCachedBlock) return std::malloc(size);
  const std::size_t c = class_for_request(size);
  ThreadCache& t = this_thread_cache();
  if (t.state == kLive) [[likely]] {
    if (void* b = t.head[c]) {
      t.head[c] = next_of(b);
      __builtin_prefetch(t.head[c], 1);  // the next block of the class, often cold by then
      --t.count[c];
      t.bytes -= class_size(c);
      return b;
    }
    return refill(t, c);
  }
  if (t.state == kGone) return std::malloc(class_size(c));
  start(t);
  return refill(t, c);
}

namespace {

// Keeps `block`, which serves size class `c`, in this thread's cache.
void keep_block(void* block, std::size_t c) noexcept {
  ThreadCache& t = this_thread_cache();
  if (t.state != kLive) [[unlikely]] {
    if (t.state == kGone) {
      std::free(block);
      return;
    }
    start(t);
  }
  next_of(block) = t.head[c];
  t.head[c] = block;
  ++t.count[c];
  t.bytes += class_size(c);
  if (t.count[c] > kKeptPerClass[c]) {
    spill(t, c, t.count[c] / 2u);
  } else if (t.bytes > kThreadCacheBytes) {
    flush(t);
  }
}

}  // namespace

void release_block(void* block) noexcept {
  if (!block) return;
  const std::size_t usable = ::malloc_usable_size(block);
  if (usable < kSmallest || usable > kLargestClass) {
    std::free(block);
    return;
  }
  keep_block(block, class_for_usable(usable));
}

void release_block(void* block, std::size_t size) noexcept {
  if (!block) return;
  // allocate_block made it for this size: of the class's size, or of malloc beyond the largest.
  if (size > kLargestCachedBlock) {
    std::free(block);
    return;
  }
  keep_block(block, class_for_request(size));
}

BlockCacheCounts block_cache_counts(std::size_t size) noexcept {
  BlockCacheCounts out;
  if (size <= kLargestCachedBlock) {
    const std::size_t c = class_for_request(size);
    Stripe& st = stripe_of(c);
    MutexLock lock(st.mutex);
    out.shared_blocks_of_size = st.lists[slot_of(c)].count;
  }
  const ThreadCache& t = this_thread_cache();
  for (std::size_t c = 0; c < kClasses; ++c) out.thread_blocks += t.count[c];
  out.thread_bytes = t.bytes;
  for (std::size_t c = 0; c < kClasses; ++c) {
    Stripe& st = stripe_of(c);
    MutexLock lock(st.mutex);
    out.shared_blocks += st.lists[slot_of(c)].count;
    out.shared_bytes += st.lists[slot_of(c)].count * class_size(c);
  }
  return out;
}

void flush_thread_block_cache() noexcept { flush(this_thread_cache()); }

}  // namespace sorvane
