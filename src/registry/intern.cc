#include "registry/intern.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fork_safe_mutex.h"
#include "base/no_destructor.h"

namespace sorvane::registry {
namespace {

// The pool owns its texts through unique_ptr so that a rehash never moves the characters
// a string_view handed out earlier points at.
struct Pool {
  NoDestructor<ForkSafeMutex> mutex;  // a fork may come while another thread interns
  std::unordered_set<std::string_view> index GUARDED_BY(*mutex);
  std::vector<std::unique_ptr<const char[]>> storage GUARDED_BY(*mutex);
};

Pool& pool() {
  // Never destroyed: interned texts must outlive every static destructor that may still hold one.
  static NoDestructor<Pool> p;
  return *p;
}

}  // namespace

std::string_view intern(std::string_view text) {
  Pool& p = pool();
  MutexLock lock(*p.mutex);
  if (auto it = p.index.find(text); it != p.index.end()) return *it;
  auto copy = std::make_unique<char[]>(text.size() + 1);
  text.copy(copy.get(), text.size());
  copy[text.size()] = '\0';
  std::string_view pooled(copy.get(), text.size());
  p.storage.push_back(std::move(copy));
  p.index.insert(pooled);
  return pooled;
}

}  // namespace sorvane::registry
