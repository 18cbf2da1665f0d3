#include "runtime/fork_close.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace sorvane::runtime {
namespace {

// The identity noted for each descriptor number (0: none), in pages made on first need and never
// freed (the fork handler reads them without a lock; a page's memory is the system's zero pages
// until written). Numbers beyond the last page (16M, above any descriptor limit a kernel allows by
// default) are not noted.
constexpr std::size_t kPerPage = 4096;
constexpr std::size_t kPages = 4096;

struct Page {
  std::uint64_t identity[kPerPage];
};

std::atomic<Page*> g_pages[kPages];

// The slot of `fd`, its page made when `make` (null when there is none).
std::uint64_t* slot_of(int fd, bool make) {
  if (fd < 0) return nullptr;
  const std::size_t index = static_cast<std::size_t>(fd) / kPerPage;
  if (index >= kPages) return nullptr;
  Page* page = g_pages[index].load(std::memory_order_acquire);
  if (!page && make) {
    auto* fresh = static_cast<Page*>(std::calloc(1, sizeof(Page)));
    if (!fresh) return nullptr;
    if (g_pages[index].compare_exchange_strong(page, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      page = fresh;
    } else {
      std::free(fresh);  // another thread made it first
    }
  }
  return page ? &page->identity[static_cast<std::size_t>(fd) % kPerPage] : nullptr;
}

// What a descriptor is: its device and inode, mixed into 64 bits (never 0). A number whose
// identity changed names another descriptor than the one noted.
std::uint64_t identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  std::uint64_t x = static_cast<std::uint64_t>(st.st_ino) ^ (static_cast<std::uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x == 0 ? 1 : x;
}

// In the child, inside fork(), on its one thread: closes every noted descriptor that is still the
// one noted (the child's copy).
void close_inherited() {
  for (std::size_t p = 0; p < kPages; ++p) {
    Page* page = g_pages[p].load(std::memory_order_acquire);
    if (!page) continue;
    for (std::size_t i = 0; i < kPerPage; ++i) {
      const std::uint64_t noted = std::atomic_ref(page->identity[i]).exchange(0, std::memory_order_acq_rel);
      if (noted == 0) continue;
      const int fd = static_cast<int>(p * kPerPage + i);
      if (identity_of(fd) == noted) ::close(fd);
    }
  }
}

const int g_fork_handler = ::pthread_atfork(nullptr, nullptr, &close_inherited);

}  // namespace

std::uint64_t close_in_forked_child(int fd) {
  const std::uint64_t identity = identity_of(fd);
  if (identity == 0) return 0;
  if (std::uint64_t* slot = slot_of(fd, true)) std::atomic_ref(*slot).store(identity, std::memory_order_release);
  return identity;
}

void closing_here(int fd) {
  if (std::uint64_t* slot = slot_of(fd, false)) std::atomic_ref(*slot).store(0, std::memory_order_release);
}

void closed_elsewhere(int fd, std::uint64_t identity) {
  std::uint64_t* slot = slot_of(fd, false);
  if (!slot) return;
  std::uint64_t expected = identity;
  std::atomic_ref(*slot).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

bool still_open(int fd, std::uint64_t identity) { return identity != 0 && identity_of(fd) == identity; }

}  // namespace sorvane::runtime
